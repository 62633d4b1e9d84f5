"""The file of a series: its kind, its document, its check when it is read
back, its CSV rows and its Markdown summary."""
import json

from .. import FORMAT, STATUSES, VERSION
from ..files.decoding import Damage
from ..files.elf import short_name
from ..files.fields import field, figure, finite_at_least_zero, kind, whole
from ..text.counted import runs_of, step_name
from ..text.numbers import number
from .tables import copy_count, machine_line, pinned, stopped_lines, summary_table, warning_lines


SERIES = "series"
CSV_FIELDS = ("run", "ok", "seconds", "gflops", "wall_seconds", "failure", "series_status")
# The columns a series of copies' rows have after those of a series.
COPIES_CSV_FIELDS = ("copies", "overlap")


def document(context, runs, summary, warnings, status, stopped=None, interrupted_by=None):
    """The JSON document of a series; `stopped` says why a series of a
    chosen precision stopped (None for a fixed count); an interrupted one
    names the signal that ended it."""
    series = {"format": FORMAT, "version": VERSION, "kind": SERIES, "status": status,
              "context": context, "runs": runs, "summary": summary, "warnings": warnings,
              "stopped": stopped}
    if interrupted_by is not None:
        series["interrupted_by"] = interrupted_by
    return series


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
    return (f"**Incomplete:** {which} failed ({failed['failure']}) after {runs_of(good)} "
            "that were good.")


def markdown(series):
    """The Markdown summary of a series whose texts are Markdown's text:
    what ran where, the table and the warnings."""
    context = series["context"]
    lines = [f"matbench ({short_name(context.get('compiler'))}{pinned(context)}) on "
             f"{machine_line(context)}; {context['date']}.", "", status_line(series), ""]
    lines += stopped_lines(series)
    if series["summary"] is not None:
        lines += summary_table(series["summary"])
        if copy_count(context) is not None:
            lines += [""] + "\n\n".join(copies_lines(context, series["summary"])).split("\n")
    lines += warning_lines(lines, series.get("warnings"))
    return "\n".join(lines) + "\n"


def copies_lines(context, summary):
    """What the summary of a series of copies means, and its per-copy
    figures, in two lines; as they were for a file written before runs had
    windows."""
    count = copy_count(context)
    per_copy, spread, overlap = summary["per_copy"], summary["spread"], summary["overlap"]
    shown = "unknown" if overlap["median"] is None else f"{100 * overlap['median']:.1f}%"
    rates = "the copy's rate" if count == 1 else f"the sum of the {count} copies' rates"
    per_copy_line = (f"per copy: median {number(per_copy['median'])} GFLOPS (min "
                     f"{number(per_copy['min'])}, max {number(per_copy['max'])}); slowest / "
                     f"fastest copy {number(spread and spread['median'])}, ")
    counted = summary.get("counted")
    if counted is None:
        return [f"aggregate: GFLOPS {rates}, seconds the slowest copy's",
                per_copy_line + f"all measuring at once {shown} of a run (medians of the runs)"]
    return [f"aggregate: GFLOPS {rates}, each over its multiplications wholly inside the window "
            "in which all ran; seconds the slowest copy's a multiplication",
            per_copy_line + f"every copy running {shown} of the window (medians of the runs); "
            f"multiplications counted a copy: {counted['min']:g} to {counted['max']:g}"]


def csv_rows(series):
    """The CSV's header and a row per run; every row carries the series'
    status, so that an incomplete series shows as such in the CSV too."""
    if copy_count(series["context"]) is None:
        return [CSV_FIELDS] + [csv_row(run, series["status"]) for run in series["runs"]]
    return [CSV_FIELDS + COPIES_CSV_FIELDS] + [
        csv_row(run, series["status"]) + [copy_count(series["context"]), run.get("overlap", "")]
        for run in series["runs"]]


