"""History's cases: lines of series medians in time order, each series the
median of a few runs of one noise, with no step or with one step of a known
size, down or up, planted at a known index; the change points found in
them, scored against the planted ones. The same on lines whose level
wanders (a random walk, as a shared machine's does from night to night) and
on lines whose runs are correlated within a series. Then pending changes:
lines whose newest series alone drops, judged on that series."""
import math
import statistics
from typing import NamedTuple

from cells import generator, ratio
from noise import rate

STEPS = (0, 2, 3, 5, 10)
MIN_SERIES, MAX_SERIES = 10, 40
# Runs in each stored series (as `run -n 5 --db` keeps them), and series on
# either side of a planted step at least.
RUNS_PER_SERIES = 5
MARGIN = 5
# A found step is the planted one when within this many indices of it.
SLACK = 1
# The shapes of lines beside the plain ones: (name, steps planted).
PLAIN, WANDER, CORRELATED = "plain", "wander", "AR(1)"
SHAPE_STEPS = ((PLAIN, STEPS), (WANDER, (0, 3, 5)), (CORRELATED, (0, 3, 5)))
# A wandering level's relative sd per series (one a night), drawn per line.
WANDER_LOW, WANDER_HIGH = 0.005, 0.01
# The correlation of each run with the one before it in a correlated series.
RHO = 0.5
# Drops of the newest series alone, in percent (0: none).
DROPS = (0, 5, 7, 10)


class Cell(NamedTuple):
    """History's steps on the lines of one noise and step size: how many
    lines, series, planted steps, found steps, and found steps that were
    planted ones."""
    noise: str
    step: int
    lines: int
    series: int
    planted: int
    found: int
    true: int

    @property
    def recall(self):
        """The share of planted steps found; None where none was planted."""
        return ratio(self.true, self.planted)

    @property
    def precision(self):
        """The share of found steps that were planted; None where none was
        found."""
        return ratio(self.true, self.found)

    @property
    def false_per_100(self):
        """Found steps that were not planted, per 100 series."""
        return 100 * (self.found - self.true) / self.series


def matched(planted, found, slack=SLACK):
    """How many found indices are planted ones: each planted index claims
    the nearest unclaimed found index within `slack` of it."""
    left = sorted(found)
    count = 0
    for index in sorted(planted):
        near = [other for other in left if abs(other - index) <= slack]
        if near:
            left.remove(min(near, key=lambda other: (abs(other - index), other)))
            count += 1
    return count


def correlated(factors, rho=RHO):
    """Factors whose deviations from 1 follow each other as an AR(1) of
    correlation `rho`, each as spread as the factors drawn."""
    found, deviation = [], 0.0
    for index, factor in enumerate(factors):
        fresh = factor - 1
        deviation = fresh if index == 0 else rho * deviation + math.sqrt(1 - rho * rho) * fresh
        found.append(1 + deviation)
    return found


def series_factor(noise, shape, rng):
    """A series' median factor: the median of its runs."""
    factors = noise.run_factors(rng, RUNS_PER_SERIES)
    return statistics.median(correlated(factors) if shape == CORRELATED else factors)


def line(noise, level, step, rng, shape=PLAIN, drop=0):
    """(medians, planted indices) of one line, its newest series `drop`
    percent down."""
    length = rng.randint(MIN_SERIES, MAX_SERIES)
    planted = [rng.randint(MARGIN, length - MARGIN)] if step else []
    after = 1 + rng.choice((-1, 1)) * step / 100
    walk = rng.uniform(WANDER_LOW, WANDER_HIGH) if shape == WANDER else 0.0
    medians, wandered = [], 0.0
    for index in range(length):
        moved = after if planted and index >= planted[0] else 1
        if index == length - 1:
            moved *= 1 - drop / 100
        if index:
            wandered += rng.gauss(0, walk) if walk else 0.0
        medians.append(rate(level * moved * math.exp(wandered),
                            series_factor(noise, shape, rng)))
    return medians, planted


def checked(found, length):
    """The detector's indices, each a new level's first series."""
    found = list(found)
    if any(type(index) is not int or not 0 < index < length for index in found):
        raise ValueError(f"change points {found!r} are not indices of a line of {length}")
    return found


def shape_name(noise, shape):
    """A cell's noise: the noise's name, and the line's shape but a plain one."""
    return noise.name if shape == PLAIN else f"{noise.name}, {shape}"


def cell(change_points, noise, level, step, trials, seed, shape=PLAIN):
    """History's steps on one cell's lines."""
    name = shape_name(noise, shape)
    rng = generator(seed, "history", name, step)
    series = planted = found = true = 0
    for _ in range(trials):
        medians, plants = line(noise, level, step, rng, shape)
        steps = checked(change_points(medians), len(medians))
        series += len(medians)
        planted += len(plants)
        found += len(steps)
        true += matched(plants, steps)
    return Cell(name, step, trials, series, planted, found, true)


def figures(change_points, noises, level, trials, seed):
    """Every cell of every shape, noise and step size."""
    return [cell(change_points, noise, level, step, trials, seed, shape)
            for shape, steps in SHAPE_STEPS for noise in noises for step in steps]


class PendingCell(NamedTuple):
    """Pending changes on the lines of one noise and drop of the newest
    series: how many lines, series, drops planted, pending changes found,
    and pending drops found where one was planted."""
    noise: str
    drop: int
    lines: int
    series: int
    planted: int
    found: int
    true: int

    @property
    def recall(self):
        """The share of planted drops found pending; None where none was
        planted."""
        return ratio(self.true, self.planted)

    @property
    def false_per_100(self):
        """Pending changes found that were not planted drops, per 100
        newest series judged (one a line)."""
        return 100 * (self.found - self.true) / self.lines


def pending_cell(pending, noise, level, drop, trials, seed, shape=PLAIN):
    """Pending changes on one cell's lines, without steps."""
    name = shape_name(noise, shape)
    rng = generator(seed, "pending", name, drop)
    series = found = true = 0
    for _ in range(trials):
        medians, _ = line(noise, level, 0, rng, shape, drop)
        change = pending(medians)
        series += len(medians)
        found += change is not None
        true += bool(drop) and change is not None and change.change < 0
    return PendingCell(name, drop, trials, series, trials if drop else 0, found, true)


def pending_figures(pending, noises, level, trials, seed):
    """Every pending cell of plain and wandering lines, every noise and
    drop."""
    return [pending_cell(pending, noise, level, drop, trials, seed, shape)
            for shape in (PLAIN, WANDER) for noise in noises for drop in DROPS]


def pooled(cells, name):
    """One cell of the given cells' counts, as if they were one."""
    return Cell(name, None, *(sum(getattr(each, field) for each in cells)
                              for field in ("lines", "series", "planted", "found", "true")))
