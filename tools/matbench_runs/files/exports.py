"""The files of a series or an interleaved run: JSON (everything,
versioned), CSV (one row per run) and Markdown (summary tables to paste),
each written whole or not at all, and reading the JSON back."""
import csv
import io
import json
import math
import re

from .. import FORMAT, READABLE_VERSIONS, STATUSES, VERSION, UsageError
from . import atomic, bounded, dates, decoding, figures
from ..text import printable
from .decoding import Damage
from ..statistics import aggregate, interleaved, paired, curve, summary
from .elf import short_name
from .provenance import KEYS as BUILD_KEYS, build_label, program_label
from ..text.counted import copy_word, runs_of, step_name
from ..text.cpus import cpus_text
from ..text.numbers import bracket, number, percent

CSV_FIELDS = ("run", "ok", "seconds", "gflops", "wall_seconds", "failure", "series_status")
# The columns a series of copies' rows have after those of a series.
COPIES_CSV_FIELDS = ("copies", "overlap")
# The columns an interleaved run's rows have after those of a series.
INTERLEAVED_CSV_FIELDS = ("program", "round")
# The columns of a scaling curve's rows, one per run in the order they ran.
SCALE_CSV_FIELDS = ("copies", "round", "ok", "gflops", "per_copy_median", "overlap", "seconds",
                    "wall_seconds", "failure", "scale_status")
SERIES = "series"
# The figures of a warning, which differ between warnings of one kind.
FIGURE = re.compile(r"\d+(?:\.\d+)?%?")
KINDS = (SERIES, interleaved.KIND, curve.KIND)
# The limit for a file of the tool's own read back: a fleet report, a series,
# an interleaved run or a curve, as plot, compare and fleet --baseline read
# them. A fleet report of 10,000 nodes of eight runs each takes 7.1 MB;
# this is room for nine times as many nodes or runs.
MAX_REPORT_BYTES = 64 << 20
REPORT = "a report"
# JSON's kinds of value in words; true and false first, which Python takes
# for the numbers 1 and 0.
VALUE_KINDS = ((bool, "true or false"), ((int, float), "a number"), (str, "a string"),
               (list, "a list"), (dict, "an object"), (type(None), "null"))
# The same by the exact types that JSON reads as, looked up at once: every
# reader asks this of each field of each run.
KIND_OF_TYPE = {kind: name for types, name in VALUE_KINDS
                for kind in (types if isinstance(types, tuple) else (types,))}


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


def pinned(context):
    """', pinned to CPU c', ', N copies at once on CPUs ...', or nothing."""
    if copies_of(context) is not None:
        return (f", {copies_of(context)} {copy_word(copies_of(context))} at once on "
                f"{cpus_text(context['copy_cpus'])}")
    return "" if context["pinned_cpu"] is None else f", pinned to CPU {context['pinned_cpu']}"


def copies_of(context):
    """The number of copies each run ran at once; None for a series of
    single runs (or a file that does not say)."""
    return context.get("copies")




def is_interleaved(document):
    """Whether the document is of an interleaved run (else of a series)."""
    return document.get("kind") == interleaved.KIND


def is_scale(document):
    """Whether the document is of a scaling curve."""
    return document.get("kind") == curve.KIND


def write_json(path, series):
    """Write the document; non-finite numbers are already None (null)."""
    atomic.write_text(path, json.dumps(series, indent=2, allow_nan=False) + "\n")


