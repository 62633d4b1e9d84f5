"""`store`: series files kept in the results store."""
import sys

from .. import EXIT_OK, EXIT_USAGE, UsageError
from ..files import received
from ..store import database, files, url as store_url
from .options import db_option


def store_parser(commands):
    """The `store` command's options."""
    keep = commands.add_parser("store", help="keep series files written before in the results "
                               "store, each once")
    keep.add_argument("results", metavar="RESULTS", nargs="+",
                      help="files written with --json, and directories of them")
    db_option(keep, store_url.default_url())


def command_store(arguments):
    """`store`: the files' series kept in the store, all in one transaction.
    A file given by name that cannot be stored gives status 2 (the others
    are kept); a directory's unusable files are passed over with a
    warning, status 2 only when nothing is left to store."""
    url = store_url.choose_url(arguments.db)
    documents, refused, skipped = files.read_all(arguments.results)
    for line in skipped:
        print(f"warning: not stored: {line}", file=sys.stderr)
    for line in refused:
        print(f"matbench-runs: not stored: {line}", file=sys.stderr)
    if not documents:
        if refused:
            return EXIT_USAGE
        raise UsageError("no usable series in "
                         + ", ".join(map(received.shown, arguments.results)))
    with database.opened(url) as db:
        added, had = db.add(documents)
    print(f"stored {added} new series in {store_url.masked(url)}"
          + (f"; {had} {'was' if had == 1 else 'were'} there already" if had else ""))
    return EXIT_USAGE if refused else EXIT_OK
