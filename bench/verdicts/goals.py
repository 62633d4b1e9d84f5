"""The goals each detector's figures are held to, and whether a run of the
benchmark met them. Each goal reads the figures of one detector and gives
its value, a share or a count per 100, or None where nothing was counted."""
from typing import NamedTuple

import fleets
import histories
import pairs
import sequential_pairs
from cells import ratio

GATE_FALSE = 0.05
GATE_POWER = 0.9
# The gate run until it decides: decided right within so many rounds at
# quiet noise, and its mean rounds at most so many times a fixed-size
# test's of the same power at shared noise.
UNTIL_QUICK_ROUNDS = 10
UNTIL_QUICK_SHARE = 0.95
UNTIL_TIMES_FIXED = 1.5
HISTORY_PRECISION = 0.95
HISTORY_RECALL = 0.9
HISTORY_LEAST_STEP = 3
HISTORY_FALSE_PER_100 = 1.0
HISTORY_WANDER_FALSE_PER_100 = 1.0
PENDING_LEAST_DROP = 5
PENDING_RECALL = 0.9
PENDING_FALSE_PER_100 = 1.0
FLEET_HIT = 0.9
FLEET_FALSE_PER_100 = 1.0
FLEET_SIZED_HIT = 0.95
FLEET_LOW_TOLERANCE_HIT = 0.9
FLEET_FEWEST_RUNS = 3
STALE_HIT = 1.0
STALE_FALSE_PER_100 = 0.0


class Goal(NamedTuple):
    """A detector's goal: its words, the detector whose figures it reads,
    how to read its value from them, whether a value meets it, and whether
    the value is a count per 100 or a ratio (else a share)."""
    words: str
    detector: str
    value: object
    meets: object
    per_100: bool = False
    times: bool = False


def worst_a_a(cells):
    """The largest share of status 3 in any A/A cell."""
    return max(cell.share(pairs.SLOWER) for cell in cells if cell.slowdown == 0)


def gate_power(noise):
    """The share of status 3 on a 5% slowdown at 10 interleaved rounds."""
    def value(cells):
        return next(cell.share(pairs.SLOWER) for cell in cells
                    if (cell.noise, cell.design, cell.runs, cell.slowdown)
                    == (noise, "interleaved", 10, 5))
    return value


def until_false(cells):
    """The largest share of status 3 on A/A, over either noise, the
    stopping counted."""
    return max(cell.share(sequential_pairs.SLOWER) for cell in cells if cell.slowdown == 0)


def until_on_line(cells):
    """The largest share decided either way (status 0 or 3) of a pair
    exactly on the line, over either noise: an interval that missed."""
    return max(cell.share(sequential_pairs.PASSED) + cell.share(sequential_pairs.SLOWER)
               for cell in cells if cell.right is None)


def until_quick(cells):
    """The smallest share decided right within UNTIL_QUICK_ROUNDS rounds, of
    A/A and of 10% slower, at quiet noise."""
    return min(cell.decided_within(UNTIL_QUICK_ROUNDS) for cell in cells
               if cell.noise == "quiet" and cell.slowdown in (0, 10))


def until_times_fixed(cells):
    """The largest ratio of the mean rounds to a fixed-size test's for the
    same power, at shared noise, over the cells with a right status; None
    where no fixed size was found."""
    found = [cell.mean_rounds / cell.fixed for cell in cells
             if cell.noise == "shared" and cell.fixed is not None]
    return max(found) if found else None


def history_steps(cells):
    """History's counts at quiet noise on steps of 3% or more, pooled."""
    return histories.pooled([cell for cell in cells if cell.noise == "quiet"
                             and cell.step >= HISTORY_LEAST_STEP], "quiet")


def history_false(cells):
    """Found steps that were not planted, per 100 series, on every line of
    the shared noise."""
    return histories.pooled([cell for cell in cells if cell.noise == "shared"],
                            "shared").false_per_100