def write_csv(path, series):
    """One row per run; every row carries the series' status, so that an
    incomplete series shows as such in the CSV too. An interleaved run's
    rows, in the order the runs ran, also name their program and round."""
    stream = io.StringIO()
    writer = SpreadsheetWriter(stream)
    if is_scale(series):
        writer.writerow(SCALE_CSV_FIELDS)
        writer.writerows(scale_csv_row(part, run, series["status"])
                         for part, run in scale_runs_in_order(series))
    elif copies_of(series["context"]) is not None:
        writer.writerow(CSV_FIELDS + COPIES_CSV_FIELDS)
        writer.writerows(csv_row(run, series["status"])
                         + [copies_of(series["context"]), run.get("overlap", "")]
                         for run in series["runs"])
    elif not is_interleaved(series):
        writer.writerow(CSV_FIELDS)
        writer.writerows(csv_row(run, series["status"]) for run in series["runs"])
    else:
        writer.writerow(CSV_FIELDS + INTERLEAVED_CSV_FIELDS)
        for name, run in runs_in_order(series):
            writer.writerow(csv_row(run, series["status"]) + [name, run["index"]])
    atomic.write_text(path, stream.getvalue())


class SpreadsheetWriter:
    """A CSV writer whose every text cell a spreadsheet reads as text."""

    def __init__(self, stream):
        self.writer = csv.writer(stream)

    def writerow(self, row):
        self.writer.writerow(printable.spreadsheet_rows([row])[0])

    def writerows(self, rows):
        self.writer.writerows(printable.spreadsheet_rows(rows))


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


def scale_runs_in_order(document):
    """(step, run) of a scaling curve in the order they ran: round by
    round, each in its order (a failed warm-up in the steps')."""
    counts = [part["copies"] for part in document["steps"]]
    orders = {entry["round"]: entry["order"] for entry in document["rounds"]}
    found = [(part, run) for part in document["steps"] for run in part["runs"]]
    return sorted(found, key=lambda pair: (
        pair[1]["index"], orders.get(pair[1]["index"], counts).index(pair[0]["copies"])))


def scale_csv_row(part, run, status):
    """The cells of a run of a scaling curve."""
    per_copy = (summary.finite(summary.median(aggregate.copy_rates([run]))) if run["ok"] else None)
    return [part["copies"], run["index"], "yes" if run["ok"] else "no",
            csv_number(run.get("gflops"), run["ok"]), "" if per_copy is None else per_copy,
            run.get("overlap", ""), run.get("seconds", ""), run["wall_seconds"],
            run.get("failure", ""), status]


def csv_number(value, ok):
    """A rate for the CSV: a good run without a finite rate had Infinity."""
    if value is None:
        return "inf" if ok else ""
    return value


def shown_program(name, context):
    """(name, build, compiler) of a program for program_label, from its
    context; a file's build field is checked as it is used."""
    build = context.get("build")
    build = build if isinstance(build, dict) and all(
        isinstance(build.get(key), str) for key in BUILD_KEYS) else None
    compiler = context.get("compiler")
    return name, build, short_name(compiler) if compiler or build is None else None


def labels(contexts):
    """How series shown together are named in tables and plots: host, build
    type and compiler, and what else tells their builds apart."""
    return program_label([shown_program(context.get("host") or "unknown host", context)
                          for context in contexts])


def part_builds(document):
    """How each program of an interleaved run is named after its name:
    build type and compiler, and what else tells their builds apart."""
    return build_label([shown_program(part["name"], part["context"])
                        for part in document["programs"]])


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
    """The Markdown summary: what ran where, the table and the warnings;
    the texts of the series as Markdown's text."""
    series = printable.texts(series, printable.markdown)
    if is_scale(series):
        return scale_markdown(series)
    if is_interleaved(series):
        return interleaved_markdown(series)
    context = series["context"]
    lines = [f"matbench ({short_name(context.get('compiler'))}{pinned(context)}) on "
             f"{machine_line(context)}; {context['date']}.", "", status_line(series), ""]
    lines += stopped_lines(series)
    if series["summary"] is not None:
        lines += summary_table(series["summary"])
        if copies_of(context) is not None:
            lines += [""] + "\n\n".join(copies_lines(context, series["summary"])).split("\n")
    lines += warning_lines(lines, series.get("warnings"))
    return "\n".join(lines) + "\n"


