"""The arithmetic of a `limits` run's ratios: quotients, the lower and the
highest of figures and medians, each None where a figure is unknown."""
from . import summary


def quotient(numerator, denominator):
    """numerator / denominator; None where either is unknown or the
    denominator is not above 0."""
    if numerator is None or denominator is None or denominator <= 0:
        return None
    return numerator / denominator


def lower(first, second):
    """The lower of two figures; None where either is unknown."""
    return None if first is None or second is None else min(first, second)


def highest(values):
    """The highest of the figures known; None where none is."""
    known = [value for value in values if value is not None]
    return max(known) if known else None


def at(values, position):
    """A round's value, None where the round has none."""
    return values[position] if position < len(values) else None


def middle(values):
    """The median of the values known; None where none is."""
    known = [value for value in values if value is not None]
    return summary.median(known) if known else None
