"""Series files from other machines, as the fleet and the store read them:
each is bounded in size before it is parsed, a pipe or device is not waited
for, a path is shown escaped, and a node is named only by a host-name-like
string; nothing in a file is run or opened."""
import os
import re

from . import bounded, decoding
from ..text import printable
from .dates import parse_time
from . import fields

# A series file takes a few kilobytes; a thousand runs with their reports
# take a few hundred.
MAX_SERIES_BYTES = 4 << 20
SERIES_FILE = "a series file"
SUFFIX = ".json"
# The scheduler's name of the node, else the machine's own host name.
NODE_VARIABLE = "SLURMD_NODENAME"
# A refused name is shown this far, escaped: enough to find it in the file.
MAX_SHOWN_NAME = 80
# A node's name as a host name: letters, digits and '.', '_', '-', from a
# letter or digit, short; no path, no shell text, nothing unprintable.
NAME = re.compile(r"[A-Za-z0-9][A-Za-z0-9._-]{0,63}")


class Refused(Exception):
    """Why a file or directory is not used, in one line."""


class Damaged(Refused):
    """A file that is no series although it was sent as one: not JSON, cut
    short, too large, not of this format, or with fields of a wrong kind."""


# The name that the batch script gives a node's file:
# matbench-JOB-NODE.json, JOB the job's id (ARRAYJOB_TASK in an array).
BATCH_NAME = re.compile(r"matbench-[0-9]+(?:_[0-9]+)?-(.+)\.json")


def series_paths(directory):
    """The *.json files of a directory, by name; Refused where it cannot be
    read or holds none."""
    try:
        names = sorted(entry.name for entry in os.scandir(directory)
                       if entry.name.endswith(SUFFIX) and not entry.name.startswith("."))
    except OSError as error:
        raise Refused(f"cannot read {printable.line(directory)}: {error.strerror}") from None
    if not names:
        raise Refused(f"{printable.line(directory)}: no series files (*{SUFFIX}) in the directory")
    return [os.path.join(directory, name) for name in names]


def is_name(text):
    """Whether the text is usable as a node's name."""
    return isinstance(text, str) and NAME.fullmatch(text) is not None


def read_document(path, limit=MAX_SERIES_BYTES, what=SERIES_FILE):
    """(identity of the file, its JSON document): only a regular file no
    larger than `limit`, the limit for `what` it is read as, is read, and a
    pipe or device is not waited for. Refused otherwise."""
    try:
        identity, data = bounded.read_regular(path, printable.line(path), limit, what)
    except bounded.TooLarge as why:
        raise Damaged(str(why)) from None
    except bounded.Unread as why:
        raise Refused(str(why)) from None
    try:
        document = decoding.decode(data)
    except decoding.Damage as damage:
        raise Damaged(f"{printable.line(path)}: {damage}") from None
    except decoding.NotJson as error:
        raise Damaged(f"{printable.line(path)} {error}") from None
    except RecursionError:
        raise Damaged(f"{printable.line(path)} is nested too deeply to be a series") from None
    return identity, document


def check_fields(series):
    """Raise Damage where a field that the fleet reads, beyond the others'
    checks, is of a wrong kind."""
    context = series["context"]
    fields.field(context, "cpu_model", ("a string", "null"), "context.", required=False)
    build = fields.field(context, "build", ("an object", "null"), "context.", required=False)
    for key in ("compiler", "flags", "revision"):
        if build is not None:
            fields.field(build, key, ("a string", "null"), "context.build.", required=False)
    copies = fields.field(context, "copies", ("a number", "null"), "context.", required=False)
    if copies is not None and (type(copies) is not int or copies < 1):
        raise decoding.Damage(f"context.copies is {copies}, not a whole number of at least 1")
    scheduler = fields.field(context, "scheduler", ("an object", "null"), "context.",
                              required=False)
    if scheduler is not None:
        fields.field(scheduler, NODE_VARIABLE, ("a string", "null"), "context.scheduler.",
                      required=False)
    fields.field(series, "interrupted_by", ("a string",), required=False)
    fields.text_list(series, "warnings")


def batch_node(path):
    """The node that the batch script's name of a file names, or None."""
    match = BATCH_NAME.fullmatch(os.path.basename(path))
    return match.group(1) if match is not None and is_name(match.group(1)) else None


def node_of(context):
    """The node a series ran on as its context tells: the scheduler's name
    of it where there is one, else the host's name; None if absent."""
    scheduler = context.get("scheduler") or {}
    name = scheduler.get(NODE_VARIABLE)
    return name if name is not None else context.get("host")


def date_of(context):
    """The time a series began; None where it is not an ISO 8601 time."""
    return parse_time(context.get("date"))
