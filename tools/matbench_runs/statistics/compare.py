"""Comparing two series: medians, the ratio of their rates with its
interval and a Mann-Whitney U test on the runs' rates, with a one-line
verdict; warnings where the two were not measured alike; and the programs of
an interleaved run, each paired round by round with the first. The verdict
and the gate take their estimate and interval from one function, effect."""
import functools
import math

from .. import UsageError
from . import paired
from ..files.exports import grouped, is_interleaved, labels, part_builds
from ..text.counted import runs_of
from .intervals import LEVEL, shift_ratio
from .ranktest import u_test
from ..files.provenance import KEYS as BUILD_KEYS
from ..text.numbers import bracket
from ..text.printable import shown
from .summary import as_rate, median

# The level below which a difference is called significant.
ALPHA = 0.05
# Settings of the context that move the figure, in words.
SETTINGS = (("host", "hosts"), ("cpu_model", "processor models"),
            ("transparent_huge_pages", "transparent huge page settings"),
            ("governor", "frequency governors"))
# Build fields short enough to show; the flags are only named.
SHOWN_BUILD_KEYS = ("compiler", "build_type", "target", "revision")


INCOMPLETE = {"interrupted": "was interrupted", "failed": "stopped at a failed run"}
UNPAIRED = ("unpaired: the series ran at different times, so a drift of the machine's load "
            "counts as a difference of the builds; run the builds interleaved "
            "(matbench-runs run A B) to tell the two apart")


def check_complete(document, path):
    """UsageError for a series or run that did not complete: its runs are
    not the sample that was asked for."""
    if document["status"] != "complete":
        what, whats = (("interleaved run", "interleaved runs") if is_interleaved(document)
                       else ("series", "series"))
        raise UsageError(f"{path}: the {what} {INCOMPLETE[document['status']]}; "
                         f"only complete {whats} are compared")


def refuse_curve(document, path):
    """UsageError for a scaling curve, which has no one rate to compare."""
    if document.get("kind") == "scale":
        raise UsageError(f"{path} is a scaling curve, which is not compared: plot it "
                         f"(matbench-runs plot {path} -o FILE.png)")


def check_series(document, path):
    """UsageError for an interleaved run or a scaling curve where a series
    is compared."""
    refuse_curve(document, path)
    if is_interleaved(document):
        raise UsageError(f"{path} is an interleaved run: compare it on its own "
                         f"(matbench-runs compare {path})")


def rates(series, path):
    """The GFLOPS of a complete series; UsageError for any other."""
    check_series(series, path)
    check_complete(series, path)
    return [math.inf if run["gflops"] is None else as_rate(run["gflops"]) for run in series["runs"]]


def effect(rates_a, rates_b, paired_rounds=False):
    """(estimate of B/A or None, (low, high, coverage) of it or None, the
    usable counts) of two lists of GFLOPS: for two series the shift of their
    log rates (counts: each side's runs); for the rounds of an interleaved
    run, rates_a[i] and rates_b[i] of round i, the median of the rounds'
    ratios (counts: the rounds that give one). The verdict and the gate
    both take this."""
    if paired_rounds:
        found = paired.usable_ratios(rates_a, rates_b)
        return (*paired.estimate(found), (len(found),))
    return (*shift_of(tuple(rates_a), tuple(rates_b)), (len(rates_a), len(rates_b)))


@functools.lru_cache(maxsize=2)
def shift_of(rates_a, rates_b):
    """shift_ratio of two series, formed once for the verdict and the gate:
    a second or two for two series of 50,000 runs."""
    return shift_ratio(rates_a, rates_b)


