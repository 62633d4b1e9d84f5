"""`history`: each host's stored series over time, their steps and
regressions."""
import argparse
import itertools
import sys

from .. import EXIT_OK, EXIT_SLOWER, EXIT_UNDECIDED, EXIT_USAGE, UsageError
from ..files import atomic
from ..store import database, url as store_url
from ..history import history_report, steps
from .shared_options import db_option, moment, percentage, at_least_one
from ..running.output_files import cannot_write, check_outputs
from ..text import printable


# The files `history` can write: option and argument.
HISTORY_EXPORTS = (("--json", "json"), ("--markdown", "markdown"))
# The largest --alpha: a test at one half or above finds steps in noise.
MAX_ALPHA = 0.5


def significance_level(text):
    """An argparse type: a significance level above 0 and below MAX_ALPHA."""
    try:
        value = float(text)
    except ValueError:
        value = 0.0
    if not 0 < value < MAX_ALPHA:
        raise argparse.ArgumentTypeError(f"must be a probability above 0 and below "
                                         f"{MAX_ALPHA:g}, not {text!r}")
    return value


def add_parser(commands):
    """The `history` command's options."""
    past = commands.add_parser("history", help="each host's stored series over time: the "
                               "steps of their level, what changed at each, and regressions "
                               "against the accepted baseline")
    db_option(past, store_url.default_url())
    past.add_argument("--host", metavar="H", help="only the series of this node")
    past.add_argument("--build", metavar="TEXT",
                      help="only the series whose build description contains TEXT")
    past.add_argument("--since", type=moment, metavar="DATE",
                      help="only the series begun at or after DATE")
    past.add_argument("--alpha", type=significance_level, metavar="P", default=steps.ALPHA,
                      help="a step is a change of level significant at P, corrected for the "
                      f"positions it could have taken (default {steps.ALPHA:g})")
    past.add_argument("--min-change", "--threshold", dest="min_change", metavar="PCT",
                      type=percentage(zero=False), default=steps.MIN_CHANGE,
                      help="and of at least PCT percent (default "
                      f"{steps.MIN_CHANGE:g}; --threshold is its older name)")
    past.add_argument("--hold", type=at_least_one, metavar="N", default=steps.HOLD,
                      help="each level holds for at least N series: a step at a line's end "
                      f"counts once N series have held it (default {steps.HOLD})")
    past.add_argument("--fail-on-regression", action="store_true",
                      help="exit with status 3 when a line's level lies at least the "
                      "minimum change below its baseline's, else 4 when only a line's "
                      "newest series dropped (pending, not yet held)")
    past.add_argument("--accept", action="store_true", help="make the newest complete series "
                      "of each line shown its baseline")
    past.add_argument("--json", metavar="FILE", help="write the history as JSON")
    past.add_argument("--markdown", metavar="FILE", help="write the tables as Markdown")
    past.set_defaults(perform=perform)


def store_inputs(url):
    """The file of a SQLite store, as an input no output may name."""
    if store_url.kind_of(url) != store_url.SQLITE:
        return []
    return [("the store", store_url.sqlite_path(url))]


def history_points(db, arguments, build=None):
    """The store's Points of the node and time asked for, whose build
    description contains `build`, in the store's order; UsageError where
    there is none."""
    found = db.points(host=arguments.host, since=arguments.since, build=build)
    first = next(found, None)
    if first is None:
        asked = [f"of host {printable.shown(arguments.host)}" if arguments.host else "",
                 f"of a build with {printable.shown(build)}" if build else "",
                 f"since {arguments.since.isoformat()}" if arguments.since else ""]
        raise UsageError(" ".join([f"no series in store {db.masked_url}"]
                                  + [words for words in asked if words]))
    return itertools.chain([first], found)


def history_lines(db, arguments, build=None, rule=()):
    """The store's lines asked for, one at a time, judged by `rule`
    (alpha, minimum change, hold; the defaults where not given) against
    the series accepted now."""
    return steps.judged_lines(history_points(db, arguments, build), db.accepted(),
                              db.documents, *rule)


def accept_newest(db, arguments):
    """--accept: the newest complete series of each line accepted, from
    Points alone; (its Key, Point or None) of each line."""
    chosen = [(key, steps.newest_complete(found))
              for key, found in steps.by_line(history_points(db, arguments, arguments.build))]
    db.accept([point.id for _, point in chosen if point is not None])
    return chosen


def opened_outputs(wanted, accepted, settings):
    """(option, its writer of parts, its Streamed file) of each file asked
    for, its head written."""
    found = []
    for option, path in wanted:
        writer = history_report.parts(option, accepted, settings)
        output = atomic.Streamed(path)
        output.write(writer.head())
        found.append((writer, output))
    return found


def perform(arguments, tool_dir):
    """`history`: each line's table with its steps and its level against
    its baseline, the newest series accepted if asked, the files; status 3
    with --fail-on-regression when a line regressed, else 4 when a line's
    newest series dropped but no step holds it yet. A line at a time: its
    table printed and its parts of the files written as it comes."""
    url = store_url.choose_url(arguments.db)
    wanted = [(option, getattr(arguments, name)) for option, name in HISTORY_EXPORTS
              if getattr(arguments, name) is not None]
    check_outputs(wanted, store_inputs(url))
    rule = (arguments.alpha, arguments.min_change, arguments.hold)
    settings = {"alpha": arguments.alpha, "min_change": arguments.min_change,
                "threshold": arguments.min_change, "hold": arguments.hold, "host": arguments.host,
                "build": arguments.build,
                "since": None if arguments.since is None else arguments.since.isoformat()}
    verdicts, regressed, pending = [], False, False
    with database.opened(url, create=False, write=arguments.accept) as db:
        chosen = accept_newest(db, arguments) if arguments.accept else []
        found = history_lines(db, arguments, arguments.build, rule)
        outputs = opened_outputs(wanted, db.accepted(), settings)
        try:
            for line in found:
                for text in history_report.terminal_lines(line, arguments.alpha):
                    print(text)
                for writer, output in outputs:
                    output.write(writer.line(line))
                verdicts.append(history_report.line_verdict(line))
                regressed = regressed or line.regressed
                pending = pending or line.pending_drop
        except BaseException as error:
            for _, output in outputs:
                output.abandon(error)
            raise
    for text in verdicts + [history_report.accepted_line(*pair) for pair in chosen]:
        print(text)
    for writer, output in outputs:
        output.write(writer.tail())
        output.commit()
    unwritten = [cannot_write(output.path, output.error) for _, output in outputs
                 if output.error is not None]
    for line in unwritten:
        print(f"matbench-runs: {line}", file=sys.stderr)
    if unwritten:
        return EXIT_USAGE
    if not arguments.fail_on_regression:
        return EXIT_OK
    return EXIT_SLOWER if regressed else EXIT_UNDECIDED if pending else EXIT_OK
