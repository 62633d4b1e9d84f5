"""The file of a `limits` run: the names of its figures and programs, its
document and its check. Versioned as the tool's other files, of kind
"limits"; checked field by field when it is read back, since it may come
from another machine. The document holds each figure's value in each
round; the ratios within each round, whose figures were taken minutes apart
rather than across the whole run, and of the medians; the programs measured
and what was left out, the rounds and each run. The bound of a shipped build
is the lower of the core bound and the memory bound; a plain build that lost
the scalar form is not compared."""
import json

from .. import FORMAT, UsageError, VERSION
from ..files import dates
from ..files.decoding import Damage
from ..files.fields import field, is_number, text_list, text_or_null
from ..statistics.bound_ratios import at, highest, lower, middle, quotient
from ..statistics.scaling import EXCEEDED_RATIO, exceeds
from ..statistics.summary import finite
from .round_documents import header_problem
from .run_warnings import machine_warnings
from .versions import check_version

KIND = "limits"
# The memory bound's own figures, as the table names them.
CORE_BOUND = "core bound"
MEMORY_BOUND = "memory bound"
# A shipped build's bound: the lower of the two.
BOUND = f"min({CORE_BOUND}, {MEMORY_BOUND})"
WIDEST_LOADS = "memory bound, widest loads"
CEILING_L2 = "ceiling in L2"
CEILING_LLC = "ceiling in LLC"
OUTSIDE_SHARE = "outside share"
PEAK_RSS = "peak RSS"
# The units of the figures.
GFLOPS = "GFLOPS"
GB_PER_S = "GB/s"
PERCENT = "%"
MEGABYTES = "MB"
# The compilers whose builds are measured, in this order.
COMPILERS = ("g++", "clang++")
# The reference programs, built beside the shipped one and installed in
# libexec/matbench/.
BOUNDS = "bounds"
MEMORY_BOUND_PROGRAM = "memory_bound"
# The roles of the programs measured.
ROLES = ("shipped", "plain", "bounds")
# The pair compared with each other where both were built.
PAIR = ("clang++", "g++")
# The ratios of a figure over a bound or a ceiling end in one of these.
OVER_LIMITS = (f" / {BOUND}", f" / {CEILING_LLC}")
# A ratio above EXCEEDED_RATIO is marked with this word.
EXCEEDED = "exceeded"


def is_limits(document):
    """Whether a JSON document is of a `limits` run."""
    return isinstance(document, dict) and document.get("kind") == KIND


def values_problem(values, rounds):
    """What is wrong with a figure's values, or None."""
    if not isinstance(values, list) or len(values) != rounds:
        return "values that are not one per round"
    if not all(value is None or is_number(value) for value in values):
        return "values that are not numbers"
    return None


def entries_problem(document, key, fields, rounds):
    """What is wrong with the list of figures or ratios under `key`."""
    entries = document.get(key)
    if not isinstance(entries, list):
        return f"no {key}"
    for position, entry in enumerate(entries):
        if not isinstance(entry, dict) or not all(
                text_or_null(entry.get(field)) if field == "of" else
                isinstance(entry.get(field), str) for field in fields):
            return f"{key}[{position}] is not named"
        found = values_problem(entry.get("values"), rounds)
        if found:
            return f"{key}[{position}] has {found}"
    return None


