"""The figures of a `limits` run and their ratios, and its document: each
figure's value in each round; the ratios within each round, whose figures
were taken minutes apart rather than across the whole run, and of the
medians; the programs measured and what was left out, the rounds and each
run. The bound of a shipped build is the lower of the core bound and the
memory bound; a plain build that lost the scalar form is not compared."""
from .. import FORMAT, VERSION
from . import summary
from ..files.limits import CEILING_LLC, CORE_BOUND, GFLOPS, KIND, MEMORY_BOUND

BOUND = f"min({CORE_BOUND}, {MEMORY_BOUND})"
# The pair compared with each other where both were built.
PAIR = ("clang++", "g++")


def quotient(numerator, denominator):
    """numerator / denominator; None where either is unknown or the
    denominator is not above 0."""
    if numerator is None or denominator is None or denominator <= 0:
        return None
    return numerator / denominator


def lower(first, second):
    """The lower of two figures; None where either is unknown."""
    return None if first is None or second is None else min(first, second)


def highest(values):
    """The highest of the figures known; None where none is."""
    known = [value for value in values if value is not None]
    return max(known) if known else None


def rate(figures, name):
    """The per-round GFLOPS of a figure ({(name, unit, of): values}); an
    empty list where it was not measured."""
    return figures.get((name, GFLOPS, None), [])


def at(values, position):
    """A round's value, None where the round has none."""
    return values[position] if position < len(values) else None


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


def middle(values):
    """The median of the values known; None where none is."""
    known = [value for value in values if value is not None]
    return summary.median(known) if known else None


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
                    values[record["index"] - 1] = summary.finite(entry["value"])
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
    found = {"format": FORMAT, "version": VERSION, "kind": KIND, "status": status,
             "context": context,
             "programs": [program_entry(program, own) for program, own in programs],
             "left_out": left_out, "rounds": rounds,
             "runs": [{"name": name, "runs": runs[name]} for name in names],
             "figures": [{"name": name, "unit": unit, "of": of, "values": values}
                         for (name, unit, of), values in figures.items()],
             "ratios": [{"name": name, "values": values} for name, values
                        in per_round(figures, shipped, plain, len(rounds))],
             "medians": [{"name": name, "value": value}
                         for name, value in of_medians(figures, shipped)],
             "warnings": summary.machine_warnings(context)}
    if interrupted_by is not None:
        found["interrupted_by"] = interrupted_by
    return found
