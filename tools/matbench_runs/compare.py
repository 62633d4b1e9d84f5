"""Comparing two series: medians, their ratio and a Mann-Whitney U test on
the runs' rates, with a one-line verdict."""
import math

from . import UsageError
from .exports import label, runs_of
from .stats import median

# The level below which a difference is called significant.
ALPHA = 0.05


INCOMPLETE = {"interrupted": "was interrupted", "failed": "stopped at a failed run"}


def rates(series, path):
    """The GFLOPS of a complete series; UsageError for any other: its runs
    are not the sample that was asked for."""
    if series["status"] != "complete":
        raise UsageError(f"{path}: the series {INCOMPLETE[series['status']]}; "
                         "only complete series are compared")
    return [math.inf if run["gflops"] is None else run["gflops"] for run in series["runs"]]


def u_test(first, second):
    """Two-sided Mann-Whitney U test: (U of the first sample, p-value)."""
    try:
        from scipy.stats import mannwhitneyu
    except ImportError:
        raise UsageError("compare needs SciPy (Debian: python3-scipy)") from None
    result = mannwhitneyu(first, second, alternative="two-sided")
    return float(result.statistic), float(result.pvalue)


def smallest_p(count_a, count_b):
    """The smallest two-sided p-value any two samples of these sizes can give."""
    return min(1.0, 2 / math.comb(count_a + count_b, count_a))


def verdict(ratio, p_value, count_a, count_b):
    """One line that says what the comparison shows."""
    if smallest_p(count_a, count_b) >= ALPHA:
        return (f"too few runs to tell: with {count_a} and {count_b} runs no difference can "
                f"reach p < {ALPHA}; run at least 4 in each series")
    if p_value >= ALPHA:
        return f"no significant difference between A and B (p = {p_value:.3g} >= {ALPHA})"
    if ratio == 1:
        return f"A and B differ (p = {p_value:.3g} < {ALPHA}) but their medians are equal"
    change = 100 * abs(ratio - 1)
    direction = "faster" if ratio > 1 else "slower"
    return f"B is {change:.1f}% {direction} than A (p = {p_value:.3g} < {ALPHA})"


def compare(path_a, series_a, path_b, series_b):
    """The lines that `compare` prints."""
    rates_a, rates_b = rates(series_a, path_a), rates(series_b, path_b)
    median_a, median_b = median(rates_a), median(rates_b)
    u_value, p_value = u_test(rates_a, rates_b)
    ratio = median_b / median_a if median_a > 0 else math.inf
    lines = []
    for name, path, series, value in (("A", path_a, series_a, median_a),
                                      ("B", path_b, series_b, median_b)):
        seconds = median([run["seconds"] for run in series["runs"]])
        lines.append(f"{name}: {path} ({label(series['context'])}): median {value:.3f} GFLOPS, "
                     f"{seconds:.3f} s, {runs_of(len(series['runs']))}")
    lines.append(f"ratio B/A of the median GFLOPS: {ratio:.3f}")
    lines.append(f"Mann-Whitney U = {u_value:g}, p = {p_value:.3g}")
    lines.append("verdict: " + verdict(ratio, p_value, len(rates_a), len(rates_b)))
    return lines
