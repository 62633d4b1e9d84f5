"""`fleet`: the nodes' series judged against their peers."""
import argparse
import math
import sys

from .. import EXIT_OK, EXIT_USAGE, UsageError
from ..files import received
from ..text import printable
from ..fleet import baseline, judge, exports
from ..fleet import files
from ..store import database, url as store_url
from .options import db_option, moment, node_list, percentage

# --baseline's word for the store's accepted series.
ACCEPTED = "accepted"
from .output import STORED, check_outputs, write_all


# The files `fleet` can write.
FLEET_EXPORTS = (("--json", "json", exports.write_json),
                 ("--csv", "csv", exports.write_csv),
                 ("--markdown", "markdown", exports.write_markdown))


def fleet_parser(commands):
    """The `fleet` command's options."""
    flock = commands.add_parser("fleet", help="judge the series of many nodes against their "
                                "peers and name the slow and the failed ones")
    flock.add_argument("results", metavar="RESULTS", nargs="*",
                       help="series files written with --json, and directories of them "
                       "(default: the store's series)")
    flock.add_argument("--tolerance", type=percentage(zero=True), metavar="PCT",
                       default=judge.DEFAULT_TOLERANCE, help="flag a node significantly and "
                       "more than PCT percent below its group's median (default "
                       f"{judge.DEFAULT_TOLERANCE:g})")
    flock.add_argument("--alpha", type=level, metavar="P", default=judge.DEFAULT_ALPHA,
                       help="the significance a node's difference must reach, corrected for "
                       f"the number of nodes (default {judge.DEFAULT_ALPHA:g})")
    flock.add_argument("--max-wall-ratio", type=wall_ratio, metavar="R",
                       default=judge.DEFAULT_MAX_WALL_RATIO, help="a node whose runs took "
                       "more than R seconds of wall time per processor second shared its "
                       f"processor (default {judge.DEFAULT_MAX_WALL_RATIO:g})")
    flock.add_argument("--baseline", metavar="FLEET.json|accepted",
                       help="flag every node of a group more than the tolerance below its "
                       "median in an earlier fleet report, or (accepted) in the store's "
                       "accepted series")
    flock.add_argument("--drain-commands", action="store_true",
                       help="print after the table an scontrol line that drains each node "
                       "that needs an operator")
    flock.add_argument("--expect", type=node_list, metavar="NODELIST",
                       help="the nodes that should have reported, as n[1-16],gpu[01-04]; "
                       "one without a usable series is flagged as missing")
    flock.add_argument("--since", type=moment, metavar="DATE",
                       help="every series begun at or after DATE counts, not only each node's "
                       "newest")
    flock.add_argument("--json", metavar="FILE", help="write the report as JSON")
    flock.add_argument("--csv", metavar="FILE", help="write one CSV row per node")
    flock.add_argument("--markdown", metavar="FILE", help="write the report as Markdown")
    db_option(flock, "the default store, when no RESULTS are given; with --db or without "
              "RESULTS the store's series count too")


def level(text):
    """An argparse type: a significance level above 0 and below 1."""
    try:
        value = float(text)
    except ValueError:
        value = 0.0
    if not 0 < value < 1:
        raise argparse.ArgumentTypeError(f"must be a number above 0 and below 1, not {text!r}")
    return value


def wall_ratio(text):
    """An argparse type: a ratio of wall to processor time of at least 1."""
    try:
        value = float(text)
    except ValueError:
        value = 0.0
    if not 1 <= value < math.inf:
        raise argparse.ArgumentTypeError(f"must be a number of at least 1, not {text!r}")
    return value


def stored_triples(entries):
    """(name, document, id) of stored series, named as tables show them."""
    return ((f"{STORED}{entry.id[:database.SHOWN_ID]}", entry.document, entry.id)
            for entry in entries)


def read_stored(nodes, url, since, files_ids):
    """The warnings of reading the store's series into `nodes`, one at a
    time: a stored series that a file holds too counts once."""
    with database.opened(url, create=False, write=False) as db:
        entries = db.latest(files.FINISHED) if since is None else db.entries(since=since)
        return files.read_stored(stored_triples(entry for entry in entries
                                                if entry.id not in files_ids), nodes)


def reloader(url, moment):
    """reload for Nodes.chosen: a file read again, or a stored series
    fetched again from the store at `url`, checked at `moment`."""
    def reload(seen):
        if seen.stored is None:
            return files.reread(seen.path, moment)
        with database.opened(url, create=False, write=False) as db:
            document = db.documents([seen.stored]).get(seen.stored)
        if document is None:
            raise received.Refused(f"{seen.path} left the store while the fleet read it: "
                                   "not used")
        return files.reduced(seen.path, document, moment)
    return reload


def baseline_levels(arguments, url, moment):
    """({group: level}, warnings) of --baseline: an earlier fleet report,
    or the store's accepted series; None without --baseline."""
    if arguments.baseline is None:
        return None, []
    if arguments.baseline != ACCEPTED:
        return baseline.of_report(exports.load(arguments.baseline, moment)), []
    if url is None:
        raise UsageError("--baseline accepted needs a store: give --db URL")
    with database.opened(url, create=False, write=False) as db:
        entries = db.accepted_entries()
        levels, warnings = baseline.of_accepted(stored_triples(entries), moment)
    if not levels:
        raise UsageError(f"--baseline accepted: store {store_url.masked(url)} holds no usable "
                         "accepted series (history --accept accepts them)")
    return levels, warnings


def command_fleet(arguments):
    """`fleet`: the nodes' series read and judged, the table printed (with
    the drain commands if asked), the files written; status 3 when a node
    needs an operator or a file is damaged, 2 when no series is usable."""
    wanted = [(option, getattr(arguments, name), writer) for option, name, writer in FLEET_EXPORTS
              if getattr(arguments, name) is not None]
    check_outputs([(option, path) for option, path, _ in wanted],
                  [("the results", path) for path in arguments.results])
    url = arguments.db if arguments.results else store_url.choose_url(arguments.db)
    nodes, files_ids = files.Nodes(arguments.since), set()
    warnings = files.read_files(arguments.results, nodes, None if url is None else
                                lambda document: files_ids.add(database.series_id(document)))
    levels, more = baseline_levels(arguments, url, nodes.moment)
    warnings += more
    if url is not None:
        warnings += read_stored(nodes, url, arguments.since, files_ids)
    chosen, more = nodes.chosen(reloader(url, nodes.moment))
    damaged = nodes.damaged
    if not chosen and not damaged:
        for warning in warnings + more:
            print(f"warning: {printable.line(warning)}", file=sys.stderr)
        given = ", ".join(list(map(printable.line, arguments.results))
                          + ([] if url is None else [f"store {store_url.masked(url)}"]))
        raise UsageError(f"no usable series in {given}")
    settings = {"tolerance": arguments.tolerance, "alpha": arguments.alpha,
                "max_wall_ratio": arguments.max_wall_ratio}
    document = judge.judge(chosen, settings, arguments.expect, arguments.since, warnings + more,
                           damaged, levels)
    for warning in document["warnings"]:
        print(f"warning: {printable.line(warning)}", file=sys.stderr)
    for line in exports.table(document):
        print(line)
    if arguments.drain_commands:
        for line in exports.drain_commands(document):
            print(line)
    unwritten = write_all(wanted, document)
    for line in unwritten:
        print(f"matbench-runs: {line}", file=sys.stderr)
    if unwritten:
        return EXIT_USAGE
    return judge.EXIT_FLAGGED if judge.failing(document) else EXIT_OK
