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
from .summary import finite, median

# The level below which the signed-rank test's p-value is significant.
ALPHA = 0.05


def usable_rate(run):
    """The rate of a good run, or None where it gives no ratio."""
    if not run["ok"] or run["gflops"] is None:
        return None
    rate = run["gflops"]
    return rate if math.isfinite(rate) and rate > 0 else None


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
    interval = median_interval(usable)
    entry = {"program": program, "baseline": baseline, "ratios": found,
             "median_ratio": median(usable) if usable else None,
             "interval": None if interval is None else [interval[0], interval[1]],
             "coverage": None if interval is None else interval[2],
             "wilcoxon": {"statistic": finite(statistic), "p_value": finite(p_value)}}
    entry["verdict"] = verdict(entry, len(usable))
    return entry


def compare_all(names, runs, rounds):
    """Each program against the first."""
    return [compare(names[0], runs[0], name, own, rounds)
            for name, own in zip(names[1:], runs[1:])]


def bracket(interval, digits=3):
    """An interval in words."""
    return f"[{interval[0]:.{digits}f}, {interval[1]:.{digits}f}]"


def verdict(entry, usable):
    """One line on what the rounds show. A difference is claimed only when
    the test (p < ALPHA) and the interval (without 1) both show it; where
    they disagree the verdict says no significant difference, and why."""
    b, a = entry["program"], entry["baseline"]
    interval, p_value = entry["interval"], entry["wilcoxon"]["p_value"]
    if interval is None:
        return (f"too few rounds: {usable} usable round{'' if usable == 1 else 's'} give no "
                f"{LEVEL:.0%} interval of the median ratio; run at least {FEWEST}")
    holds_one = interval[0] <= 1 <= interval[1]
    shown = f"{LEVEL:.0%} CI {bracket(interval)}"
    if p_value >= ALPHA and holds_one:
        return f"no significant difference between {b} and {a} (p = {p_value:.3g}, {shown})"
    if p_value >= ALPHA:
        return (f"no significant difference between {b} and {a}: the {shown} excludes 1 "
                f"but p = {p_value:.3g} >= {ALPHA}")
    if holds_one:
        return (f"no significant difference between {b} and {a}: p = {p_value:.3g} < {ALPHA} "
                f"but the {shown} holds 1")
    ratio = entry["median_ratio"]
    direction = "faster" if ratio > 1 else "slower"
    return f"{b} is {100 * abs(ratio - 1):.1f}% {direction} than {a} ({shown}, p = {p_value:.3g})"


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
