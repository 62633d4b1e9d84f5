"""The document of a `limits` run: the programs measured and what was left
out, the rounds and each run, every figure's value in each round, the
ratios per round and of the medians. Versioned as the tool's other files,
of kind "limits"; checked field by field when it is read back, since it
may come from another machine."""
from .. import FORMAT, STATUSES, VERSION, UsageError
from .. import exports, stats
from ..interleaved import number, text_or_null, whole
from . import KIND
from . import ratios

ROLES = ("shipped", "plain", "bounds")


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
                    values[record["index"] - 1] = stats.finite(entry["value"])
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
                        in ratios.per_round(figures, shipped, plain, len(rounds))],
             "medians": [{"name": name, "value": value}
                         for name, value in ratios.of_medians(figures, shipped)],
             "warnings": stats.machine_warnings(context)}
    if interrupted_by is not None:
        found["interrupted_by"] = interrupted_by
    return found


def is_limits(document):
    """Whether a JSON document is of a `limits` run."""
    return isinstance(document, dict) and document.get("kind") == KIND


def values_problem(values, rounds):
    """What is wrong with a figure's values, or None."""
    if not isinstance(values, list) or len(values) != rounds:
        return "values that are not one per round"
    if not all(value is None or number(value) for value in values):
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
    if document.get("status") not in STATUSES:
        return "no status"
    context = document.get("context")
    if (not isinstance(context, dict) or not isinstance(context.get("date"), str)
            or not text_or_null(context.get("host"))
            or not whole(context.get("runs_requested"))):
        return "no context"
    rounds = document.get("rounds")
    if not isinstance(rounds, list):
        return "no rounds"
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
            and (entry.get("value") is None or number(entry.get("value")))
            for entry in medians):
        return "no medians"
    return None


def checked(path, document):
    """The document read from `path` if it is a limits document of this
    format and a version readers take; UsageError otherwise."""
    if not isinstance(document, dict) or document.get("format") != FORMAT:
        raise UsageError(f"{path} is not a matbench-runs file")
    exports.check_version(path, document)
    found = problem(document)
    if found is not None:
        raise UsageError(f"{path} is a damaged matbench-runs limits file: {found}")
    return document
