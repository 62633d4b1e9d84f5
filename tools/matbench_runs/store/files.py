"""Series files to import into the store: files and directories of them,
as the fleet reads them. They may come from other machines: each is bounded
in size, checked as every reader checks its kind, and must name its node
by a host-name-like string and its date as a time; nothing in one is run
or opened."""
import functools
import json
import os

from .. import UsageError
from ..files import dates, exports, limits, received
from . import database, readers
from ..files import printable


def check(path, document, moment):
    """The document's rows ready for the store (database.Prepared);
    Refused unless it can be stored: a series, interleaved run, curve or
    limits run that the readers take at `moment`, of a named node and a
    date."""
    shown = received.shown(path)
    try:
        (limits.checked if limits.is_limits(document) else exports.checked)(shown, document, moment)
        received.check_fields(document)
    except UsageError as error:
        raise received.Refused(str(error)) from None
    except exports.Damage as damage:
        raise received.Refused(f"{shown}: damaged series: {damage}") from None
    node = received.node_of(document["context"])
    if not received.is_name(node):
        name = printable.line(json.dumps(node))[:received.MAX_SHOWN_NAME]
        raise received.Refused(f"{shown}: the node's name {name} is not a host name; "
                               "the series is not stored")
    try:
        return database.prepared(database.encode(document))
    except database.Unstorable as why:
        raise received.Refused(f"{shown}: {why}; the series is not stored") from None


def paths_of(arguments):
    """(path, whether it was named itself, None) of each file the arguments
    name, in their order: files themselves, and every series file of a
    directory; (None, False, why) in the place of a directory that cannot
    be listed or holds none."""
    for argument in arguments:
        if not os.path.isdir(argument):
            yield argument, True, None
            continue
        try:
            found = received.series_paths(argument)
        except received.Refused as why:
            yield None, False, str(why)
            continue
        for path in found:
            yield path, False, None


def read(task, moment=None):
    """(the file's identity or None, database.Prepared or None, why it is
    refused or None, whether it was named) of each (path, named, why) of
    paths_of(), checked at `moment` (read_all's, else now); what a worker
    of readers.each_read does."""
    moment = dates.now() if moment is None else moment
    outcomes = []
    for path, named, why in task:
        identity = ready = None
        if why is None:
            try:
                identity, document = received.read_document(path)
                ready = check(path, document, moment)
            except received.Refused as refusal:
                why = str(refusal)
        outcomes.append((identity, ready, why, named))
    return outcomes


def read_all(arguments, refused, skipped):
    """The documents to store, as database.Prepared rows, read as they are
    used, each file once however often it is named, by worker processes
    (readers.py) and taken in the files' order: a file given by name must
    be usable, and refused(why) is called where it is not; a directory's
    unusable files are passed over, with skipped(why). ReaderDied where a
    worker dies. Every file is checked against the moment the import began."""
    seen = set()
    reading = functools.partial(read, moment=dates.now())
    for identity, ready, why, named in readers.each_read(paths_of(arguments), reading):
        if identity is not None:
            if identity in seen:
                continue
            seen.add(identity)
        if why is not None:
            (refused if named else skipped)(why)
        else:
            yield ready
