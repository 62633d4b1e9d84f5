"""The files of a series: JSON (everything, versioned), CSV (one row per
run) and Markdown (a summary table to paste), and reading the JSON back."""
import csv
import json

from . import FORMAT, READABLE_VERSIONS, VERSION, UsageError
from .elf import short_name

STATUSES = ("complete", "interrupted", "failed")
CSV_FIELDS = ("run", "ok", "seconds", "gflops", "wall_seconds", "failure", "series_status")


def document(context, runs, summary, warnings, status):
    """The JSON document of a series."""
    return {"format": FORMAT, "version": VERSION, "status": status, "context": context,
            "runs": runs, "summary": summary, "warnings": warnings}


def write_json(path, series):
    """Write the document; non-finite numbers are already None (null)."""
    with open(path, "w", encoding="utf-8") as stream:
        json.dump(series, stream, indent=2, allow_nan=False)
        stream.write("\n")


def write_csv(path, series):
    """One row per run; every row carries the series' status, so that an
    incomplete series shows as such in the CSV too."""
    with open(path, "w", encoding="utf-8", newline="") as stream:
        writer = csv.writer(stream)
        writer.writerow(CSV_FIELDS)
        for run in series["runs"]:
            writer.writerow([run["index"], "yes" if run["ok"] else "no", run.get("seconds", ""),
                             csv_number(run.get("gflops"), run["ok"]), run["wall_seconds"],
                             run.get("failure", ""), series["status"]])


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
        return f"**Incomplete:** interrupted after {good} of {runs_of(context['runs_requested'])}."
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
    """The Markdown summary: what ran where, the table and the warnings."""
    context = series["context"]
    pinned = "" if context["pinned_cpu"] is None else f", pinned to CPU {context['pinned_cpu']}"
    lines = [f"matbench ({short_name(context.get('compiler'))}{pinned}) on "
             f"{machine_line(context)}; {context['date']}.", "", status_line(series), ""]
    if series["summary"] is not None:
        lines += ["| | min | median | mean | max | stddev | CV % |",
                  "|---|---:|---:|---:|---:|---:|---:|"]
        lines += ["| " + " | ".join(row) + " |" for row in summary_rows(series["summary"])]
    warnings = series.get("warnings")
    if warnings:
        # A blank line after the table; the status line has one already.
        lines += ["", "Warnings:", ""] if lines[-1] else ["Warnings:", ""]
        lines += [f"- {warning}" for warning in warnings]
    return "\n".join(lines) + "\n"


def write_markdown(path, series):
    """Write the Markdown summary to a file."""
    with open(path, "w", encoding="utf-8") as stream:
        stream.write(markdown(series))


def load(path):
    """A series read back from its JSON file; UsageError if the file cannot
    be read or is not a series of this format and version."""
    try:
        with open(path, encoding="utf-8") as stream:
            series = json.load(stream)
    except OSError as error:
        raise UsageError(f"cannot read {path}: {error.strerror}") from None
    except ValueError:
        raise UsageError(f"{path} is not a JSON file") from None
    if not isinstance(series, dict) or series.get("format") != FORMAT:
        raise UsageError(f"{path} is not a matbench-runs series")
    check_version(path, series)
    if not well_formed(series):
        raise UsageError(f"{path} is a damaged matbench-runs series")
    return series


def check_version(path, series):
    """Refuse any version but the JSON integers of READABLE_VERSIONS. Python
    takes true and 2.0 for 1 and 2, but no writer wrote them: they are not
    those versions."""
    reads = "this tool reads versions " + " and ".join(map(str, READABLE_VERSIONS))
    if "version" not in series:
        raise UsageError(f"{path} is a series without a format version; {reads}")
    version = series["version"]
    if type(version) is not int or version not in READABLE_VERSIONS:
        # As JSON, so that a string shows as one and stays on one line.
        raise UsageError(f"{path} is a series of format version {json.dumps(version)}; {reads}")


def well_formed(series):
    """The fields the readers use are there and of their types."""
    runs = series.get("runs")
    return (series.get("status") in STATUSES and isinstance(series.get("context"), dict)
            and isinstance(runs, list)
            and all(isinstance(run, dict) and isinstance(run.get("ok"), bool)
                    and (not run["ok"] or isinstance(run.get("seconds"), (int, float)))
                    for run in runs))
