"""Comparing two series: medians, the ratio of their rates with its
interval and a Mann-Whitney U test on the runs' rates, with a one-line
verdict; and what the gate is given of them. The verdict and the gate take
their estimate and interval from one function, effect."""
import math

from .. import UsageError
from ..documents.curve_file import is_scale
from ..documents.interleaved_file import is_interleaved
from ..documents.tables import labels
from ..statistics.effect import effect
from ..statistics.intervals import ALPHA, LEVEL
from ..statistics.ranktest import u_test
from ..statistics.summary import as_rate, median
from ..text.counted import runs_of
from ..text.numbers import bracket
from ..text.verdict import too_few_runs, verdict


INCOMPLETE = {"interrupted": "was interrupted", "failed": "stopped at a failed run"}
UNPAIRED = ("unpaired: the series ran at different times, so a drift of the machine's load "
            "counts as a difference of the builds; run the builds interleaved "
            "(matbench-runs run A B) to tell the two apart")


def check_complete(document, path):
    """UsageError for a series or run that did not complete: its runs are
    not the sample that was asked for."""
    if document["status"] != "complete":
        what, whats = (("interleaved run", "interleaved runs") if is_interleaved(document)
                       else ("series", "series"))
        raise UsageError(f"{path}: the {what} {INCOMPLETE[document['status']]}; "
                         f"only complete {whats} are compared")


def refuse_curve(document, path):
    """UsageError for a scaling curve, which has no one rate to compare."""
    if is_scale(document):
        raise UsageError(f"{path} is a scaling curve, which is not compared: plot it "
                         f"(matbench-runs plot {path} -o FILE.png)")


def check_comparable(document, path):
    """UsageError for an interleaved run or a scaling curve where a series
    is compared."""
    refuse_curve(document, path)
    if is_interleaved(document):
        raise UsageError(f"{path} is an interleaved run: compare it on its own "
                         f"(matbench-runs compare {path})")


def rates(series, path):
    """The GFLOPS of a complete series; UsageError for any other."""
    check_comparable(series, path)
    check_complete(series, path)
    return [math.inf if run["gflops"] is None else as_rate(run["gflops"]) for run in series["runs"]]


def compare_lines(path_a, series_a, path_b, series_b):
    """The lines that `compare` prints."""
    rates_a, rates_b = rates(series_a, path_a), rates(series_b, path_b)
    median_a, median_b = median(rates_a), median(rates_b)
    u_value, p_value = u_test(rates_a, rates_b)
    ratio = median_b / median_a if median_a > 0 else math.inf
    estimate, interval, _ = effect(rates_a, rates_b)
    lines = []
    named = labels([series_a["context"], series_b["context"]])
    for name, path, series, value, text in (("A", path_a, series_a, median_a, named[0]),
                                            ("B", path_b, series_b, median_b, named[1])):
        seconds = median([run["seconds"] for run in series["runs"]])
        lines.append(f"{name}: {path} ({text}): median {value:.3f} GFLOPS, "
                     f"{seconds:.3f} s, {runs_of(len(series['runs']))}")
    lines.append(f"ratio B/A of the median GFLOPS: {ratio:.3f}")
    lines.append(f"ratio B/A of the runs (the median ratio of every run of B to every run of A): "
                 f"{estimate:.3f}, " + (f"no {LEVEL:.0%} interval" if interval is None else
                                       f"{LEVEL:.0%} CI {bracket(interval)} (coverage "
                                       f"{100 * interval[2]:.1f}%)"))
    lines.append(f"Mann-Whitney U = {u_value:g}, p = {p_value:.3g}")
    lines.append("verdict: " + series_verdict(estimate, interval, p_value,
                                               len(rates_a), len(rates_b)))
    lines.append(UNPAIRED)
    return lines


def series_verdict(estimate, interval, p_value, count_a, count_b):
    """The verdict on two series of `count_a` and `count_b` runs."""
    if interval is None:
        return too_few_runs(count_a, count_b, LEVEL)
    return verdict(("B", "A"), estimate, interval, p_value, (LEVEL, ALPHA))


def unpaired_gate(path_a, series_a, path_b, series_b):
    """(B, A, A's rates, B's rates, whether paired) for the gate."""
    return [("B", "A", rates(series_a, path_a), rates(series_b, path_b), False)]
