"""What every detector's cells share: a random generator of their own, so
that one cell's draws do not depend on which cells ran before it, and a
share that is unknown where nothing was counted."""
import random


def generator(seed, *cell):
    """The generator of one cell of the benchmark run with this seed."""
    return random.Random("/".join(str(part) for part in (seed, *cell)))


def ratio(part, whole):
    """part / whole; None when there is no whole to take a part of."""
    return part / whole if whole else None
