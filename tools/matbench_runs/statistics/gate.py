"""The numbers of the regression gate of `compare --fail-if-slower PCT`.
The 95% interval of the ratio B/A of the rates, the one the verdict shows,
is set against the line 1 - PCT/100: wholly below it B fails, wholly above
it B passes, and across it the runs cannot tell, which comes with the
number of runs that would likely decide at the present spread. Without an interval (too few
runs) it cannot judge either; a CI must take neither for a pass."""
import math

from .. import EXIT_OK, EXIT_SLOWER, EXIT_UNDECIDED, EXIT_USAGE
from .effect import effect
from .intervals import LEVEL, log_rate

# Where several comparisons are gated at once, the first of these that one
# of them gives is the command's status; else they all passed.
PRECEDENCE = (EXIT_SLOWER, EXIT_UNDECIDED, EXIT_USAGE)
# Beyond this many runs the advice says only that it is more.
MOST_ADVISED = 10000


class Decision:
    """The gate's outcome for one comparison: `status`, `estimate` (B/A or
    None), `interval` ((low, high) of B/A or None), `coverage`, and `needed`
    (runs of each, or rounds, that would likely decide an undecided one;
    None where the spread tells none), and `level`, the interval's."""

    def __init__(self, status, estimate, interval, percent, paired, needed=None, level=LEVEL):
        self.status, self.estimate, self.percent, self.paired = status, estimate, percent, paired
        self.level = level
        self.interval = None if interval is None else (interval[0], interval[1])
        self.coverage = None if interval is None else interval[2]
        self.needed = needed

    @property
    def threshold(self):
        """The line 1 - PCT/100."""
        return 1 - self.percent / 100


def decide(rates_a, rates_b, percent, paired=False, level=LEVEL):
    """The gate on B against A at PCT = `percent`: rates are lists of GFLOPS;
    `paired` means rates_a[i] and rates_b[i] ran in round i of an
    interleaved run; `level` is the interval's. The command's gate is this
    function."""
    estimate, interval, counts = effect(rates_a, rates_b, paired, level)
    threshold = 1 - percent / 100
    if interval is None:
        return Decision(EXIT_USAGE, estimate, None, percent, paired, level=level)
    if interval[1] < threshold:
        return Decision(EXIT_SLOWER, estimate, interval, percent, paired, level=level)
    if interval[0] > threshold:
        return Decision(EXIT_OK, estimate, interval, percent, paired, level=level)
    return Decision(EXIT_UNDECIDED, estimate, interval, percent, paired,
                    needed(estimate, interval, threshold, counts), level)


def needed(estimate, interval, threshold, counts):
    """The runs of each side (the rounds, with one count) at which the
    interval would likely clear the line: the side of the interval towards
    the line, in log rate, shrinks as the square root of 1/m + 1/n (of 1/n
    for rounds) until it is shorter than the estimate's distance from the
    line. None where the estimate lies on the line or a side is unbounded."""
    centre, line = log_rate(estimate), log_rate(threshold)
    side = centre - log_rate(interval[0]) if centre > line else log_rate(interval[1]) - centre
    gap = abs(centre - line)
    if not gap or not math.isfinite(side) or not math.isfinite(gap):
        return None
    scale = sum(1 / count for count in counts)
    wanted = len(counts) * (side / gap) ** 2 / scale
    if wanted > MOST_ADVISED:
        return MOST_ADVISED + 1
    return max(math.floor(wanted) + 1, max(counts) + 1)


def status(decided):
    """The command's status from the decisions: the first of PRECEDENCE
    that occurs, else a pass."""
    statuses = {decision.status for decision in decided}
    return next((found for found in PRECEDENCE if found in statuses), EXIT_OK)
