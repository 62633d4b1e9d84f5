"""The points of history's lines: one per stored series, and one per
program of each interleaved run, with the figures a line shows taken from
the document once, when it is stored, so that a line is read from indexed
columns without its documents."""
import datetime
import json
import typing

from ..files import fields
from ..documents import interleaved_file

SERIES, INTERLEAVED, PROGRAM = "series", "interleaved", "program"
# A series' point has no program; a column of the key cannot be NULL, so
# the store keeps this in its place.
NO_PROGRAM = ""
# What tells builds apart in one line.
BUILD_PARTS = ("compiler", "build_type", "revision")
# The figures of summary.gflops a point keeps beside its median.
FIGURES = ("cv", "min", "max")
COLUMNS = ("id", "program", "node", "copies", "began", "build", "median", "cv", "min", "max",
           "status", "warnings")


class Point(typing.NamedTuple):
    """A series, or one program of an interleaved run, as a line shows it:
    program None for a series; median, cv, min and max of summary.gflops,
    None where not finite numbers."""
    id: str
    program: typing.Optional[str]
    kind: str
    node: str
    copies: int
    date: datetime.datetime
    build: typing.Optional[str]
    median: typing.Optional[float]
    cv: typing.Optional[float]
    min: typing.Optional[float]
    max: typing.Optional[float]
    status: str
    warnings: list


def text_or_none(value):
    """A context's text for a column of text; None for anything else."""
    return value if isinstance(value, str) else None


def build_line(build):
    """A build description in one line: compiler, build type, revision."""
    if not isinstance(build, dict):
        return None
    parts = [text_or_none(build.get(key)) for key in BUILD_PARTS]
    return " ".join(part for part in parts if part) or None


def summary_figure(document, key):
    """summary.gflops[key] of a series as a float where it is a finite
    number, else None."""
    summary = document.get("summary")
    gflops = summary.get("gflops") if isinstance(summary, dict) else None
    value = gflops.get(key) if isinstance(gflops, dict) else None
    number = type(value) in (int, float) and fields.is_finite(value)
    return float(value) if number else None


def median_of(document):
    """The median rate of a one-program series; None for other kinds."""
    return summary_figure(document, "median") if document.get("kind", SERIES) == SERIES else None


def warning_texts(document):
    """The texts of a series' warnings."""
    found = document.get("warnings")
    return [text for text in found if isinstance(text, str)] if isinstance(found, list) else []


def measured_parts(document):
    """(program, one-program series) of each point of a document: the series
    itself, or each program of an interleaved run; none for other kinds."""
    kind = document.get("kind", SERIES)
    if kind == SERIES:
        return [(NO_PROGRAM, document)]
    if kind == INTERLEAVED:
        return interleaved_file.program_series(document)
    return []


def point_rows(identity, node, copies, began, document):
    """The values of a stored document's points, in COLUMNS' order."""
    return [(identity, program, node, copies, began, build_line(part["context"].get("build")),
             median_of(part), *(summary_figure(part, key) for key in FIGURES), part["status"],
             json.dumps(warning_texts(part), ensure_ascii=False))
            for program, part in measured_parts(document)]


def point(found, date):
    """The Point of a row read in COLUMNS' order, its began as `date`."""
    identity, program, node, copies, _, build, median, cv, low, high, status, warnings = found
    return Point(identity, program or None, PROGRAM if program else SERIES, node, copies, date,
                 build, *(None if value is None else float(value)
                          for value in (median, cv, low, high)),
                 status, json.loads(warnings))
