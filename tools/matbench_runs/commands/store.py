"""`store`: series files kept in the results store."""
import itertools
import sys

from .. import EXIT_OK, EXIT_USAGE, UsageError
from ..text import printable
from ..store import database, imports, url as store_url
from .shared_options import db_option


def add_parser(commands):
    """The `store` command's options."""
    keep = commands.add_parser("store", help="keep series files written before in the results "
                               "store, each once")
    keep.add_argument("results", metavar="RESULTS", nargs="+",
                      help="files written with --json, and directories of them")
    db_option(keep, store_url.default_url())
    keep.set_defaults(perform=perform)


def there_already(count):
    """'; 3 were there already', or nothing for none."""
    return f"; {count} {'was' if count == 1 else 'were'} there already" if count else ""


def not_stored(count):
    """'; 2 files were not stored', or nothing for none."""
    return f"; {count} {'file was' if count == 1 else 'files were'} not stored" if count else ""


def perform(arguments, tool_dir):
    """`store`: the files' series kept in the store, read and imported a
    batch at a time, one transaction each. Every file that can be stored is
    kept; each that cannot, given by name or in a directory, and each
    directory that holds none, is named on standard error, in its place,
    and makes the status 2. A batch that fails keeps nothing of itself,
    those before it stay: status 2, saying how many were stored. So does a
    process reading the files that dies."""
    url = store_url.choose_url(arguments.db)
    # Counted, not kept: an import may refuse millions of files.
    refused = 0

    def refuse(line):
        nonlocal refused
        refused += 1
        print(f"matbench-runs: not stored: {line}", file=sys.stderr)

    documents = imports.read_all(arguments.results, refuse)
    # The store is opened, and made, only for something to store.
    first = next(documents, None)
    if first is None:
        raise UsageError("no usable series in "
                         + ", ".join(map(printable.line, arguments.results)))
    try:
        with database.opened(url) as db:
            added, had = db.add(itertools.chain([first], documents))
    except database.BatchFailed as failed:
        kept = ("" if failed.size is None
                else f"; the failed batch of {failed.size} series kept nothing")
        raise UsageError(f"{failed}{kept}; {failed.added} new series were stored before it"
                         + there_already(failed.had)) from None
    print(f"stored {added} new series in {store_url.masked(url)}" + there_already(had)
          + not_stored(refused))
    return EXIT_USAGE if refused else EXIT_OK
