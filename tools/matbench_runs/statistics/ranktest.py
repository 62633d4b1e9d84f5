"""The two-sided Mann-Whitney U test of two series' rates. Without ties
and with a series of fewer than SMALL runs, U's exact distribution, where
the normal approximation is off (U of a few runs against many is a sum of a
few uniform ranks, not normal: at 3 runs against 300,000 its p-value of
0.01 is 0.017). It is counted (intervals.u_table) while that is cheap,
which within a series file's size it always is; beyond, U of the m runs is
the sum of m uniform ranks, whose Irwin-Hall distribution, matched to U's
mean and variance, is within 1e-8 of the exact p-value there. Otherwise the
normal approximation with the ties' and continuity corrections."""
import bisect
import math

from .. import UsageError
from .intervals import is_exact, u_table
from .summary import as_rate

# Below this many runs on one side, and without ties, the p-value is exact.
SMALL = 8


def few_untied(first, second):
    """Whether U of these samples takes the distribution of a few ranks:
    one has fewer than SMALL values, and no two values are equal."""
    values = len(first) + len(second)
    return min(len(first), len(second)) < SMALL and len(set(first) | set(second)) == values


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


def irwin_hall(x, count):
    """P(S <= x) of the sum S of `count` uniform values on [0, 1]."""
    if x > count / 2:
        return 1 - irwin_hall(count - x, count)
    if x <= 0:
        return 0.0
    return sum((-1) ** k * math.comb(count, k) * (x - k) ** count
               for k in range(math.floor(x) + 1)) / math.factorial(count)


def uniform_sum_p(u_value, first, second):
    """The two-sided p-value of U from the sum of the smaller sample's
    uniform ranks, with the continuity correction and matched to U's mean
    and variance."""
    few, pairs = min(first, second), first * second
    spread = math.sqrt(pairs * (first + second + 1) / 12)
    nearer = min(u_value, pairs - u_value)
    x = few / 2 + (nearer + 0.5 - pairs / 2) / spread * math.sqrt(few / 12)
    return min(1.0, 2 * irwin_hall(x, few))


def u_test(first, second):
    """(U of the first sample, two-sided p-value) of two lists of rates."""
    first, second = [as_rate(r) for r in first], [as_rate(r) for r in second]
    if first and second and few_untied(first, second):
        u_value = u_statistic(first, second)
        p_of = exact_p if is_exact(len(first), len(second)) else uniform_sum_p
        return float(u_value), p_of(u_value, len(first), len(second))
    try:
        from scipy.stats import mannwhitneyu
    except ImportError:
        raise UsageError("compare needs SciPy (Debian: python3-scipy)") from None
    result = mannwhitneyu(first, second, alternative="two-sided", method="asymptotic")
    return float(result.statistic), float(result.pvalue)
