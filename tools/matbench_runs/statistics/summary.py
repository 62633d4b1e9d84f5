"""Summary statistics of a series and the thresholds of its warnings."""
import math

# Above this coefficient of variation the spread hides differences that
# people usually want to see between machines or builds.
CV_LIMIT = 0.05
# A load average of one means one processor's worth of other work, which
# competes with matbench for memory bandwidth even on another core. After
# the series the load includes matbench's own runs: one more, or one for
# each copy that ran at once.
LOAD_LIMIT = 1.0
# Runs that took more than this many seconds of wall time per second of
# processor time waited for their processor: something else ran on it,
# which the processor clock does not see.
SHARED_WALL_RATIO = 1.25
# Runs shorter than this many clock ticks are resolved to worse than 1%.
MIN_TICKS = 100
# A run whose modified z-score (median and median absolute deviation) is
# above this is an outlier, if it is also this far from the median as a
# fraction of it: runs that agree closely make the deviation tiny, and then a
# run 0.4% away scores high though no one would call it far.
OUTLIER_SCORE = 3.5
OUTLIER_DISTANCE = 0.01
# The fewest good runs in which outliers are looked for. The median absolute
# deviation of three runs is the smaller distance to the middle one, of four
# half the gap between the middle two: any two runs that happen to agree set
# it, and an ordinary third looks far. Of five, three runs must agree.
OUTLIER_MIN_RUNS = 5


def finite(value):
    """The value, or None where it is not a finite number (JSON has no NaN)."""
    return value if value is not None and math.isfinite(value) else None


def as_rate(value):
    """A rate as a float: a whole number too large for one (JSON has them)
    is infinite."""
    try:
        return float(value)
    except OverflowError:
        return math.inf


def median(values):
    """The median of a non-empty list: of an even count, the mean of the
    middle two."""
    ordered = sorted(values)
    middle = len(ordered) // 2
    return ordered[middle] if len(ordered) % 2 else (ordered[middle - 1] + ordered[middle]) / 2


def wall_ratio(pairs):
    """The median over runs of (processor seconds, wall seconds) of wall
    seconds per processor second; None where no run took a measurable
    processor time."""
    ratios = [wall / seconds for seconds, wall in pairs if seconds > 0]
    return median(ratios) if ratios else None


def describe(values):
    """min, median, mean, max, sample standard deviation and coefficient of
    variation of a non-empty list; None for what cannot be formed."""
    ordered = sorted(values)
    count = len(ordered)
    mean = math.fsum(ordered) / count
    stddev = None
    if count > 1 and math.isfinite(mean):
        stddev = math.sqrt(math.fsum((v - mean) ** 2 for v in ordered) / (count - 1))
    cv = stddev / mean if stddev is not None and mean > 0 else None
    return {"min": finite(ordered[0]), "median": finite(median(ordered)), "mean": finite(mean),
            "max": finite(ordered[-1]), "stddev": finite(stddev), "cv": finite(cv)}


def summarize(runs):
    """The summary of the good runs of a series, or None when there are none."""
    good = [run for run in runs if run["ok"]]
    if not good:
        return None
    gflops = [math.inf if run["gflops"] is None else as_rate(run["gflops"]) for run in good]
    return {"runs": len(good),
            "seconds": describe([run["seconds"] for run in good]),
            "gflops": describe(gflops)}


def outliers(values):
    """Indices of the values far from their median both in units of the
    median absolute deviation and as a fraction of the median; none in
    fewer than OUTLIER_MIN_RUNS values or when that deviation is zero."""
    if len(values) < OUTLIER_MIN_RUNS:
        return []
    middle = median(values)
    deviation = median([abs(v - middle) for v in values])
    if not deviation:
        return []
    return [i for i, v in enumerate(values)
            if 0.6745 * abs(v - middle) / deviation > OUTLIER_SCORE
            and abs(v - middle) > OUTLIER_DISTANCE * abs(middle)]
