"""The series that the nodes of a fleet sent: read from files and from
directories of them, and the ones that count for each node. They come from
other machines, so each file is bounded in size before it is parsed and
checked as every reader of series checks them; a node is named only by a
host-name-like string, and nothing in a file is run or opened."""
import collections
import datetime
import json
import os
import typing

from .. import FORMAT, UsageError
from ..files import exports
from ..files.received import MAX_SHOWN_NAME, Damaged, Refused, batch_node, check_fields, date_of
from ..files.received import NODE_VARIABLE, is_name, node_of, read_document, series_paths, shown
from ..statistics.compare import UNPRINTABLE

# A series that ended this way is a measurement (a failed one says the node
# failed its check); an interrupted one counts only where a node has no other.
FINISHED = ("complete", "failed")

class Found(typing.NamedTuple):
    """A usable series: its file, its contents, its node and its date."""
    path: str
    series: dict
    node: str
    date: datetime.datetime


class Broken(typing.NamedTuple):
    """A file sent as a series that is none: its file, the node it is of
    where its contents or its name tell (else None), and why."""
    path: str
    node: typing.Optional[str]
    reason: str


def input_paths(arguments, warnings):
    """The files that the arguments name: files themselves, and every
    series file of a directory. What cannot be listed goes to `warnings`."""
    found = []
    for argument in arguments:
        if not os.path.isdir(argument):
            found.append(argument)
            continue
        try:
            found += series_paths(argument)
        except Refused as refused:
            warnings.append(str(refused))
    return found


def check_series(path, document):
    """Refused unless the document is a one-program series that the other
    readers would take."""
    if not isinstance(document, dict) or document.get("format") != FORMAT:
        raise Damaged(f"{shown(path)} is not a matbench-runs series")
    try:
        exports.check_version(shown(path), document)
    except UsageError as error:
        raise Refused(str(error)) from None
    kind = document.get("kind", exports.SERIES)
    if kind != exports.SERIES:
        what = json.dumps(kind) if isinstance(kind, str) else "an unknown kind"
        raise Refused(f"{shown(path)} is a matbench-runs file of kind "
                      f"{UNPRINTABLE.sub('?', what)}, not one node's series")
    try:
        exports.check_series(document)
        check_fields(document)
    except exports.Damage as damage:
        raise Damaged(f"{shown(path)}: damaged series: {damage}") from None


def claimed_node(path, document):
    """The node a damaged file is of: the one its context names, where that
    is a node's name, else the one the batch script's name of it names."""
    context = document.get("context") if isinstance(document, dict) else None
    named = None
    if isinstance(context, dict):
        scheduler = context.get("scheduler")
        named = scheduler.get(NODE_VARIABLE) if isinstance(scheduler, dict) else None
        named = context.get("host") if named is None else named
    return named if is_name(named) else batch_node(path)


def found_in(path, document):
    """The usable series of a document read from `path`; Refused otherwise."""
    check_series(path, document)
    context = document["context"]
    node = node_of(context)
    if node is None:
        raise Refused(f"{shown(path)}: the series names no node (no host, no scheduler's node)")
    if not is_name(node):
        name = UNPRINTABLE.sub("?", json.dumps(node))[:MAX_SHOWN_NAME]
        raise Refused(f"{shown(path)}: the node's name {name} is not a host name; "
                      "the series is not used")
    date = date_of(context)
    if date is None:
        raise Refused(f"{shown(path)}: context.date is not an ISO 8601 time")
    return Found(path, document, node, date)


def read_all(arguments):
    """(usable series, damaged files, warnings) of the files and
    directories given, each file read once however often it is named. A
    file that cannot be read, or is a series of another version, kind or
    node name, is a warning; one that was sent as a series and is none is
    damaged."""
    warnings, damaged = [], []
    found, seen = [], set()
    for path in input_paths(arguments, warnings):
        document = None
        try:
            identity, document = read_document(path)
            if identity in seen:
                continue
            seen.add(identity)
            found.append(found_in(path, document))
        except Damaged as why:
            damaged.append(Broken(path, claimed_node(path, document), str(why)))
        except Refused as refused:
            warnings.append(str(refused))
    return found, damaged, warnings


def stored(pairs):
    """(usable series, damaged ones, warnings) of (name, document) pairs
    read from a store, checked as files are: a shared store may hold what
    another tool's version wrote."""
    found, damaged, warnings = [], [], []
    for name, document in pairs:
        try:
            found.append(found_in(name, document))
        except Damaged as why:
            damaged.append(Broken(name, claimed_node(name, document), str(why)))
        except Refused as refused:
            warnings.append(str(refused))
    return found, damaged, warnings


def choose(found, since=None):
    """({node: the series that count for it, newest first}, warnings): the
    newest finished series of each node, or all finished within `since`;
    an interrupted one only where the node has no finished one. Two series
    of one node from the same time are of no use: which came last is
    unknown."""
    by_node = collections.defaultdict(list)
    for entry in found:
        by_node[entry.node].append(entry)
    chosen, warnings = {}, []
    for node, entries in sorted(by_node.items()):
        entries.sort(key=lambda entry: entry.date, reverse=True)
        times = collections.Counter(entry.date for entry in entries)
        for moment in sorted(moment for moment, count in times.items() if count > 1):
            names = " and ".join(shown(entry.path) for entry in entries if entry.date == moment)
            warnings.append(f"{node}: {names} are series of the same time "
                            f"({moment.isoformat()}): none of them is used")
        entries = [entry for entry in entries if times[entry.date] == 1
                   and (since is None or entry.date >= since)]
        finished = [entry for entry in entries if entry.series["status"] in FINISHED]
        kept = (finished if since is not None else finished[:1]) or entries[:1]
        if kept:
            chosen[node] = kept
    return chosen, warnings
