"""Where a line's level changes, found by significance: binary
segmentation of its series' medians on a log scale (a change is a ratio),
each step then tested on the levels that the history shows.

Search. A segment's best split is where the mean before and the mean after
differ most in units of their standard error; it is taken when that
difference is significant after a Bonferroni correction over the
positions the split could have taken (the largest of many t values is no
t value), and both halves are searched again. The search takes splits at
a lenient level; the check below decides at `alpha`. Prefix sums make a
segment's scan linear, so the search costs n log n for balanced splits
(each level of splits linear, log n levels). Binary segmentation over
PELT: each split is a test with a known error rate, where PELT needs a
penalty chosen for the noise.

Noise. The line's own. For the search, which knows no segments, the
median absolute deviation of its successive differences, which a step
moves by one difference only and an odd series by two. For the check, the
spread of the series about their segments' medians, clipped so that an odd
series counts little, with as many degrees of freedom as series less
segments.

Wander. A shared machine's level wanders from night to night, a random
walk whose difference between two segments' levels grows with their
length, which the noise about the segments' medians does not see. Its
variance per series is read from the line's differences: those at lag k
spread as 2 s^2 + k w^2 (s the series' own noise, w the wander), so the
spread at WANDER_LAG less that at lag 1 gives w^2, robustly (a step moves
only k differences at lag k). The final check adds the walk's variance of
the two segments' difference to each step's error, after the check that
ignores it has merged what noise alone explains.

Check. Each step found is tested again between the levels either side of
it, the medians of the two segments (what the history shows): its change
at least `min_change` percent, its p-value (corrected for the positions
of the step in those two segments) below `alpha`, and held: the `hold`
series either side of it each nearer its own side's level than the other
(a segment of two whose level one odd series drags halfway is no level).
The weakest step that fails is merged away and its neighbours tested
again, until every step holds. There are as many passes as steps merged,
which grow with the line (a lenient search splits beside odd series), so
a pass costs what its merge changes: the merged segment's medians and
residuals, its two neighbours' tests, the noise from the residuals kept in
order and the p-values of the few steps that can be the weakest (Merging).
One exact pass over the whole line confirms the result. A segment,
the first and the last included, spans at least `hold` series: a step at
the line's end counts once it has held."""
import bisect
import math
from typing import NamedTuple

from ..statistics import summary
from . import ordered, student

ALPHA = 0.01
MIN_CHANGE = 2.0
HOLD = 2
# The median absolute deviation times this estimates a normal sd.
MAD_SCALE = 1.4826
# The variance of the median of n normal values over that of their mean:
# pi/2 in the limit, less for few values, so an upper bound.
MEDIAN_VARIANCE = math.pi / 2
# The least noise (relative sd of a series' median) a line is taken to
# have: rates are reported to a few digits, and a line of equal medians
# would otherwise make every change infinitely significant.
NOISE_FLOOR = 1e-3
# The MAD of n - 1 successive differences is worth about this fraction of
# as many degrees of freedom as an sd (measured on normal noise: 2 of 9,
# 11 of 39).
EFFICIENCY = 0.25
# Residuals are clipped at this many robust sds; the clipped ones' mean
# square is this fraction of a normal's variance, which it is scaled by.
CLIP = 2.5
CLIPPED_VARIANCE = (math.erf(CLIP / math.sqrt(2)) - 2 * CLIP * math.exp(-CLIP * CLIP / 2)
                    / math.sqrt(2 * math.pi) + CLIP * CLIP * math.erfc(CLIP / math.sqrt(2)))
# The search splits at this level, the check decides at `alpha`: a
# lenient search finds steps that its robust but inefficient noise hides.
SEARCH_ALPHA = 0.2
# The wander is read from the spread of differences at lag 1 and at this
# lag, taken shorter on a short line so that at most a quarter of the
# differences at the lag span any one step.
WANDER_LAG = 4
WANDER_SHARE = 4
# A line wanders only where the spread at the longer lag is at least this
# many times that at lag 1: on a line that does not, the two differ by
# their estimates' own noise, which would blunt every test of its steps.
WANDER_RATIO = 2.0
# A split whose change of level is this many robust sds of the line's
# successive differences is a step, not a move of the wander.
CLEAR = 5.0
# Relative changes that differ by less than this are equal: 9.8 / 10 is a
# change of 2% although floating point makes it 1.9999999999999907%.
ROUNDING = 1e-9
# A step's standardized size and its t differ in their rounding: bounds of
# its p-value take the size this much smaller.
SAFETY = 1e-9


