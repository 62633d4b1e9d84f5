"""Paired statistics of an interleaved run: each program against the first,
round by round. Both ran in the same round, moments apart, so the ratio of
their rates in that round is free of the machine's drift from round to
round; the rounds' ratios are the sample.

A round where either run has no finite, positive rate (a run of no
measurable time prints Infinity) gives no ratio: it is left out of the
median, the interval and the test, and shows as null among the ratios.
"""
import math

from .. import UsageError
from .intervals import FEWEST, LEVEL, median_interval
from .summary import as_rate, finite, median
from ..text.numbers import bracket

# The level below which the signed-rank test's p-value is significant.
ALPHA = 0.05


def usable(rate):
    """Whether a rate gives a ratio: finite and above zero."""
    return rate is not None and math.isfinite(as_rate(rate)) and rate > 0


def usable_rate(run):
    """The rate of a good run as a float, or None where it gives no ratio."""
    if not run["ok"] or not usable(run["gflops"]):
        return None
    return as_rate(run["gflops"])


def rates_by_round(runs):
    """{round: rate} of the runs that give a ratio; the warm-up (0) is not one."""
    found = {}
    for run in runs:
        rate = usable_rate(run)
        if run["index"] >= 1 and rate is not None:
            found[run["index"]] = rate
    return found


def ratios(baseline_runs, runs, rounds):
    """The ratio program / baseline of each round from 1 to `rounds`, None
    where a round gives none."""
    base, other = rates_by_round(baseline_runs), rates_by_round(runs)
    return [other[r] / base[r] if r in base and r in other else None
            for r in range(1, rounds + 1)]


def usable_ratios(baseline_rates, rates):
    """The ratios rate / baseline rate of the rounds, given as two lists in
    round order, in which both rates give a ratio."""
    return [rate / base for base, rate in zip(baseline_rates, rates)
            if usable(base) and usable(rate)]


def estimate(found):
    """(median or None, (low, high, coverage) of it or None) of the usable
    ratios `found`: the one estimate and interval that the verdict and the
    gate both use."""
    return (median(found) if found else None), median_interval(found)


def wilcoxon_test():
    """SciPy's signed-rank test; UsageError without SciPy. An interleaved
    run asks for it before its first run, not after its last."""
    try:
        from scipy.stats import wilcoxon
    except ImportError:
        raise UsageError("paired statistics need SciPy (Debian: python3-scipy)") from None
    return wilcoxon


def signed_rank_test(logs):
    """Two-sided Wilcoxon signed-rank test of the log ratios: (statistic,
    p-value), exact as SciPy computes it for up to 50 ratios. Zero logs (equal
    rates) are dropped first, as the test's usual zero rule does, so that the
    rest keep the exact distribution; with none left there is nothing against
    equality: (0, 1). (None, None) without a ratio."""
    if not logs:
        return None, None
    nonzero = [value for value in logs if value != 0]
    if not nonzero:
        return 0.0, 1.0
    result = wilcoxon_test()(nonzero, alternative="two-sided")
    return float(result.statistic), float(result.pvalue)


def compare(baseline, baseline_runs, program, runs, rounds):
    """The paired comparison of `program` (its name and runs) against the
    baseline over `rounds` rounds, as it is written to the JSON file."""
    found = ratios(baseline_runs, runs, rounds)
    usable = [r for r in found if r is not None]
    statistic, p_value = signed_rank_test([math.log(r) for r in usable])
    centre, interval = estimate(usable)
    entry = {"program": program, "baseline": baseline, "ratios": found,
             "median_ratio": centre,
             "interval": None if interval is None else [interval[0], interval[1]],
             "coverage": None if interval is None else interval[2],
             "wilcoxon": {"statistic": finite(statistic), "p_value": finite(p_value)}}
    entry["verdict"] = verdict(entry, len(usable))
    return entry


def compare_all(names, runs, rounds):
    """Each program against the first."""
    return [compare(names[0], runs[0], name, own, rounds)
            for name, own in zip(names[1:], runs[1:])]




def verdict(entry, usable):
    """One line on what the rounds show. The interval decides, as it decides
    the gate: a difference is claimed where it lies wholly on one side of 1.
    Where the signed-rank test (p < ALPHA) disagrees, the verdict says so."""
    b, a = entry["program"], entry["baseline"]
    interval, p_value = entry["interval"], entry["wilcoxon"]["p_value"]
    if interval is None:
        return (f"too few rounds: {usable} usable round{'' if usable == 1 else 's'} give no "
                f"{LEVEL:.0%} interval of the median ratio; run at least {FEWEST}")
    shown = f"{LEVEL:.0%} CI {bracket(interval)}"
    if interval[0] <= 1 <= interval[1]:
        if p_value < ALPHA:
            return (f"no significant difference between {b} and {a}: the {shown} holds 1, "
                    f"though p = {p_value:.3g} < {ALPHA}")
        return f"no significant difference between {b} and {a} (p = {p_value:.3g}, {shown})"
    ratio = entry["median_ratio"]
    direction, side = ("faster", "above") if ratio > 1 else ("slower", "below")
    claim = f"{b} is {100 * abs(ratio - 1):.1f}% {direction} than {a}"
    if p_value >= ALPHA:
        return f"{claim}: the {shown} lies {side} 1, though p = {p_value:.3g} >= {ALPHA}"
    return f"{claim} ({shown}, p = {p_value:.3g})"


def lines(entry):
    """The comparison in two lines: the figures and the verdict."""
    usable = sum(1 for r in entry["ratios"] if r is not None)
    ratio = entry["median_ratio"]
    interval = (f"no {LEVEL:.0%} interval" if entry["interval"] is None else
                f"{LEVEL:.0%} CI {bracket(entry['interval'])} "
                f"(coverage {100 * entry['coverage']:.1f}%)")
    test = entry["wilcoxon"]
    p_value = "no test" if test["p_value"] is None else (
        f"Wilcoxon signed-rank W = {test['statistic']:g}, p = {test['p_value']:.3g}")
    median_text = "none" if ratio is None else f"{ratio:.3f}"
    return [f"{entry['program']} / {entry['baseline']}: median ratio {median_text} of "
            f"{usable} round{'' if usable == 1 else 's'}, {interval}, {p_value}",
            f"verdict: {entry['verdict']}"]
