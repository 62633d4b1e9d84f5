"""The cases of the gate that runs until it decides: interleaved pairs of
one build's noise, B slowed by a known percentage (0 for an A/A pair, the
gate's own line for a pair exactly on it), run round by round until the
gate decides or the cap; what it answered and after how many rounds,
counted per cell, beside the rounds a test of fixed size needs for the
same power."""
import math
from typing import NamedTuple

from cells import generator
from noise import rate

SLOWDOWNS = (0, 5, 10, 15)
# The most rounds, as `run --until-decided` allows by default.
CAP = 200
# The fixed-size test is searched for up to this many rounds.
FIXED_MOST = 4000
PASSED, TOO_FEW, SLOWER, UNDECIDED = 0, 2, 3, 4


class Cell(NamedTuple):
    """The answers on `trials` pairs of one noise and slowdown: {status:
    count}, the rounds each ran, and the rounds a fixed-size test needs
    for the same power (None where no status is right, on the line, or
    more than FIXED_MOST; `fixed_beyond` then says it was searched for),
    and whether each trial's status was the right one."""
    noise: str
    slowdown: float
    trials: int
    answers: dict
    rounds: list
    right: object
    fixed: object = None
    fixed_beyond: bool = False
    rights: tuple = ()

    def share(self, status):
        """The fraction of the trials that ended with this status."""
        return self.answers.get(status, 0) / self.trials

    @property
    def power(self):
        """The share of trials with the right status; None on the line."""
        return None if self.right is None else self.share(self.right)

    @property
    def mean_rounds(self):
        """The mean rounds run, an undecided pair counting its cap."""
        return sum(self.rounds) / len(self.rounds)

    @property
    def p90_rounds(self):
        """The 90th percentile of the rounds run (the nearest rank)."""
        ordered = sorted(self.rounds)
        return ordered[math.ceil(0.9 * len(ordered)) - 1]

    def decided_within(self, rounds):
        """The share of trials with the right status within `rounds` rounds."""
        return sum(1 for count, right in zip(self.rounds, self.rights) if right
                   and count <= rounds) / self.trials


def right_status(slowdown, percent):
    """The status a pair of this slowdown should get: 0 above the line, 3
    below it, None on it."""
    if slowdown < percent:
        return PASSED
    return SLOWER if slowdown > percent else None


def drawn(noise, level, slowdown, count, rng):
    """(rates of A, rates of B) of `count` interleaved rounds."""
    slowed = level * (1 - slowdown / 100)
    found = noise.round_factors(rng, count)
    return [rate(level, a) for a, _ in found], [rate(slowed, b) for _, b in found]


def cell(until_decided, noise, level, slowdown, options):
    """The answers of the gate run until decided on one cell's trials."""
    trials, seed, percent = options
    rng = generator(seed, "until decided", noise.name, slowdown)
    answers, rounds, rights = {}, [], []
    right = right_status(slowdown, percent)
    for _ in range(trials):
        rates_a, rates_b = drawn(noise, level, slowdown, CAP, rng)
        decision, ran = until_decided(rates_a, rates_b, percent, CAP)
        answers[decision.status] = answers.get(decision.status, 0) + 1
        rounds.append(ran)
        rights.append(decision.status == right)
    return Cell(noise.name, slowdown, trials, answers, rounds, right, rights=tuple(rights))


def fixed_power(decide, noise, level, slowdown, count, options):
    """The share of trials of `count` rounds that the fixed-size gate gives
    the right status."""
    trials, seed, percent = options
    rng = generator(seed, "fixed", noise.name, slowdown, count)
    right = right_status(slowdown, percent)
    return sum(1 for _ in range(trials)
               if decide(*drawn(noise, level, slowdown, count, rng), percent,
                         paired=True).status == right) / trials


def fixed_rounds(decide, noise, level, slowdown, power, options):
    """The fewest rounds at which the fixed-size gate reaches `power`, by
    doubling then halving; None beyond FIXED_MOST."""
    def reaches(count):
        return fixed_power(decide, noise, level, slowdown, count, options) >= power
    low, high = 5, 6
    while not reaches(high):
        if high >= FIXED_MOST:
            return None
        low, high = high, min(2 * high, FIXED_MOST)
    while high - low > 1:
        middle = (low + high) // 2
        low, high = (low, middle) if reaches(middle) else (middle, high)
    return high


def figures(until_decided, decide, noises, level, trials, seed, percent):
    """Every cell of every noise and slowdown, with the fixed-size rounds
    for the same power where a status is right and `decide` (the gate at a
    fixed size) is given."""
    options = (trials, seed, percent)
    slowdowns = sorted(set(SLOWDOWNS) | {percent})
    found = []
    for noise in noises:
        for slowdown in slowdowns:
            made = cell(until_decided, noise, level, slowdown, options)
            if made.power and callable(decide):
                fixed = fixed_rounds(decide, noise, level, slowdown, made.power, options)
                made = made._replace(fixed=fixed, fixed_beyond=fixed is None)
            found.append(made)
    return found
