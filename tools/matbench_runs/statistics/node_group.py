"""Each node of a group tested against the group's healthy level: the
one-sided rank test (Mann-Whitney U, ties counting half) of the node's runs
against the pooled runs of the group's reference nodes, those whose level
(the median of their runs) lies within WITHIN spreads of the median node.
The spread is a robust one of the nodes' levels, floored by the runs' own
spread within a node, so that nodes whose runs are all alike still have one.
Slow nodes, while they are fewer than half of the group, move neither the
median node nor the spread by much, and fall outside the reference: they do
not hide each other in it.

A few runs against a large pool is where the normal approximation fails: U
of m runs against n is then a sum of m uniform ranks, whose tail is far
lighter than the normal's (3 runs all below 3,000 have a chance of 2e-10;
the normal says 1.4e-3). Where the tail is small, which is what decides a
node, it is counted exactly, ties and all, by walking the pool's lowest
values only; beyond, from U's mean and variance: as a sum of uniform
ranks for a few runs, normal for more. Work per node grows with its runs
and its U, not with the pool, and the count's with neither beyond its
bound: n log n for a group of n runs."""
import bisect
import math
from fractions import Fraction

from .ranktest import irwin_hall
from .summary import median

# A node whose level lies within this many spreads of the median node's is
# one of the reference: far enough out that a healthy node rarely falls
# outside, near enough that a node slow beyond the noise does.
WITHIN = 3.5
# The median absolute deviation of normal figures times this is their
# standard deviation.
MAD_TO_SD = 1.4826
# The exact tail is counted while its count's steps (values walked, times
# states, times choices) stay below this, some milliseconds.
EXACT_STEPS = 20_000
# Up to this many runs of a node the exact count is within reach.
MAX_EXACT_RUNS = 30
# Below this many runs, U beyond the exact count is a sum of uniform ranks
# (Irwin-Hall); from it on, close to normal.
FEW_RUNS = 8


def spread(values, centre):
    """The median absolute deviation of values about their centre; a value
    equal to the centre, infinite ones too, deviates by 0."""
    return median([0.0 if value == centre else abs(value - centre) for value in values])


def reference_nodes(rates):
    """The nodes of {node: [rate, ...]} (each with runs) whose level lies
    within WITHIN spreads of the median node's: the group's healthy level."""
    levels = {node: median(found) for node, found in rates.items()}
    centre = median(list(levels.values()))
    noise = median([spread(found, levels[node]) for node, found in rates.items()])
    width = WITHIN * MAD_TO_SD * max(spread(list(levels.values()), centre), noise)
    return {node for node, level in levels.items()
            if level == centre or abs(level - centre) <= width}


def twice_u(runs, pool, own):
    """Twice U of the runs against the pool (sorted) without the runs
    themselves where `own`: the pool's values below each run, ties half."""
    total = 0
    for value in runs:
        below = bisect.bisect_left(pool, value)
        tied = bisect.bisect_right(pool, value) - below
        if own:
            below -= sum(other < value for other in runs)
            tied -= sum(other == value for other in runs)
        total += 2 * below + tied
    return total


def lowest_counts(pool, runs, own, needed):
    """[(value, count)] of the combined sample's lowest values, ascending,
    each count complete, at least `needed` values in all where the sample
    has them."""
    if needed >= len(pool):
        low = pool if own else sorted(pool + list(runs))
    else:
        cut = pool[needed - 1]
        low = pool[:bisect.bisect_right(pool, cut)]
        if not own:
            low = sorted(low + [value for value in runs if value <= cut])
    counts = []
    for value in low:
        if counts and counts[-1][0] == value:
            counts[-1][1] += 1
        else:
            counts.append([value, 1])
    return counts


def exact_tail(observed, size, counts, total):
    """P(2U <= observed) for `size` runs drawn at random from a sample of
    `total` values whose lowest are `counts`, exactly: the ways of each
    choice of runs at each value, over every choice."""
    ways = {(0, 0): 1}
    done = 0
    below = 0
    for _, count in counts:
        if 2 * (below - size + 1) > observed:
            break
        grown = {}
        for (chosen, twice), found in ways.items():
            if chosen == size:
                done += found
                continue
            for taken in range(min(count, size - chosen) + 1):
                added = twice + taken * (2 * (below - chosen) + count - taken)
                if added <= observed:
                    key = (chosen + taken, added)
                    grown[key] = grown.get(key, 0) + found * math.comb(count, taken)
        ways = grown
        below += count
    done += sum(found for (chosen, _), found in ways.items() if chosen == size)
    return float(Fraction(done, math.comb(total, size)))


def approximate_tail(observed, size, others, ties):
    """P(2U <= observed) from U's mean and variance, with the ties' (their
    sum of t**3 - t) and the continuity corrections: of a sum of `size`
    uniform ranks matched to them for few runs, normal for more."""
    total = size + others
    variance = size * others / 12 * ((total + 1) - ties / (total * (total - 1)))
    if variance <= 0:
        return 1.0
    score = (size * others / 2 - observed / 2 - 0.5) / math.sqrt(variance)
    if size < FEW_RUNS:
        return min(1.0, irwin_hall(size / 2 - score * math.sqrt(size / 12), size))
    return min(1.0, 0.5 * math.erfc(score / math.sqrt(2)))


def tie_sum(pool):
    """The sum of t**3 - t over the pool's groups of t equal values."""
    total, start = 0, 0
    while start < len(pool):
        end = bisect.bisect_right(pool, pool[start], start)
        total += (end - start) ** 3 - (end - start)
        start = end
    return total


def exact_steps(observed, size, total):
    """An upper bound on the steps of the exact count of this tail of
    `size` runs among `total` values: the values walked, times the
    states, times the choices at each."""
    return min(observed // 2 + size + 1, total) * (size + 1) ** 2 * (observed + 1)


def lower_tail(runs, pool, own, ties):
    """P(U <= U observed) of the runs against the pool (sorted), without
    the runs themselves where `own`: exact where the tail is small."""
    size = len(runs)
    others = len(pool) - (size if own else 0)
    if not others:
        return 1.0
    observed = twice_u(runs, pool, own)
    if size <= MAX_EXACT_RUNS and exact_steps(observed, size, size + others) <= EXACT_STEPS:
        counts = lowest_counts(pool, runs, own, observed // 2 + size + 1)
        return exact_tail(observed, size, counts, size + others)
    return approximate_tail(observed, size, others, ties)


def node_tests(rates):
    """({node: p below}, {node: p above}) of every node of {node: [rate,
    ...]} (each with runs): its runs' one-sided rank test against the
    reference nodes' pooled runs (its own left out), uncorrected."""
    reference = reference_nodes(rates)
    pool = sorted(rate for node in reference for rate in rates[node])
    mirrored = [-rate for rate in reversed(pool)]
    ties = tie_sum(pool)
    below, above = {}, {}
    for node, found in rates.items():
        own = node in reference
        below[node] = lower_tail(found, pool, own, ties)
        above[node] = lower_tail([-rate for rate in found], mirrored, own, ties)
    return below, above
