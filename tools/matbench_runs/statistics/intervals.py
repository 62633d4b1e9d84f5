"""Distribution-free confidence intervals of medians from order statistics.

Whatever the distribution of the runs, the median lies below the k-th
smallest of n values unless at most k - 1 of them fall below it: the chance
of that is P(B <= k - 1) with B binomial(n, 1/2). So [x_(k), x_(n-k+1)]
covers the median with probability 1 - 2 P(B <= k - 1), exactly for
continuous values and at least that for others.
"""
import math

LEVEL = 0.95
# The fewest values that give an interval at LEVEL (5: 1 - 2 / 32 < 0.95).
FEWEST = 6


def interval_rank(count, level=LEVEL):
    """(k, coverage) of the narrowest order-statistic interval of the median
    of `count` values that covers it with at least `level`: the largest k
    whose coverage is that high; None when even k = 1 is too narrow."""
    best = None
    below = 0  # 2**count * P(B <= k - 1), in integers so that no rounding decides
    for k in range(1, count // 2 + 1):
        below += math.comb(count, k - 1)
        coverage = 1 - 2 * below / 2 ** count
        if coverage < level:
            break
        best = (k, coverage)
    return best


def median_interval(values, level=LEVEL):
    """(low, high, coverage) of the median of the values; None when there are
    too few values for the level."""
    rank = interval_rank(len(values), level)
    if rank is None:
        return None
    k, coverage = rank
    ordered = sorted(values)
    return ordered[k - 1], ordered[len(ordered) - k], coverage


def quotient(numerator, denominator, bound):
    """numerator / denominator where both are finite and the denominator is
    above zero; otherwise `bound`, the widest the quotient could be."""
    if math.isfinite(numerator) and math.isfinite(denominator) and denominator > 0:
        return numerator / denominator
    return bound


def ratio_of_medians_interval(first, second, level=LEVEL):
    """(low, high, coverage) of median(second) / median(first) for two
    independent samples of positive rates: each median's interval at
    1 - (1 - level) / 2, so that both hold together with probability of
    their coverages' product, at least `level`; the ratio then lies between
    the quotients of their far ends. None when either sample is too small."""
    each = 1 - (1 - level) / 2
    a, b = median_interval(first, each), median_interval(second, each)
    if a is None or b is None:
        return None
    return quotient(b[0], a[1], 0.0), quotient(b[1], a[0], math.inf), a[2] * b[2]


def relative_half_width(centre, interval):
    """How far the interval reaches from its centre, as a fraction of the
    centre: the larger of its two sides; infinite where it cannot be told."""
    if interval is None or not centre or not math.isfinite(centre):
        return math.inf
    low, high = interval[0], interval[1]
    width = max(centre - low, high - centre) / abs(centre)
    return width if math.isfinite(width) else math.inf
