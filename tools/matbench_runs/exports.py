"""The files of a series: JSON (everything, versioned), CSV (one row per
run) and Markdown (a summary table to paste), each written whole or not at
all, and reading the JSON back."""
import csv
import io
import json
import math

from . import FORMAT, VERSION, UsageError, files
from .elf import short_name

STATUSES = ("complete", "interrupted", "failed")
CSV_FIELDS = ("run", "ok", "seconds", "gflops", "wall_seconds", "failure", "series_status")
# JSON's kinds of value in words; true and false first, which Python takes
# for the numbers 1 and 0.
KINDS = ((bool, "true or false"), ((int, float), "a number"), (str, "a string"),
         (list, "a list"), (dict, "an object"), (type(None), "null"))


def document(context, runs, summary, warnings, status, interrupted_by=None):
    """The JSON document of a series; an interrupted one names the signal
    that ended it."""
    series = {"format": FORMAT, "version": VERSION, "status": status, "context": context,
              "runs": runs, "summary": summary, "warnings": warnings}
    if interrupted_by is not None:
        series["interrupted_by"] = interrupted_by
    return series


def write_json(path, series):
    """Write the document; non-finite numbers are already None (null)."""
    files.write_text(path, json.dumps(series, indent=2, allow_nan=False) + "\n")


def write_csv(path, series):
    """One row per run; every row carries the series' status, so that an
    incomplete series shows as such in the CSV too."""
    stream = io.StringIO()
    writer = csv.writer(stream)
    writer.writerow(CSV_FIELDS)
    for run in series["runs"]:
        writer.writerow([run["index"], "yes" if run["ok"] else "no", run.get("seconds", ""),
                         csv_number(run.get("gflops"), run["ok"]), run["wall_seconds"],
                         run.get("failure", ""), series["status"]])
    files.write_text(path, stream.getvalue())


def csv_number(value, ok):
    """A rate for the CSV: a good run without a finite rate had Infinity."""
    if value is None:
        return "inf" if ok else ""
    return value


def label(context):
    """How a series is named in tables and plots: host and compiler."""
    return f"{context.get('host') or 'unknown host'}, {short_name(context.get('compiler'))}"


def unknown(value):
    """A context value in words."""
    return "unknown" if value is None else str(value)


def machine_line(context):
    """The machine of a series in one line."""
    memory = context.get("memory_bytes")
    memory = None if memory is None else f"{memory / (1 << 30):.1f} GiB"
    load = context.get("load_average_before")
    return (f"{unknown(context.get('host'))}, {unknown(context.get('cpu_model'))}, "
            f"{unknown(context.get('logical_cpus'))} logical / "
            f"{unknown(context.get('physical_cores'))} physical cores, {unknown(memory)}, "
            f"Linux {unknown(context.get('kernel'))}, governor {unknown(context.get('governor'))}, "
            f"boost {unknown(context.get('boost'))}, huge pages "
            f"{unknown(context.get('transparent_huge_pages'))}, load average "
            f"{unknown(load and load[0])} before")


def runs_of(count):
    """'1 run', '2 runs'."""
    return f"{count} run" if count == 1 else f"{count} runs"


def status_line(series):
    """One sentence on how complete the series is."""
    context, runs = series["context"], series["runs"]
    good = sum(1 for run in runs if run["ok"])
    if series["status"] == "complete":
        return f"{runs_of(good)}, every report well formed."
    if series["status"] == "interrupted":
        by = f", by {series['interrupted_by']}" if "interrupted_by" in series else ""
        return (f"**Incomplete:** interrupted after {good} of "
                f"{runs_of(context['runs_requested'])}{by}.")
    failed = runs[-1]
    which = "the warm-up run" if failed["index"] == 0 else f"run {failed['index']}"
    return f"**Incomplete:** {which} failed ({failed['failure']}) after {runs_of(good)} that were good."


def number(value, digits=3):
    """A figure for a table; 'unknown' where there is none."""
    return "unknown" if value is None else f"{value:.{digits}f}"


def summary_rows(summary):
    """(name, min, median, mean, max, stddev, CV%) for seconds and GFLOPS."""
    rows = []
    for name, key in (("seconds", "seconds"), ("GFLOPS", "gflops")):
        part = summary[key]
        cv = None if part["cv"] is None else 100 * part["cv"]
        rows.append([name] + [number(part[k]) for k in ("min", "median", "mean", "max", "stddev")]
                    + [number(cv, 1)])
    return rows


