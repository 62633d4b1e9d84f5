"""Series files to import into the store: files and directories of them,
as the fleet reads them. They may come from other machines: each is bounded
in size, checked as every reader checks its kind, and must name its node
by a host-name-like string and its date as a time; nothing in one is run
or opened."""
import json
import os

from .. import UsageError
from ..files import exports, limits, received
from . import database
from ..statistics.compare import UNPRINTABLE


def check(path, document):
    """Refused unless the document can be stored: a series, interleaved
    run, curve or limits run that the readers take, of a named node and a
    date."""
    shown = received.shown(path)
    try:
        (limits.checked if limits.is_limits(document) else exports.checked)(shown, document)
        received.check_fields(document)
    except UsageError as error:
        raise received.Refused(str(error)) from None
    except exports.Damage as damage:
        raise received.Refused(f"{shown}: damaged series: {damage}") from None
    node = received.node_of(document["context"])
    if not received.is_name(node):
        name = UNPRINTABLE.sub("?", json.dumps(node))[:received.MAX_SHOWN_NAME]
        raise received.Refused(f"{shown}: the node's name {name} is not a host name; "
                               "the series is not stored")
    found = database.problem(document)
    if found is not None:
        raise received.Refused(f"{shown}: {found}; the series is not stored")


def paths_of(arguments, skipped):
    """(path, whether it was named itself) of each file the arguments name:
    files themselves, and every series file of a directory. A directory
    that cannot be listed or holds none goes to `skipped`."""
    found = []
    for argument in arguments:
        if not os.path.isdir(argument):
            found.append((argument, True))
            continue
        try:
            found += [(path, False) for path in received.series_paths(argument)]
        except received.Refused as why:
            skipped.append(str(why))
    return found


def read_all(arguments):
    """(documents to store, why each file named itself was refused, why
    each file of a directory was skipped), each file read once however
    often it is named: a file given by name must be usable, a directory's
    unusable files are passed over."""
    documents, refused, skipped, seen = [], [], [], set()
    for path, named in paths_of(arguments, skipped):
        try:
            identity, document = received.read_document(path)
            if identity in seen:
                continue
            seen.add(identity)
            check(path, document)
            documents.append(document)
        except received.Refused as why:
            (refused if named else skipped).append(str(why))
    return documents, refused, skipped
