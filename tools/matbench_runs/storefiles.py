"""Series files to import into the store: files and directories of them,
as the fleet reads them. They may come from other machines: each is bounded
in size, checked as every reader checks its kind, and must name its node
by a host-name-like string and its date as a time; nothing in one is run
or opened."""
import json
import os

from . import UsageError, exports, fleetfiles, store
from .compare import UNPRINTABLE
from .limits import document as limits
from .nodelist import is_name


def check(path, document):
    """Refused unless the document can be stored: a series, interleaved
    run, curve or limits run that the readers take, of a named node and a
    date."""
    shown = fleetfiles.shown(path)
    try:
        (limits.checked if limits.is_limits(document) else exports.checked)(shown, document)
        fleetfiles.check_fields(document)
    except UsageError as error:
        raise fleetfiles.Refused(str(error)) from None
    except exports.Damage as damage:
        raise fleetfiles.Refused(f"{shown}: damaged series: {damage}") from None
    node = fleetfiles.node_of(document["context"])
    if not is_name(node):
        name = UNPRINTABLE.sub("?", json.dumps(node))[:fleetfiles.MAX_SHOWN_NAME]
        raise fleetfiles.Refused(f"{shown}: the node's name {name} is not a host name; "
                                 "the series is not stored")
    found = store.problem(document)
    if found is not None:
        raise fleetfiles.Refused(f"{shown}: {found}; the series is not stored")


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
            found += [(path, False) for path in fleetfiles.series_paths(argument)]
        except fleetfiles.Refused as why:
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
            identity, document = fleetfiles.read_document(path)
            if identity in seen:
                continue
            seen.add(identity)
            check(path, document)
            documents.append(document)
        except fleetfiles.Refused as why:
            (refused if named else skipped).append(str(why))
    return documents, refused, skipped