def problem(document):
    """What is wrong with a limits document read back, or None."""
    found = header_problem(document, ("host",), dated=True)
    if found:
        return found
    rounds = document["rounds"]
    programs = document.get("programs")
    if not isinstance(programs, list) or not all(
            isinstance(entry, dict) and isinstance(entry.get("name"), str)
            and entry.get("role") in ROLES for entry in programs):
        return "no programs"
    left_out = document.get("left_out")
    if not isinstance(left_out, list) or not all(isinstance(line, str) for line in left_out):
        return "no list of what was left out"
    for key, fields in (("figures", ("name", "unit", "of")), ("ratios", ("name",))):
        found = entries_problem(document, key, fields, len(rounds))
        if found:
            return found
    medians = document.get("medians")
    if not isinstance(medians, list) or not all(
            isinstance(entry, dict) and isinstance(entry.get("name"), str)
            and (entry.get("value") is None or is_number(entry.get("value")))
            for entry in medians):
        return "no medians"
    made = exceeded_ratios(document["ratios"], medians)
    if "exceeded" in document and document["exceeded"] != made:
        return (f"exceeded {json.dumps(document['exceeded'])} disagrees with its ratios, which "
                f"exceed {json.dumps(made)}")
    return None


def exceeded_ratios(ratios, medians):
    """The names of the ratios of a figure over a bound or a ceiling of
    which a round's value or the medians' lies above EXCEEDED_RATIO."""
    found = []
    for name, values in ([(entry["name"], entry["values"]) for entry in ratios]
                         + [(entry["name"], [entry.get("value")]) for entry in medians]):
        if (name.endswith(OVER_LIMITS) and name not in found
                and any(exceeds(value, 1.0) for value in values)):
            found.append(name)
    return found


def exceeded_warnings(ratios, medians, names):
    """A warning for each ratio named that exceeds its bound or ceiling."""
    found = []
    for name in names:
        values = next((entry["values"] for entry in ratios if entry["name"] == name), [])
        above = [value for value in values if exceeds(value, 1.0)]
        middle_ratio = next((entry.get("value") for entry in medians if entry["name"] == name),
                            None)
        figure, limit = name.split(" / ", 1)
        kind = "ceiling" if limit == CEILING_LLC else "bound"
        where = ([f"in {len(above)} of {len(values)} rounds (up to {max(above):.3f} times it)"]
                 if above else [])
        if exceeds(middle_ratio, 1.0):
            where.append(f"in the medians ({middle_ratio:.3f} times it)")
        found.append(f"{figure} is more than {EXCEEDED_RATIO - 1:.0%} above {limit} "
                     f"{' and '.join(where)}: that {kind} is no {kind} here; measure it again "
                     "on an idle machine")
    return found


def checked(path, document, moment=None):
    """The document read from `path` if it is a limits document of this
    format and a version readers take, not dated after `moment`, the
    command's; UsageError otherwise."""
    if not isinstance(document, dict) or document.get("format") != FORMAT:
        raise UsageError(f"{path} is not a matbench-runs file")
    check_version(path, document)
    found = problem(document)
    if found is not None:
        raise UsageError(f"{path} is a damaged matbench-runs limits file: {found}")
    document.setdefault("exceeded", exceeded_ratios(document["ratios"], document["medians"]))
    found = dates.future_problem(document["context"]["date"], moment or dates.now())
    if found is not None:
        raise UsageError(f"{path}: damaged limits file: {found}")
    return document


def rate(figures, name):
    """The per-round GFLOPS of a figure ({(name, unit, of): values}); an
    empty list where it was not measured."""
    return figures.get((name, GFLOPS, None), [])


def per_round(figures, shipped, plain, rounds):
    """[(name, [value of each round])] of the ratios: each shipped build
    against the bound and against the ceiling in LLC; clang++ against g++;
    the first shipped build against the best plain build in scalar form.
    `figures` maps (name, unit, of) to each round's value."""
    found = []

    def ratio(name, numerator, denominator):
        found.append((name, [quotient(at(numerator, r), denominator(r)) for r in range(rounds)]))

    core, memory, llc = (rate(figures, name) for name in (CORE_BOUND, MEMORY_BOUND, CEILING_LLC))
    for name in shipped:
        if core and memory:
            ratio(f"{name} / {BOUND}", rate(figures, name),
                  lambda r: lower(at(core, r), at(memory, r)))
        if llc:
            ratio(f"{name} / {CEILING_LLC}", rate(figures, name), lambda r: at(llc, r))
    if all(name in shipped for name in PAIR):
        ratio(f"{PAIR[0]} / {PAIR[1]}", rate(figures, PAIR[0]),
              lambda r: at(rate(figures, PAIR[1]), r))
    if shipped and plain:
        ratio(f"{shipped[0]} / best plain build", rate(figures, shipped[0]),
              lambda r: highest(at(rate(figures, name), r) for name in plain))
    return found


