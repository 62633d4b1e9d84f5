"""Every figure of a node's series checked against the others it follows
from: each good run's rate against the rate matbench computes from its
seconds, to the three decimals the report prints both with; the run's
seconds and rate against the report it keeps; a run of copies' figures
against its copies'; the summary against the runs; and each run's wall
time, which says whether the processor was the node's own. Another machine
wrote the file: a rate edited there, or a report cut short, makes the node
damaged, with the first disagreement named."""
import math

from .report_text import RunFailure, parse_report
from ..statistics import aggregate, summary as statistics_summary
from . import fields

# The operations of one multiplication, 2 * 2048**3, and the scale to
# GFLOPS, as the program divides and multiplies them.
FLOP_COUNT = 17179869184.0
GIGA = 1.0e-9
# The report prints seconds and rates with three decimals: a printed value
# stands for all that round to it.
HALF_DIGIT = 0.0005
DIGIT = 2 * HALF_DIGIT
# How far from a whole number of digits printed seconds read back may lie.
DIGIT_SLACK = 1e-6
# What two ways of summing one list may differ by.
RELATIVE_SLACK = 1e-9
# The summary's figures that follow from the runs, of each of its parts.
SUMMARY_FIGURES = ("min", "median", "mean", "max", "stddev", "cv")
SUMMARY_PARTS = ("gflops", "seconds", "per_copy")


class Disagreement(Exception):
    """Which figure of a series disagrees with which, in one line."""


def rate(seconds):
    """The rate that matbench computes from its elapsed seconds."""
    return math.inf if seconds == 0 else (FLOP_COUNT / seconds) * GIGA


def rate_range(seconds):
    """(lowest, highest) rate that a run whose printed seconds are these
    can print: its own seconds lie within half a digit of them."""
    low = rate(seconds + HALF_DIGIT)
    high = rate(seconds - HALF_DIGIT) if seconds > HALF_DIGIT else math.inf
    return low - HALF_DIGIT - RELATIVE_SLACK * low, high + HALF_DIGIT + RELATIVE_SLACK * high


def shown_rate(gflops):
    """A run's rate as a table shows it."""
    return "Infinity" if gflops is None else f"{gflops:.3f}"


def check_rate(where, record):
    """Raise Disagreement where a good run's (or copy's) seconds are not
    printed ones, or its rate is not one its seconds can give."""
    seconds, gflops = record["seconds"], record["gflops"]
    if abs(seconds / DIGIT - round(seconds / DIGIT)) > DIGIT_SLACK:
        raise Disagreement(f"{where}: {seconds:g} seconds, not to the three decimals the "
                           "report prints")
    if gflops is None:
        if seconds != 0:
            raise Disagreement(f"{where}: a rate of Infinity, but {seconds:.3f} seconds")
        return
    low, high = rate_range(seconds)
    if not low <= gflops <= high:
        raise Disagreement(f"{where}: {gflops:.3f} GFLOPS is not the rate of its {seconds:.3f} "
                           f"seconds ({shown_rate(statistics_summary.finite(rate(seconds)))} GFLOPS)")


def check_report(where, record):
    """Raise Disagreement where a good run (or copy) keeps a report whose
    seconds or rate are not its own. Files of older versions keep none."""
    if "report" not in record:
        return
    text = record["report"]
    if not isinstance(text, str) or not text.isascii():
        raise Disagreement(f"{where}: its report is not ASCII text")
    try:
        seconds, gflops = parse_report(text.encode("ascii"))
    except RunFailure as failure:
        raise Disagreement(f"{where}: its report is not one of matbench: {failure}") from None
    if seconds != record["seconds"]:
        raise Disagreement(f"{where}: {record['seconds']:.3f} seconds, but its report says "
                           f"{seconds:.3f}")
    if statistics_summary.finite(gflops) != record["gflops"]:
        raise Disagreement(f"{where}: {shown_rate(record['gflops'])} GFLOPS, but its report "
                           f"says {shown_rate(statistics_summary.finite(gflops))}")


