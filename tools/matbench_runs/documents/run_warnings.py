"""The warnings that a series, a program's runs or a step of copies carry,
each with what to do about it, from the thresholds and figures that
statistics gives."""
import math

from ..statistics.aggregate import COUNTED_RATIO, OVERLAP_LIMIT, SPREAD_LIMIT, counted_counts
from ..statistics.summary import CV_LIMIT, LOAD_LIMIT, MIN_TICKS, SHARED_WALL_RATIO, outliers
from ..statistics.summary import wall_ratio
from ..text.counted import runs_of


def series_warnings(context, summary, runs):
    """The warnings of a series, of single runs or of copies at once."""
    if context.get("copies") is not None:
        return copies_series_warnings(context, summary, runs)
    return warnings(context, summary, runs)


def warnings(context, summary, runs):
    """The warnings of a series, each with what to do about it."""
    return run_warnings(context, summary, runs) + machine_warnings(context)


def run_warnings(context, summary, runs):
    """The warnings of one program's runs: their spread and length."""
    if summary is None:
        return []
    return (spread_warnings(summary, [run["seconds"] for run in runs if run["ok"]],
                            context.get("pinned_cpu") is not None,
                            context.get("warmup") is True)
            + clock_warnings(summary, context.get("clock_tick_seconds"))
            + shared_warnings(runs))


def shared_warnings(runs):
    """Runs whose wall time was far above their processor time: the
    processor was time-shared, as fleet says of such a node."""
    ratio = wall_ratio((run["seconds"], run["wall_seconds"]) for run in runs if run["ok"]
                       and all(type(run.get(key)) in (int, float)
                               for key in ("seconds", "wall_seconds")))
    if ratio is None or not ratio > SHARED_WALL_RATIO:
        return []
    return [f"the runs took {ratio:.2f} times their processor time in wall time (median; above "
            f"{SHARED_WALL_RATIO:g}): the processor was time-shared with other work, which its "
            "clock does not count; rerun on a processor of its own (a dedicated node, or "
            "-c CPU on an idle one)"]


def spread_warnings(summary, seconds, pinned=False, warmup=False):
    """A wide spread and outlying runs; `warmup` tells that the series had
    a warm-up run, which then is not advised."""
    found = []
    cvs = [summary[q]["cv"] for q in ("seconds", "gflops") if summary[q]["cv"] is not None]
    if cvs and max(cvs) > CV_LIMIT:
        pin = "" if pinned else ", pin the runs with -c CPU"
        found.append(f"the runs vary by {100 * max(cvs):.1f}% (coefficient of variation above "
                     f"{100 * CV_LIMIT:.0f}%): use an idle machine{pin} "
                     "and quote the median of more runs (-n)")
    count = len(outliers(seconds))
    if count:
        warm = "" if warmup else " or with --warmup"
        found.append(f"{runs_of(count)} far from the others (outliers): "
                     f"something else ran at the time; rerun on a quiet machine{warm}")
    return found


def clock_warnings(summary, tick):
    """Runs too short for the processor clock's ticks."""
    shortest = summary["seconds"]["min"]
    if not tick or shortest >= MIN_TICKS * tick:
        return []
    resolution = 100 * tick / shortest if shortest > 0 else math.inf
    return [f"runs of {shortest:.3f} s are too short for the clock's {tick:g} s ticks "
            f"(resolution {resolution:.1f}%): do not read differences of that size; "
            "quote the median of many runs (-n)"]


def machine_warnings(context):
    """Settings of the machine that move the figure."""
    found = []
    governor = context.get("governor")
    if governor is not None and governor != "performance":
        found.append(f"the frequency governor is '{governor}', not 'performance': set it with "
                     "'cpupower frequency-set -g performance', or quote it with the result")
    busy = busy_load(context)
    if busy:
        found.append(f"the machine was busy ({busy}): other programs compete for memory "
                     "bandwidth even on other processors; rerun on an idle machine")
    if context.get("transparent_huge_pages") == "never":
        found.append("transparent huge pages are set to 'never', which slows matbench by some 10%: "
                     "set /sys/kernel/mm/transparent_hugepage/enabled to madvise, "
                     "or quote the setting with the result")
    return found


def busy_load(context):
    """Words for a load average that shows other work, or None."""
    before = context.get("load_average_before")
    after = context.get("load_average_after")
    if before and before[0] > LOAD_LIMIT:
        return f"load average {before[0]:.2f} before the runs"
    if after and after[0] > LOAD_LIMIT + context.get("copies", 1):
        return f"load average {after[0]:.2f} after the runs, matbench's own included"
    return None


def copies_run_warnings(context, summary, runs):
    """The warnings of one program's runs of copies: the spread of their
    aggregate, their length, and copies that did not run at once or alike."""
    if summary is None:
        return []
    good = [run for run in runs if run["ok"]]
    return (spread_warnings(summary, [run["seconds"] for run in good], pinned=True,
                            warmup=context.get("warmup") is True)
            + clock_warnings(summary, context.get("clock_tick_seconds"))
            + copies_warnings(good))


def copies_series_warnings(context, summary, runs):
    """The warnings of a series of runs of copies, each with what to do."""
    return copies_run_warnings(context, summary, runs) + machine_warnings(context)


def runs_below(values, limit):
    """'k of n runs' for the values below the limit, and the lowest; None
    where none is below."""
    low = [value for value in values if value < limit]
    if not low:
        return None
    return f"{len(low)} of {runs_of(len(values))}", min(low)


def copies_warnings(good):
    """Runs whose copies did not all run at once, did not run alike, or
    whose window held too few multiplications of a slot to trust."""
    found = []
    below = runs_below([run["overlap"] for run in good], OVERLAP_LIMIT)
    if below is not None:
        found.append(f"every slot had a copy running for less than {OVERLAP_LIMIT:.0%} of the "
                     f"window in {below[0]} (lowest {below[1]:.1%}): a slot was idle between its "
                     "copies or before its first, so the aggregate is not that of every copy at "
                     "once; use an idle machine")
    few = few_counted(good)
    if few is not None:
        found.append(f"a slot had at most a third of the counted multiplications of another in "
                     f"{few[0]} (at worst {few[1]} against {few[2]}): the window held too few of "
                     "the slowest slot's multiplications to trust its rate; use an idle machine "
                     "and one copy a physical core")
    below = runs_below([run["spread"] for run in good if run["spread"] is not None],
                       SPREAD_LIMIT)
    if below is not None:
        found.append(f"the slowest copy's rate was below {SPREAD_LIMIT:.0%} of the fastest's in "
                     f"{below[0]} (lowest {below[1]:.3f}): the copies did not share the machine "
                     "alike (other work, two on one core, memory far away); use an idle machine "
                     "and one copy a physical core")
    return found


def few_counted(good):
    """'k of n runs' whose slots' counted multiplications differ by
    COUNTED_RATIO or more, and (fewest, most) of the worst; None where none
    do. Runs without a window are passed over."""
    counts = [found for found in map(counted_counts, good) if found is not None]
    apart = [(min(found), max(found)) for found in counts
             if max(found) >= COUNTED_RATIO * min(found)]
    if not apart:
        return None
    fewest, most = max(apart, key=lambda pair: (pair[1] / pair[0], pair[1]))
    return f"{len(apart)} of {runs_of(len(counts))}", fewest, most
