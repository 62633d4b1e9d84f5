"""The series that the nodes of a fleet sent: read from files and from
directories of them, and the ones that count for each node. They come from
other machines, so each file is bounded in size before it is parsed and
checked as every reader of series checks them; a node is named only by a
host-name-like string, and nothing in a file is run or opened."""
import collections
import datetime
import json
import os
import stat
import typing

from .. import FORMAT, UsageError
from ..files import exports
from ..statistics.compare import UNPRINTABLE
from .nodelist import is_name

# A series file takes a few kilobytes; a thousand runs with their reports
# take a few hundred.
MAX_FILE_BYTES = 4 << 20
SUFFIX = ".json"
# A series that ended this way is a measurement (a failed one says the node
# failed its check); an interrupted one counts only where a node has no other.
FINISHED = ("complete", "failed")
# The scheduler's name of the node, else the machine's own host name.
NODE_VARIABLE = "SLURMD_NODENAME"
MAX_DATE_CHARS = 64
# A refused name is shown this far, escaped: enough to find it in the file.
MAX_SHOWN_NAME = 80


class Found(typing.NamedTuple):
    """A usable series: its file, its contents, its node and its date."""
    path: str
    series: dict
    node: str
    date: datetime.datetime


class Refused(Exception):
    """Why a file or directory is not used, in one line."""


def shown(path):
    """A path for a terminal line: another machine may have named the file."""
    return UNPRINTABLE.sub("?", path)


def series_paths(directory):
    """The *.json files of a directory, by name; Refused where it cannot be
    read or holds none."""
    try:
        names = sorted(entry.name for entry in os.scandir(directory)
                       if entry.name.endswith(SUFFIX) and not entry.name.startswith("."))
    except OSError as error:
        raise Refused(f"cannot read {shown(directory)}: {error.strerror}") from None
    if not names:
        raise Refused(f"{shown(directory)}: no series files (*{SUFFIX}) in the directory")
    return [os.path.join(directory, name) for name in names]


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


def read_up_to(descriptor, limit):
    """The bytes of an open file up to `limit`: what it holds now, whatever
    it said its size was."""
    chunks, count = [], 0
    while count < limit:
        chunk = os.read(descriptor, limit - count)
        if not chunk:
            break
        chunks.append(chunk)
        count += len(chunk)
    return b"".join(chunks)


def read_document(path):
    """(identity of the file, its JSON document): only a regular file no
    larger than MAX_FILE_BYTES is read, and a pipe or device is not waited
    for. Refused otherwise."""
    try:
        descriptor = os.open(path, os.O_RDONLY | os.O_NONBLOCK | os.O_CLOEXEC)
    except OSError as error:
        raise Refused(f"cannot read {shown(path)}: {error.strerror}") from None
    try:
        info = os.fstat(descriptor)
        if not stat.S_ISREG(info.st_mode):
            raise Refused(f"{shown(path)} is not a regular file")
        data = read_up_to(descriptor, MAX_FILE_BYTES + 1) if info.st_size <= MAX_FILE_BYTES \
            else b""
    except OSError as error:
        raise Refused(f"cannot read {shown(path)}: {error.strerror}") from None
    finally:
        os.close(descriptor)
    if info.st_size > MAX_FILE_BYTES or len(data) > MAX_FILE_BYTES:
        raise Refused(f"{shown(path)} is larger than {MAX_FILE_BYTES >> 20} MiB: "
                      "too large to be a series; not read")
    try:
        document = json.loads(data.decode("utf-8"), parse_constant=exports.refuse_constant)
    except exports.Damage as damage:
        raise Refused(f"{shown(path)}: {damage}") from None
    except ValueError:
        raise Refused(f"{shown(path)} is not a JSON file") from None
    except RecursionError:
        raise Refused(f"{shown(path)} is nested too deeply to be a series") from None
    return (info.st_dev, info.st_ino), document


def check_series(path, document):
    """Refused unless the document is a one-program series that the other
    readers would take."""
    if not isinstance(document, dict) or document.get("format") != FORMAT:
        raise Refused(f"{shown(path)} is not a matbench-runs series")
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
        raise Refused(f"{shown(path)}: damaged series: {damage}") from None


def check_fields(series):
    """Raise Damage where a field that the fleet reads, beyond the others'
    checks, is of a wrong kind."""
    context = series["context"]
    exports.field(context, "cpu_model", ("a string", "null"), "context.", required=False)
    build = exports.field(context, "build", ("an object", "null"), "context.", required=False)
    for key in ("compiler", "flags", "revision"):
        if build is not None:
            exports.field(build, key, ("a string", "null"), "context.build.", required=False)
    copies = exports.field(context, "copies", ("a number", "null"), "context.", required=False)
    if copies is not None and (type(copies) is not int or copies < 1):
        raise exports.Damage(f"context.copies is {copies}, not a whole number of at least 1")
    scheduler = exports.field(context, "scheduler", ("an object", "null"), "context.",
                              required=False)
    if scheduler is not None:
        exports.field(scheduler, NODE_VARIABLE, ("a string", "null"), "context.scheduler.",
                      required=False)
    exports.field(series, "interrupted_by", ("a string",), required=False)
    warnings = exports.field(series, "warnings", ("a list", "null"), required=False) or []
    for position, text in enumerate(warnings):
        if not isinstance(text, str):
            raise exports.Damage(f"warnings[{position}] is {exports.kind(text)}, not a string")



def node_of(context):
    """The node a series ran on as its context tells: the scheduler's name
    of it where there is one, else the host's name; None if absent."""
    scheduler = context.get("scheduler") or {}
    name = scheduler.get(NODE_VARIABLE)
    return name if name is not None else context.get("host")


def parse_time(text):
    """A time in ISO 8601, in UTC unless it says otherwise; None where the
    text is not one."""
    if not isinstance(text, str) or len(text) > MAX_DATE_CHARS:
        return None
    try:
        moment = datetime.datetime.fromisoformat(text)
    except ValueError:
        return None
    return moment if moment.tzinfo else moment.replace(tzinfo=datetime.timezone.utc)


def date_of(context):
    """The time a series began; None where it is not an ISO 8601 time."""
    return parse_time(context.get("date"))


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
    """(usable series, warnings) of the files and directories given, each
    file read once however often it is named."""
    warnings = []
    found, seen = [], set()
    for path in input_paths(arguments, warnings):
        try:
            identity, document = read_document(path)
            if identity in seen:
                continue
            seen.add(identity)
            found.append(found_in(path, document))
        except Refused as refused:
            warnings.append(str(refused))
    return found, warnings


def stored(pairs):
    """(usable series, warnings) of (name, document) pairs read from a
    store, checked as files are: a shared store may hold what another
    tool's version wrote."""
    found, warnings = [], []
    for name, document in pairs:
        try:
            found.append(found_in(name, document))
        except Refused as refused:
            warnings.append(str(refused))
    return found, warnings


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
