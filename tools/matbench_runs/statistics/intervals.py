"""Distribution-free confidence intervals: of a median from order
statistics, and of the ratio of two samples' rates from the Mann-Whitney U
test inverted.

Whatever the distribution of the runs, the median lies below the k-th
smallest of n values unless at most k - 1 of them fall below it: the chance
of that is P(B <= k - 1) with B binomial(n, 1/2). So [x_(k), x_(n-k+1)]
covers the median with probability 1 - 2 P(B <= k - 1), exactly for
continuous values and at least that for others.

Two samples alike but for a shift s of their log rates give U counts of
pairs whose difference lies below s; the shifts that the test does not
reject lie between two order statistics of the pairwise differences, which
holds s with U's exact coverage whatever the distribution.
"""
import functools
import math
import statistics

from . import differences

LEVEL = 0.95
# The level below which a test's p-value is significant.
ALPHA = 0.05
# Up to this many values the median's interval counts the binomial
# distribution in integers, so that no rounding decides, at a cost that
# grows as the square of the count (24 s at 20,000); beyond, in floats, in
# linear time, within 1e-9 of the counts.
EXACT_COUNT = 2000
# The fewest values that give an interval at LEVEL (5: 1 - 2 / 32 < 0.95).
FEWEST = 6
# Samples up to this size take U's exact distribution, whose cost grows as
# the cube of the size (seconds at a few hundred runs); larger ones its
# normal approximation, which by then gives the same critical value.
EXACT_SIZE = 100
# The exact distribution's counts cost the smaller size times half the
# pairs; up to this work (a second or so) they are counted, beyond it U's
# approximation is used whatever the smaller size: a series of 50,000 runs
# against one of 7 would take minutes.
EXACT_WORK = 2_000_000
# Up to this many pairs the differences of two samples are sorted; beyond,
# their order statistics are found without forming them (differences.py).
LISTED_PAIRS = 400_000


@functools.lru_cache(maxsize=1024)
def interval_rank(count, level=LEVEL):
    """(k, coverage) of the narrowest order-statistic interval of the median
    of `count` values that covers it with at least `level`: the largest k
    whose coverage is that high; None when even k = 1 is too narrow."""
    if count > EXACT_COUNT:
        return interval_rank_float(count, level)
    return interval_rank_exact(count, level)


