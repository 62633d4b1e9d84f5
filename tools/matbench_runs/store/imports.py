"""Series files to import into the store: files and directories of them,
as the fleet reads them. They may come from other machines: each is bounded
in size, checked as every reader checks its kind, and must name its node
by a host-name-like string and its date as a time; nothing in one is run
or opened. A file that cannot be stored is refused alone, whatever is
wrong with it: the files after it are still read."""
import functools
import json
import os

from .. import UsageError
from ..files import dates, received
from ..text import printable
from . import database, readers
from ..documents import kinds
from ..files import decoding
from ..documents import limits_file, taken

# A refusal is shown in one line of at most this many characters: the
# longest path (PATH_MAX) and why it is refused.
MAX_REFUSAL_CHARS = 4096 + 400


def checked_rows(path, document, moment):
    """The document's rows ready for the store (database.Prepared);
    Refused unless it can be stored: a series, interleaved run, curve or
    limits run that the readers take at `moment`, of a named node and a
    date."""
    shown = printable.line(path)
    if taken.kind_of(document) not in taken.STORED.kinds:
        raise received.Refused(taken.STORED.why(shown, document))
    try:
        if limits_file.is_limits(document):
            limits_file.checked(shown, document, moment)
        else:
            kinds.checked(shown, document, moment, taken.STORED)
        received.check_fields(document)
    except UsageError as error:
        raise received.Refused(str(error)) from None
    except decoding.Damage as damage:
        raise received.Refused(f"{shown}: damaged series: {damage}") from None
    node = received.node_of(document["context"])
    if not received.is_name(node):
        name = printable.line(json.dumps(node))[:received.MAX_SHOWN_NAME]
        raise received.Refused(f"{shown}: the node's name {name} is not a host name; "
                               "the series is not stored")
    try:
        return database.rows_of(database.encode(document))
    except database.Unstorable as why:
        raise received.Refused(f"{shown}: {why}; the series is not stored") from None


def paths_of(arguments):
    """(path, None) of each file the arguments name, in their order: files
    themselves, and every series file of a directory; (None, why) in the
    place of a directory that cannot be listed or holds none."""
    for argument in arguments:
        if not os.path.isdir(argument):
            yield argument, None
            continue
        try:
            found = received.series_paths(argument)
        except received.Refused as why:
            yield None, str(why)
            continue
        for path in found:
            yield path, None


def one_line(text):
    """A refusal as one printable line, bounded."""
    return printable.line(text)[:MAX_REFUSAL_CHARS]


def read_one(path, moment):
    """(the file's identity or None, database.Prepared or None, why it is
    refused or None) of one file, checked at `moment`. Whatever its
    reading, checking or encoding raises refuses this file alone."""
    identity = None
    try:
        identity, document = received.read_document(path)
        return identity, checked_rows(path, document, moment), None
    except received.Refused as refusal:
        return identity, None, one_line(str(refusal))
    except Exception as error:  # whatever a hostile file trips: it alone is refused
        return identity, None, one_line(f"{printable.line(path)}: {type(error).__name__} while "
                                        f"it was checked: {error}; the series is not stored")


def read_task(task, moment=None):
    """(the file's identity or None, database.Prepared or None, why it is
    refused or None) of each (path, why) of paths_of(), checked at `moment`
    (read_all's, else now); what a worker of readers.each_read does."""
    moment = dates.now() if moment is None else moment
    return [read_one(path, moment) if why is None else (None, None, why) for path, why in task]


def read_all(arguments, refused):
    """The documents to store, as database.Prepared rows, read as they are
    used, each file once however often it is named, by worker processes
    (readers.py) and taken in the files' order; refused(why) is called for
    each file that cannot be stored, and each directory that cannot be
    listed or holds no series file, in its place. ReaderDied where a
    worker dies. Every file is checked against the moment the import began."""
    seen = set()
    reading = functools.partial(read_task, moment=dates.now())
    for identity, ready, why in readers.each_read(paths_of(arguments), reading):
        if identity is not None:
            if identity in seen:
                continue
            seen.add(identity)
        if why is not None:
            refused(why)
        else:
            yield ready
