"""The k-th smallest of the differences y - x of every value y of one
sample and x of another, without forming the m n differences: two series of
50,000 runs have 2.5e9 of them. A bisection over the doubles, ordered as
integers, finds the least t with at least k differences at most t; a count
of those is a binary search in the sorted x for each y at once, since the
rounded y - x falls as x grows. So the k-th costs 64 counts of
(m + n) log m, and the value found is the k-th of the rounded differences
exactly, as sorting them would give.

The difference of two equal infinities is NaN: it is taken as the lowest
or the highest of all, as the caller says, which keeps y - x monotone in x.
"""
import math

# The integers that order the doubles: a double's bits as a signed integer
# for a positive double; mirrored for a negative one.
SIGN = 1 << 63


def ordered_key(value):
    """The integer that orders the double `value` among all doubles."""
    import numpy
    bits = int(numpy.array(value, dtype=numpy.float64).view(numpy.int64))
    return bits if bits >= 0 else -(bits & (SIGN - 1)) - 1


def key_value(key):
    """The double ordered by the integer `key`."""
    import numpy
    bits = key if key >= 0 else (-key - 1) | SIGN
    return float(numpy.array(bits & ((1 << 64) - 1), dtype=numpy.uint64).view(numpy.float64))


def below(xs, ys, index, t, nan_low):
    """Whether y - x of each y and the x at its index is at most t."""
    import numpy
    found = ys - xs[index]
    return numpy.where(numpy.isnan(found), nan_low, found <= t)


def boundary(xs, ys, t, nan_low):
    """The index in the sorted xs of the first x whose difference from each
    y is at most t, by a binary search for all ys at once."""
    import numpy
    low = numpy.zeros(len(ys), dtype=numpy.int64)
    high = numpy.full(len(ys), len(xs), dtype=numpy.int64)
    while (low < high).any():
        middle = (low + high) // 2
        holds = below(xs, ys, numpy.minimum(middle, len(xs) - 1), t, nan_low)
        active = low < high
        low = numpy.where(active & ~holds, middle + 1, low)
        high = numpy.where(active & holds, middle, high)
    return low


def at_most(xs, ys, t, nan_low):
    """How many of the differences y - x are at most t; NaN counts as
    -inf where `nan_low`, else as +inf. `xs` is sorted. The first x of each
    y is where y - t falls among the xs but for rounding, which the
    predicate itself then checks; the ys it does not confirm are searched."""
    import numpy
    last = len(xs) - 1
    with numpy.errstate(invalid="ignore", over="ignore"):
        guess = numpy.searchsorted(xs, ys - t)
        confirmed = ((guess > last) | below(xs, ys, numpy.minimum(guess, last), t, nan_low)) & (
            (guess == 0) | ~below(xs, ys, numpy.maximum(guess - 1, 0), t, nan_low))
        first = guess
        doubtful = ~confirmed
        if doubtful.any():
            first = guess.copy()
            first[doubtful] = boundary(xs, ys[doubtful], t, nan_low)
    return int(len(xs) * len(ys) - first.sum())


def kth(xs, ys, k, nan_low):
    """The k-th smallest (from 1) of the differences y - x of the values of
    `ys` and `xs`, NaN taken as nan_low says."""
    import numpy
    xs = numpy.sort(numpy.asarray(xs, dtype=numpy.float64))
    ys = numpy.asarray(ys, dtype=numpy.float64)
    low, high = ordered_key(-math.inf), ordered_key(math.inf)
    while low < high:
        middle = (low + high) // 2
        if at_most(xs, ys, key_value(middle), nan_low) >= k:
            high = middle
        else:
            low = middle + 1
    return key_value(low)
