"""The document of an interleaved run: several programs measured in the
same rounds, with each one's runs and summary, the rounds' orders and the
paired comparison of each program with the first; checking it when it is
read back; and its programs as series of their own."""
import math

from .. import FORMAT, STATUSES, VERSION
from . import paired, summary as statistics_summary
from ..text.counted import rounds_of

KIND = "interleaved"


def program(name, own_context, shared, runs):
    """One program's part: its name, own context, runs, summary and warnings."""
    summary = statistics_summary.summarize(runs)
    return {"name": name, "binary": own_context["binary"], "context": own_context, "runs": runs,
            "summary": summary, "warnings": statistics_summary.run_warnings(shared, summary, runs)}


def document(shared, programs, rounds, status, stopped, interrupted_by=None):
    """The JSON document of the run: the machine's context, the programs,
    the rounds, the paired comparisons and the run's warnings; an
    interrupted one names the signal that ended it."""
    names = [part["name"] for part in programs]
    comparisons = paired.compare_all(names, [part["runs"] for part in programs], len(rounds))
    warnings = statistics_summary.machine_warnings(shared) + unpaired_warnings(programs, comparisons)
    found = {"format": FORMAT, "version": VERSION, "kind": KIND, "status": status,
             "context": shared, "programs": programs, "rounds": rounds, "paired": comparisons,
             "stopped": stopped, "warnings": warnings}
    if interrupted_by is not None:
        found["interrupted_by"] = interrupted_by
    return found


def unpaired_warnings(programs, comparisons):
    """Rounds in which both programs ran well but gave no ratio."""
    found = []
    baseline = {run["index"] for run in programs[0]["runs"] if run["ok"]}
    for part, entry in zip(programs[1:], comparisons):
        good = {run["index"] for run in part["runs"] if run["ok"]} & baseline
        lost = [r for r in sorted(good) if r >= 1 and entry["ratios"][r - 1] is None]
        if lost:
            found.append(f"{len(lost)} round{'s' if len(lost) > 1 else ''} of {part['name']} "
                         f"and {entry['baseline']} without a ratio (a run of no measurable "
                         "time): left out of the paired statistics; make the runs longer")
    return found


def complete_rounds(document):
    """The rounds in which every program's run was good."""
    done = 0
    for entry in document["rounds"]:
        number = entry["round"]
        if all(any(run["index"] == number and run["ok"] for run in part["runs"])
               for part in document["programs"]):
            done += 1
    return done


def failed_run(document):
    """(name, record) of the failed run, or None."""
    for part in document["programs"]:
        for run in part["runs"]:
            if not run["ok"]:
                return part["name"], run
    return None




def status_line(document):
    """One sentence on how complete the run is."""
    done = complete_rounds(document)
    if document["status"] == "complete":
        return f"{rounds_of(done)} of {len(document['programs'])} programs, every report well formed."
    if document["status"] == "interrupted":
        requested = document["context"]["runs_requested"]
        by = f", by {document['interrupted_by']}" if "interrupted_by" in document else ""
        return f"**Incomplete:** interrupted after {done} of {rounds_of(requested)}{by}."
    name, run = failed_run(document)
    which = "the warm-up round" if run["index"] == 0 else f"round {run['index']}"
    return (f"**Incomplete:** {which} failed ({name}: {run['failure']}) after "
            f"{rounds_of(done)} that were good.")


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


def number(value):
    """A JSON number that is not a boolean (Python's bool is an int)."""
    return isinstance(value, (int, float)) and not isinstance(value, bool)


def whole(value):
    """A JSON integer that is not a boolean."""
    return isinstance(value, int) and not isinstance(value, bool)


def text_or_null(value):
    """A string or null."""
    return value is None or isinstance(value, str)


def run_problem(run, rounds):
    """What is wrong with one run's record, or None."""
    if not isinstance(run, dict) or not isinstance(run.get("ok"), bool):
        return "is not a run"
    if not whole(run.get("index")) or not 0 <= run["index"] <= rounds:
        return "has no round of the run"
    if not run["ok"]:
        return None if isinstance(run.get("failure"), str) else "failed without a reason"
    if not number(run.get("seconds")) or not math.isfinite(run["seconds"]):
        return "has no seconds"
    if "gflops" not in run:
        return "has no rate"
    gflops = run["gflops"]
    if gflops is not None and (not number(gflops) or not math.isfinite(gflops)):
        return "has a rate that is not a number"
    return None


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


def runs_problem(runs, rounds, also=None):
    """What is wrong with a part's runs, or None: each run checked, and by
    `also` where given, one run a round at most, none after a failed one."""
    if not isinstance(runs, list):
        return "has no runs"
    for position, run in enumerate(runs):
        found = run_problem(run, rounds) or (also(run) if also is not None else None)
        if found:
            return f"run {position + 1} {found}"
    indices = [run["index"] for run in runs]
    if len(set(indices)) < len(indices):
        return "has two runs in one round"
    if any(not run["ok"] for run in runs[:-1]):
        return "has runs after a failed one"
    return None


def is_order(entry, number, names, is_name=lambda name: isinstance(name, str)):
    """Whether a round's entry is round `number` with an order of the
    names, each of which `is_name`."""
    if not isinstance(entry, dict) or not whole(entry.get("round")) or entry["round"] != number:
        return False
    order = entry.get("order")
    return (isinstance(order, list) and all(is_name(name) for name in order)
            and sorted(order) == sorted(names))


def runs_unlike_status(document, parts, words):
    """What is wrong where the parts' runs do not fit the document's status:
    a complete one lacking a run of some part in some round, or failed runs
    where it did not fail; None if nothing. `words` name the whole and a
    part ("run", "program")."""
    rounds = document["rounds"]
    if document["status"] == "complete" and (not rounds or any(
            len(part["runs"]) != len(rounds) for part in parts)):
        return f"a complete {words[0]} without a run of every {words[1]} in every round"
    failures = sum(not run["ok"] for part in parts for run in part["runs"])
    if failures != (document["status"] == "failed"):
        return "a failed run unlike its status"
    return None


def problem(document):
    """What is wrong with an interleaved run read from a file, in a few
    words, or None: every field the readers use is checked for its type."""
    if document.get("status") not in STATUSES:
        return "no status"
    if not isinstance(document.get("context"), dict) or not text_or_null(
            document["context"].get("host")) or not whole(document["context"].get("runs_requested")):
        return "no context"
    rounds = document.get("rounds")
    if not isinstance(rounds, list):
        return "no rounds"
    parts = document.get("programs")
    if not isinstance(parts, list) or len(parts) < 2:
        return "fewer than two programs"
    for position, part in enumerate(parts):
        found = program_problem(part, len(rounds))
        if found:
            return f"program {position + 1} {found}"
    names = [part["name"] for part in parts]
    if len(set(names)) < len(names):
        return "two programs of one name"
    for position, entry in enumerate(rounds):
        if not is_order(entry, position + 1, names):
            return f"round {position + 1} is not an order of the programs"
    found = runs_unlike_status(document, parts, ("run", "program"))
    if found:
        return found
    if not text_or_null(document.get("stopped")):
        return "a reason to stop that is not text"
    return None