def markdown(series):
    """The Markdown summary: what ran where, and the table."""
    context = series["context"]
    pinned = "" if context["pinned_cpu"] is None else f", pinned to CPU {context['pinned_cpu']}"
    lines = [f"matbench ({short_name(context.get('compiler'))}{pinned}) on "
             f"{machine_line(context)}; {context['date']}.", "", status_line(series), ""]
    if series["summary"] is not None:
        lines += ["| | min | median | mean | max | stddev | CV % |",
                  "|---|---:|---:|---:|---:|---:|---:|"]
        lines += ["| " + " | ".join(row) + " |" for row in summary_rows(series["summary"])]
    return "\n".join(lines) + "\n"


def write_markdown(path, series):
    """Write the Markdown summary to a file."""
    files.write_text(path, markdown(series))


class Damage(Exception):
    """What makes a series file unusable, in words."""


def load(path):
    """A series read back from its JSON file; UsageError if the file cannot
    be read or is not a series of this format and version whose fields the
    readers can use."""
    try:
        with open(path, encoding="utf-8") as stream:
            series = json.load(stream, parse_constant=refuse_constant)
    except OSError as error:
        raise UsageError(f"cannot read {path}: {error.strerror}") from None
    except Damage as damage:
        raise UsageError(f"{path}: {damage}") from None
    except ValueError:
        raise UsageError(f"{path} is not a JSON file") from None
    except RecursionError:
        raise UsageError(f"{path} is nested too deeply to be a series") from None
    if not isinstance(series, dict) or series.get("format") != FORMAT:
        raise UsageError(f"{path} is not a matbench-runs series")
    check_version(path, series)
    try:
        check_series(series)
    except Damage as damage:
        raise UsageError(f"{path}: damaged series: {damage}") from None
    return series


def refuse_constant(name):
    """NaN and Infinity, which Python writes and reads unless told not to."""
    raise Damage(f"{name} is not a number JSON allows")


def check_version(path, series):
    """Refuse any version but the JSON integer VERSION. Python takes true and
    1.0 for 1, but no writer of version 1 wrote them: they are not version 1."""
    if "version" not in series:
        raise UsageError(f"{path} is a series without a format version; "
                         f"this tool reads version {VERSION}")
    version = series["version"]
    if type(version) is not int or version != VERSION:
        # As JSON, so that a string shows as one and stays on one line.
        raise UsageError(f"{path} is a series of format version {json.dumps(version)}; "
                         f"this tool reads version {VERSION}")


def check_series(series):
    """Raise Damage where a field the readers use is missing or of a wrong
    kind, or the runs do not fit the series' status."""
    status = field(series, "status", ("a string",))
    if status not in STATUSES:
        raise Damage(f"status is {json.dumps(status)}, not one of {', '.join(STATUSES)}")
    context = field(series, "context", ("an object",))
    for key in ("host", "compiler"):
        field(context, key, ("a string", "null"), "context.", required=False)
    field(series, "summary", ("an object", "null"), required=False)
    runs = field(series, "runs", ("a list",))
    for position, run in enumerate(runs):
        if not isinstance(run, dict):
            raise Damage(f"runs[{position}] is {kind(run)}, not an object")
        where = f"runs[{position}]."
        if field(run, "ok", ("true or false",), where):
            figure(run, "seconds", ("a number",), where)
            figure(run, "gflops", ("a number", "null"), where)
    if status == "complete" and not runs:
        raise Damage("a complete series without runs")
    if status == "complete" and not all(run["ok"] for run in runs):
        raise Damage("a complete series with a failed run")


def kind(value):
    """The kind of a JSON value in words."""
    return next(name for types, name in KINDS if isinstance(value, types))


def field(record, key, kinds, where="", required=True):
    """record[key] if it is of one of these kinds; Damage if it is not, or
    is missing where it is required (None then if not)."""
    if key not in record:
        if required:
            raise Damage(f"{where}{key} is missing")
        return None
    value = record[key]
    if kind(value) not in kinds:
        raise Damage(f"{where}{key} is {kind(value)}, not {' or '.join(kinds)}")
    return value


def figure(record, key, kinds, where):
    """A measured figure: a finite number of at least 0 (or null where
    that is one of the kinds)."""
    value = field(record, key, kinds, where)
    if value is not None and not (value >= 0 and is_finite(value)):
        raise Damage(f"{where}{key} is {value}, not a finite number of at least 0")


def is_finite(number):
    """Whether a number from JSON is finite as a float: an integer of 400
    digits is not."""
    try:
        return math.isfinite(number)
    except OverflowError:
        return False
