"""The files of a series or an interleaved run: JSON (everything,
versioned), CSV (one row per run) and Markdown (summary tables to paste),
and reading the JSON back."""
import csv
import json

from . import FORMAT, READABLE_VERSIONS, STATUSES, VERSION, UsageError
from . import interleaved, paired
from .elf import short_name

CSV_FIELDS = ("run", "ok", "seconds", "gflops", "wall_seconds", "failure", "series_status")
# The columns an interleaved run's rows have after those of a series.
INTERLEAVED_CSV_FIELDS = ("program", "round")
SERIES = "series"
KINDS = (SERIES, interleaved.KIND)


def document(context, runs, summary, warnings, status, stopped=None):
    """The JSON document of a series; `stopped` says why a series of a
    chosen precision stopped (None for a fixed count)."""
    return {"format": FORMAT, "version": VERSION, "kind": SERIES, "status": status,
            "context": context, "runs": runs, "summary": summary, "warnings": warnings,
            "stopped": stopped}


def pinned(context):
    """', pinned to CPU c', or nothing."""
    return "" if context["pinned_cpu"] is None else f", pinned to CPU {context['pinned_cpu']}"


def is_interleaved(document):
    """Whether the document is of an interleaved run (else of a series)."""
    return document.get("kind") == interleaved.KIND


def write_json(path, series):
    """Write the document; non-finite numbers are already None (null)."""
    with open(path, "w", encoding="utf-8") as stream:
        json.dump(series, stream, indent=2, allow_nan=False)
        stream.write("\n")


def write_csv(path, series):
    """One row per run; every row carries the series' status, so that an
    incomplete series shows as such in the CSV too. An interleaved run's
    rows, in the order the runs ran, also name their program and round."""
    with open(path, "w", encoding="utf-8", newline="") as stream:
        writer = csv.writer(stream)
        if not is_interleaved(series):
            writer.writerow(CSV_FIELDS)
            writer.writerows(csv_row(run, series["status"]) for run in series["runs"])
            return
        writer.writerow(CSV_FIELDS + INTERLEAVED_CSV_FIELDS)
        for name, run in runs_in_order(series):
            writer.writerow(csv_row(run, series["status"]) + [name, run["index"]])


def csv_row(run, status):
    """The cells of a run in a series' columns."""
    return [run["index"], "yes" if run["ok"] else "no", run.get("seconds", ""),
            csv_number(run.get("gflops"), run["ok"]), run["wall_seconds"],
            run.get("failure", ""), status]


def runs_in_order(document):
    """(program's name, run) of an interleaved run in the order they ran:
    round by round, each in its order (a failed warm-up in the programs')."""
    names = [part["name"] for part in document["programs"]]
    orders = {entry["round"]: entry["order"] for entry in document["rounds"]}
    found = [(part["name"], run) for part in document["programs"] for run in part["runs"]]
    return sorted(found, key=lambda pair: (pair[1]["index"],
                                           orders.get(pair[1]["index"], names).index(pair[0])))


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
    if is_interleaved(series):
        return interleaved_markdown(series)
    context = series["context"]
    lines = [f"matbench ({short_name(context.get('compiler'))}{pinned(context)}) on "
             f"{machine_line(context)}; {context['date']}.", "", status_line(series), ""]
    lines += stopped_lines(series)
    if series["summary"] is not None:
        lines += summary_table(series["summary"])
    lines += warning_lines(lines, series.get("warnings"))
    return "\n".join(lines) + "\n"


def warning_lines(lines, warnings):
    """The warnings as a list after what `lines` hold, or nothing."""
    if not warnings:
        return []
    # A blank line after a table; a paragraph has one already.
    return (["", "Warnings:", ""] if lines[-1] else ["Warnings:", ""]) + [f"- {w}" for w in warnings]


def stopped_lines(document):
    """Why a series of a chosen precision stopped, as a paragraph."""
    stopped = document.get("stopped")
    return [] if stopped is None else [f"Stopped: {stopped}.", ""]


def summary_table(summary):
    """The summary's Markdown table."""
    return (["| | min | median | mean | max | stddev | CV % |",
             "|---|---:|---:|---:|---:|---:|---:|"]
            + ["| " + " | ".join(row) + " |" for row in summary_rows(summary)])


def cell(text):
    """Text for a Markdown table's cell: its bars are not column breaks."""
    return str(text).replace("|", "\\|")


def interleaved_markdown(document):
    """The Markdown summary of an interleaved run: what ran where, a table
    per program, the paired comparisons and the warnings."""
    context = document["context"]
    lines = [f"matbench, interleaved{pinned(context)}, on {machine_line(context)}; "
             f"{context['date']}.",
             "", interleaved.status_line(document), ""]
    lines += stopped_lines(document)
    for part in document["programs"]:
        lines += [f"**{cell(part['name'])}** ({short_name(part['context'].get('compiler'))}):", ""]
        if part["summary"] is not None:
            lines += summary_table(part["summary"]) + [""]
    lines += ["| program | against | median ratio | 95% CI | coverage % | p | verdict |",
              "|---|---|---:|---|---:|---:|---|"]
    for entry in document["paired"]:
        interval = "none" if entry["interval"] is None else paired.bracket(entry["interval"])
        coverage = None if entry["coverage"] is None else 100 * entry["coverage"]
        p_value = entry["wilcoxon"]["p_value"]
        row = [cell(entry["program"]), cell(entry["baseline"]), number(entry["median_ratio"]),
               interval, number(coverage, 1),
               "unknown" if p_value is None else f"{p_value:.3g}", cell(entry["verdict"])]
        lines.append("| " + " | ".join(row) + " |")
    warnings = [f"{part['name']}: {warning}" for part in document["programs"]
                for warning in part["warnings"]] + document["warnings"]
    lines += warning_lines(lines, warnings)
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
    if series.get("kind", SERIES) not in KINDS:
        raise UsageError(f"{path} is a matbench-runs file of an unknown kind")
    if is_interleaved(series):
        found = interleaved.problem(series)
        if found is not None:
            raise UsageError(f"{path} is a damaged interleaved matbench-runs run: {found}")
    elif not well_formed(series):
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
