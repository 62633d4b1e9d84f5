"""The file of a scaling curve: its kind, its steps and their plan, its
document, its check when it is read back, its knee in words, its CSV rows
and its Markdown summary."""
from .. import FORMAT, UsageError, VERSION
from ..files.elf import short_name
from ..files.fields import whole
from ..statistics.aggregate import copy_rates, summarize
from ..files import figures
from ..statistics import scaling
from ..statistics.scaling import KNEE_GAIN, STEP_FIGURES, curve, knee_of
from ..statistics.summary import finite, median
from ..text.counted import counted_noun, step_name
from ..text.cpus import cpus_text
from ..text.numbers import number, percent
from . import curve_bound
from .run_warnings import copies_run_warnings, machine_warnings
from .round_documents import header_problem, orders_problem, parts_problem, rounds_status_line
from .round_documents import runs_problem, runs_unlike_status
from .series_file import copies_problem, csv_number
from .tables import machine_line, warning_lines


KIND = "scale"
# The columns of a scaling curve's rows, one per run in the order they ran.
SCALE_CSV_FIELDS = ("copies", "round", "ok", "gflops", "per_copy_median", "overlap", "seconds",
                    "wall_seconds", "failure", "scale_status", "bound_gflops",
                    "best_bound_gflops", "capped_bound_gflops", "bound_exceeded")


def parse_steps(text):
    """The copy counts of --steps '1,2,4,6,8' in ascending order, with 1
    added where it is missing: the one-copy figure is every step's measure.
    UsageError for a list that is not of whole numbers of at least 1, or
    names one twice."""
    parts = text.split(",")
    if not all(part.isascii() and part.isdigit() and int(part) >= 1 for part in parts):
        raise UsageError(f"--steps {text!r} is not a list of copy counts of at least 1, "
                         "such as 1,2,4,8")
    steps = [int(part) for part in parts]
    twice = sorted({count for count in steps if steps.count(count) > 1})
    if twice:
        raise UsageError(f"--steps {text} names {', '.join(map(str, twice))} twice")
    return sorted(set(steps) | {1})


def step(copies, cpus, runs, measured):
    """One step's part, with its bound where one was `measured` in a round
    at least, without its figures against the others'."""
    found = {"copies": copies, "cpus": cpus, "runs": runs, "summary": summarize(runs)}
    made = None if measured is None else curve_bound.built(
        measured, runs, found["summary"] and found["summary"]["gflops"]["median"])
    if made is not None:
        found["bound"] = made
    return found


def document(context, plan, runs, orders, bounds, status, interrupted_by=None):
    """The JSON document of the curve: `plan` is [(copies, cpus)] per step,
    `runs` each step's runs, `orders` the rounds' orders by step name,
    `bounds` {copies: what was measured beside its runs} (bound_rounds)."""
    steps = [step(copies, cpus, own, bounds.get(copies))
             for (copies, cpus), own in zip(plan, runs)]
    points = curve(steps)
    for part, point in zip(steps, points):
        part.update(scaling.figures(point, points[0]["aggregate"]))
    by_name = {step_name(copies): copies for copies, _ in plan}
    warnings = [f"{step_name(part['copies'])}: {warning}" for part in steps
                for warning in copies_run_warnings(context, part["summary"], part["runs"])]
    warnings += [line for part in steps for line in curve_bound.lines(part)]
    found = {"format": FORMAT, "version": VERSION, "kind": KIND, "status": status,
             "context": context, "steps": steps, "knee": knee_of(points),
             "rounds": [{"round": entry["round"], "order": [by_name[name] for name in
                                                            entry["order"]]}
                        for entry in orders],
             "warnings": warnings + machine_warnings(context)}
    if interrupted_by is not None:
        found["interrupted_by"] = interrupted_by
    return found


def status_line(document):
    """One sentence on how complete the curve is."""
    steps = document["steps"]
    return rounds_status_line(document, steps, counted_noun(len(steps), "step", "steps"),
                              lambda part: step_name(part["copies"]))