def history_wander_false(noise):
    """Found steps that were not planted, per 100 series, on every line of
    the noise whose level wanders."""
    name = f"{noise}, {histories.WANDER}"
    return lambda cells: histories.pooled([cell for cell in cells if cell.noise == name],
                                          name).false_per_100


def history_recall_at(step):
    """The recall of steps of one size at quiet noise."""
    return lambda cells: next(cell.recall for cell in cells
                              if (cell.noise, cell.step) == ("quiet", step))


def pending_recall(cells):
    """The share of drops of the newest series of 5% or more found pending,
    quiet noise, plain lines."""
    chosen = [cell for cell in cells if cell.noise == "quiet"
              and cell.drop >= PENDING_LEAST_DROP]
    return ratio(sum(cell.true for cell in chosen), sum(cell.planted for cell in chosen))


def pending_false(cells):
    """Pending changes found where none was planted, per 100 newest series
    judged, shared noise, plain lines whose newest series did not drop."""
    chosen = [cell for cell in cells if cell.noise == "shared" and cell.drop == 0]
    return ratio(100 * sum(cell.found - cell.true for cell in chosen),
                 sum(cell.lines for cell in chosen))


def fleet_hits(cells):
    """The share of 5% slow nodes flagged, at quiet noise, over 1 to 3 of
    them in a fleet."""
    chosen = [cell for cell in cells if cell.noise == "quiet" and cell.kind == "slow 5%"]
    return ratio(sum(cell.hits for cell in chosen), sum(cell.bad for cell in chosen))


def fleet_false(cells):
    """Healthy nodes flagged or called shared per 100, at shared noise,
    over every fleet."""
    chosen = [cell for cell in cells if cell.noise == "shared"]
    return ratio(100 * sum(cell.false_flags for cell in chosen),
                 sum(cell.healthy for cell in chosen))


def fleet_worst(kind, batches):
    """The smallest share of the kind's nodes flagged, over every size and
    the batches named, at quiet noise and the fewest runs."""
    def value(cells):
        shares = [cell.hit_rate for cell in cells
                  if (cell.noise, cell.kind, cell.runs) == ("quiet", kind, FLEET_FEWEST_RUNS)
                  and cell.batch in batches and cell.hit_rate is not None]
        return min(shares) if shares else None
    return value


def fleet_false_by_size(cells):
    """The most healthy nodes flagged or called shared per 100, over the
    sizes of fleet, at shared noise (each size's fleets pooled)."""
    sizes = {}
    for cell in cells:
        if cell.noise == "shared":
            found = sizes.setdefault(cell.nodes, [0, 0])
            found[0] += cell.false_flags
            found[1] += cell.healthy
    shares = [ratio(100 * flags, healthy) for flags, healthy in sizes.values() if healthy]
    return max(shares) if shares else None
def stale_hits(cells):
    """The share of the stale nodes called stale, over every noise."""
    return ratio(sum(cell.found for cell in cells), sum(cell.stale for cell in cells))


def stale_false(cells):
    """Healthy nodes called stale per 100, over every noise."""
    return ratio(100 * sum(cell.false_stale for cell in cells),
                 sum(cell.healthy for cell in cells))


def at_most(bound):
    """Whether a value is at most the bound."""
    return lambda value: value <= bound


def at_least(bound):
    """Whether a value is at least the bound."""
    return lambda value: value >= bound


