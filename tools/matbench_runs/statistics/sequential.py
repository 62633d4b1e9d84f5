"""The gate that runs until it decides: a group-sequential design whose
looks fall at planned round counts, each look's interval at the level that
Lan-DeMets alpha spending of Pocock's type leaves it.

The spending function alpha(t) = ALPHA ln(1 + (e - 1) t), t the rounds run
over the most rounds allowed, says how much of the chance of an interval
that misses is spent by t; the look at t_k spends alpha(t_k) -
alpha(t_(k-1)), and its order-statistic interval covers with at least 1
minus that. By Bonferroni's inequality the chance that any interval of any
look misses is at most ALPHA, whatever the data make the run stop at, and
so the interval printed and gated at the last look holds with 1 - ALPHA at
least. A look that was not planned (an interrupted run) spends what is left
up to its own t, and keeps the bound."""
import functools
import math

from .. import EXIT_OK, EXIT_SLOWER
from .gate import decide
from .intervals import ALPHA, FEWEST, interval_rank

# Each planned look after the first comes after at least this many times
# the rounds of the one before: about a quarter more rounds at most are run
# past the round where the interval first cleared the line.
GROWTH = 1.25
# The statuses that end the rounds.
DECIDED = (EXIT_OK, EXIT_SLOWER)


def spent(fraction, alpha=ALPHA):
    """The chance of a miss spent by the information fraction `fraction`
    (0 to 1): Pocock's type, alpha ln(1 + (e - 1) t)."""
    return alpha * math.log(1 + (math.e - 1) * min(max(fraction, 0.0), 1.0))


def level_after(rounds, before, cap):
    """The level of a look at `rounds`, the looks before it at the round
    counts `before` (the last of them the latest), of at most `cap` rounds."""
    previous = spent(before[-1] / cap) if before else 0.0
    return 1 - (spent(rounds / cap) - previous)


def first_look(cap):
    """The fewest rounds at which a first look has an interval at its level;
    None where no count up to the cap has one."""
    for rounds in range(FEWEST, cap + 1):
        if interval_rank(rounds, level_after(rounds, (), cap)) is not None:
            return rounds
    return None


@functools.lru_cache(maxsize=16)
def looks(cap):
    """The planned looks of a run of at most `cap` rounds: the first where an
    interval can be had, then each at least GROWTH times the one before,
    the cap the last, each one kept where its level gives an interval (the
    looks before the cap given up, latest first, until it has one); ()
    where no interval can be had."""
    first = first_look(cap)
    if first is None:
        return ()
    kept, rounds = [first], first
    while rounds < cap:
        rounds = min(cap, max(rounds + 1, math.ceil(rounds * GROWTH)))
        if rounds < cap and has_interval(rounds, kept, cap):
            kept.append(rounds)
    while not has_interval(cap, kept, cap):
        kept = kept[:-1]
    return tuple(kept) + (cap,)


def has_interval(rounds, before, cap):
    """Whether a look at `rounds`, the looks `before` taken, has an interval."""
    return interval_rank(rounds, level_after(rounds, tuple(before), cap)) is not None


def levels(planned, cap):
    """The level of each planned look."""
    return tuple(level_after(rounds, planned[:position], cap)
                 for position, rounds in enumerate(planned))


def level_at(rounds, cap):
    """The level of a look after `rounds` rounds, planned or not, the
    planned looks before it all taken (each was undecided, else the run
    would have stopped there)."""
    return level_after(rounds, tuple(look for look in looks(cap) if look < rounds), cap)


def judge(rates_a, rates_b, percent, cap):
    """The gate's Decision on B against A, paired round by round, at a look
    after len(rates_a) rounds of at most `cap`."""
    return decide(rates_a, rates_b, percent, paired=True, level=level_at(len(rates_a), cap))


def is_decided(decision):
    """Whether a decision ends the rounds: passed or failed."""
    return decision.status in DECIDED


def until_decided(rates_a, rates_b, percent, cap):
    """(the last look's Decision, the rounds run) of a run of the rounds'
    rates (at least `cap` of each) stopped at the first look that decides,
    else at the cap: what `run --until-decided` does."""
    planned = looks(cap)
    decision = None
    for rounds in planned:
        decision = judge(rates_a[:rounds], rates_b[:rounds], percent, cap)
        if is_decided(decision):
            return decision, rounds
    return decision, cap
