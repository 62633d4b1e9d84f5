"""Student's t distribution's upper tail and its inverse, for the tests
of a line's steps. Written out so that `history` needs no SciPy: the
regularized incomplete beta function by its continued fraction."""
import math

# The continued fraction converges in a few dozen terms for the degrees
# of freedom of a line's noise; these bound its work and its error.
MAX_TERMS = 300
EPSILON = 1e-15
TINY = 1e-300
# Bisection of the quantile: halvings after its bracket is found.
HALVINGS = 200


def fraction(a, b, x):
    """The continued fraction of the incomplete beta function (modified
    Lentz's method)."""
    c, d = 1.0, 1.0 - (a + b) * x / (a + 1.0)
    d = 1.0 / (d if abs(d) > TINY else TINY)
    found = d
    for m in range(1, MAX_TERMS + 1):
        for numerator in (m * (b - m) * x / ((a + 2 * m - 1) * (a + 2 * m)),
                          -(a + m) * (a + b + m) * x / ((a + 2 * m) * (a + 2 * m + 1))):
            d = 1.0 + numerator * d
            d = 1.0 / (d if abs(d) > TINY else TINY)
            c = 1.0 + numerator / c
            c = c if abs(c) > TINY else TINY
            found *= c * d
        if abs(c * d - 1.0) < EPSILON:
            break
    return found


def incomplete_beta(a, b, x):
    """The regularized incomplete beta function I_x(a, b)."""
    if x <= 0.0:
        return 0.0
    if x >= 1.0:
        return 1.0
    front = math.exp(math.lgamma(a + b) - math.lgamma(a) - math.lgamma(b)
                     + a * math.log(x) + b * math.log1p(-x))
    if x < (a + 1.0) / (a + b + 2.0):
        return front * fraction(a, b, x) / a
    return 1.0 - front * fraction(b, a, 1.0 - x) / b


def tail(t, df):
    """P(T > t) for T of Student's t distribution with `df` degrees of
    freedom."""
    upper = 0.5 * incomplete_beta(df / 2.0, 0.5, df / (df + t * t))
    return upper if t >= 0 else 1.0 - upper


def quantile(probability, df):
    """The t above which Student's t lies with this probability (below
    one half)."""
    low, high = 0.0, 1.0
    while tail(high, df) > probability:
        low, high = high, 2.0 * high
    for _ in range(HALVINGS):
        middle = (low + high) / 2
        if middle in (low, high):
            break
        low, high = (middle, high) if tail(middle, df) > probability else (low, middle)
    return high