def copies_lines(context, summary):
    """What the summary of a series of copies means, and its per-copy
    figures, in two lines; as they were for a file written before runs had
    windows."""
    count = copies_of(context)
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


def grouped(named):
    """Warnings of one kind once, naming the series they concern: of
    (series' name, warning) pairs, (the names, as 'a, b', and the warning)
    of each kind, in the order the kinds first come. A kind is a warning's words with its
    figures left out; where the figures differ, the first series' stand in
    the line and the others' follow it."""
    kinds = {}
    for name, text in named:
        kinds.setdefault(FIGURE.sub("#", text), []).append((name, text))
    lines = []
    for members in kinds.values():
        names = ", ".join(dict.fromkeys(name for name, _ in members))
        first = FIGURE.findall(members[0][1])
        others = [f"{name}: {', '.join(own)}" for name, own in
                  ((name, [f for f, mine in zip(FIGURE.findall(text), first) if f != mine])
                   for name, text in members[1:]) if own]
        shown = f" (as of {members[0][0]}; {'; '.join(others)})" if others else ""
        lines.append((names, f"{members[0][1]}{shown}"))
    return lines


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
    return printable.table_cell(str(text))


def interleaved_markdown(document):
    """The Markdown summary of an interleaved run: what ran where, a table
    per program, the paired comparisons and the warnings."""
    context = document["context"]
    lines = [f"matbench, interleaved{pinned(context)}, on {machine_line(context)}; "
             f"{context['date']}.",
             "", interleaved.status_line(document), ""]
    lines += stopped_lines(document)
    for part, built in zip(document["programs"], part_builds(document)):
        lines += [f"**{cell(part['name'])}** ({cell(built)}):", ""]
        if part["summary"] is not None:
            lines += summary_table(part["summary"]) + [""]
    lines += ["| program | against | median ratio | 95% CI | coverage % | p | verdict |",
              "|---|---|---:|---|---:|---:|---|"]
    for entry in document["paired"]:
        interval = "none" if entry["interval"] is None else bracket(entry["interval"])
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




def scale_rows(document):
    """The table of a scaling curve: a header and a row per step, with the
    bound's columns where a step has a bound."""
    bounded = any("bound" in part for part in document["steps"])
    rows = [["copies", "aggregate GFLOPS", "per copy", "efficiency", "of ideal"]
            + (["bound GFLOPS", "of ceiling"] if bounded else []) + ["overlap"]]
    for part in document["steps"]:
        summary = part["summary"]
        row = [str(part["copies"]), number(summary and summary["gflops"]["median"]),
               number(summary and summary["per_copy"]["median"]), percent(part["efficiency"]),
               percent(part["share_of_ideal"])]
        if bounded:
            row += (["none", "unknown"] if "bound" not in part else
                    [number(part["bound"]["gflops"]), percent(part["share_of_ceiling"])])
        rows.append(row + [percent(summary and summary["overlap"]["median"])])
    return rows


def scale_markdown(document):
    """The Markdown summary of a scaling curve: what ran where, a row per
    step, the knee and the warnings."""
    context = document["context"]
    rows = scale_rows(document)
    lines = [f"matbench ({short_name(context.get('compiler'))}), copies on "
             f"{cpus_text(context['copy_cpus'])} in the order the steps take them, on "
             f"{machine_line(context)}; {context['date']}.", "", curve.status_line(document), "",
             "| " + " | ".join(rows[0]) + " |", "|" + "---:|" * len(rows[0])]
    lines += ["| " + " | ".join(row) + " |" for row in rows[1:]]
    lines += ["", curve.knee_line(document) + "."]
    lines += warning_lines(lines, document["warnings"])
    return "\n".join(lines) + "\n"


def write_markdown(path, series):
    """Write the Markdown summary to a file."""
    atomic.write_text(path, markdown(series))


