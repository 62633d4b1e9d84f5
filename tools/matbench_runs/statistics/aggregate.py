"""The figures of runs of copies of matbench at once. Each processor of a
run is a slot that starts a new copy whenever its copy ends; the run's
window opens when the last slot's first copy starts measuring and closes
when every slot has measured at least one multiplication wholly inside it.
A slot's rate is the flops of those multiplications (the counted ones)
over their processor seconds; the run's aggregate is the sum of the
slots' rates, its seconds the slowest slot's per multiplication, its
overlap the share of the window in which every slot had a copy running,
and its spread the slowest slot's rate over the fastest's. Then a series'
summary of them; the thresholds of their warnings."""
import math

from . import summary as statistics_summary

# The operations of one multiplication, 2 * 2048**3, and the scale to
# GFLOPS, as the program divides and multiplies them.
FLOP_COUNT = 17179869184.0
GIGA = 1.0e-9
# Below this overlap the aggregate is not that of N copies at once: a slot
# was idle for part of the window, between its copies or before its first.
OVERLAP_LIMIT = 0.95
# Below this spread the copies did not get alike shares of the machine.
SPREAD_LIMIT = 0.9
# A slot with this many times the counted multiplications of another ran
# while the other's few were under way: the few are too few to trust.
COUNTED_RATIO = 3
# The reports' rates have three decimals, and so has their sum.
RATE_DIGITS = 3
# A slot's seconds per multiplication: a mean of reports' seconds.
SECONDS_DIGITS = 6


def rate(record):
    """A good copy's or run's rate: infinity where it printed Infinity."""
    return math.inf if record["gflops"] is None else statistics_summary.as_rate(record["gflops"])


def window(slots):
    """(opening, closing) of the window of a run whose slots' copies
    measured at these moments: each slot a list of (start, end) in the
    order its copies ran, start None before the copy's header arrived, end
    None for a copy that has not ended by itself with a good report. The
    window opens at the last slot's first start and closes when every slot
    has a copy that ended inside it; either is None while it has not."""
    firsts = [slot[0][0] if slot else None for slot in slots]
    if not slots or None in firsts:
        return None, None
    opening = max(firsts)
    ends = [min((end for start, end in slot
                 if end is not None and start is not None and start >= opening), default=None)
            for slot in slots]
    return opening, None if None in ends else max(ends)


def inside_window(start, end, opening, closing):
    """Whether a copy that ended by itself with a good report measured
    wholly inside the window."""
    return start is not None and end is not None and opening <= start and end <= closing


def overlap(busy, opening, closing):
    """The share of the window in which every slot had a copy running: each
    slot a list of (launch, end) of its copies, from the copy's start as a
    process to its end; 1 for a window of no time."""
    if closing <= opening:
        return 1.0
    moments = sorted({opening, closing}
                     | {moment for slot in busy for pair in slot for moment in pair
                        if opening < moment < closing})
    covered = math.fsum(right - left for left, right in zip(moments, moments[1:])
                        if all(any(launch <= (left + right) / 2 < end for launch, end in slot)
                               for slot in busy))
    return min(1.0, covered / (closing - opening))


def slot_figures(seconds):
    """A slot's seconds (per multiplication) and rate from the processor
    seconds of its counted multiplications: their flops over their
    seconds; gflops None, as Infinity, where the seconds are all 0."""
    total = math.fsum(seconds)
    gflops = math.inf if total == 0 else (len(seconds) * FLOP_COUNT / total) * GIGA
    return {"seconds": round(total / len(seconds), SECONDS_DIGITS),
            "gflops": None if math.isinf(gflops) else round(gflops, RATE_DIGITS)}


def spread(rates):
    """The slowest rate over the fastest; None where one is infinite or the
    fastest is 0."""
    if any(math.isinf(value) for value in rates) or max(rates) <= 0:
        return None
    return min(rates) / max(rates)


def run_figures(copies):
    """The figures of a run whose slots were all good: seconds (the slowest
    slot's), gflops (the sum of their rates; None, as Infinity, where one
    is infinite) and spread."""
    rates = [rate(copy) for copy in copies]
    total = math.fsum(rates)
    return {"seconds": max(copy["seconds"] for copy in copies),
            "gflops": None if math.isinf(total) else round(total, RATE_DIGITS),
            "spread": spread(rates)}


def counted_counts(run):
    """How many multiplications each slot of a good run had counted; None
    for a run of a file written before runs had windows."""
    if "window" not in run:
        return None
    return [sum(1 for entry in copy["multiplications"] if entry["counted"])
            for copy in run["copies"]]


def copy_rates(runs):
    """The rates of every copy of the good runs."""
    return [rate(copy) for run in runs if run["ok"] for copy in run["copies"]]


def summarize(runs):
    """The summary of a series of runs of copies: that of their aggregate
    (statistics_summary.summarize) with `per_copy`, the figures of every copy's rate,
    and those of the runs' `spread` (null where none has one) and
    `overlap`, and where every good run has a window, `counted`, those of
    the multiplications each slot had counted; None without a good run."""
    summary = statistics_summary.summarize(runs)
    if summary is None:
        return None
    good = [run for run in runs if run["ok"]]
    spreads = [run["spread"] for run in good if run["spread"] is not None]
    summary.update(per_copy=statistics_summary.describe(copy_rates(good)),
                   spread=statistics_summary.describe(spreads) if spreads else None,
                   overlap=statistics_summary.describe([run["overlap"] for run in good]))
    counts = [counted_counts(run) for run in good]
    if None not in counts:
        summary["counted"] = statistics_summary.describe([count for run in counts
                                                          for count in run])
    return summary
