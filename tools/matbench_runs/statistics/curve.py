"""The scaling curve: runs of copies at counts from one up (the steps),
every step once a round in an order that rotates from round to round, so
that a drift of the machine does not read as an effect of the count. Its
figures per step (the aggregate and per-copy medians, the efficiency and
the shares of the ideal and of the memory bound), its knee, its document
and the check of that document when it is read back."""
import math

from .. import FORMAT, STATUSES, UsageError, VERSION
from . import aggregate, summary
from .interleaved import is_order, number, runs_problem, runs_unlike_status
from ..text.counted import rounds_of
from .interleaved import text_or_null, whole
from ..text.counted import step_name

KIND = "scale"
DEFAULT_ROUNDS = 3
# The knee: the last step that raised the aggregate over the step before
# by at least this share of it for each copy added.
KNEE_GAIN = 0.05
# What a step's memory bound reached, each a finite number above 0.
BOUND_RATES = ("seconds", "gb_per_s", "gflops")


def default_steps(count):
    """1, 2, 4, ... below `count` processors, and `count` itself."""
    steps, copies = [], 1
    while copies < count:
        steps.append(copies)
        copies *= 2
    return steps + [count]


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




def knee(points):
    """The knee of (copies, aggregate) points in ascending copies from one:
    the last step s whose aggregate a_s rose over the previous step's p by
    (a_s - a_p) / a_p >= KNEE_GAIN * (s - p); the first step where none
    did. Beyond it, adding copies did not pay its way. None without points."""
    if not points:
        return None
    found = points[0][0]
    for (before, low), (count, high) in zip(points, points[1:]):
        if (high - low) / low >= KNEE_GAIN * (count - before):
            found = count
    return found


def ratio(part, whole_figure):
    """part / whole_figure, None where either is unknown or the whole not positive."""
    if part is None or whole_figure is None or whole_figure <= 0:
        return None
    return part / whole_figure


def medians(runs):
    """(aggregate median, per-copy median) of a step's good runs, each None
    where there is none or it is infinite."""
    good = [run for run in runs if run["ok"]]
    if not good:
        return None, None
    return (summary.finite(summary.median([aggregate.rate(run) for run in good])),
            summary.finite(summary.median(aggregate.copy_rates(good))))


def curve(steps):
    """Each step's {"copies", "aggregate", "per_copy", "ideal", "bound"}
    from its runs (and bound, where it has one); ideal is the copies times
    the one-copy step's aggregate median. Unknown figures are None."""
    one = medians(steps[0]["runs"])[0]
    points = []
    for part in steps:
        total, per_copy = medians(part["runs"])
        measured = part.get("bound")
        points.append({"copies": part["copies"], "aggregate": total, "per_copy": per_copy,
                       "ideal": None if one is None else part["copies"] * one,
                       "bound": None if measured is None else measured["gflops"]})
    return points


# A step's figures against the others', made from the runs when the curve
# is made and again when it is read.
STEP_FIGURES = ("efficiency", "share_of_ideal", "share_of_ceiling")


def figures(point, one):
    """A step's efficiency (per-copy median over `one`, the one-copy
    figure), share of the ideal and, with a bound, share of the ceiling: the
    lower of the ideal and the bound."""
    found = {"efficiency": ratio(point["per_copy"], one),
             "share_of_ideal": ratio(point["aggregate"], point["ideal"])}
    if point["bound"] is not None:
        ceiling = min(value for value in (point["ideal"], point["bound"]) if value is not None)
        found["share_of_ceiling"] = ratio(point["aggregate"], ceiling)
    return found


def knee_of(points):
    """The knee of the curve's points that have an aggregate."""
    known = [(point["copies"], point["aggregate"]) for point in points
             if point["aggregate"] is not None and point["aggregate"] > 0]
    return knee(known) if known and known[0][0] == 1 else None


def step(copies, cpus, runs, measured):
    """One step's part, with its bound where one was `measured`, without
    its figures against the others'."""
    found = {"copies": copies, "cpus": cpus, "runs": runs, "summary": aggregate.summarize(runs)}
    if measured is not None:
        found["bound"] = measured
    return found