def check_wall(where, run):
    """Raise Disagreement where a good run has no wall time."""
    wall = run.get("wall_seconds")
    if not fields.finite_at_least_zero(wall):
        raise Disagreement(f"{where}: no wall time (wall_seconds)")


def check_copies(where, run):
    """Raise Disagreement where a run of copies is not the sum of its
    copies' rates and the slowest copy's seconds, or a copy disagrees with
    its own report."""
    for number, copy in enumerate(run["copies"], 1):
        check_rate(f"{where}, copy {number}", copy)
        check_report(f"{where}, copy {number}", copy)
    figures = aggregate.run_figures(run["copies"])
    if figures["seconds"] != run["seconds"]:
        raise Disagreement(f"{where}: {run['seconds']:.3f} seconds, but its slowest copy's are "
                           f"{figures['seconds']:.3f}")
    if figures["gflops"] != run["gflops"]:
        raise Disagreement(f"{where}: {shown_rate(run['gflops'])} GFLOPS, but its copies' rates "
                           f"sum to {shown_rate(figures['gflops'])}")


def close(found, expected):
    """Whether a summary's figure is the one the runs give."""
    if found is None or expected is None:
        return found is expected
    if type(found) not in (int, float):
        return False
    return math.isclose(found, expected, rel_tol=RELATIVE_SLACK, abs_tol=RELATIVE_SLACK)


def shown_figure(value):
    """A summary's figure as a disagreement names it: a number, or its kind."""
    if value is None or type(value) in (int, float):
        return f"{value}"
    return "not a number"


def expected_summary(series):
    """{part: figures} that the runs give of each part the summary keeps:
    seconds and GFLOPS, and of a series of copies every copy's rate; None
    without a good run."""
    runs = series["runs"]
    expected = statistics_summary.summarize(runs)
    if expected is not None and series["context"].get("copies") is not None:
        expected["per_copy"] = statistics_summary.describe(aggregate.copy_rates(runs))
    return expected


def check_summary(series):
    """Raise Disagreement where the series' summary is not that of its
    runs. A series may keep none."""
    summary = series.get("summary")
    if summary is None:
        return
    if not isinstance(summary, dict):
        raise Disagreement("its summary is not an object")
    expected = expected_summary(series)
    if expected is None:
        raise Disagreement("a summary, but no good run")
    if type(summary.get("runs")) is not int or summary["runs"] != expected["runs"]:
        raise Disagreement(f"its summary counts {shown_figure(summary.get('runs'))} good runs, "
                           f"its runs {expected['runs']}")
    for part in SUMMARY_PARTS:
        # Seconds and GFLOPS are always kept; every copy's rate where kept.
        if part not in expected or (part == "per_copy" and part not in summary):
            continue
        kept = summary.get(part)
        for key in SUMMARY_FIGURES:
            found = kept.get(key) if isinstance(kept, dict) else None
            if not close(found, expected[part][key]):
                raise Disagreement(f"its summary's {part} {key} is {shown_figure(found)}, its "
                                   f"runs' {expected[part][key]}")


def run_name(run, position):
    """How a run is named: by its index, as the tables name it."""
    index = run.get("index")
    return ("the warm-up run" if index == 0 else
            f"run {index}" if type(index) is int and index > 0 else f"runs[{position}]")


def check(series):
    """Raise Disagreement at the first figure of a checked series that
    disagrees with another; return the warnings its wall times give: a run
    whose wall time is below its processor time is kept, since the two
    clocks differ in resolution and start."""
    warnings = []
    for position, run in enumerate(series["runs"]):
        if not run["ok"]:
            continue
        where = run_name(run, position)
        check_wall(where, run)
        if "copies" in run:
            check_copies(where, run)
        else:
            check_rate(where, run)
            check_report(where, run)
        if run["wall_seconds"] < run["seconds"]:
            warnings.append(f"{where}: {run['wall_seconds']:.3f} s of wall time, below its "
                            f"{run['seconds']:.3f} s of processor time: the two clocks differ "
                            "in resolution and start; the run is kept")
    check_summary(series)
    return warnings