def load(path, moment=None):
    """A file of the tool's read back, checked as checked() checks it at
    `moment`, the command's; UsageError if it cannot be read, is no regular
    file (a pipe is not waited for), is larger than MAX_REPORT_BYTES or is
    not a file of this format and version whose figures agree. Its name,
    which another machine may have given it, is shown printable."""
    name = printable.line(path)
    try:
        _, data = bounded.read_regular(path, name, MAX_REPORT_BYTES, REPORT)
        series = decoding.decode(data)
    except bounded.Unread as why:
        raise UsageError(str(why)) from None
    except Damage as damage:
        raise UsageError(f"{name}: {damage}") from None
    except ValueError:
        raise UsageError(f"{name} is not a JSON file") from None
    except RecursionError:
        raise UsageError(f"{name} is nested too deeply to be a series") from None
    return checked(name, series, moment)


def structure_problem(series):
    """(what the document is, in words, and what is wrong with its fields,
    or None), a series' through Damage."""
    if is_interleaved(series):
        return "interleaved matbench-runs run", interleaved.problem(series)
    if is_scale(series):
        return "matbench-runs scaling curve", curve.problem(series)
    check_series(series)
    return "series", None


def checked(path, series, moment=None):
    """The document read from `path`, a series, an interleaved run or a
    curve, if it is of this format and version, its fields of the kinds the
    readers use, every figure agrees with those it follows from and it is
    not dated after `moment`, the command's, beyond the clocks' skew; what
    follows from its runs alone is made again (a command gives its moment,
    taken once; without one it is now). UsageError otherwise, naming the
    first disagreement."""
    if not isinstance(series, dict) or series.get("format") != FORMAT:
        raise UsageError(f"{path} is not a matbench-runs series")
    check_version(path, series)
    if series.get("kind", SERIES) not in KINDS:
        raise UsageError(f"{path} is a matbench-runs file of an unknown kind")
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
        for name, piece in interleaved.program_series(series):
            try:
                figures.check(piece)
            except figures.Disagreement as found:
                raise figures.Disagreement(f"{name}, {found}") from None
    elif is_scale(series):
        for part in series["steps"]:
            try:
                figures.check({"context": {"copies": part["copies"]}, "runs": part["runs"],
                               "summary": part.get("summary")})
            except figures.Disagreement as found:
                raise figures.Disagreement(f"{step_name(part['copies'])}, {found}") from None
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
        parts = series["programs"]
        series["paired"] = paired.compare_all([part["name"] for part in parts],
                                              [part["runs"] for part in parts],
                                              len(series["rounds"]))
    elif is_scale(series):
        points = curve.curve(series["steps"])
        for part, point in zip(series["steps"], points):
            for key in curve.STEP_FIGURES:
                part.pop(key, None)
            part.update(curve.figures(point, points[0]["aggregate"]))
        series["knee"] = curve.knee_of(points)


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
        if not interleaved.whole(index) or index < 0:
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
    if not interleaved.whole(count) or count < 1:
        raise Damage(f"context.copies is {json.dumps(count)}, not a whole number of at least 1")
    for position, run in enumerate(runs):
        found = aggregate.copies_problem(run, count) if run["ok"] else None
        if found is not None:
            raise Damage(f"runs[{position}] {found}")


def kind(value):
    """The kind of a JSON value in words; a value of a type derived from
    one of JSON's (a document made in Python) as the type it derives from."""
    found = KIND_OF_TYPE.get(type(value))
    if found is not None:
        return found
    return next(name for types, name in VALUE_KINDS if isinstance(value, types))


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


def text_list(record, key, where=""):
    """record[key] if it is a list of texts (or null, or missing: None);
    Damage at its first item that is not a text."""
    found = field(record, key, ("a list", "null"), where, required=False)
    for position, text in enumerate(found or []):
        if not isinstance(text, str):
            raise Damage(f"{where}{key}[{position}] is {kind(text)}, not a string")
    return found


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
