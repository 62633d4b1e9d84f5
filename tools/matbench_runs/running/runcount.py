"""How many runs a series makes, or rounds an interleaved run: a fixed
count, or as many as it takes for the 95% interval of the median (of every
median ratio, when interleaved) to lie within a given percentage of it."""
import math

from .. import UsageError
from ..statistics.intervals import FEWEST, LEVEL, median_interval, relative_half_width
from ..statistics.paired import ratios
from ..statistics.summary import median

DEFAULT_RUNS = 10
# With --precision: the counts between which the series stops.
MIN_RUNS = 6
MAX_RUNS = 30


def choose(count, percent, least, most):
    """The rule of the command line's -n, --precision, --min-runs and
    --max-runs; UsageError for a combination that means nothing."""
    if percent is None:
        if least is not None or most is not None:
            raise UsageError("--min-runs and --max-runs go with --precision")
        return Fixed(DEFAULT_RUNS if count is None else count)
    if count is not None:
        raise UsageError("-n fixes the count and --precision chooses it: give one of them")
    least = MIN_RUNS if least is None else least
    most = MAX_RUNS if most is None else most
    if most < FEWEST:
        raise UsageError(f"--max-runs {most} with --precision: fewer than {FEWEST} runs give "
                         f"no {LEVEL:.0%} interval")
    if least > most:
        raise UsageError(f"--min-runs {least} is above --max-runs {most}")
    return Precision(percent, least, most)


def unit(runs, number):
    """'runs' for a series, 'rounds' for an interleaved run, of this number."""
    word = "run" if len(runs) == 1 else "round"
    return word if number == 1 else word + "s"


class Fixed:
    """A fixed count."""

    def __init__(self, count):
        self.limit = count

    def done(self, number, runs):
        """Whether `number` runs (rounds) of `runs` (a list per program) are enough."""
        return number >= self.limit

    def stopped(self, number, runs):
        """Why the series stopped: nothing to say after the count asked for."""
        return None


class Precision:
    """As many as it takes to reach the precision, between two counts."""

    def __init__(self, percent, least, most):
        self.percent, self.least, self.limit = percent, least, most

    def reached(self, number, runs):
        """Whether every interval lies within the precision."""
        return spread(number, runs) <= self.percent / 100

    def done(self, number, runs):
        """Whether `number` runs (rounds) of `runs` (a list per program) are enough."""
        return number >= self.limit or (number >= self.least and self.reached(number, runs))

    def stopped(self, number, runs):
        """Why the series stopped, in words."""
        if self.reached(number, runs):
            return f"precision ±{self.percent:g}% reached after {number} {unit(runs, number)}"
        width = spread(number, runs)
        still = (f"no {LEVEL:.0%} interval" if math.isinf(width) else
                 f"interval still ±{100 * width:.1f}%")
        return f"maximum of {number} {unit(runs, number)} reached; {still}"


def spread(number, runs):
    """The widest relative half-width of the intervals that count after
    `number` runs (rounds): of the median rate of a series, or of each
    program's median ratio to the first."""
    if len(runs) == 1:
        return half_width([math.inf if run["gflops"] is None else run["gflops"]
                           for run in runs[0] if run["ok"] and run["index"] >= 1])
    return max(half_width([r for r in ratios(runs[0], own, number) if r is not None])
               for own in runs[1:])


def half_width(values):
    """The relative half-width of the interval of the values' median."""
    return relative_half_width(median(values), median_interval(values)) if values else math.inf