def knee_label(document):
    """The knee in a few words, for a picture; None where it is unknown."""
    found = document["knee"]
    if found is None:
        return None
    if found == document["steps"][-1]["copies"]:
        return f"no knee up to {step_name(found)}"
    return f"knee: {step_name(found)}"


def knee_line(document):
    """The knee in words."""
    found = document["knee"]
    if found is None:
        return "knee: unknown, without a one-copy figure"
    rule = f"raised the aggregate by at least {KNEE_GAIN:.0%} of the step before per copy added"
    if found == document["steps"][-1]["copies"]:
        return f"knee: none up to {step_name(found)}, where every step {rule}"
    return f"knee: {step_name(found)}, the last step that {rule}"


def step_problem(part, count):
    """What is wrong with one step read from a file, or None."""
    if not isinstance(part, dict) or not whole(part.get("copies")) or part["copies"] < 1:
        return "is not a step of copies"
    cpus = part.get("cpus")
    if (not isinstance(cpus, list) or len(cpus) != part["copies"]
            or not all(whole(cpu) and cpu >= 0 for cpu in cpus) or len(set(cpus)) < len(cpus)):
        return "does not name a processor for each copy"
    found = runs_problem(part.get("runs"), count, lambda run: (
        copies_problem(run, part["copies"]) if run["ok"] else None))
    if found:
        return found
    return None if "bound" not in part else curve_bound.problem(part["bound"], cpus)


def problem(document):
    """What is wrong with a scaling curve read from a file, in a few words,
    or None: every field the readers use is checked for its type."""
    found = header_problem(document, ("host", "compiler"))
    if found:
        return found
    steps = document.get("steps")
    if not isinstance(steps, list) or not steps:
        return "no steps"
    found = parts_problem(document, steps, step_problem, "step")
    if found:
        return found
    counts = [part["copies"] for part in steps]
    if counts[0] != 1 or any(a >= b for a, b in zip(counts, counts[1:])):
        return "steps that do not rise from 1 copy"
    found = (orders_problem(document, counts, "steps", whole)
             or runs_unlike_status(document, steps, ("curve", "step")))
    if found:
        return found
    found = document.get("knee")
    if found is not None and (not whole(found) or found not in counts):
        return "a knee that is not one of the steps"
    return None


def is_scale(document):
    """Whether the document is of a scaling curve."""
    return document.get("kind") == KIND


def csv_rows(document):
    """The CSV's header and a row per run in the order they ran."""
    return [SCALE_CSV_FIELDS] + [scale_csv_row(part, run, document["status"])
                                 for part, run in scale_runs_in_order(document)]


def scale_runs_in_order(document):
    """(step, run) of a scaling curve in the order they ran: round by
    round, each in its order (a failed warm-up in the steps')."""
    counts = [part["copies"] for part in document["steps"]]
    orders = {entry["round"]: entry["order"] for entry in document["rounds"]}
    found = [(part, run) for part in document["steps"] for run in part["runs"]]
    return sorted(found, key=lambda pair: (
        pair[1]["index"], orders.get(pair[1]["index"], counts).index(pair[0]["copies"])))


def scale_csv_row(part, run, status):
    """The cells of a run of a scaling curve, with the bounds measured
    beside it and those its step's aggregate exceeds."""
    per_copy = (finite(median(copy_rates([run]))) if run["ok"] else None)
    bound = part.get("bound", {})
    beside = next((entry for entry in bound.get("rounds", []) if entry["round"] == run["index"]),
                  {})
    return [part["copies"], run["index"], "yes" if run["ok"] else "no",
            csv_number(run.get("gflops"), run["ok"]), "" if per_copy is None else per_copy,
            run.get("overlap", ""), run.get("seconds", ""), run["wall_seconds"],
            run.get("failure", ""), status,
            *(beside.get(key, "") for key in curve_bound.BOUND_FIGURES),
            " ".join(bound.get("exceeded", []))]


def bound_cell(bound, key):
    """A bound's figure, marked where the step's aggregate exceeds it."""
    if key not in bound:
        return "none"
    return number(bound[key]) + (" exceeded" if key in bound.get("exceeded", []) else "")