class Noise(NamedTuple):
    """A line's noise: the sd of a series' log median, and the degrees of
    freedom of that estimate."""
    sigma: float
    df: float


class Test(NamedTuple):
    """The test of a step between the series before and after it: the
    change of level (after / before - 1), its standard error on a log
    scale, the positions the step could have taken, the p-value corrected
    for them, the degrees of freedom of the noise, whether the series
    next to the step held it and the log of the change of level (exact
    where after / before - 1 rounds to -1)."""
    change: float
    error: float
    positions: int
    p: float
    df: float
    held: bool
    log: float

    def interval(self, alpha):
        """(low, high) of the change, at 1 - alpha over all positions: it
        excludes 0 exactly when the p-value is below alpha."""
        spread = student.quantile(alpha / (2 * self.positions), self.df) * self.error
        centre = self.log
        return math.expm1(centre - spread), math.expm1(centre + spread)


def noise(logs):
    """The noise of a line's log medians from its successive differences,
    for the search, which knows no segments yet."""
    differences = [later - earlier for earlier, later in zip(logs, logs[1:])]
    if not differences:
        return Noise(NOISE_FLOOR, 1.0)
    centre = summary.median(differences)
    spread = summary.median([abs(value - centre) for value in differences])
    return Noise(max(MAD_SCALE * spread / math.sqrt(2), NOISE_FLOOR),
                 max(EFFICIENCY * len(differences), 1.0))


def residual_noise(logs, bounds):
    """The noise of a line's log medians about its segments' medians: the
    sd of the residuals clipped at CLIP robust sds (an odd series counts as
    one at the clip), for the check of the steps."""
    df = len(logs) - (len(bounds) - 1)
    if df < 1:
        return Noise(NOISE_FLOOR, 1.0)
    residuals = []
    for start, end in zip(bounds, bounds[1:]):
        level = summary.median(logs[start:end])
        residuals += [value - level for value in logs[start:end]]
    limit = CLIP * MAD_SCALE * summary.median([abs(value) for value in residuals])
    clipped = [max(-limit, min(limit, value)) for value in residuals]
    sigma = math.sqrt(sum(value * value for value in clipped) / df / CLIPPED_VARIANCE)
    return Noise(max(sigma, NOISE_FLOOR), float(df))


def corrected(t, positions, df):
    """The two-sided p-value of the largest t over this many positions,
    Bonferroni-corrected."""
    return min(1.0, 2 * positions * student.tail(abs(t), df))


def best_split(sums, start, end, hold, found):
    """(t, position) of a segment's largest mean-shift t; None where it is
    too short to split."""
    best = None
    for position in range(start + hold, end - hold + 1):
        before, after = position - start, end - position
        shift = (sums[end] - sums[position]) / after - (sums[position] - sums[start]) / before
        t = shift / (found.sigma * math.sqrt(1 / before + 1 / after))
        if best is None or abs(t) > abs(best[0]):
            best = (t, position)
    return best


def search(logs, found, alpha, hold):
    """The positions of significant splits, by binary segmentation."""
    sums = [0.0]
    for value in logs:
        sums.append(sums[-1] + value)
    pending, splits = [(0, len(logs))], []
    while pending:
        start, end = pending.pop()
        best = best_split(sums, start, end, hold, found)
        if best is None:
            continue
        positions = end - start - 2 * hold + 1
        if corrected(best[0], positions, found.df) < alpha:
            splits.append(best[1])
            pending += [(start, best[1]), (best[1], end)]
    return sorted(splits)


def spread_squared(values):
    """The square of a robust sd of values: the scaled MAD about their
    median."""
    centre = summary.median(values)
    return (MAD_SCALE * summary.median([abs(value - centre) for value in values])) ** 2


