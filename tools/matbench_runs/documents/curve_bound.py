"""A step's memory bound in a scaling curve's file: the sweep of prefetch
distances, each round's bounds measured beside the step's copies, their
medians, the step's paired shares of them (the median over rounds of the
copies' aggregate over that round's bound), each slot's copy against its
own stream, and the bounds the aggregate exceeds. What follows from the
rounds and the runs is made when the curve is made and checked against
them when it is read; a file written before bounds had rounds has the
exceeded bounds made from its figures."""
import json
import math

from ..files.figures import Disagreement
from ..files.fields import is_positive, whole
from ..statistics import aggregate, scaling
from ..statistics.summary import finite, median
from ..text.counted import step_name

# What a step's memory bound reached, each a finite number above 0.
BOUND_RATES = ("seconds", "gb_per_s", "gflops")
# The bound's figures a step's aggregate is held against, and their words.
BOUND_FIGURES = ("gflops", "best_gflops", "capped_gflops")
BOUND_WORDS = {"gflops": "memory bound", "best_gflops": "memory bound at the best prefetch "
               "distance", "capped_gflops": "capped memory bound"}
# A round's figures, and the bound's medians of them.
ROUND_FIGURES = ("gflops", "wall_gflops", "gb_per_s", "seconds", "best_gflops", "capped_gflops")
# Figures made again from the same numbers agree to this share of them.
CLOSE = 1e-9


def built(measured, runs, total):
    """A step's bound in the document from what was `measured` beside its
    `runs` (bound_rounds: the sweep and the rounds), `total` the step's
    aggregate median; None without a round. A bound of the figures alone,
    as one was measured before bounds had rounds, is kept as it is, with
    the figures it exceeds."""
    if "rounds" not in measured:
        return {**measured, **derived(measured, runs, total)}
    rounds = measured["rounds"]
    if not rounds:
        return None
    found = {key: measured[key] for key in ("clock", "ahead_bytes", "best_ahead_bytes", "sweep")}
    found.update(passes=rounds[0]["passes"], rounds=rounds)
    found.update(derived(found, runs, total))
    return found


def derived(bound, runs, total):
    """What follows from a bound's rounds (where it has them) and the
    step's runs: the medians, shares and slots; and in any case the names
    of the bound's figures that `total`, the aggregate median, exceeds."""
    found = {}
    rounds = bound.get("rounds")
    if rounds is not None:
        for key in ROUND_FIGURES:
            values = [entry.get(key) for entry in rounds]
            if None not in values:
                found[key] = median(values)
        by_round = {run["index"]: aggregate.rate(run) for run in runs if run["ok"]}
        found["shares"] = {key: finite(scaling.paired_share(
            by_round, [(entry["round"], entry[key]) for entry in rounds]))
            for key in BOUND_FIGURES if key in found}
        found["slots"] = slots(rounds, runs)
    figures = {**bound, **found}
    shares = found.get("shares")
    if shares is not None:
        # Exceeded as shown: by the paired share, each round's aggregate over
        # the bound measured beside it.
        found["exceeded"] = [key for key in BOUND_FIGURES
                             if scaling.exceeds(shares.get(key), 1.0)]
        return found
    # A file of an earlier tool may hold a capped bound that is no number
    # above 0: no bound, and none exceeded.
    found["exceeded"] = scaling.exceeded(total, [(key, figures[key]) for key in BOUND_FIGURES
                                                 if is_positive(figures.get(key))])
    return found


def slots(rounds, runs):
    """Each slot's copy rate and its own stream's on the same processor,
    medians over the rounds that have both, and the median of their ratio
    in each round."""
    by_round = {run["index"]: run["copies"] for run in runs if run["ok"]}
    paired = [(by_round[entry["round"]], entry["threads"]) for entry in rounds
              if entry["round"] in by_round]
    found = []
    for position, first in enumerate(paired[0][0] if paired else []):
        copies = [aggregate.rate(slot[position]) for slot, _ in paired]
        streams = [threads[position] for _, threads in paired]
        found.append({"cpu": first["cpu"], "copy_gflops": finite(median(copies)),
                      "stream_gflops": median(streams),
                      "share": finite(median([a / b for a, b in zip(copies, streams)]))})
    return found


def numbers_above_zero(entry, keys):
    """Whether the entry holds each key present as a finite number above 0."""
    return all(key not in entry or is_positive(entry[key]) for key in keys)


