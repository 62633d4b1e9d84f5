"""The two-sided Mann-Whitney U test of two series' rates. Without ties
and with a series of fewer than SMALL runs, U's exact distribution, where
the normal approximation is off (U of a few runs against many is a sum of a
few uniform ranks, not normal); it is counted (intervals.u_table) while
that is cheap, which within a series file's size it always is. Otherwise
the normal approximation with the ties' and continuity corrections."""
import bisect
import math

from .. import UsageError
from .intervals import counted, u_table

# Below this many runs on one side, and without ties, the p-value is exact.
SMALL = 8


def as_rate(value):
    """A rate as a float: an integer too large for one is infinite."""
    try:
        return float(value)
    except OverflowError:
        return math.inf


def exact(first, second):
    """Whether the p-value of these samples is U's exact one."""
    values = len(first) + len(second)
    return (min(len(first), len(second)) < SMALL and len(set(first) | set(second)) == values
            and counted(len(first), len(second)))


def u_statistic(first, second):
    """U of the first sample: its pairs with a larger value, without ties."""
    ordered = sorted(second)
    return sum(bisect.bisect_left(ordered, value) for value in first)


def exact_p(u_value, first, second):
    """The two-sided p-value of U from its exact distribution: twice the
    chance of a U as far from the middle."""
    table = u_table(first, second)
    nearer = min(u_value, first * second - u_value)
    return min(1.0, 2 * sum(table[:nearer + 1]) / math.comb(first + second, first))


def u_test(first, second):
    """(U of the first sample, two-sided p-value) of two lists of rates."""
    first, second = [as_rate(r) for r in first], [as_rate(r) for r in second]
    if first and second and exact(first, second):
        u_value = u_statistic(first, second)
        return float(u_value), exact_p(u_value, len(first), len(second))
    try:
        from scipy.stats import mannwhitneyu
    except ImportError:
        raise UsageError("compare needs SciPy (Debian: python3-scipy)") from None
    result = mannwhitneyu(first, second, alternative="two-sided", method="asymptotic")
    return float(result.statistic), float(result.pvalue)