def wander(logs, splits=()):
    """The variance per series of the random walk of a line's log level,
    the line cut at `splits` (sorted): the spread of its differences within
    segments at the longer lag less that at lag 1, per lag between them (a
    step is no wander); 0 on a line too short to tell, or whose spread
    does not grow with the lag by WANDER_RATIO."""
    lag = min(WANDER_LAG, (len(logs) - 1) // WANDER_SHARE)
    if lag < 2:
        return 0.0
    spreads = []
    for k in (1, lag):
        within = [later - earlier for index, (earlier, later) in enumerate(zip(logs, logs[k:]))
                  if not spans(splits, index, index + k)]
        if not within:
            return 0.0
        spreads.append(spread_squared(within))
    near, far = spreads
    return (far - near) / (lag - 1) if far >= WANDER_RATIO * near else 0.0


def line_wander(logs, splits):
    """wander() of a line cut at the splits whose change of level stands
    clear of its successive differences (CLEAR robust sds of them): the
    differences across such a step are no wander, while those across a
    split no larger than the line's own moves are the wander itself."""
    splits = [split for split in splits if split < len(logs)]
    if not splits:
        return wander(logs)
    bounds = [0] + splits + [len(logs)]
    levels = [summary.median(logs[start:end]) for start, end in zip(bounds, bounds[1:])]
    near = math.sqrt(spread_squared([later - earlier for earlier, later in zip(logs, logs[1:])]))
    return wander(logs, [split for split, before, after in zip(splits, levels, levels[1:])
                         if abs(after - before) >= CLEAR * near])


def spans(splits, earlier, later):
    """Whether a split lies between two series: a new level begins after
    `earlier` and no later than `later`."""
    at = bisect.bisect_right(splits, earlier)
    return at < len(splits) and splits[at] <= later


def walk_variance(before, after):
    """The variance of the mean of `after` series less that of the
    `before` series just before them, on a random walk of unit variance per
    series: each side's mean is a sum of the steps from the last series
    before."""
    return ((before - 1) * (2 * before - 1) / (6 * before)
            + (after + 1) * (2 * after + 1) / (6 * after))


def test(medians, start, position, end, hold, found, walk=0.0):
    """The Test of a step at `position` between the segments
    [start, position) and [position, end) of a line's medians, against the
    line's noise and its wander `walk` (0: none)."""
    before, after = summary.median(medians[start:position]), summary.median(medians[position:end])
    count_before, count_after = position - start, end - position
    error = math.sqrt(found.sigma ** 2 * MEDIAN_VARIANCE * (1 / count_before + 1 / count_after)
                      + walk * walk_variance(count_before, count_after))
    positions = end - start - 2 * hold + 1
    log = log_ratio(after, before)
    return Test(after / before - 1, error, positions, corrected(log / error, positions, found.df),
                found.df, nearer(medians[position - hold:position], before, after)
                and nearer(medians[position:position + hold], after, before), log)


def nearer(medians, own, other):
    """Whether each median lies nearer its own level than the other, on a
    log scale."""
    return all(abs(log_ratio(value, own)) < abs(log_ratio(value, other)) for value in medians)


def log_ratio(value, base):
    """log(value / base) of two rates above 0, where their ratio itself
    would leave the doubles (1e-300 against 1e40)."""
    return math.log(value) - math.log(base)


def holds(step, alpha, min_change):
    """Whether a tested step counts: held, significant and large enough."""
    return step.held and step.p < alpha and abs(step.change) >= min_change / 100 - ROUNDING


def tests(medians, splits, hold=HOLD, walk=0.0):
    """The Test of each step at `splits` (sorted), between its neighbours,
    with the line's wander `walk` (0: none)."""
    bounds = [0] + list(splits) + [len(medians)]
    found = residual_noise(logs_of(medians), bounds)
    return [test(medians, bounds[i - 1], bounds[i], bounds[i + 1], hold, found, walk)
            for i in range(1, len(bounds) - 1)]


class Parts(NamedTuple):
    """What of a step's test its line's noise does not move: the log of its
    change of level, the root that makes its error of the noise's sd, its
    standardized size (|log| / root), the positions it could have taken,
    its change and whether it fails whatever the noise (not held, or too
    small)."""
    log: float
    root: float
    size: float
    positions: int
    change: float
    fails: bool

    def p(self, found):
        """The p-value against the line's noise, as test() forms it."""
        return corrected(self.log / (found.sigma * self.root), self.positions, found.df)


class Merging:
    """The check's passes, each merging the weakest failing step, at the
    cost of what a merge changes: the merged segment's levels and
    residuals and its neighbouring steps' tests. The line's noise comes from
    its residuals kept in order; the weakest step from the steps in order of
    their standardized size, whose p-values fall as it grows, so that a
    pass forms the p-values of the few steps that can be the weakest only."""

    def __init__(self, medians, splits, rule):
        self.medians, self.logs = medians, logs_of(medians)
        self.alpha, self.min_change, self.hold = rule
        bounds = [0] + list(splits) + [len(medians)]
        self.ends = dict(zip(bounds, bounds[1:]))
        self.starts = dict(zip(bounds[1:], bounds))
        self.levels = {start: self.levels_of(start) for start in bounds[:-1]}
        self.residuals = ordered.Ordered(value for start in bounds[:-1]
                                         for value in self.residuals_of(start))
        self.parts, self.by_size, self.failing, self.by_change, self.widths = {}, [], [], [], []
        for position in bounds[1:-1]:
            self.add_step(position)

    def levels_of(self, start):
        """(median of the medians, median of their logs) of the segment."""
        end = self.ends[start]
        return summary.median(self.medians[start:end]), summary.median(self.logs[start:end])

    def residuals_of(self, start):
        """The absolute residuals of a segment's logs about its level."""
        level = self.levels[start][1]
        return [abs(value - level) for value in self.logs[start:self.ends[start]]]

    def noise(self):
        """residual_noise() of the segments now."""
        df = len(self.logs) - len(self.ends)
        if df < 1:
            return Noise(NOISE_FLOOR, 1.0)
        limit = CLIP * MAD_SCALE * self.residuals.median()
        sigma = math.sqrt(self.residuals.clipped_squares(limit) / df / CLIPPED_VARIANCE)
        return Noise(max(sigma, NOISE_FLOOR), float(df))

    def add_step(self, position):
        """Form the noise-free parts of the step at `position`."""
        start, end = self.starts[position], self.ends[position]
        before, after = self.levels[start][0], self.levels[position][0]
        root = math.sqrt(MEDIAN_VARIANCE * (1 / (position - start) + 1 / (end - position)))
        log = log_ratio(after, before)
        held = (nearer(self.medians[position - self.hold:position], before, after)
                and nearer(self.medians[position:position + self.hold], after, before))
        change = after / before - 1
        fails = not held or abs(change) < self.min_change / 100 - ROUNDING
        parts = Parts(log, root, abs(log) / root, end - start - 2 * self.hold + 1, change, fails)
        self.parts[position] = parts
        bisect.insort(self.by_size, (parts.size, position))
        bisect.insort(self.widths, parts.positions)
        if fails:
            bisect.insort(self.failing, (parts.size, position))
            bisect.insort(self.by_change, (abs(change), -position))

    def drop_step(self, position):
        """Forget the parts of the step at `position`."""
        parts = self.parts.pop(position)
        drop(self.by_size, (parts.size, position))
        drop(self.widths, parts.positions)
        if parts.fails:
            drop(self.failing, (parts.size, position))
            drop(self.by_change, (abs(parts.change), -position))

    def merge(self, position):
        """Merge the segments either side of the step at `position`."""
        for side in (self.starts[position], position):
            for value in self.residuals_of(side):
                self.residuals.remove(value)
        start, end = self.starts[position], self.ends[position]
        neighbours = [side for side in (start, end) if side in self.parts]
        for side in [position] + neighbours:
            self.drop_step(side)
        del self.levels[position], self.starts[position], self.ends[position]
        self.ends[start] = end
        if end in self.starts:
            self.starts[end] = start
        self.levels[start] = self.levels_of(start)
        for value in self.residuals_of(start):
            self.residuals.add(value)
        for side in neighbours:
            self.add_step(side)

    def bound(self, size, found):
        """The largest p-value a step of at least this standardized size
        can have (the noise's rounding allowed for)."""
        return min(1.0, 2 * self.widths[-1] * student.tail(size * (1 - SAFETY) / found.sigma,
                                                           found.df))

    def weakest(self):
        """The position of the weakest failing step as holding_splits() orders
        them (the largest p-value, then the smallest change, then the
        latest); None where every step holds."""
        found, best = self.noise(), None
        for size, position in self.by_size:
            limit = self.bound(size, found)
            # Those that fail by their p-value, or are weaker: none from here on.
            if limit < self.alpha or (best is not None and limit < best[0]):
                break
            best = self.weaker(best, position, found, limit)
        for size, position in self.failing:
            # Those that fail whatever their p-value: none weaker from here on.
            limit = self.bound(size, found)
            if best is not None and limit < best[0]:
                break
            if limit == 0 and (best is None or best[0] == 0):
                # Every failing step's p-value is 0: the smallest change is weakest.
                return -self.by_change[0][1]
            best = self.weaker(best, position, found, limit)
        return None if best is None else best[2]

    def weaker(self, best, position, found, limit):
        """(p, -|change|, position) of the weaker of `best` (None for none)
        and the step at `position` where it fails, whose p-value is at most
        `limit`. Where that is best's own p-value (1 for many steps of a
        drifting line), only a smaller change or a later step can be weaker:
        the p-values of the others are not formed, which would cost a pass
        over every step."""
        parts = self.parts[position]
        if best is not None and limit == best[0] and (-abs(parts.change), position) <= best[1:]:
            return best
        p = parts.p(found)
        if not (parts.fails or p >= self.alpha):
            return best
        key = (p, -abs(parts.change), position)
        return key if best is None else max(best, key)

    def splits(self):
        """The splits that hold, the weakest failing one merged at a time."""
        while (position := self.weakest()) is not None:
            self.merge(position)
        return sorted(self.parts)


def drop(items, item):
    """Remove an item from a sorted list."""
    del items[bisect.bisect_left(items, item)]


def holding_splits(medians, splits, alpha, min_change, hold, wandering=False):
    """The splits that hold, the weakest failing one merged away at a time;
    the exact passes confirm what the merging left (one pass, unless the
    order of its sums rounded a p-value across alpha), and, `wandering`,
    merge what the line's wander within its segments explains."""
    splits = Merging(medians, splits, (alpha, min_change, hold)).splits() if splits else []
    logs = logs_of(medians)
    while splits:
        found = tests(medians, splits, hold, line_wander(logs, splits) if wandering else 0.0)
        failing = [(step.p, -abs(step.change), i) for i, step in enumerate(found)
                   if not holds(step, alpha, min_change)]
        if not failing:
            break
        del splits[max(failing)[2]]
    return splits


def logs_of(medians):
    """The medians' logarithms; ValueError for a rate that has none."""
    if any(not value > 0 for value in medians):
        raise ValueError("a median of 0 GFLOPS or less has no level")
    return [math.log(value) for value in medians]


def change_points(medians, alpha=ALPHA, min_change=MIN_CHANGE, hold=HOLD):
    """The indices into `medians` (one line's series medians, oldest first)
    at which a new level begins."""
    logs = logs_of(medians)
    splits = search(logs, noise(logs), max(alpha, SEARCH_ALPHA), hold)
    return holding_splits(medians, splits, alpha, min_change, hold, wandering=True)


def newest_test(medians, splits, alpha, min_change, walk):
    """The Test of the newest of a line's medians against the others of its
    last segment (the line cut at `splits`), with the line's wander `walk`
    and its noise about its segments (single_noise) but the newest; None
    where it is not a change (not significant at `alpha`, or less than
    `min_change` percent) or the segment has no other series, or it lies
    no further from its level than some older series from theirs (a line
    whose series swing that far shows no change by one). A change in the newest series is
    pending: a step needs series after it to hold it."""
    end = len(medians) - 1
    start = splits[-1] if splits else 0
    if end - start < 1:
        return None
    logs, bounds = logs_of(medians[:end]), [0] + list(splits) + [end]
    found = single_noise(logs, bounds)
    level, newest = summary.median(medians[start:end]), medians[end]
    count = end - start
    error = math.sqrt(found.sigma ** 2 * (MEDIAN_VARIANCE / count + 1)
                      + walk * walk_variance(count, 1))
    log = log_ratio(newest, level)
    change = Test(newest / level - 1, error, 1, corrected(log / error, 1, found.df), found.df,
                  False, log)
    if change.p >= alpha or abs(change.change) < min_change / 100 - ROUNDING:
        return None
    return change if abs(log) > largest_residual(logs, bounds) else None


def single_noise(logs, bounds):
    """The noise of one series about its segment's median: the residuals'
    sd unclipped, for the test of one series, whose odd ones are what a
    line's own may look like."""
    df = len(logs) - (len(bounds) - 1)
    if df < 1:
        return Noise(NOISE_FLOOR, 1.0)
    squares = 0.0
    for start, end in zip(bounds, bounds[1:]):
        level = summary.median(logs[start:end])
        squares += sum((value - level) ** 2 for value in logs[start:end])
    return Noise(max(math.sqrt(squares / df), NOISE_FLOOR), float(df))


def largest_residual(logs, bounds):
    """The largest distance of a series' log median from its segment's
    median."""
    largest = 0.0
    for start, end in zip(bounds, bounds[1:]):
        level = summary.median(logs[start:end])
        largest = max([largest] + [abs(value - level) for value in logs[start:end]])
    return largest


def pending_change(medians, alpha=ALPHA, min_change=MIN_CHANGE, hold=HOLD):
    """The Test of a change in the newest of a line's medians that no step
    holds yet; None without one."""
    splits = change_points(medians, alpha, min_change, hold)
    return newest_test(medians, splits, alpha, min_change,
                       line_wander(logs_of(medians[:-1]), splits))