def rounds_problem(rounds, copies):
    """What is wrong with a bound's rounds read from a file, or None."""
    if not isinstance(rounds, list) or not rounds:
        return "has a bound without its rounds"
    numbers = []
    for entry in rounds:
        if (not isinstance(entry, dict) or not whole(entry.get("round")) or entry["round"] < 1
                or not all(key in entry for key in ("gflops", "best_gflops", "threads"))
                or not numbers_above_zero(entry, ROUND_FIGURES)
                or not isinstance(entry["threads"], list) or len(entry["threads"]) != copies
                or not all(map(is_positive, entry["threads"]))):
            return "has a bound round that is not one of its figures"
        numbers.append(entry["round"])
    if any(a >= b for a, b in zip(numbers, numbers[1:])):
        return "has bound rounds out of order"
    return None


def problem(bound, cpus):
    """What is wrong with a step's bound read from a file, or None: each
    field the readers use is of its kind."""
    if not isinstance(bound, dict) or not all(is_positive(bound.get(key)) for key in BOUND_RATES):
        return "has a bound without its rates"
    exceeded = bound.get("exceeded", [])
    if not isinstance(exceeded, list) or not all(name in BOUND_FIGURES for name in exceeded):
        return "has a bound whose exceeded is not a list of its figures"
    if not all(whole(bound.get(key, 0)) for key in ("ahead_bytes", "best_ahead_bytes")):
        return "has a bound whose prefetch distances are not whole numbers of bytes"
    if "rounds" not in bound:
        return None
    if not numbers_above_zero(bound, ROUND_FIGURES):
        return "has a bound whose figures are not numbers above 0"
    found = rounds_problem(bound["rounds"], len(cpus))
    if found:
        return found
    listed = bound.get("slots")
    if not isinstance(listed, list) or len(listed) > len(cpus) or not all(
            isinstance(slot, dict) and slot.get("cpu") == cpu for slot, cpu in zip(listed, cpus)):
        return "has a bound whose slots are not its copies'"
    if not isinstance(bound.get("shares"), dict):
        return "has a bound without its shares"
    return None


def agree(found, made):
    """Whether a figure read agrees with the one made again: numbers to
    CLOSE, lists and objects in each part."""
    if isinstance(made, float) and type(found) in (int, float):
        return math.isclose(found, made, rel_tol=CLOSE)
    if isinstance(made, list) and isinstance(found, list) and len(found) == len(made):
        return all(map(agree, found, made))
    if isinstance(made, dict) and isinstance(found, dict) and set(found) == set(made):
        return all(agree(found[key], made[key]) for key in made)
    return found == made


def check(part):
    """Raise Disagreement where a step's bound disagrees with its rounds,
    its runs or its aggregate; a file without `exceeded` has it made."""
    bound = part["bound"]
    summary = part.get("summary")
    total = summary and summary["gflops"]["median"]
    for key, made in derived(bound, part["runs"], total).items():
        if key == "exceeded" and key not in bound:
            continue
        if key == "exceeded" and bound[key] != made:
            raise Disagreement(f"{step_name(part['copies'])}, its bound's exceeded "
                               f"{json.dumps(bound[key])} disagrees with its figures, which "
                               f"exceed {json.dumps(made)}")
        if key not in bound or not agree(bound[key], made):
            raise Disagreement(f"{step_name(part['copies'])}, its bound's {key} disagrees "
                               "with its rounds and runs")


def fill_exceeded(part):
    """The exceeded bounds of a step read from a file that has none."""
    bound = part.get("bound")
    if bound is not None and "exceeded" not in bound:
        summary = part.get("summary")
        bound["exceeded"] = derived(bound, part["runs"],
                                    summary and summary["gflops"]["median"])["exceeded"]


def lines(part):
    """Each exceeded bound of a step in words."""
    bound, summary = part.get("bound"), part.get("summary")
    if bound is None or summary is None:
        return []
    return [exceeded_line(part["copies"], summary["gflops"]["median"], bound, key)
            for key in bound.get("exceeded", [])]


def exceeded_line(copies, total, bound, key):
    """One exceeded bound in words: by the paired share where the bound has
    rounds, else by the ratio of the medians."""
    share = (bound.get("shares") or {}).get(key)
    if share is None:
        return (f"{step_name(copies)}: aggregate {total:.1f} GFLOPS is "
                f"{100 * (total / bound[key] - 1):.0f}% above the {BOUND_WORDS[key]} "
                f"{bound[key]:.1f} GFLOPS: that bound is no bound here")
    return (f"{step_name(copies)}: the aggregate was {100 * (share - 1):.0f}% above the "
            f"{BOUND_WORDS[key]} measured beside it in the median round (medians "
            f"{total:.1f} and {bound[key]:.1f} GFLOPS): that bound is no bound here")