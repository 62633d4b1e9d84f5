"""The effect of B against A, the estimate of B/A and its interval, that
the verdict and the gate both take: of two series, or of the rounds of an
interleaved run."""
import functools

from . import paired
from .intervals import LEVEL, shift_ratio


def effect(rates_a, rates_b, paired_rounds=False, level=LEVEL):
    """(estimate of B/A or None, (low, high, coverage) of it or None, the
    usable counts) of two lists of GFLOPS: for two series the shift of their
    log rates (counts: each side's runs); for the rounds of an interleaved
    run, rates_a[i] and rates_b[i] of round i, the median of the rounds'
    ratios (counts: the rounds that give one); the interval at `level`. The
    verdict and the gate both take this."""
    if paired_rounds:
        found = paired.usable_ratios(rates_a, rates_b)
        return (*paired.estimate(found, level), (len(found),))
    return (*shift_of(tuple(rates_a), tuple(rates_b), level), (len(rates_a), len(rates_b)))


@functools.lru_cache(maxsize=2)
def shift_of(rates_a, rates_b, level):
    """shift_ratio of two series, formed once for the verdict and the gate:
    a second or two for two series of 50,000 runs."""
    return shift_ratio(rates_a, rates_b, level)
