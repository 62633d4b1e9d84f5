"""The file of an interleaved run: several programs measured in the same
rounds, with each one's runs and summary, the rounds' orders and the paired
comparison of each program with the first; its check when it is read back,
its programs as series of their own, its CSV rows and its Markdown
summary."""
import math

from .. import FORMAT, VERSION
from ..files import figures
from ..files.fields import is_number, text_or_null, whole
from ..statistics import sequential, summary as statistics_summary
from ..statistics.intervals import ALPHA, FEWEST, LEVEL
from ..statistics.paired import estimate, rates_by_round, ratios, signed_rank_test
from ..text.counted import rounds_of
from ..text.numbers import bracket, level as level_text, number
from ..text.verdict import too_few_rounds, verdict
from . import run_warnings
from .round_documents import header_problem, orders_problem, parts_problem, rounds_status_line
from .round_documents import runs_problem, runs_unlike_status
from .series_file import CSV_FIELDS, csv_row
from .tables import cell, machine_line, part_builds, pinned, stopped_lines, summary_table
from .tables import warning_lines


KIND = "interleaved"
# The columns an interleaved run's rows have after those of a series.
INTERLEAVED_CSV_FIELDS = ("program", "round")
# The most rounds a run until decided may have been allowed, as read: its
# looks are planned up to it.
MOST_ROUNDS = 1_000_000


def program(name, own_context, shared, runs):
    """One program's part: its name, own context, runs, summary and warnings."""
    summary = statistics_summary.summarize(runs)
    return {"name": name, "binary": own_context["binary"], "context": own_context, "runs": runs,
            "summary": summary, "warnings": run_warnings.run_warnings(shared, summary, runs)}


def document(shared, programs, rounds, status, stopped, interrupted_by=None, until=None):
    """The JSON document of the run: the machine's context, the programs,
    the rounds, the paired comparisons and the run's warnings; an
    interrupted one names the signal that ended it; `until` is the record
    of a run until decided, whose comparisons are at its last look's level."""
    names = [part["name"] for part in programs]
    level = LEVEL if until is None else sequential.level_at(len(rounds), until["max_rounds"])
    comparisons = paired_comparisons(names, [part["runs"] for part in programs], len(rounds),
                                     level)
    warnings = run_warnings.machine_warnings(shared) + unpaired_warnings(programs, comparisons)
    found = {"format": FORMAT, "version": VERSION, "kind": KIND, "status": status,
             "context": shared, "programs": programs, "rounds": rounds, "paired": comparisons,
             "stopped": stopped, "warnings": warnings}
    if interrupted_by is not None:
        found["interrupted_by"] = interrupted_by
    if until is not None:
        found["until_decided"] = until
    return found


def unpaired_warnings(programs, comparisons):
    """Rounds in which both programs ran well but gave no ratio."""
    found = []
    baseline = {run["index"] for run in programs[0]["runs"] if run["ok"]}
    for part, entry in zip(programs[1:], comparisons):
        good = {run["index"] for run in part["runs"] if run["ok"]} & baseline
        lost = [r for r in sorted(good) if r >= 1 and entry["ratios"][r - 1] is None]
        if lost:
            found.append(f"{rounds_of(len(lost))} of {part['name']} "
                         f"and {entry['baseline']} without a ratio (a run of no measurable "
                         "time): left out of the paired statistics; make the runs longer")
    return found


def status_line(document):
    """One sentence on how complete the run is."""
    parts = document["programs"]
    return rounds_status_line(document, parts, f"{len(parts)} programs",
                              lambda part: part["name"])


def program_series(document):
    """(name, series document) for each program: its runs as a series of
    their own, its context the machine's with its own, for readers of series
    such as the plot."""
    return [(part["name"], {"format": document["format"], "version": document["version"],
                            "kind": "series", "status": document["status"],
                            "context": {**document["context"], **part["context"]},
                            "runs": part["runs"], "summary": part.get("summary"),
                            "warnings": part.get("warnings", []),
                            "stopped": document.get("stopped")})
            for part in document["programs"]]