def csv_row(run, status):
    """The cells of a run in a series' columns."""
    return [run["index"], "yes" if run["ok"] else "no", run.get("seconds", ""),
            csv_number(run.get("gflops"), run["ok"]), run["wall_seconds"],
            run.get("failure", ""), status]


def csv_number(value, ok):
    """A rate for the CSV: a good run without a finite rate had Infinity."""
    if value is None:
        return "inf" if ok else ""
    return value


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
        index = field(run, "index", ("a number",), where)
        if not whole(index) or index < 0:
            raise Damage(f"{where}index is {index}, not a whole number of at least 0")
        if field(run, "ok", ("true or false",), where):
            figure(run, "seconds", ("a number",), where)
            figure(run, "gflops", ("a number", "null"), where)
    check_copies(context, runs)
    if status == "complete" and not runs:
        raise Damage("a complete series without runs")
    if status == "complete" and not all(run["ok"] for run in runs):
        raise Damage("a complete series with a failed run")


def check_copies(context, runs):
    """Raise Damage where a series of copies does not say how many ran, or
    a good run lacks its copies' figures."""
    if "copies" not in context:
        return
    count = context["copies"]
    if not whole(count) or count < 1:
        raise Damage(f"context.copies is {json.dumps(count)}, not a whole number of at least 1")
    for position, run in enumerate(runs):
        found = copies_problem(run, count) if run["ok"] else None
        if found is not None:
            raise Damage(f"runs[{position}] {found}")


def copy_problem(copy):
    """What is wrong with a good copy's record read from a file, or None."""
    if not isinstance(copy, dict) or copy.get("ok") is not True:
        return "is not a good copy"
    if not whole(copy.get("cpu")) or copy["cpu"] < 0:
        return "has no processor"
    if not finite_at_least_zero(copy.get("seconds")):
        return "has no seconds"
    if "gflops" not in copy:
        return "has no rate"
    if copy["gflops"] is not None and not finite_at_least_zero(copy["gflops"]):
        return "has a rate that is not a number"
    if not all(finite_at_least_zero(copy.get(key)) for key in ("wall_start", "wall_end")):
        return "has no moments of its measurement"
    return None


def copies_problem(run, count):
    """What is wrong with the copies of a good run read from a file, which
    ran `count` copies at once, or None."""
    overlap_value = run.get("overlap")
    if not finite_at_least_zero(overlap_value) or overlap_value > 1:
        return "has no overlap from 0 to 1"
    copies = run.get("copies")
    if not isinstance(copies, list) or len(copies) != count:
        return f"does not hold its {step_name(count)}"
    for position, copy in enumerate(copies):
        found = copy_problem(copy)
        if found is not None:
            return f"copy {position + 1} {found}"
    if len({copy["cpu"] for copy in copies}) < count:
        return "has two copies on one processor"
    return window_problem(run) if "window" in run else None


def window_problem(run):
    """What is wrong with the window of a good run read from a file and
    with the multiplications of its slots, or None."""
    limits = run["window"]
    if (not isinstance(limits, list) or len(limits) != 2
            or not all(finite_at_least_zero(value) for value in limits)
            or limits[0] > limits[1]):
        return "has no window [start, end]"
    for position, copy in enumerate(run["copies"]):
        entries = copy.get("multiplications")
        if not isinstance(entries, list) or not all(isinstance(entry, dict) and
                                                    type(entry.get("counted")) is bool
                                                    for entry in entries):
            return f"copy {position + 1} has no multiplications, each counted or not"
        found = [entry for entry in entries if entry["counted"]]
        if not found:
            return f"copy {position + 1} has no multiplication counted"
        for entry in found:
            moments = [entry.get(key) for key in ("wall_start", "wall_end")]
            if (not all(finite_at_least_zero(value) for value in moments)
                    or not limits[0] <= moments[0] <= moments[1] <= limits[1]):
                return f"copy {position + 1} has a counted multiplication outside the window"
            if not finite_at_least_zero(entry.get("seconds")):
                return f"copy {position + 1} has a counted multiplication without seconds"
    return None
