"""`store`: series files kept in the results store."""
import itertools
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


def there_already(count):
    """'; 3 were there already', or nothing for none."""
    return f"; {count} {'was' if count == 1 else 'were'} there already" if count else ""


def command_store(arguments):
    """`store`: the files' series kept in the store, read and imported a
    batch at a time, one transaction each. A file given by name that cannot
    be stored gives status 2 (the others are kept); a directory's unusable
    files are passed over with a warning, status 2 only when nothing is
    left to store. A batch that fails keeps nothing of itself, those before
    it stay: status 2, saying how many were stored. So does a process
    reading the files that dies."""
    url = store_url.choose_url(arguments.db)
    refused = []

    def refuse(line):
        refused.append(line)
        print(f"matbench-runs: not stored: {line}", file=sys.stderr)

    def skip(line):
        print(f"warning: not stored: {line}", file=sys.stderr)

    documents = files.read_all(arguments.results, refuse, skip)
    # The store is opened, and made, only for something to store.
    first = next(documents, None)
    if first is None:
        if refused:
            return EXIT_USAGE
        raise UsageError("no usable series in "
                         + ", ".join(map(received.shown, arguments.results)))
    try:
        with database.opened(url) as db:
            added, had = db.add(itertools.chain([first], documents))
    except database.BatchFailed as failed:
        kept = ("" if failed.size is None
                else f"; the failed batch of {failed.size} series kept nothing")
        raise UsageError(f"{failed}{kept}; {failed.added} new series were stored before it"
                         + there_already(failed.had)) from None
    print(f"stored {added} new series in {store_url.masked(url)}" + there_already(had))
    return EXIT_USAGE if refused else EXIT_OK