GOALS = (
    Goal("gate: at most 5% false positives (status 3) on A/A, in every cell", "gate",
         worst_a_a, at_most(GATE_FALSE)),
    Goal("gate: power of at least 0.9 for a 5% slowdown at 10 interleaved rounds, shared noise",
         "gate", gate_power("shared"), at_least(GATE_POWER)),
    Goal("gate: the same at quiet noise", "gate", gate_power("quiet"), at_least(GATE_POWER)),
    Goal("until decided: at most 5% status 3 on A/A, in every cell, the stopping counted",
         "until decided", until_false, at_most(GATE_FALSE)),
    Goal("until decided: at most 5% decided either way exactly on the line, in every cell",
         "until decided", until_on_line, at_most(GATE_FALSE)),
    Goal("until decided: A/A and 10% slower decided right within 10 rounds in at least 95%, "
         "quiet noise", "until decided", until_quick, at_least(UNTIL_QUICK_SHARE)),
    Goal("until decided: mean rounds at most 1.5 times a fixed-size test's of the same power, "
         "shared noise", "until decided", until_times_fixed, at_most(UNTIL_TIMES_FIXED),
         times=True),
    Goal("history: precision of at least 0.95 for steps of 3% or more, quiet noise", "history",
         lambda cells: history_steps(cells).precision, at_least(HISTORY_PRECISION)),
    Goal("history: recall of at least 0.9 for steps of 3% or more, quiet noise", "history",
         lambda cells: history_steps(cells).recall, at_least(HISTORY_RECALL)),
    Goal("history: at most 1 false step per 100 series, shared noise", "history",
         history_false, at_most(HISTORY_FALSE_PER_100), per_100=True),
    Goal("history: at most 1 false step per 100 series on lines wandering 0.5-1% a night, "
         "quiet noise", "history", history_wander_false("quiet"),
         at_most(HISTORY_WANDER_FALSE_PER_100), per_100=True),
    Goal("history: the same, shared noise", "history", history_wander_false("shared"),
         at_most(HISTORY_WANDER_FALSE_PER_100), per_100=True),
    Goal("history: recall of at least 0.9 for steps of 3%, quiet noise", "history",
         history_recall_at(HISTORY_LEAST_STEP), at_least(HISTORY_RECALL)),
    Goal("pending: recall of at least 0.9 for drops of the newest series of 5% or more, "
         "quiet noise", "pending", pending_recall, at_least(PENDING_RECALL)),
    Goal("pending: at most 1 false pending per 100 newest series, shared noise", "pending",
         pending_false, at_most(PENDING_FALSE_PER_100), per_100=True),
    Goal("fleet: a node 5% slow flagged in at least 90% of trials, quiet noise", "fleet",
         fleet_hits, at_least(FLEET_HIT)),
    Goal("fleet: at most 1 false flag per 100 healthy nodes, shared noise", "fleet",
         fleet_false, at_most(FLEET_FALSE_PER_100), per_100=True),
    Goal("fleet: a node 10% slow alone flagged in at least 95%, every size, 3 runs, quiet noise",
         "fleet", fleet_worst("slow 10%", ("1 node",)),
         at_least(FLEET_SIZED_HIT)),
    Goal("fleet: the same for each node of a batch of 10% or 30% of the group", "fleet",
         fleet_worst("slow 10%", ("10%", "30%")), at_least(FLEET_SIZED_HIT)),
    Goal(f"fleet: at --tolerance {fleets.LOW_TOLERANCE:g}, a node 5% slow, alone or in a batch: "
         "at least 90%, likewise", "fleet",
         fleet_worst(fleets.LOW_TOLERANCE_KIND.name, [name for name, _ in fleets.BATCHES]),
         at_least(FLEET_LOW_TOLERANCE_HIT)),
    Goal("fleet: at most 1 false flag per 100 healthy nodes at every size, shared noise",
         "fleet", fleet_false_by_size, at_most(FLEET_FALSE_PER_100), per_100=True),
    Goal("stale: every node silent since an earlier night called stale", "stale",
         stale_hits, at_least(STALE_HIT)),
    Goal("stale: no node of tonight called stale", "stale", stale_false,
         at_most(STALE_FALSE_PER_100), per_100=True),
)


def judged(results):
    """(goal, value, verdict) for every goal: verdict "met", "not met", or
    why it was not measured."""
    found = []
    for goal in GOALS:
        figures = results.get(goal.detector)
        if isinstance(figures, str):
            found.append((goal, None, f"not measured: {figures}"))
            continue
        value = goal.value(figures)
        verdict = ("not measured: nothing counted" if value is None
                   else "met" if goal.meets(value) else "not met")
        found.append((goal, value, verdict))
    return found
