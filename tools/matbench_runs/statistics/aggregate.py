"""The figures of runs of copies of matbench at once: a run's aggregate
rate (the sum of its copies' rates), its seconds (the slowest copy's), the
share of the run during which every copy was measuring (the overlap) and
the slowest copy's rate over the fastest's (the spread); a series'
summary of them and its warnings."""
import math

from . import summary as statistics_summary
from .interleaved import number, whole

# Below this overlap the aggregate is not that of N copies at once: some
# copies measured while others had not started or had ended.
OVERLAP_LIMIT = 0.9
# Below this spread the copies did not get alike shares of the machine.
SPREAD_LIMIT = 0.9
# The reports' rates have three decimals, and so has their sum.
RATE_DIGITS = 3


def rate(record):
    """A good copy's or run's rate: infinity where it printed Infinity."""
    return math.inf if record["gflops"] is None else record["gflops"]


def overlap(intervals):
    """The share of the span from the first start to the last end during
    which every (start, end) interval was under way: (earliest end - latest
    start) / (latest end - earliest start), 0 where none was; 1 for a span
    of no time."""
    starts, ends = zip(*intervals)
    span = max(ends) - min(starts)
    if span <= 0:
        return 1.0
    return max(0.0, (min(ends) - max(starts)) / span)


def spread(rates):
    """The slowest rate over the fastest; None where one is infinite or the
    fastest is 0."""
    if any(math.isinf(value) for value in rates) or max(rates) <= 0:
        return None
    return min(rates) / max(rates)


def run_figures(copies):
    """The figures of a run whose copies were all good: seconds (the slowest
    copy's), gflops (their sum; None, as Infinity, where one is infinite),
    overlap and spread."""
    rates = [rate(copy) for copy in copies]
    total = math.fsum(rates)
    return {"seconds": max(copy["seconds"] for copy in copies),
            "gflops": None if math.isinf(total) else round(total, RATE_DIGITS),
            "overlap": overlap([(copy["wall_start"], copy["wall_end"]) for copy in copies]),
            "spread": spread(rates)}


def copy_rates(runs):
    """The rates of every copy of the good runs."""
    return [rate(copy) for run in runs if run["ok"] for copy in run["copies"]]


def summarize(runs):
    """The summary of a series of runs of copies: that of their aggregate
    (statistics_summary.summarize) with `per_copy`, the figures of every copy's rate,
    and those of the runs' `spread` (null where none has one) and
    `overlap`; None without a good run."""
    summary = statistics_summary.summarize(runs)
    if summary is None:
        return None
    good = [run for run in runs if run["ok"]]
    spreads = [run["spread"] for run in good if run["spread"] is not None]
    summary.update(per_copy=statistics_summary.describe(copy_rates(good)),
                   spread=statistics_summary.describe(spreads) if spreads else None,
                   overlap=statistics_summary.describe([run["overlap"] for run in good]))
    return summary


def run_warnings(context, summary, runs):
    """The warnings of one program's runs of copies: the spread of their
    aggregate, their length, and copies that did not run at once or alike."""
    if summary is None:
        return []
    good = [run for run in runs if run["ok"]]
    return (statistics_summary.spread_warnings(summary, [run["seconds"] for run in good], pinned=True,
                                  warmup=context.get("warmup") is True)
            + statistics_summary.clock_warnings(summary, context.get("clock_tick_seconds"))
            + copies_warnings(good))


def warnings(context, summary, runs):
    """The warnings of a series of runs of copies, each with what to do."""
    return run_warnings(context, summary, runs) + statistics_summary.machine_warnings(context)


def runs_below(values, limit):
    """'k of n runs' for the values below the limit, and the lowest; None
    where none is below."""
    low = [value for value in values if value < limit]
    if not low:
        return None
    return f"{len(low)} of {runs_of(len(values))}", min(low)


def runs_of(count):
    """'1 run', '2 runs'."""
    return f"{count} run" if count == 1 else f"{count} runs"


def copies_warnings(good):
    """Runs whose copies did not all measure at once, or not alike."""
    found = []
    below = runs_below([run["overlap"] for run in good], OVERLAP_LIMIT)
    if below is not None:
        found.append(f"the copies all measured at once for less than {OVERLAP_LIMIT:.0%} of "
                     f"{below[0]} (lowest {below[1]:.1%}): some started or ended apart, so the "
                     "aggregate is below that of every copy at once; use an idle machine")
    below = runs_below([run["spread"] for run in good if run["spread"] is not None],
                       SPREAD_LIMIT)
    if below is not None:
        found.append(f"the slowest copy's rate was below {SPREAD_LIMIT:.0%} of the fastest's in "
                     f"{below[0]} (lowest {below[1]:.3f}): the copies did not share the machine "
                     "alike (other work, two on one core, memory far away); use an idle machine "
                     "and one copy a physical core")
    return found


def finite_at_least_zero(value):
    """A JSON number, not a boolean, finite and not negative."""
    try:
        return number(value) and math.isfinite(value) and value >= 0
    except OverflowError:
        return False


def copy_problem(copy):
    """What is wrong with a good copy's record read from a file, or None."""
    if not isinstance(copy, dict) or copy.get("ok") is not True:
        return "is not a good copy"
    if not whole(copy.get("cpu")) or copy["cpu"] < 0:
        return "has no processor"
    if not finite_at_least_zero(copy.get("seconds")):
        return "has no seconds"
    if copy.get("gflops") is not None and not finite_at_least_zero(copy["gflops"]):
        return "has a rate that is not a number"
    if not all(finite_at_least_zero(copy.get(key)) for key in ("wall_start", "wall_end")):
        return "has no moments of its measurement"
    return None


def copies_problem(run, count):
    """What is wrong with the copies of a good run read from a file, which
    ran `count` copies at once, or None."""
    overlap_value = run.get("overlap")
    if not finite_at_least_zero(overlap_value) or overlap_value > 1:
        return "has no overlap from 0 to 1"
    copies = run.get("copies")
    if not isinstance(copies, list) or len(copies) != count:
        return f"does not hold its {count} copies"
    for position, copy in enumerate(copies):
        found = copy_problem(copy)
        if found is not None:
            return f"copy {position + 1} {found}"
    if len({copy["cpu"] for copy in copies}) < count:
        return "has two copies on one processor"
    return None
