"""The fleet's cases: one group of 10 to 10,000 nodes of one noise, 3, 5 or
10 runs each, of which none, one, or a batch of 10% or 30% of the group are
slow by a known percentage or time-shared (their wall time about twice
their processor time, which the processor clock hides); the states the
fleet gave them, scored against what each node was made to be. A cell of N
nodes judges about as many nodes as one of the smallest: trials * 10 / N
fleets, at least one."""
import functools
import math
from typing import NamedTuple

from cells import generator, ratio
from noise import DECIMALS

SIZES = (10, 100, 1000, 10_000)
RUNS = (3, 5, 10)
# The odd nodes of a fleet: one alone, or a share of its nodes.
BATCHES = (("1 node", None), ("10%", 0.1), ("30%", 0.3))
# The multiplication's floating-point operations, over which a report's
# seconds give its rate.
FLOPS = 2 * 2048 ** 3
# The states that make the fleet's status 3, and those it may give.
FLAGS = ("flagged", "shared")
STATES = ("ok", "unusual", "flagged", "shared")


class Kind(NamedTuple):
    """What is wrong with the nodes of a case: a slowdown (percent), a
    factor on the wall time, and the state they should get."""
    name: str
    slowdown: float
    wall: float
    state: str
    tolerance: object = None


# A tolerance below the fleet's default, which a site that wants 5% slow
# nodes found sets.
LOW_TOLERANCE = 3.0
HEALTHY = Kind("none", 0, 1, "ok")
LOW_TOLERANCE_KIND = Kind(f"slow 5%, --tolerance {LOW_TOLERANCE:g}", 5, 1, "flagged",
                          LOW_TOLERANCE)
KINDS = (Kind("slow 5%", 5, 1, "flagged"), Kind("slow 10%", 10, 1, "flagged"),
         Kind("shared", 0, 2, "shared"), LOW_TOLERANCE_KIND)


class Cell(NamedTuple):
    """The fleet's states over `fleets` fleets of one noise, each with
    `count` nodes of one kind: how many of those nodes got their state
    (hits), and how many healthy nodes were flagged or called shared."""
    noise: str
    kind: str
    count: int
    fleets: int
    bad: int
    hits: int
    healthy: int
    false_flags: int
    nodes: int = 16
    runs: int = 10
    batch: str = "1 node"

    @property
    def hit_rate(self):
        """The share of the slow or shared nodes given their state."""
        return ratio(self.hits, self.bad)

    @property
    def false_per_100(self):
        """Healthy nodes flagged or called shared, per 100 healthy nodes."""
        return ratio(100 * self.false_flags, self.healthy)


def fleets_of(trials, nodes):
    """The fleets of a cell of this many nodes: as many nodes judged as in
    `trials` fleets of the smallest size, at least one fleet."""
    return max(1, math.ceil(trials * SIZES[0] / nodes))


def batch_count(share, nodes):
    """The odd nodes of a batch: one, or the share of the fleet's nodes."""
    return 1 if share is None else max(1, round(share * nodes))


def node_runs(noise, level, kind, count, rng):
    """(gflops, seconds, wall_seconds) of a node's `count` runs, as its
    reports and the tool record them."""
    runs = []
    for factor, wall in noise.runs_with_wall(rng, count):
        seconds = FLOPS / (level * (1 - kind.slowdown / 100) * factor * 1e9)
        runs.append((round(FLOPS / seconds / 1e9, DECIMALS), round(seconds, DECIMALS),
                     round(seconds * wall * kind.wall, DECIMALS)))
    return runs


def fleet(noise, level, kind, count, shape, rng):
    """({node: runs}, the names of the nodes made of this kind) of one
    fleet of `shape` (nodes, runs each); the others are healthy."""
    nodes, runs = shape
    names = [f"n{number}" for number in range(1, nodes + 1)]
    bad = set(rng.sample(names, count))
    return {name: node_runs(noise, level, kind if name in bad else HEALTHY, runs, rng)
            for name in names}, bad


def checked(states, runs):
    """The fleet's states, one of STATES for every node."""
    if set(states) != set(runs) or any(state not in STATES for state in states.values()):
        raise ValueError(f"the fleet answered {states!r} for nodes {sorted(runs)}")
    return states


def cell(group_states, noise, level, kind, batch, shape, trials, seed):
    """The fleet's states on one cell's fleets of `shape` (nodes, runs each),
    judged at the kind's tolerance where it has one."""
    nodes, runs_each = shape
    name, share = batch
    count = 0 if kind is HEALTHY else batch_count(share, nodes)
    judge = (group_states if kind.tolerance is None
             else functools.partial(group_states, tolerance=kind.tolerance))
    rng = generator(seed, "fleet", noise.name, kind.name, name, nodes, runs_each)
    fleets = fleets_of(trials, nodes)
    hits = false_flags = 0
    for _ in range(fleets):
        runs, bad = fleet(noise, level, kind, count, shape, rng)
        states = checked(judge(runs), runs)
        hits += sum(states[node] == kind.state for node in bad)
        false_flags += sum(states[node] in FLAGS for node in runs if node not in bad)
    return Cell(noise.name, kind.name, count, fleets, fleets * count, hits,
                fleets * (nodes - count), false_flags, nodes, runs_each, name)


def figures(group_states, noises, level, trials, seed):
    """Every cell of every noise, size and count of runs: a healthy fleet,
    then each kind in each batch."""
    return [cell(group_states, noise, level, kind, batch, (nodes, runs), trials, seed)
            for noise in noises for kind, batch in
            [(HEALTHY, ("none", None))] + [(kind, batch) for kind in KINDS for batch in BATCHES]
            for nodes in SIZES for runs in RUNS]
