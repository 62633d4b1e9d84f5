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
from .intervals import LEVEL, median_interval
from .summary import as_rate, median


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


def estimate(found, level=LEVEL):
    """(median or None, (low, high, coverage) of it at `level` or None) of
    the usable ratios `found`: the one estimate and interval that the
    verdict and the gate both use."""
    return (median(found) if found else None), median_interval(found, level)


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
