#!/usr/bin/python3
"""The cost of history's change-point search as its lines grow: seeded
lines of 100, 1,000 and 10,000 series, a step every STEP_EVERY series on a
quiet machine's noise with an odd series now and then, each timed by
change_points in this one run, and each size's cost against the one before
it (n log n makes ten times the series cost about 13 times as much, a
quadratic search 100 times).

    /usr/bin/python3 bench/store/change_points.py [--seed S] [--repeats N]

It prints its table and ends with status 0 whatever the figures (it
measures; the tests check the results)."""
import argparse
import math
import os
import random
import sys
import time

sys.dont_write_bytecode = True
TOOLS = os.path.join(os.path.dirname(os.path.abspath(__file__)), os.pardir, os.pardir, "tools")
sys.path.insert(0, os.path.abspath(TOOLS))
from matbench_runs.history.changes import change_points  # noqa: E402

SIZES = (100, 1000, 10000)
SEED = 25
# Each size is timed this many times; the least time counts, the one least
# disturbed by the rest of the machine.
REPEATS = 3
# A line's level moves every STEP_EVERY series by a factor of up to
# STEP_LARGEST either way, at least STEP_LEAST; its series' medians are off
# by a normal relative error of NOISE, and one in ODD_EVERY is off by ODD.
STEP_EVERY = 50
STEP_LEAST, STEP_LARGEST = 0.03, 0.10
NOISE = 0.003
ODD_EVERY, ODD = 40, 0.08
LEVEL = 10.0


def line(size, seed):
    """A seeded line of `size` medians with a step every STEP_EVERY series."""
    draw = random.Random(f"{seed}-{size}")
    level, medians = LEVEL, []
    for position in range(size):
        if position and position % STEP_EVERY == 0:
            level *= 1 + draw.choice((-1, 1)) * draw.uniform(STEP_LEAST, STEP_LARGEST)
        value = level * (1 + draw.gauss(0, NOISE))
        if draw.randrange(ODD_EVERY) == 0:
            value *= 1 - ODD
        medians.append(value)
    return medians


def timed(medians, repeats):
    """(least seconds of change_points over the line, steps it found)."""
    best, found = math.inf, None
    for _ in range(repeats):
        start = time.perf_counter()
        found = change_points(medians)
        best = min(best, time.perf_counter() - start)
    return best, len(found)


def main(argv):
    parser = argparse.ArgumentParser(prog="change_points.py",
                                     description=__doc__.split("\n\n")[0])
    parser.add_argument("--seed", type=int, default=SEED, help=f"the seed (default {SEED})")
    parser.add_argument("--repeats", type=int, default=REPEATS,
                        help=f"times each line is timed (default {REPEATS})")
    options = parser.parse_args(argv)
    if options.repeats < 1:
        parser.error("--repeats must be at least 1")
    print(f"{'series':>7}  {'steps made':>10}  {'steps found':>11}  {'seconds':>9}  "
          f"{'x the size before':>17}")
    before = None
    for size in SIZES:
        seconds, found = timed(line(size, options.seed), options.repeats)
        ratio = "" if before is None else f"{seconds / before:.1f}"
        print(f"{size:>7}  {(size - 1) // STEP_EVERY:>10}  {found:>11}  {seconds:>9.4f}  "
              f"{ratio:>17}")
        before = seconds
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
