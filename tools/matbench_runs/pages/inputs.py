"""Any of the tool's files read back for `show` and `report`: a series, an
interleaved run, a scaling curve, a fleet report or a limits run, by the
kind it says it is. A file may come from another machine: it is read with
a limit on its size and never waited for (a pipe), and checked field by
field before anything of it is shown; a field that a table or page reads
and the checks do not name still ends in a refusal, never a traceback."""
import contextlib

from .. import FORMAT, UsageError
from ..files import exports, limits as files_limits, received
from ..fleet import fleet_report
from ..statistics import curve, interleaved

SERIES, INTERLEAVED, SCALE = exports.SERIES, interleaved.KIND, curve.KIND
FLEET, LIMITS = fleet_report.KIND, files_limits.KIND
TEXT, NUMBER, LIST, OBJECT, NULL = "a string", "a number", "a list", "an object", "null"
# What a page or table reading a damaged file may meet.
DAMAGE = (KeyError, IndexError, TypeError, AttributeError, ValueError)


def read(path, moment=None):
    """(kind, document) of a file of the tool's, checked at `moment`, the
    command's; UsageError for a file that cannot be read, is too large or is
    none of them, or is damaged."""
    try:
        _, document = received.read_document(path, exports.MAX_REPORT_BYTES, exports.REPORT)
    except received.Refused as refused:
        raise UsageError(str(refused)) from None
    return checked(received.shown(path), document, moment)


def checked(name, document, moment=None):
    """(kind, document) of a document read from `name` (a file or a stored
    series) once checked at `moment`; UsageError otherwise."""
    kind = document.get("kind", SERIES) if isinstance(document, dict) else None
    try:
        if kind == FLEET:
            return kind, fleet_checked(name, document, moment)
        if kind == LIMITS:
            files_limits.checked(name, document, moment)
            check_limits(document)
            return kind, document
        exports.checked(name, document, moment)
        check_context(document["context"])
    except exports.Damage as damage:
        raise UsageError(f"{name}: damaged file: {damage}") from None
    return kind, document


def fleet_checked(name, document, moment):
    """A fleet report with the fields its table reads checked, at `moment`."""
    if document.get("format") != FORMAT:
        raise UsageError(f"{name} is not a matbench-runs fleet report")
    exports.check_version(name, document)
    fleet_report.check_fleet(document, moment)
    for key in ("alpha", "max_wall_ratio"):
        exports.field(document, key, (NUMBER,))
    for position, group in enumerate(document["groups"]):
        where = f"groups[{position}]."
        exports.field(group, "nodes", (LIST,), where)
        level = exports.field(group, "baseline", (OBJECT, NULL), where, required=False)
        if level is not None:
            for key, kinds in (("median", (NUMBER, NULL)), ("date", (TEXT,)),
                               ("ratio", (NUMBER,))):
                exports.field(level, key, kinds, f"{where}baseline.")
    for position, node in enumerate(document["nodes"]):
        where = f"nodes[{position}]."
        for key in ("median", "wall_ratio", "steal_seconds"):
            exports.field(node, key, (NUMBER, NULL), where)
        exports.field(node, "warnings", (LIST,), where)
    for position, entry in enumerate(exports.field(document, "damaged", (LIST,))):
        if not isinstance(entry, dict):
            raise exports.Damage(f"damaged[{position}] is {exports.kind(entry)}, not an object")
        exports.field(entry, "reason", (TEXT,), f"damaged[{position}].")
    check_texts(document, "warnings")
    return document


def check_limits(document):
    """Raise Damage where a field the limits table reads is of a wrong kind."""
    context = document["context"]
    compilers = exports.field(context, "compilers", (OBJECT,), "context.")
    if not all(isinstance(line, str) or line is None for line in compilers.values()):
        raise exports.Damage("context.compilers holds a line that is not a string")
    exports.field(context, "allowed_cpus", (LIST,), "context.")
    exports.field(context, "cpu_model", (TEXT, NULL), "context.")
    exports.field(context, "pinned_cpu", (NUMBER, NULL), "context.")
    for position, entry in enumerate(document["programs"]):
        exports.field(entry, "scalar", ("true or false", NULL), f"programs[{position}].")
    check_texts(document, "warnings")


def check_context(context):
    """Raise Damage where a field of the machine's line is of a wrong kind."""
    exports.field(context, "memory_bytes", (NUMBER, NULL), "context.", required=False)
    load = exports.field(context, "load_average_before", (LIST, NULL), "context.",
                         required=False)
    if load and not isinstance(load[0], (int, float)):
        raise exports.Damage("context.load_average_before holds no number first")


def check_texts(document, key):
    """Raise Damage where a list of texts holds anything else."""
    for position, line in enumerate(exports.field(document, key, (LIST,), required=False) or []):
        if not isinstance(line, str):
            raise exports.Damage(f"{key}[{position}] is {exports.kind(line)}, not a string")


@contextlib.contextmanager
def shown_whole(name):
    """A block that shows a checked document: a field it reads that is
    missing or of a wrong kind all the same makes a refusal of the file."""
    try:
        yield
    except DAMAGE as error:
        raise UsageError(f"{name}: damaged file: a field is missing or of a wrong kind "
                         f"({type(error).__name__})") from None
