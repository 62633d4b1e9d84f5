"""`fleet`: the nodes' series judged against their peers."""
import sys

from .. import EXIT_OK, EXIT_USAGE, UsageError
from ..files import received
from ..fleet import judge as fleet, exports as fleetexports, files as fleetfiles
from ..store import database as store, url as storeurl
from .options import db_option, moment, node_list, percentage
from .output import STORED, check_outputs, write_all


# The files `fleet` can write.
FLEET_EXPORTS = (("--json", "json", fleetexports.write_json),
                 ("--csv", "csv", fleetexports.write_csv),
                 ("--markdown", "markdown", fleetexports.write_markdown))


def fleet_parser(commands):
    """The `fleet` command's options."""
    flock = commands.add_parser("fleet", help="judge the series of many nodes against their "
                                "peers and name the slow and the failed ones")
    flock.add_argument("results", metavar="RESULTS", nargs="*",
                       help="series files written with --json, and directories of them "
                       "(default: the store's series)")
    flock.add_argument("--tolerance", type=percentage(zero=True), metavar="PCT",
                       default=fleet.DEFAULT_TOLERANCE, help="flag a node more than PCT percent "
                       f"below its group's median (default {fleet.DEFAULT_TOLERANCE:g})")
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


def with_stored(found, url, since):
    """(the series found in files and those of the store, warnings): a
    stored series that a file holds too counts once."""
    with store.opened(url, create=False) as db:
        entries = db.latest(fleetfiles.FINISHED) if since is None else db.entries(since=since)
    files_ids = {store.series_id(entry.series) for entry in found}
    more, warnings = fleetfiles.stored(
        (f"{STORED}{entry.id[:store.SHOWN_ID]}", entry.document) for entry in entries
        if entry.id not in files_ids)
    return found + more, warnings


def command_fleet(arguments):
    """`fleet`: the nodes' series read and judged, the table printed, the
    files written; status 3 when a node is flagged, 2 when no series is
    usable."""
    wanted = [(option, getattr(arguments, name), writer) for option, name, writer in FLEET_EXPORTS
              if getattr(arguments, name) is not None]
    check_outputs([(option, path) for option, path, _ in wanted],
                  [("the results", path) for path in arguments.results])
    found, warnings = fleetfiles.read_all(arguments.results)
    url = arguments.db if arguments.results else storeurl.choose_url(arguments.db)
    if url is not None:
        found, more = with_stored(found, url, arguments.since)
        warnings += more
    chosen, more = fleetfiles.choose(found, arguments.since)
    if not chosen:
        for warning in warnings + more:
            print(f"warning: {warning}", file=sys.stderr)
        given = ", ".join(list(map(received.shown, arguments.results))
                          + ([] if url is None else [f"store {storeurl.masked(url)}"]))
        raise UsageError(f"no usable series in {given}")
    document = fleet.judge(chosen, arguments.tolerance, arguments.expect, arguments.since,
                           warnings + more)
    for warning in document["warnings"]:
        print(f"warning: {warning}", file=sys.stderr)
    for line in fleetexports.table(document):
        print(line)
    unwritten = write_all(wanted, document)
    for line in unwritten:
        print(f"matbench-runs: {line}", file=sys.stderr)
    if unwritten:
        return EXIT_USAGE
    return fleet.EXIT_FLAGGED if fleet.flagged(document) else EXIT_OK
