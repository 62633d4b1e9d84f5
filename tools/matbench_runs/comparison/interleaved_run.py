"""The programs of an interleaved run, each paired round by round with the
first: the lines `compare FILE` prints and what the gate is given."""
import math

from .. import UsageError
from ..documents.interleaved_file import is_interleaved, level_of, paired_comparisons
from ..documents.tables import part_builds
from ..statistics.intervals import LEVEL
from ..statistics.paired import rates_by_round
from ..statistics.summary import as_rate, median
from ..text.counted import runs_of, rounds_of
from ..text.numbers import bracket, level as level_text
from .two_series import check_complete, refuse_curve


def check_interleaved(document, path):
    """UsageError for anything but a complete interleaved run."""
    refuse_curve(document, path)
    if not is_interleaved(document):
        raise UsageError(f"{path} is a single series: compare it with another "
                         "(matbench-runs compare A.json B.json)")
    check_complete(document, path)


def comparisons(path, document):
    """The paired comparisons of a complete interleaved run's programs, from
    their runs: each program against the first."""
    check_interleaved(document, path)
    parts = document["programs"]
    return paired_comparisons([part["name"] for part in parts],
                              [part["runs"] for part in parts], len(document["rounds"]),
                              level_of(document))


def interleaved_lines(path, document):
    """The lines that `compare FILE` prints for an interleaved run."""
    found = comparisons(path, document)
    parts = document["programs"]
    lines = [f"{path}: {len(parts)} programs interleaved in {rounds_of(len(document['rounds']))}, "
             f"each paired round by round with the first"]
    host = document["context"].get("host") or "unknown host"
    for part, built in zip(parts, part_builds(document)):
        rates_of = [math.inf if run["gflops"] is None else as_rate(run["gflops"])
                    for run in part["runs"]]
        seconds = median([run["seconds"] for run in part["runs"]])
        lines.append(f"{part['name']} ({host}, {built}): median {median(rates_of):.3f} GFLOPS, "
                     f"{seconds:.3f} s, {runs_of(len(part['runs']))}")
    for entry in found:
        lines += entry_lines(entry)
    return lines


def interleaved_gate(path, document):
    """(program, first program, the first's rates, the program's rates,
    whether paired) for the gate: the rates round by round, None in a round
    without a usable run."""
    check_interleaved(document, path)
    parts = document["programs"]
    rounds = range(1, len(document["rounds"]) + 1)
    by_round = [rates_by_round(part["runs"]) for part in parts]
    first = [by_round[0].get(r) for r in rounds]
    return [(part["name"], parts[0]["name"], first, [own.get(r) for r in rounds], True)
            for part, own in zip(parts[1:], by_round[1:])]


def entry_lines(entry):
    """The comparison in two lines: the figures and the verdict."""
    usable = sum(1 for r in entry["ratios"] if r is not None)
    ratio = entry["median_ratio"]
    level = level_text(entry.get("level", LEVEL))
    interval = (f"no {level} interval" if entry["interval"] is None else
                f"{level} CI {bracket(entry['interval'])} "
                f"(coverage {100 * entry['coverage']:.1f}%)")
    test = entry["wilcoxon"]
    p_value = "no test" if test["p_value"] is None else (
        f"Wilcoxon signed-rank W = {test['statistic']:g}, p = {test['p_value']:.3g}")
    median_text = "none" if ratio is None else f"{ratio:.3f}"
    return [f"{entry['program']} / {entry['baseline']}: median ratio {median_text} of "
            f"{rounds_of(usable)}, {interval}, {p_value}",
            f"verdict: {entry['verdict']}"]