def document(context, plan, runs, rounds, bounds, status, interrupted_by=None):
    """The JSON document of the curve: `plan` is [(copies, cpus)] per step,
    `runs` each step's runs, `rounds` the rounds' orders by step name,
    `bounds` {copies: bound} of the steps measured."""
    steps = [step(copies, cpus, own, bounds.get(copies))
             for (copies, cpus), own in zip(plan, runs)]
    points = curve(steps)
    for part, point in zip(steps, points):
        part.update(figures(point, points[0]["aggregate"]))
    by_name = {step_name(copies): copies for copies, _ in plan}
    warnings = [f"{step_name(part['copies'])}: {warning}" for part in steps
                for warning in aggregate.run_warnings(context, part["summary"], part["runs"])]
    found = {"format": FORMAT, "version": VERSION, "kind": KIND, "status": status,
             "context": context, "steps": steps, "knee": knee_of(points),
             "rounds": [{"round": entry["round"], "order": [by_name[name] for name in
                                                            entry["order"]]}
                        for entry in rounds],
             "warnings": warnings + summary.machine_warnings(context)}
    if interrupted_by is not None:
        found["interrupted_by"] = interrupted_by
    return found


def complete_rounds(document):
    """The rounds in which every step's run was good."""
    return sum(1 for entry in document["rounds"]
               if all(any(run["index"] == entry["round"] and run["ok"] for run in part["runs"])
                      for part in document["steps"]))


def status_line(document):
    """One sentence on how complete the curve is."""
    done, count = complete_rounds(document), len(document["steps"])
    if document["status"] == "complete":
        return f"{rounds_of(done)} of {count} step{'s' if count > 1 else ''}, every report well formed."
    if document["status"] == "interrupted":
        requested = document["context"]["runs_requested"]
        by = f", by {document['interrupted_by']}" if "interrupted_by" in document else ""
        return f"**Incomplete:** interrupted after {done} of {rounds_of(requested)}{by}."
    part, run = next((part, run) for part in document["steps"] for run in part["runs"]
                     if not run["ok"])
    which = "the warm-up round" if run["index"] == 0 else f"round {run['index']}"
    return (f"**Incomplete:** {which} failed ({step_name(part['copies'])}: {run['failure']}) "
            f"after {rounds_of(done)} that were good.")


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


def positive(value):
    """A JSON number, not a boolean, finite and above 0."""
    try:
        return number(value) and math.isfinite(value) and value > 0
    except OverflowError:
        return False


def bound_problem(bound):
    """What is wrong with a step's bound read from a file, or None."""
    if not isinstance(bound, dict) or not all(positive(bound.get(key)) for key in BOUND_RATES):
        return "has a bound without its rates"
    return None


def step_problem(part, rounds):
    """What is wrong with one step read from a file, or None."""
    if not isinstance(part, dict) or not whole(part.get("copies")) or part["copies"] < 1:
        return "is not a step of copies"
    cpus = part.get("cpus")
    if (not isinstance(cpus, list) or len(cpus) != part["copies"]
            or not all(whole(cpu) and cpu >= 0 for cpu in cpus) or len(set(cpus)) < len(cpus)):
        return "does not name a processor for each copy"
    found = runs_problem(part.get("runs"), rounds, lambda run: (
        aggregate.copies_problem(run, part["copies"]) if run["ok"] else None))
    if found:
        return found
    return None if "bound" not in part else bound_problem(part["bound"])


def problem(document):
    """What is wrong with a scaling curve read from a file, in a few words,
    or None: every field the readers use is checked for its type."""
    if document.get("status") not in STATUSES:
        return "no status"
    context = document.get("context")
    if (not isinstance(context, dict) or not text_or_null(context.get("host"))
            or not text_or_null(context.get("compiler"))
            or not whole(context.get("runs_requested"))):
        return "no context"
    rounds = document.get("rounds")
    if not isinstance(rounds, list):
        return "no rounds"
    steps = document.get("steps")
    if not isinstance(steps, list) or not steps:
        return "no steps"
    for position, part in enumerate(steps):
        found = step_problem(part, len(rounds))
        if found:
            return f"step {position + 1} {found}"
    counts = [part["copies"] for part in steps]
    if counts[0] != 1 or any(a >= b for a, b in zip(counts, counts[1:])):
        return "steps that do not rise from 1 copy"
    for position, entry in enumerate(rounds):
        if not is_order(entry, position + 1, counts, whole):
            return f"round {position + 1} is not an order of the steps"
    found = runs_unlike_status(document, steps, ("curve", "step"))
    if found:
        return found
    found = document.get("knee")
    if found is not None and (not whole(found) or found not in counts):
        return "a knee that is not one of the steps"
    return None
