"""`report`: one self-contained HTML page of the tool's files, stored series
and the store's history, written whole or not at all."""
import argparse

from .. import EXIT_OK, UsageError
from ..documents.taken import REPORTED
from ..files import atomic, dates
from ..history import steps
from ..pages import contents
from ..store import database, url as store_url
from .history import history_lines, store_inputs
from .shared_options import at_least_one, db_option
from ..running.output_files import cannot_write, check_outputs
from .show import resolved
from . import store_site


def add_parser(commands):
    """The `report` command's options."""
    page = commands.add_parser("report", help="write one HTML page, self-contained, of series, "
                               "interleaved runs, curves, fleet reports, limits or the store's "
                               "history, with their tables, context, warnings and pictures")
    page.add_argument("inputs", metavar="INPUT", nargs="*", help="files written with --json, or "
                      "ids of stored series (their first hexadecimal digits)")
    written = page.add_mutually_exclusive_group(required=True)
    written.add_argument("--html", metavar="FILE", help="the page to write")
    written.add_argument("--site", metavar="DIR", help="instead of one page, a static site of "
                         "the store's nodes, lines and fleet, written whole in place of DIR "
                         "(a new directory, or one --site wrote before)")
    db_option(page, "the default store; with --history or --site, and for an INPUT that is no "
              "file")
    page.add_argument("--history", action="store_true", help="the store's history too")
    page.add_argument("--host", metavar="H", help="with --history: only this node's series")
    page.add_argument("--nights", type=at_least_one, metavar="N", help="with --site: the "
                      f"fleet's states on the newest N nights (default {store_site.NIGHTS})")
    page.set_defaults(perform=perform)


def history_part(arguments):
    """(lines, the store as shown) of --history; (None, None) without it."""
    if not arguments.history:
        return None, None
    url = store_url.choose_url(arguments.db)
    asked = argparse.Namespace(host=arguments.host, since=None)
    with database.opened(url, create=False, write=False) as db:
        return list(history_lines(db, asked)), store_url.masked(url)


def perform(arguments, tool_dir):
    """`report`: the inputs read and checked, the page made in memory and
    then written atomically; or the store's site."""
    if arguments.site is not None:
        return store_site.perform(arguments)
    if not arguments.inputs and not arguments.history:
        raise UsageError("report shows INPUT files or ids, or the store's history with --history")
    if arguments.host is not None and not arguments.history:
        raise UsageError("--host goes with --history")
    if arguments.nights is not None:
        raise UsageError("--nights goes with --site")
    given = [("the input", path) for path in arguments.inputs]
    if arguments.history:
        given += store_inputs(store_url.choose_url(arguments.db))
    check_outputs([("--html", arguments.html)], given)
    moment = dates.now()
    found = [resolved(argument, arguments.db, moment, REPORTED)
             for argument in arguments.inputs]
    lines, where = history_part(arguments)
    page = contents.html(found, lines, steps.ALPHA, where)
    try:
        atomic.write_text(arguments.html, page)
    except OSError as error:
        raise UsageError(cannot_write(arguments.html, error)) from None
    print(f"wrote {arguments.html}")
    return EXIT_OK
