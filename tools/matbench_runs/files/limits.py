"""The document of a `limits` run: the names of its figures and programs,
and its check. Versioned as the tool's other files, of kind "limits";
checked field by field when it is read back, since it may come from
another machine."""
from .. import FORMAT, STATUSES, UsageError
from . import dates, exports
from ..statistics.interleaved import number, text_or_null, whole

KIND = "limits"
# The memory bound's own figures, as the table names them.
CORE_BOUND = "core bound"
MEMORY_BOUND = "memory bound"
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


def checked(path, document, moment=None):
    """The document read from `path` if it is a limits document of this
    format and a version readers take, not dated after `moment`, the
    command's; UsageError otherwise."""
    if not isinstance(document, dict) or document.get("format") != FORMAT:
        raise UsageError(f"{path} is not a matbench-runs file")
    exports.check_version(path, document)
    found = problem(document)
    if found is not None:
        raise UsageError(f"{path} is a damaged matbench-runs limits file: {found}")
    found = dates.future_problem(document["context"]["date"], moment or dates.now())
    if found is not None:
        raise UsageError(f"{path}: damaged limits file: {found}")
    return document