def verdict(estimate, interval, p_value, count_a, count_b):
    """One line that says what the comparison shows. The interval decides,
    as it decides the gate: a difference is claimed where it lies wholly on
    one side of 1. Where the U test (p < ALPHA) disagrees, the verdict says
    so."""
    if interval is None:
        return (f"too few runs to tell: with {count_a} and {count_b} runs there is no "
                f"{LEVEL:.0%} interval of B / A; run at least 4 in each series")
    shown = f"{LEVEL:.0%} CI {bracket(interval)} of B / A"
    if interval[0] <= 1 <= interval[1]:
        if p_value < ALPHA:
            return (f"no significant difference between A and B: the {shown} holds 1, "
                    f"though p = {p_value:.3g} < {ALPHA}")
        return f"no significant difference between A and B ({shown}, p = {p_value:.3g} >= {ALPHA})"
    direction, side = ("faster", "above") if estimate > 1 else ("slower", "below")
    claim = f"B is {100 * abs(estimate - 1):.1f}% {direction} than A"
    if p_value >= ALPHA:
        return f"{claim}: the {shown} lies {side} 1, though p = {p_value:.3g} >= {ALPHA}"
    return f"{claim} ({shown}, p = {p_value:.3g} < {ALPHA})"


def compare(path_a, series_a, path_b, series_b):
    """The lines that `compare` prints."""
    rates_a, rates_b = rates(series_a, path_a), rates(series_b, path_b)
    median_a, median_b = median(rates_a), median(rates_b)
    u_value, p_value = u_test(rates_a, rates_b)
    ratio = median_b / median_a if median_a > 0 else math.inf
    estimate, interval, _ = effect(rates_a, rates_b)
    lines = []
    named = labels([series_a["context"], series_b["context"]])
    for name, path, series, value, text in (("A", path_a, series_a, median_a, named[0]),
                                            ("B", path_b, series_b, median_b, named[1])):
        seconds = median([run["seconds"] for run in series["runs"]])
        lines.append(f"{name}: {path} ({text}): median {value:.3f} GFLOPS, "
                     f"{seconds:.3f} s, {runs_of(len(series['runs']))}")
    lines.append(f"ratio B/A of the median GFLOPS: {ratio:.3f}")
    lines.append(f"ratio B/A of the runs (the median ratio of every run of B to every run of A): "
                 f"{estimate:.3f}, " + (f"no {LEVEL:.0%} interval" if interval is None else
                                       f"{LEVEL:.0%} CI {bracket(interval)} (coverage "
                                       f"{100 * interval[2]:.1f}%)"))
    lines.append(f"Mann-Whitney U = {u_value:g}, p = {p_value:.3g}")
    lines.append("verdict: " + verdict(estimate, interval, p_value, len(rates_a), len(rates_b)))
    lines.append(UNPAIRED)
    return lines




def pinning(context):
    """Where the runs were pinned ('CPU 3' or 'not pinned'), None if unknown
    or for runs of copies, each pinned to its own processor. Version 1 files
    tell only the processor of -c, as pinned_cpu."""
    if "copies" in context:
        return None
    if "pinned" not in context:
        return pinned_to(context["pinned_cpu"]) if "pinned_cpu" in context else None
    if context["pinned"] is False:
        return "not pinned"
    cpus = context.get("allowed_cpus")
    if context["pinned"] is True and isinstance(cpus, list) and len(cpus) == 1:
        return pinned_to(cpus[0])
    return None


def pinned_to(cpu):
    """A pinned processor in words."""
    return "not pinned" if cpu is None else f"CPU {shown(cpu)}"


def build_difference(build_a, build_b):
    """The fields in which two known build descriptions differ, in words;
    None where they do not or one is unknown."""
    if not isinstance(build_a, dict) or not isinstance(build_b, dict):
        return None
    differing = [key for key in BUILD_KEYS if build_a.get(key) is not None
                 and build_b.get(key) is not None and build_a[key] != build_b[key]]
    words = [f"{key} {shown(build_a[key])} in A, {shown(build_b[key])} in B"
             if key in SHOWN_BUILD_KEYS else key for key in differing]
    return "; ".join(words) or None


def copies_difference(context_a, context_b):
    """A warning where A and B ran different numbers of copies at once, or
    their copies on different processors. A series that does not say ran
    one program at a time."""
    copies_a, copies_b = context_a.get("copies", 1), context_b.get("copies", 1)
    if copies_a != copies_b:
        return [f"the runs ran different numbers of copies at once: {copies_a} in A, "
                f"{copies_b} in B; their rates are of different work"]
    cpus_a, cpus_b = context_a.get("copy_cpus"), context_b.get("copy_cpus")
    if copies_a > 1 and cpus_a is not None and cpus_b is not None and cpus_a != cpus_b:
        return [f"the copies ran on different processors: {shown(cpus_a)} in A, "
                f"{shown(cpus_b)} in B"]
    return []


