"""`history`: each host's stored series over time, their steps and
regressions."""
import argparse
import sys

from .. import EXIT_OK, EXIT_SLOWER, EXIT_USAGE, UsageError
from ..statistics import compare
from ..store import database, url as store_url
from ..history import steps, exports
from .options import db_option, moment, percentage, positive
from .output import cannot_write, check_outputs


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


def history_parser(commands):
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
    past.add_argument("--hold", type=positive, metavar="N", default=steps.HOLD,
                      help="each level holds for at least N series: a step at a line's end "
                      f"counts once N series have held it (default {steps.HOLD})")
    past.add_argument("--fail-on-regression", action="store_true",
                      help="exit with status 3 when a line's level lies at least the "
                      "minimum change below its baseline's")
    past.add_argument("--accept", action="store_true", help="make the newest complete series "
                      "of each line shown its baseline")
    past.add_argument("--json", metavar="FILE", help="write the history as JSON")
    past.add_argument("--markdown", metavar="FILE", help="write the tables as Markdown")


def store_inputs(url):
    """The file of a SQLite store, as an input no output may name."""
    if store_url.kind_of(url) != store_url.SQLITE:
        return []
    return [("the store", store_url.sqlite_path(url))]


def stored_series(db, url, arguments, build=None):
    """The store's series of the node and time asked for, whose build
    description contains `build`; UsageError where there is none."""
    entries = steps.matching(db.entries(host=arguments.host, since=arguments.since,
                                          kinds=steps.STORED_KINDS), build)
    if not entries:
        asked = [f"of host {compare.shown(arguments.host)}" if arguments.host else "",
                 f"of a build with {compare.shown(build)}" if build else "",
                 f"since {arguments.since.isoformat()}" if arguments.since else ""]
        raise UsageError(" ".join([f"no series in store {store_url.masked(url)}"]
                                  + [words for words in asked if words]))
    return entries


def command_history(arguments):
    """`history`: each line's table with its steps and its level against
    its baseline, the newest series accepted if asked, the files; status 3
    with --fail-on-regression when a line regressed."""
    url = store_url.choose_url(arguments.db)
    wanted = [(option, getattr(arguments, name)) for option, name in HISTORY_EXPORTS
              if getattr(arguments, name) is not None]
    check_outputs(wanted, store_inputs(url))
    rule = (arguments.alpha, arguments.min_change, arguments.hold)
    with database.opened(url, create=False) as db:
        entries = stored_series(db, url, arguments, arguments.build)
        lines = steps.lines(entries, db.accepted(), *rule)
        chosen = [(line, steps.newest_complete(line)) for line in lines] if arguments.accept else []
        if chosen:
            db.accept([entry.id for _, entry in chosen if entry is not None])
            lines = steps.lines(entries, db.accepted(), *rule)
        accepted = db.accepted()
    for text in exports.text(lines, arguments.alpha) + [
            exports.accepted_line(*pair) for pair in chosen]:
        print(text)
    settings = {"alpha": arguments.alpha, "min_change": arguments.min_change,
                "threshold": arguments.min_change, "hold": arguments.hold, "host": arguments.host,
                "build": arguments.build,
                "since": None if arguments.since is None else arguments.since.isoformat()}
    unwritten = []
    for option, path in wanted:
        try:
            exports.write(option, path, lines, accepted, settings)
        except OSError as error:
            unwritten.append(cannot_write(path, error))
    for line in unwritten:
        print(f"matbench-runs: {line}", file=sys.stderr)
    if unwritten:
        return EXIT_USAGE
    regressed = arguments.fail_on_regression and any(line.regressed for line in lines)
    return EXIT_SLOWER if regressed else EXIT_OK
