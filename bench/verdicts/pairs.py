"""The gate's cases: pairs of series A and B of one build's noise, B slowed
by a known percentage (0 for an A/A pair), as separate series or as
interleaved rounds, judged by the gate; what it answered, counted per cell."""
from typing import NamedTuple

from cells import generator
from noise import rate

SLOWDOWNS = (0, 2, 3, 5, 10)
RUNS = (5, 7, 10)
DESIGNS = ("separate", "interleaved")
# The gate's statuses.
PASSED, TOO_FEW, SLOWER, UNDECIDED = 0, 2, 3, 4
STATUSES = (PASSED, TOO_FEW, SLOWER, UNDECIDED)


class Cell(NamedTuple):
    """The gate's answers on `trials` pairs of one noise, design, run count
    and slowdown: {status: count}."""
    noise: str
    design: str
    runs: int
    slowdown: int
    trials: int
    answers: dict

    def share(self, status):
        """The fraction of the trials that ended with this status."""
        return self.answers.get(status, 0) / self.trials


def pair(noise, level, design, runs, slowdown, rng):
    """(rates of A, rates of B, paired) of one case."""
    slowed = level * (1 - slowdown / 100)
    if design == "interleaved":
        rounds = noise.round_factors(rng, runs)
        return ([rate(level, a) for a, _ in rounds], [rate(slowed, b) for _, b in rounds], True)
    return ([rate(level, factor) for factor in noise.run_factors(rng, runs)],
            [rate(slowed, factor) for factor in noise.run_factors(rng, runs)], False)


def cell(decide, noise, level, design, runs, slowdown, trials, seed, percent):
    """The gate's answers on one cell's trials."""
    rng = generator(seed, "gate", noise.name, design, runs, slowdown)
    answers = {}
    for _ in range(trials):
        rates_a, rates_b, paired = pair(noise, level, design, runs, slowdown, rng)
        status = decide(rates_a, rates_b, percent, paired=paired).status
        if status not in STATUSES:
            raise ValueError(f"the gate answered status {status!r}")
        answers[status] = answers.get(status, 0) + 1
    return Cell(noise.name, design, runs, slowdown, trials, answers)


def figures(decide, noises, level, trials, seed, percent):
    """Every cell of every noise, design, run count and slowdown."""
    return [cell(decide, noise, level, design, runs, slowdown, trials, seed, percent)
            for noise in noises for design in DESIGNS for runs in RUNS
            for slowdown in SLOWDOWNS]