def program_problem(part, rounds):
    """What is wrong with one program's part, or None."""
    if not isinstance(part, dict):
        return "is not a program"
    name = part.get("name")
    if not isinstance(name, str) or not name or not name.isprintable():
        return "has no name"
    context = part.get("context")
    if (not isinstance(part.get("binary"), str) or not isinstance(context, dict)
            or not text_or_null(context.get("compiler"))):
        return "has no binary and compiler"
    return runs_problem(part.get("runs"), rounds)


def problem(document):
    """What is wrong with an interleaved run read from a file, in a few
    words, or None: every field the readers use is checked for its type."""
    found = header_problem(document, ("host",))
    if found:
        return found
    parts = document.get("programs")
    if not isinstance(parts, list) or len(parts) < 2:
        return "fewer than two programs"
    found = parts_problem(document, parts, program_problem, "program")
    if found:
        return found
    names = [part["name"] for part in parts]
    if len(set(names)) < len(names):
        return "two programs of one name"
    found = (orders_problem(document, names, "programs")
             or runs_unlike_status(document, parts, ("run", "program")))
    if found:
        return found
    if not text_or_null(document.get("stopped")):
        return "a reason to stop that is not text"
    return until_problem(document) if "until_decided" in document else None


def until_problem(document):
    """What is wrong with the record of a run until decided, or None: its
    fields' types, and its looks and ending against those its runs give."""
    until, rounds = document["until_decided"], len(document["rounds"])
    if not isinstance(until, dict) or not isinstance(until.get("rule"), str):
        return "a run until decided without its rule"
    percent, most = until.get("percent"), until.get("max_rounds")
    if not is_number(percent) or not 0 <= percent < 100:
        return "a run until decided without its line"
    if (not whole(most) or most != document["context"]["runs_requested"]
            or not rounds <= most <= MOST_ROUNDS or not sequential.looks(most)):
        return "a run until decided without its most rounds"
    if until.get("looks") != taken_looks(document, percent, most):
        return "looks unlike its runs"
    if until.get("ended") != ending(document, until["looks"], most):
        return "an ending unlike its looks"
    return None


def taken_looks(document, percent, most):
    """The looks a run until decided took, made again from its runs: each
    planned look of the rounds it completed."""
    rounds = len(document["rounds"])
    completed = rounds if document["status"] == "complete" else rounds - 1
    parts = document["programs"]
    by_round = [rates_by_round(part["runs"]) for part in parts]
    found = []
    for look in (look for look in sequential.looks(most) if look <= completed):
        first = [by_round[0].get(r) for r in range(1, look + 1)]
        decided = [sequential.judge(first, [own.get(r) for r in range(1, look + 1)], percent,
                                    most) for own in by_round[1:]]
        found.append({"round": look, "level": decided[0].level,
                      "comparisons": [{"interval": None if d.interval is None
                                       else list(d.interval), "status": d.status}
                                      for d in decided]})
    return found


def ending(document, looks, most):
    """Why a run until decided ended, from its status and looks."""
    if document["status"] != "complete":
        return document["status"]
    last = looks[-1]["comparisons"] if looks else []
    if last and all(entry["status"] in sequential.DECIDED for entry in last):
        return "decided" if looks[-1]["round"] == len(document["rounds"]) else None
    return "maximum" if len(document["rounds"]) == most else None


def level_of(document):
    """The level of the paired comparisons of the run: its last look's
    where it ran until decided."""
    until = document.get("until_decided")
    return LEVEL if until is None else sequential.level_at(len(document["rounds"]),
                                                           until["max_rounds"])


def is_interleaved(document):
    """Whether the document is of an interleaved run (else of a series)."""
    return document.get("kind") == KIND


def csv_rows(document):
    """The CSV's header and a row per run, in the order the runs ran, each
    naming its program and round."""
    return [CSV_FIELDS + INTERLEAVED_CSV_FIELDS] + [
        csv_row(run, document["status"]) + [name, run["index"]]
        for name, run in runs_in_order(document)]


