"""Any of the tool's files read back for `show` and `report`: a series, an
interleaved run, a scaling curve, a fleet report or a limits run, by the
kind it says it is. A file may come from another machine: it is read with
a limit on its size and never waited for (a pipe), and checked field by
field before anything of it is shown; a field that a table or page reads
and the checks do not name still ends in a refusal, never a traceback."""
import contextlib

from .. import FORMAT, UsageError
from ..documents import curve_file, interleaved_file, kinds, limits_file, series_file, tables
from ..documents import taken as taken_kinds, versions
from ..text import printable
from ..files import decoding, fields, received
from ..fleet import fleet_report

SERIES, INTERLEAVED, SCALE = series_file.SERIES, interleaved_file.KIND, curve_file.KIND
FLEET, LIMITS = fleet_report.KIND, limits_file.KIND
TEXT, NUMBER, LIST, OBJECT, NULL = "a string", "a number", "a list", "an object", "null"
# What a page or table reading a damaged file may meet.
DAMAGE = (KeyError, IndexError, TypeError, AttributeError, ValueError)


def read(path, moment=None, taken=taken_kinds.SHOW):
    """(kind, document) of a file of the tool's, checked at `moment`, the
    command's; UsageError for a file that cannot be read, is too large or is
    of no kind `taken` takes, or is damaged."""
    try:
        _, document = received.read_document(path, kinds.MAX_REPORT_BYTES, kinds.REPORT)
    except received.Refused as refused:
        raise UsageError(str(refused)) from None
    return checked(printable.line(path), document, moment, taken)


def checked(name, document, moment=None, taken=taken_kinds.SHOW):
    """(kind, document) of a document read from `name` (a file or a stored
    series) once checked at `moment`, of a kind `taken` takes; UsageError
    otherwise."""
    if isinstance(document, dict) and document.get("format") == FORMAT:
        versions.check_version(name, document)
    taken.check(name, document)
    kind = document.get("kind", SERIES)
    try:
        if kind == FLEET:
            return kind, fleet_checked(name, document, moment)
        if kind == LIMITS:
            limits_file.checked(name, document, moment)
            limits_file.check_shown(document)
            return kind, document
        kinds.checked(name, document, moment, taken)
        tables.check_machine_line(document["context"])
    except decoding.Damage as damage:
        raise UsageError(f"{name}: damaged file: {damage}") from None
    return kind, document


def fleet_checked(name, document, moment):
    """A fleet report with the fields its table reads checked, at `moment`."""
    if document.get("format") != FORMAT:
        raise UsageError(f"{name} is not a matbench-runs fleet report")
    versions.check_version(name, document)
    fleet_report.check_fleet(document, moment)
    for key in ("alpha", "max_wall_ratio"):
        fields.field(document, key, (NUMBER,))
    for position, group in enumerate(document["groups"]):
        where = f"groups[{position}]."
        fields.field(group, "nodes", (LIST,), where)
        level = fields.field(group, "baseline", (OBJECT, NULL), where, required=False)
        if level is not None:
            for key, allowed in (("median", (NUMBER, NULL)), ("date", (TEXT,)),
                                 ("ratio", (NUMBER,))):
                fields.field(level, key, allowed, f"{where}baseline.")
    for position, node in enumerate(document["nodes"]):
        where = f"nodes[{position}]."
        for key in ("median", "wall_ratio", "steal_seconds"):
            fields.field(node, key, (NUMBER, NULL), where)
        fields.field(node, "warnings", (LIST,), where)
    for position, entry in enumerate(fields.field(document, "damaged", (LIST,))):
        if not isinstance(entry, dict):
            raise decoding.Damage(f"damaged[{position}] is {fields.kind(entry)}, not an object")
        fields.field(entry, "reason", (TEXT,), f"damaged[{position}].")
    fields.text_list(document, "warnings", kinds=(LIST,))
    return document


@contextlib.contextmanager
def shown_whole(name):
    """A block that shows a checked document: a field it reads that is
    missing or of a wrong kind all the same makes a refusal of the file."""
    try:
        yield
    except DAMAGE as error:
        raise UsageError(f"{name}: damaged file: a field is missing or of a wrong kind "
                         f"({type(error).__name__})") from None