def capped_share(part):
    """The step's paired share of its capped bound, or of the median where
    its file has no rounds."""
    bound = part["bound"]
    if "shares" in bound:
        return bound["shares"].get("capped_gflops")
    summary = part["summary"]
    return scaling.ratio(summary and summary["gflops"]["median"], bound.get("capped_gflops"))


def scale_rows(document):
    """The table of a scaling curve: a header and a row per step, with the
    bound's columns where a step has a bound and the capped bound's where
    one has that; a bound its aggregate exceeds is marked."""
    bounded = any("bound" in part for part in document["steps"])
    capped = any("capped_gflops" in part.get("bound", {}) for part in document["steps"])
    rows = [["copies", "aggregate GFLOPS", "per copy", "efficiency", "of ideal"]
            + (["bound GFLOPS", "of ceiling"] if bounded else [])
            + (["capped GFLOPS", "of capped"] if capped else []) + ["overlap"]]
    for part in document["steps"]:
        summary = part["summary"]
        row = [str(part["copies"]), number(summary and summary["gflops"]["median"]),
               number(summary and summary["per_copy"]["median"]), percent(part["efficiency"]),
               percent(part["share_of_ideal"])]
        if bounded:
            row += (["none", "unknown"] if "bound" not in part else
                    [bound_cell(part["bound"], "gflops"), percent(part["share_of_ceiling"])])
        if capped:
            row += (["none", "unknown"] if "capped_gflops" not in part.get("bound", {}) else
                    [bound_cell(part["bound"], "capped_gflops"), percent(capped_share(part))])
        rows.append(row + [percent(summary and summary["overlap"]["median"])])
    return rows


def markdown(document):
    """The Markdown summary of a scaling curve: what ran where, a row per
    step, the knee and the warnings."""
    context = document["context"]
    rows = scale_rows(document)
    lines = [f"matbench ({short_name(context.get('compiler'))}), copies on "
             f"{cpus_text(context['copy_cpus'])} in the order the steps take them, on "
             f"{machine_line(context)}; {context['date']}.", "", status_line(document), "",
             "| " + " | ".join(rows[0]) + " |", "|" + "---:|" * len(rows[0])]
    lines += ["| " + " | ".join(row) + " |" for row in rows[1:]]
    lines += ["", knee_line(document) + "."]
    lines += slot_lines(document)
    lines += warning_lines(lines, document["warnings"])
    return "\n".join(lines) + "\n"


def slot_lines(document):
    """The Markdown table of the largest step's slots with a bound: each
    copy's rate against its own stream's on the same processor."""
    part = next((part for part in reversed(document["steps"])
                 if part.get("bound", {}).get("slots")), None)
    if part is None:
        return []
    lines = ["", f"{step_name(part['copies'])}, each slot's copy against its own stream on "
             "the same processor in the same round (medians over the rounds):", "",
             "| CPU | copy GFLOPS | stream GFLOPS | copy / stream |", "|---:|---:|---:|---:|"]
    return lines + [f"| {slot['cpu']} | {number(slot['copy_gflops'])} | "
                    f"{number(slot['stream_gflops'])} | {percent(slot['share'])} |"
                    for slot in part["bound"]["slots"]]


def check_figures(document):
    """Raise Disagreement at the first figure of a step's runs that
    disagrees with the others."""
    for part in document["steps"]:
        try:
            figures.check({"context": {"copies": part["copies"]}, "runs": part["runs"],
                           "summary": part.get("summary")})
        except figures.Disagreement as found:
            raise figures.Disagreement(f"{step_name(part['copies'])}, {found}") from None
        if "bound" in part:
            curve_bound.check(part)


def derive(document):
    """Each step's figures against the others' and the knee, made again
    from the runs, never taken from the file."""
    points = curve(document["steps"])
    for part, point in zip(document["steps"], points):
        for key in STEP_FIGURES:
            part.pop(key, None)
        part.update(scaling.figures(point, points[0]["aggregate"]))
        curve_bound.fill_exceeded(part)
    document["knee"] = knee_of(points)
