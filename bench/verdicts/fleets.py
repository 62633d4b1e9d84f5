"""The fleet's cases: one group of 10 to 10,000 nodes of one noise, 3, 5 or
10 runs each, of which none, one, or a batch of 10% or 30% of the group are
slow by a known percentage or time-shared (their wall time about twice
their processor time, which the processor clock hides); the states the
fleet gave them, scored against what each node was made to be. A cell of N
nodes judges about as many nodes as one of the smallest: trials * 10 / N
fleets, at least one. And fleets dated as a night's are, of which a few
nodes sent nothing since an earlier night: whether the fleet calls those
stale, and no other."""
import datetime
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


# Stale nodes: a fleet of STALE_FLEET nodes of STALE_RUNS runs each that ran
# through the night, each newest series up to FRESH_HOURS behind the fleet's
# newest (a late job, a busy queue), and STALE_NODES of them silent since an
# earlier night, their newest series STALE_HOURS behind: the first just past
# the fleet's default age.
STALE_FLEET = 16
STALE_RUNS = 10
STALE_NODES = 3
FRESH_HOURS = 20.0
STALE_HOURS = (24.5, 72.0)
NIGHT = datetime.datetime(2026, 12, 22, 4, tzinfo=datetime.timezone.utc)


class Sent(NamedTuple):
    """A node's series as the fleet reduces one when it reads it (its
    Record): a complete series of good runs whose figures agree."""
    path: str
    node: str
    date: datetime.datetime
    status: str
    key: tuple
    runs: list
    warnings: list
    checked: list
    disagreement: object
    why: object
    steal: object


class StaleCell(NamedTuple):
    """The states over `fleets` fleets of one noise: how many stale nodes
    were called stale (found), and how many healthy ones were."""
    noise: str
    fleets: int
    stale: int
    found: int
    healthy: int
    false_stale: int

    @property
    def hit_rate(self):
        """The share of the stale nodes called stale."""
        return ratio(self.found, self.stale)

    @property
    def false_per_100(self):
        """Healthy nodes called stale, per 100 healthy nodes."""
        return ratio(100 * self.false_stale, self.healthy)


def dated_fleet(noise, level, rng):
    """({node: [Sent]}, the stale nodes) of one fleet: one node's newest
    series at the night itself, the others up to FRESH_HOURS before it,
    the stale ones STALE_HOURS before."""
    names = [f"n{number}" for number in range(1, STALE_FLEET + 1)]
    stale = set(rng.sample(names[1:], STALE_NODES))
    chosen = {}
    for name in names:
        hours = (rng.uniform(*STALE_HOURS) if name in stale else
                 0.0 if name == names[0] else rng.uniform(0, FRESH_HOURS))
        chosen[name] = [Sent(f"{name}.json", name, NIGHT - datetime.timedelta(hours=hours),
                             "complete", ("Example CPU", ("compiler", "GNU"), 1),
                             node_runs(noise, level, HEALTHY, STALE_RUNS, rng), [], [], None, None,
                              None)]
    return chosen, stale


def stale_cell(node_states, noise, level, trials, seed):
    """The states that `node_states` ({node: [Record]} -> {node: state})
    gives one noise's fleets."""
    rng = generator(seed, "stale", noise.name)
    found = false_stale = 0
    for _ in range(trials):
        chosen, stale = dated_fleet(noise, level, rng)
        states = node_states(chosen)
        found += sum(states[name] == "stale" for name in stale)
        false_stale += sum(states[name] == "stale" for name in chosen if name not in stale)
    return StaleCell(noise.name, trials, trials * STALE_NODES, found,
                     trials * (STALE_FLEET - STALE_NODES), false_stale)


def stale_figures(node_states, noises, level, trials, seed):
    """A stale cell per noise."""
    return [stale_cell(node_states, noise, level, trials, seed) for noise in noises]