def differences(path_a, series_a, path_b, series_b):
    """Warnings where A and B were not measured alike, so that their ratio
    is not the effect of one change alone. A field that one side lacks (a
    version 1 file) or does not know (null) is not compared."""
    sides = (("A", path_a, series_a), ("B", path_b, series_b))
    context_a, context_b = series_a["context"], series_b["context"]
    found = []
    old = [f"{name} ({path})" for name, path, series in sides if series.get("version") == 1]
    if old:
        kind = "a version 1 file" if len(old) == 1 else "version 1 files"
        found.append(f"{' and '.join(old)}: {kind}, without the build description and the "
                     "rest of the provenance, which are not compared")
    for field, what in SETTINGS:
        a, b = context_a.get(field), context_b.get(field)
        if a is not None and b is not None and a != b:
            found.append(f"the {what} differ: {shown(a)} in A, {shown(b)} in B")
    build = build_difference(context_a.get("build"), context_b.get("build"))
    if build:
        found.append(f"the programs were built differently: {build}")
    found += copies_difference(context_a, context_b)
    pinned_a, pinned_b = pinning(context_a), pinning(context_b)
    if pinned_a is not None and pinned_b is not None and pinned_a != pinned_b:
        found.append(f"the runs were pinned differently: {pinned_a} in A, {pinned_b} in B")
    carried = [(name, shown(text)) for name, _, series in sides
               if isinstance(series.get("warnings"), list) for text in series["warnings"]]
    found += [f"{names} {'was' if ',' not in names else 'were'} measured with a warning: {text}"
              for names, text in grouped(carried)]
    return found


def unpaired_gate(path_a, series_a, path_b, series_b):
    """(B, A, A's rates, B's rates, whether paired) for the gate."""
    return [("B", "A", rates(series_a, path_a), rates(series_b, path_b), False)]


def check_interleaved(document, path):
    """UsageError for anything but a complete interleaved run."""
    refuse_curve(document, path)
    if not is_interleaved(document):
        raise UsageError(f"{path} is a single series: compare it with another "
                         "(matbench-runs compare A.json B.json)")
    check_complete(document, path)


def comparisons(path, document):
    """The paired comparisons of a complete interleaved run's programs, from
    their runs: each program against the first."""
    check_interleaved(document, path)
    parts = document["programs"]
    return paired.compare_all([part["name"] for part in parts],
                              [part["runs"] for part in parts], len(document["rounds"]))


def interleaved(path, document):
    """The lines that `compare FILE` prints for an interleaved run."""
    found = comparisons(path, document)
    parts = document["programs"]
    lines = [f"{path}: {len(parts)} programs interleaved in {len(document['rounds'])} rounds, "
             f"each paired round by round with the first"]
    host = document["context"].get("host") or "unknown host"
    for part, built in zip(parts, part_builds(document)):
        rates_of = [math.inf if run["gflops"] is None else as_rate(run["gflops"])
                    for run in part["runs"]]
        seconds = median([run["seconds"] for run in part["runs"]])
        lines.append(f"{part['name']} ({host}, {built}): median {median(rates_of):.3f} GFLOPS, "
                     f"{seconds:.3f} s, {runs_of(len(part['runs']))}")
    for entry in found:
        lines += paired.lines(entry)
    return lines


def interleaved_gate(path, document):
    """(program, first program, the first's rates, the program's rates,
    whether paired) for the gate: the rates round by round, None in a round
    without a usable run."""
    check_interleaved(document, path)
    parts = document["programs"]
    rounds = range(1, len(document["rounds"]) + 1)
    by_round = [paired.rates_by_round(part["runs"]) for part in parts]
    first = [by_round[0].get(r) for r in rounds]
    return [(part["name"], parts[0]["name"], first, [own.get(r) for r in rounds], True)
            for part, own in zip(parts[1:], by_round[1:])]