def of_medians(figures, shipped):
    """[(name, value)] of the ratios of the medians: each shipped build
    against the bound, and clang++ against g++."""
    found = []
    core, memory = (middle(rate(figures, name)) for name in (CORE_BOUND, MEMORY_BOUND))
    bound = lower(core, memory) if core is not None and memory is not None else None
    for name in shipped:
        if bound is not None:
            found.append((f"{name} / {BOUND}", quotient(middle(rate(figures, name)), bound)))
    if all(name in shipped for name in PAIR):
        found.append((f"{PAIR[0]} / {PAIR[1]}", quotient(middle(rate(figures, PAIR[0])),
                                                         middle(rate(figures, PAIR[1])))))
    return found


def collect(names, runs, count):
    """{(name, unit, of): [value of each of `count` rounds]} of the good
    runs' figures, in the order they were first measured."""
    found = {}
    for name in names:
        for record in runs[name]:
            for entry in record.get("figures", []) if record["ok"] else []:
                key = (entry["name"], entry["unit"], entry["of"])
                values = found.setdefault(key, [None] * count)
                if 1 <= record["index"] <= count:
                    values[record["index"] - 1] = finite(entry["value"])
    return found


def program_entry(program, own_context):
    """A program measured, with its own context."""
    return {"name": program.name, "role": program.role, "binary": program.path,
            "scalar": program.scalar, "context": own_context}


def document(context, programs, left_out, measured, status, interrupted_by=None):
    """The JSON document. `programs` is [(Program, its context)]; `measured`
    is (names of the runners in order, {name: records}, the rounds)."""
    names, runs, rounds = measured
    figures = collect(names, runs, len(rounds))
    shipped = [program.name for program, _ in programs if program.role == "shipped"]
    plain = [program.name for program, _ in programs
             if program.role == "plain" and program.scalar]
    ratios = [{"name": name, "values": values} for name, values
              in per_round(figures, shipped, plain, len(rounds))]
    medians = [{"name": name, "value": value} for name, value in of_medians(figures, shipped)]
    exceeded = exceeded_ratios(ratios, medians)
    found = {"format": FORMAT, "version": VERSION, "kind": KIND, "status": status,
             "context": context,
             "programs": [program_entry(program, own) for program, own in programs],
             "left_out": left_out, "rounds": rounds,
             "runs": [{"name": name, "runs": runs[name]} for name in names],
             "figures": [{"name": name, "unit": unit, "of": of, "values": values}
                         for (name, unit, of), values in figures.items()],
             "ratios": ratios, "medians": medians, "exceeded": exceeded,
             "warnings": exceeded_warnings(ratios, medians, exceeded)
             + machine_warnings(context)}
    if interrupted_by is not None:
        found["interrupted_by"] = interrupted_by
    return found


def check_shown(document):
    """Raise Damage where a field that the limits table reads is of a wrong
    kind."""
    context = document["context"]
    compilers = field(context, "compilers", ("an object",), "context.")
    if not all(isinstance(line, str) or line is None for line in compilers.values()):
        raise Damage("context.compilers holds a line that is not a string")
    field(context, "allowed_cpus", ("a list",), "context.")
    field(context, "cpu_model", ("a string", "null"), "context.")
    field(context, "pinned_cpu", ("a number", "null"), "context.")
    for position, entry in enumerate(document["programs"]):
        field(entry, "scalar", ("true or false", "null"), f"programs[{position}].")
    text_list(document, "warnings", kinds=("a list",))
