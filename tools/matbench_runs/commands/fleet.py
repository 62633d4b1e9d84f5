"""`fleet`: the nodes' series judged against their peers."""
import argparse
import contextlib
import math
import sys

from .. import EXIT_OK, EXIT_USAGE, UsageError
from ..files import received
from ..text import printable
from ..fleet import baseline, fleet_report, judge, node_series
from ..running.output_files import check_outputs, write_all
from ..store import database, url as store_url
from .shared_options import STORED, at_least_one, db_option, hours, moment, node_list, percentage

# --baseline's word for the store's accepted series.
ACCEPTED = "accepted"


# The files `fleet` can write.
FLEET_EXPORTS = (("--json", "json", fleet_report.write_json),
                 ("--csv", "csv", fleet_report.write_csv),
                 ("--markdown", "markdown", fleet_report.write_markdown))


def limits_judged():
    """(option, type, metavar, default, words) of each limit a node is
    judged by."""
    return (("--tolerance", percentage(zero=True), "PCT", judge.DEFAULT_TOLERANCE,
             "flag a node significantly and more than PCT percent below its group's median"),
            ("--alpha", alpha_level, "P", judge.DEFAULT_ALPHA,
             "the significance a node's difference must reach, corrected for the number of "
             "nodes"),
            ("--max-wall-ratio", wall_ratio_limit, "R", judge.DEFAULT_MAX_WALL_RATIO,
             "a node whose runs took more than R seconds of wall time per processor second "
             "shared its processor"),
            ("--max-age", hours, "HOURS", judge.DEFAULT_MAX_AGE,
             "a node whose newest series is more than HOURS older than the fleet's newest is "
             "stale"))


def add_parser(commands):
    """The `fleet` command's options."""
    flock = commands.add_parser("fleet", help="judge the series of many nodes against their "
                                "peers and name the slow and the failed ones")
    flock.add_argument("results", metavar="RESULTS", nargs="*",
                       help="series files written with --json, and directories of them "
                       "(default: the store's series)")
    for flag, kind, metavar, default, words in limits_judged():
        flock.add_argument(flag, type=kind, metavar=metavar, default=default,
                           help=f"{words} (default {default:g})")
    flock.add_argument("--baseline", metavar="FLEET.json|accepted",
                       help="flag a group more than the tolerance below its median in an "
                       "earlier fleet report, or (accepted) in the store's accepted series")
    flock.add_argument("--drain-commands", action="store_true",
                       help="print after the table an scontrol line per state that drains "
                       "the nodes that need an operator, as one host list")
    flock.add_argument("--max-drains", type=at_least_one, metavar="N",
                       help="print drain commands only for at most N nodes (default: "
                       f"{100 * fleet_report.DRAIN_SHARE:.0f}%% of the judged nodes, at least 1)")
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
    flock.set_defaults(perform=perform)


def alpha_level(text):
    """An argparse type: a significance level above 0 and below 1."""
    try:
        value = float(text)
    except ValueError:
        value = 0.0
    if not 0 < value < 1:
        raise argparse.ArgumentTypeError(f"must be a number above 0 and below 1, not {text!r}")
    return value


def wall_ratio_limit(text):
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


def stored_series(db, nodes, since, files_ids):
    """The warnings of reading the open store's series into `nodes`, one at
    a time: a stored series that a file holds too counts once."""
    entries = db.latest(node_series.FINISHED) if since is None else db.entries(since=since)
    return node_series.read_stored(stored_triples(entry for entry in entries
                                            if entry.id not in files_ids), nodes)


def reloader(db, moment):
    """reload for Nodes.chosen: a file read again, or a stored series
    fetched again from the open store `db` (None where the fleet reads
    files alone), checked at `moment`."""
    def reload(seen):
        if seen.stored is None:
            return node_series.reread(seen.path, moment)
        document = db.documents([seen.stored]).get(seen.stored)
        if document is None:
            raise received.Refused(f"{seen.path} left the store while the fleet read it: "
                                   "not used")
        return node_series.reduced(seen.path, document, moment)
    return reload


def report_levels(arguments, moment):
    """{group: level} of --baseline FLEET.json, an earlier fleet report;
    None without one."""
    if arguments.baseline is None or arguments.baseline == ACCEPTED:
        return None
    return baseline.of_report(fleet_report.load(arguments.baseline, moment))


