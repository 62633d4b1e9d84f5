"""History's cases: lines of series medians in time order, each series the
median of a few runs of one noise, with no step or with one step of a known
size, down or up, planted at a known index; the change points found in
them, scored against the planted ones."""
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


def line(noise, level, step, rng):
    """(medians, planted indices) of one line."""
    length = rng.randint(MIN_SERIES, MAX_SERIES)
    planted = [rng.randint(MARGIN, length - MARGIN)] if step else []
    after = 1 + rng.choice((-1, 1)) * step / 100
    medians = []
    for index in range(length):
        moved = after if planted and index >= planted[0] else 1
        medians.append(rate(level * moved,
                            statistics.median(noise.run_factors(rng, RUNS_PER_SERIES))))
    return medians, planted


def checked(found, length):
    """The detector's indices, each a new level's first series."""
    found = list(found)
    if any(type(index) is not int or not 0 < index < length for index in found):
        raise ValueError(f"change points {found!r} are not indices of a line of {length}")
    return found


def cell(change_points, noise, level, step, trials, seed):
    """History's steps on one cell's lines."""
    rng = generator(seed, "history", noise.name, step)
    series = planted = found = true = 0
    for _ in range(trials):
        medians, plants = line(noise, level, step, rng)
        steps = checked(change_points(medians), len(medians))
        series += len(medians)
        planted += len(plants)
        found += len(steps)
        true += matched(plants, steps)
    return Cell(noise.name, step, trials, series, planted, found, true)


def figures(change_points, noises, level, trials, seed):
    """Every cell of every noise and step size."""
    return [cell(change_points, noise, level, step, trials, seed)
            for noise in noises for step in STEPS]


def pooled(cells, name):
    """One cell of the given cells' counts, as if they were one."""
    return Cell(name, None, *(sum(getattr(each, field) for each in cells)
                              for field in ("lines", "series", "planted", "found", "true")))