def runs_in_order(document):
    """(program's name, run) of an interleaved run in the order they ran:
    round by round, each in its order (a failed warm-up in the programs')."""
    names = [part["name"] for part in document["programs"]]
    orders = {entry["round"]: entry["order"] for entry in document["rounds"]}
    found = [(part["name"], run) for part in document["programs"] for run in part["runs"]]
    return sorted(found, key=lambda pair: (pair[1]["index"],
                                           orders.get(pair[1]["index"], names).index(pair[0])))


def markdown(document):
    """The Markdown summary of an interleaved run: what ran where, a table
    per program, the paired comparisons and the warnings."""
    context = document["context"]
    lines = [f"matbench, interleaved{pinned(context)}, on {machine_line(context)}; "
             f"{context['date']}.",
             "", status_line(document), ""]
    lines += stopped_lines(document)
    for part, built in zip(document["programs"], part_builds(document)):
        lines += [f"**{cell(part['name'])}** ({cell(built)}):", ""]
        if part["summary"] is not None:
            lines += summary_table(part["summary"]) + [""]
    lines += [f"| program | against | median ratio | {level_text(level_of(document))} CI "
              "| coverage % | p | verdict |",
              "|---|---|---:|---|---:|---:|---|"]
    for entry in document["paired"]:
        interval = "none" if entry["interval"] is None else bracket(entry["interval"])
        coverage = None if entry["coverage"] is None else 100 * entry["coverage"]
        p_value = entry["wilcoxon"]["p_value"]
        row = [cell(entry["program"]), cell(entry["baseline"]), number(entry["median_ratio"]),
               interval, number(coverage, 1),
               "unknown" if p_value is None else f"{p_value:.3g}", cell(entry["verdict"])]
        lines.append("| " + " | ".join(row) + " |")
    warnings = [f"{part['name']}: {warning}" for part in document["programs"]
                for warning in part["warnings"]] + document["warnings"]
    lines += warning_lines(lines, warnings)
    return "\n".join(lines) + "\n"


def paired_comparison(baseline, baseline_runs, program, runs, rounds, level=LEVEL):
    """The paired comparison of `program` (its name and runs) against the
    baseline over `rounds` rounds, its interval at `level`, as it is
    written to the JSON file."""
    found = ratios(baseline_runs, runs, rounds)
    usable = [r for r in found if r is not None]
    statistic, p_value = signed_rank_test([math.log(r) for r in usable])
    centre, interval = estimate(usable, level)
    entry = {"program": program, "baseline": baseline, "ratios": found,
             "median_ratio": centre,
             "interval": None if interval is None else [interval[0], interval[1]],
             "coverage": None if interval is None else interval[2],
             "wilcoxon": {"statistic": statistics_summary.finite(statistic),
                          "p_value": statistics_summary.finite(p_value)}}
    if level != LEVEL:
        entry["level"] = level
    entry["verdict"] = (too_few_rounds(len(usable), level, FEWEST) if interval is None else
                        verdict((program, baseline), centre, interval, p_value, (level, ALPHA)))
    return entry


def paired_comparisons(names, runs, rounds, level=LEVEL):
    """Each program against the first, the intervals at `level`."""
    return [paired_comparison(names[0], runs[0], name, own, rounds, level)
            for name, own in zip(names[1:], runs[1:])]


def check_figures(document):
    """Raise Disagreement at the first figure of a program's runs that
    disagrees with the others, as the fleet checks a node's series."""
    for name, piece in program_series(document):
        try:
            figures.check(piece)
        except figures.Disagreement as found:
            raise figures.Disagreement(f"{name}, {found}") from None


def derive(document):
    """The paired statistics made again from the runs, never taken from
    the file."""
    parts = document["programs"]
    document["paired"] = paired_comparisons([part["name"] for part in parts],
                                            [part["runs"] for part in parts],
                                            len(document["rounds"]), level_of(document))