def accepted_levels(db, moment):
    """({group: level}, warnings) of --baseline accepted: the open store's
    accepted series."""
    levels, warnings = baseline.of_accepted(stored_triples(db.accepted_entries()), moment)
    if not levels:
        raise UsageError(f"--baseline accepted: store {db.masked_url} holds no usable "
                         "accepted series (history --accept accepts them)")
    return levels, warnings


def store_url_of(arguments):
    """The URL of the store whose series count: --db's, or without RESULTS
    the one chosen as every command chooses it; None where files alone
    count."""
    return arguments.db if arguments.results else store_url.choose_url(arguments.db)


def read_store(arguments, db, nodes, files_ids):
    """(the Records chosen for each node, the accepted series' levels where
    --baseline asks for them, warnings) of the open store `db`, None where
    files alone count, with the files already read into `nodes`."""
    levels, warnings = (accepted_levels(db, nodes.moment) if arguments.baseline == ACCEPTED
                        else (None, []))
    if db is not None:
        warnings += stored_series(db, nodes, arguments.since, files_ids)
    chosen, more = nodes.chosen(reloader(db, nodes.moment))
    return chosen, levels, warnings + more


def refuse_empty(sources, warnings):
    """The warnings printed, and UsageError: no series of the sources (the
    files, the store as shown) is usable."""
    for warning in warnings:
        print(f"warning: {printable.line(warning)}", file=sys.stderr)
    raise UsageError(f"no usable series in {', '.join(sources)}")


def reported(arguments, wanted, document):
    """The fleet document's warnings, table and drain commands printed, its
    files written; the command's status."""
    for warning in document["warnings"]:
        print(f"warning: {printable.line(warning)}", file=sys.stderr)
    for line in fleet_report.table(document):
        print(line)
    if arguments.drain_commands:
        drains, refusal = fleet_report.drain_commands(document, arguments.max_drains)
        for line in drains:
            print(line)
        if refusal is not None:
            print(f"matbench-runs: {refusal}", file=sys.stderr)
    unwritten = write_all(wanted, document)
    for line in unwritten:
        print(f"matbench-runs: {line}", file=sys.stderr)
    if unwritten:
        return EXIT_USAGE
    # Drains refused were asked for by nodes that need an operator: status 3.
    return judge.EXIT_FLAGGED if fleet_report.failing(document) else EXIT_OK


def perform(arguments, tool_dir):
    """`fleet`: the nodes' series read and judged, the table printed (with
    the drain commands if asked), the files written; status 3 when a node
    needs an operator or a file is damaged, 2 when no series is usable."""
    wanted = [(option, getattr(arguments, name), writer) for option, name, writer in FLEET_EXPORTS
              if getattr(arguments, name) is not None]
    check_outputs([(option, path) for option, path, _ in wanted],
                  [("the results", path) for path in arguments.results])
    url = store_url_of(arguments)
    nodes, files_ids = node_series.Nodes(arguments.since), set()
    warnings = node_series.read_files(arguments.results, nodes, None if url is None else
                                lambda document: files_ids.add(database.series_id(document)))
    levels = report_levels(arguments, nodes.moment)
    if arguments.baseline == ACCEPTED and url is None:
        raise UsageError("--baseline accepted needs a store: give --db URL")
    # Opened once, read-only, for all that the fleet reads of the store.
    with (contextlib.nullcontext() if url is None else
          database.opened(url, create=False, write=False)) as db:
        chosen, accepted, more = read_store(arguments, db, nodes, files_ids)
    warnings += more
    if not chosen and not nodes.damaged:
        refuse_empty(list(map(printable.line, arguments.results))
                     + ([] if url is None else [f"store {store_url.masked(url)}"]), warnings)
    settings = {"tolerance": arguments.tolerance, "alpha": arguments.alpha,
                "max_wall_ratio": arguments.max_wall_ratio, "max_age": arguments.max_age}
    document = fleet_report.fleet_document(chosen, settings, arguments.expect, arguments.since,
                                           warnings, nodes.damaged,
                                           accepted if levels is None else levels)
    return reported(arguments, wanted, document)
