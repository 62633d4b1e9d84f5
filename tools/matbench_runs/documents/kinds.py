"""Any kind of the tool's documents: a series, an interleaved run or a
scaling curve, each of its own module, written as JSON (everything,
versioned), CSV (one row per run) and Markdown (summary tables to paste),
each written whole or not at all; and read back, checked whatever its
kind."""
import io
import json

from .. import FORMAT, UsageError
from ..files import atomic, bounded, dates, decoding, figures
from ..files.decoding import Damage
from ..files.fields import field, text_list
from ..files.spreadsheet import SpreadsheetWriter
from ..text import printable
from . import curve_file, interleaved_file, series_file, taken as taken_kinds
from .curve_file import is_scale
from .interleaved_file import is_interleaved
from .series_file import check_series
from .versions import check_version

# The limit for a file of the tool's own read back: a fleet report, a series,
# an interleaved run or a curve, as plot, compare and fleet --baseline read
# them. A fleet report of 10,000 nodes of eight runs each takes 7.1 MB;
# this is room for nine times as many nodes or runs.
MAX_REPORT_BYTES = 64 << 20
REPORT = "a report"


def write_json(path, series):
    """Write the document; non-finite numbers are already None (null)."""
    atomic.write_text(path, json.dumps(series, indent=2, allow_nan=False) + "\n")


def write_csv(path, series):
    """One row per run, as the document's kind lays them out."""
    stream = io.StringIO()
    SpreadsheetWriter(stream).writerows(kind_module(series).csv_rows(series))
    atomic.write_text(path, stream.getvalue())


def kind_module(document):
    """The module of the document's kind."""
    if is_scale(document):
        return curve_file
    return interleaved_file if is_interleaved(document) else series_file


def markdown(series):
    """The Markdown summary of a document of any kind; its texts as
    Markdown's text."""
    series = printable.texts(series, printable.markdown_text)
    return kind_module(series).markdown(series)


def write_markdown(path, series):
    """Write the Markdown summary to a file."""
    atomic.write_text(path, markdown(series))


def load(path, moment=None, taken=taken_kinds.RUNS):
    """A file of the tool's read back, checked as checked() checks it at
    `moment`, the command's; UsageError if it cannot be read, is no regular
    file (a pipe is not waited for), is larger than MAX_REPORT_BYTES or is
    not a file of this format and version, of a kind `taken` takes, whose
    figures agree. Its name, which another machine may have given it, is
    shown printable."""
    name = printable.line(path)
    try:
        _, data = bounded.read_regular(path, name, MAX_REPORT_BYTES, REPORT)
        series = decoding.decode(data)
    except bounded.Unread as why:
        raise UsageError(str(why)) from None
    except Damage as damage:
        raise UsageError(f"{name}: {damage}") from None
    except decoding.NotJson as error:
        raise UsageError(f"{name} {error}") from None
    except RecursionError:
        raise UsageError(f"{name} is nested too deeply to be a series") from None
    return checked(name, series, moment, taken)


def structure_problem(series):
    """(what the document is, in words, and what is wrong with its fields,
    or None), a series' through Damage."""
    if is_interleaved(series):
        return "interleaved matbench-runs run", interleaved_file.problem(series)
    if is_scale(series):
        return "matbench-runs scaling curve", curve_file.problem(series)
    check_series(series)
    return "series", None


def checked(path, series, moment=None, taken=taken_kinds.RUNS):
    """The document read from `path`, a series, an interleaved run or a
    curve, if it is of this format and version and of a kind `taken` takes
    (a refusal names the kind it is and those taken), its fields of the
    kinds the readers use, every figure agrees with those it follows from and it is
    not dated after `moment`, the command's, beyond the clocks' skew; what
    follows from its runs alone is made again (a command gives its moment,
    taken once; without one it is now). UsageError otherwise, naming the
    first disagreement."""
    if isinstance(series, dict) and series.get("format") == FORMAT:
        check_version(path, series)
    taken.check(path, series)
    what = "series"
    try:
        what, found = structure_problem(series)
        if found is not None:
            raise UsageError(f"{path} is a damaged {what}: {found}")
        check_texts(series)
        check_figures(series)
        found = dates.future_problem(series["context"].get("date"), moment or dates.now())
        if found is not None:
            raise Damage(found)
    except (Damage, figures.Disagreement) as damage:
        raise UsageError(f"{path}: damaged {what}: {damage}") from None
    derive(series)
    return series


def check_figures(series):
    """Raise Disagreement at the first figure of any kind of document that
    disagrees with the others, as the fleet checks a node's series."""
    if is_interleaved(series):
        interleaved_file.check_figures(series)
    elif is_scale(series):
        curve_file.check_figures(series)
    else:
        figures.check(series)


def check_texts(series):
    """Raise Damage where a context or a list of warnings holds what the
    readers print that is not text."""
    for part in ([series] + series["programs"] if is_interleaved(series) else [series]):
        text_list(part, "warnings")
    context = series["context"]
    if "date" in context and dates.parse_time(context["date"]) is None:
        raise Damage("context.date is not an ISO 8601 time")
    for key in ("host", "compiler", "cpu_model", "kernel", "governor", "boost",
                "transparent_huge_pages"):
        field(context, key, ("a string", "null"), "context.", required=False)
    for key in ("logical_cpus", "physical_cores", "memory_bytes", "pinned_cpu"):
        field(context, key, ("a number", "null"), "context.", required=False)
    field(series, "stopped", ("a string", "null"), required=False)
    field(series, "interrupted_by", ("a string",), required=False)


def derive(series):
    """What follows from the runs alone made again, never taken from the
    file: an interleaved run's paired statistics, a curve's figures of each
    step against the others and its knee."""
    if is_interleaved(series):
        interleaved_file.derive(series)
    elif is_scale(series):
        curve_file.derive(series)