def interval_rank_exact(count, level=LEVEL):
    """interval_rank from the binomial counts as integers."""
    best = None
    below = 0  # 2**count * P(B <= k - 1), in integers so that no rounding decides
    for k in range(1, count // 2 + 1):
        below += math.comb(count, k - 1)
        coverage = 1 - 2 * below / 2 ** count
        if coverage < level:
            break
        best = (k, coverage)
    return best


def interval_rank_float(count, level=LEVEL):
    """interval_rank from the binomial probabilities as floats, each term
    from the one before."""
    best, below = None, 0.0
    log_term = -count * math.log(2)  # log P(B = k - 1)
    for k in range(1, count // 2 + 1):
        below += math.exp(log_term)
        coverage = 1 - 2 * below
        if coverage < level:
            break
        best = (k, coverage)
        log_term += math.log((count - k + 1) / k)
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


def u_counts(first, second, most):
    """How many of the C(first + second, first) orders of two samples of
    these sizes give each count U = 0 .. `most` of pairs in which the first
    sample's value is the larger: the low coefficients of the Gaussian
    binomial, the product over i of (1 - q^(second + i)) / (1 - q^i)."""
    counts = [1] + [0] * most
    for i in range(1, first + 1):
        for u in range(most, second + i - 1, -1):
            counts[u] -= counts[u - second - i]
        for u in range(i, most + 1):
            counts[u] += counts[u - i]
    return counts


def exact_work(first, second):
    """The work of counting U's exact distribution for these sizes."""
    return min(first, second) * (first * second // 2)


def is_exact(first, second):
    """Whether U's distribution is counted exactly for these sizes."""
    return exact_work(first, second) <= EXACT_WORK


@functools.lru_cache(maxsize=4)
def u_table(first, second):
    """u_counts of every U up to half the pairs, the smaller sample taken as
    the first (the counts are symmetric in the two), kept for the few sizes
    of one command."""
    return u_counts(min(first, second), max(first, second), first * second // 2)


@functools.lru_cache(maxsize=None)
def u_critical(first, second, level=LEVEL):
    """(c, coverage) of the Mann-Whitney U test for samples of these sizes:
    the largest c with 1 - 2 P(U <= c) >= `level`, U's exact distribution
    when the samples are alike; None when even c = 0 leaves the coverage
    below the level."""
    if not first or not second:
        return None
    if min(first, second) > EXACT_SIZE or not is_exact(first, second):
        return u_critical_normal(first, second, level)
    total = math.comb(first + second, first)
    best, below = None, 0
    for c, count in enumerate(u_table(first, second)):
        below += count
        coverage = 1 - 2 * below / total
        if coverage < level:
            break
        best = (c, coverage)
    return best


def u_critical_normal(first, second, level=LEVEL):
    """u_critical from U's normal approximation, with a continuity
    correction and the Edgeworth term of U's (negative) excess kurtosis,
    without which the critical value comes out one too low."""
    count, size = first * second, first + second
    mean, spread = count / 2, math.sqrt(count * (size + 1) / 12)
    kurtosis = -6 * (first ** 2 + second ** 2 + count + size) / (5 * count * (size + 1))
    unit = statistics.NormalDist()

    def below(c):  # P(U <= c)
        x = (c + 0.5 - mean) / spread
        return unit.cdf(x) - unit.pdf(x) * kurtosis / 24 * (x ** 3 - 3 * x)

    tail = (1 - level) / 2
    c = math.floor(mean + unit.inv_cdf(tail) * spread - 0.5)
    while below(c + 1) <= tail:
        c += 1
    while c >= 0 and below(c) > tail:
        c -= 1
    return (c, 1 - 2 * below(c)) if c >= 0 else None


def log_rate(rate):
    """The logarithm of a rate: -inf for none, +inf for a run of no
    measurable time."""
    if rate <= 0:
        return -math.inf
    return math.log(rate) if math.isfinite(rate) else math.inf


def exp_shift(shift):
    """e to the shift, infinite where the float cannot hold it."""
    try:
        return math.exp(shift)
    except OverflowError:
        return math.inf


def shift_ratio(first, second, level=LEVEL):
    """(estimate, interval) of the ratio second / first of two independent
    samples of rates, from the shift of their log rates: the estimate is
    e to the median of the differences of every value of the second from
    every value of the first (Hodges-Lehmann); the interval (low, high,
    coverage), or None for samples too small for the level, is e to the
    (c + 1)-th smallest and largest difference with c U's critical value,
    the shifts that the two-sided U test at 1 - `level` does not reject.
    Ties make the coverage approximate. The difference of two runs of no
    measurable time is unknown: it counts as the lowest for the low end and
    the highest for the high end, and not in the estimate."""
    logs_a, logs_b = [log_rate(r) for r in first], [log_rate(r) for r in second]
    pick = (listed(logs_a, logs_b) if len(logs_a) * len(logs_b) <= LISTED_PAIRS
            else functools.partial(differences.kth, logs_a, logs_b))
    unknown = (logs_a.count(math.inf) * logs_b.count(math.inf)
               + logs_a.count(-math.inf) * logs_b.count(-math.inf))
    known = len(logs_a) * len(logs_b) - unknown
    estimate = math.nan
    if known:
        # The known differences are those above the unknown ones taken lowest.
        middle = [pick(unknown + rank, True)
                  for rank in {(known + 1) // 2, known // 2 + 1}]
        estimate = exp_shift(sum(middle) / len(middle))
    critical = u_critical(len(first), len(second), level)
    if critical is None:
        return estimate, None
    c, coverage = critical
    return estimate, (exp_shift(pick(c + 1, True)),
                      exp_shift(pick(len(logs_a) * len(logs_b) - c, False)),
                      coverage)


def listed(logs_a, logs_b):
    """differences.kth of these samples, by sorting the differences once,
    where there are few: pick(rank, nan_low)."""
    found = [b - a for b in logs_b for a in logs_a]
    lows = sorted(-math.inf if math.isnan(d) else d for d in found)
    highs = sorted(math.inf if math.isnan(d) else d for d in found)
    return lambda rank, nan_low: (lows if nan_low else highs)[rank - 1]


def relative_half_width(centre, interval):
    """How far the interval reaches from its centre, as a fraction of the
    centre: the larger of its two sides; infinite where it cannot be told."""
    if interval is None or not centre or not math.isfinite(centre):
        return math.inf
    low, high = interval[0], interval[1]
    width = max(centre - low, high - centre) / abs(centre)
    return width if math.isfinite(width) else math.inf
