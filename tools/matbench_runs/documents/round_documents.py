"""What documents of rounds (an interleaved run, a scaling curve, a limits
run) share: their header's check, each part's runs' check, the rounds'
orders and how complete the rounds are."""
import math

from .. import STATUSES
from ..files.fields import is_number, text_or_null, whole
from ..text.counted import rounds_of


def run_problem(run, rounds):
    """What is wrong with one run's record, or None."""
    if not isinstance(run, dict) or not isinstance(run.get("ok"), bool):
        return "is not a run"
    if not whole(run.get("index")) or not 0 <= run["index"] <= rounds:
        return "has no round of the run"
    if not run["ok"]:
        return None if isinstance(run.get("failure"), str) else "failed without a reason"
    if not is_number(run.get("seconds")) or not math.isfinite(run["seconds"]):
        return "has no seconds"
    if "gflops" not in run:
        return "has no rate"
    gflops = run["gflops"]
    if gflops is not None and (not is_number(gflops) or not math.isfinite(gflops)):
        return "has a rate that is not a number"
    return None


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


def header_problem(document, texts, dated=False):
    """What is wrong with the status, the context or the rounds of a
    document of rounds, or None: its context must hold `texts` (names of
    text fields, null allowed), the runs requested and, if `dated`, a date
    as text."""
    if document.get("status") not in STATUSES:
        return "no status"
    context = document.get("context")
    if (not isinstance(context, dict) or not all(text_or_null(context.get(key)) for key in texts)
            or not whole(context.get("runs_requested"))
            or (dated and not isinstance(context.get("date"), str))):
        return "no context"
    return None if isinstance(document.get("rounds"), list) else "no rounds"


def complete_rounds(document, parts):
    """The rounds in which every part's run was good."""
    return sum(1 for entry in document["rounds"]
               if all(any(run["index"] == entry["round"] and run["ok"] for run in part["runs"])
                      for part in parts))


def rounds_status_line(document, parts, whole_text, name_of):
    """One sentence on how complete a document of rounds is: `whole_text`
    says what each round ran ('3 programs'), `name_of` names a part."""
    done = complete_rounds(document, parts)
    if document["status"] == "complete":
        return f"{rounds_of(done)} of {whole_text}, every report well formed."
    if document["status"] == "interrupted":
        requested = document["context"]["runs_requested"]
        by = f", by {document['interrupted_by']}" if "interrupted_by" in document else ""
        return f"**Incomplete:** interrupted after {done} of {rounds_of(requested)}{by}."
    part, run = next((part, run) for part in parts for run in part["runs"] if not run["ok"])
    which = "the warm-up round" if run["index"] == 0 else f"round {run['index']}"
    return (f"**Incomplete:** {which} failed ({name_of(part)}: {run['failure']}) after "
            f"{rounds_of(done)} that were good.")


def parts_problem(document, parts, part_problem, word):
    """What is wrong with the first part that `part_problem` (of the part
    and the number of rounds) finds wrong, named by `word` and its place,
    or None."""
    for position, part in enumerate(parts):
        found = part_problem(part, len(document["rounds"]))
        if found:
            return f"{word} {position + 1} {found}"
    return None


def orders_problem(document, names, words, is_name=lambda name: isinstance(name, str)):
    """What is wrong with the first round that is no order of the names
    (`words` says what they are), or None."""
    for position, entry in enumerate(document["rounds"]):
        if not is_order(entry, position + 1, names, is_name):
            return f"round {position + 1} is not an order of the {words}"
    return None
