#!/usr/bin/python3
"""The time of the comparison's statistics (the U test, the ratio of the
runs with its interval, the gate) at the largest series files against two
series of 7 runs, as paired ratios: each round times the small and the
large comparison one after the other, so that the machine's drift cancels
in their ratio; the median ratio over the rounds is printed.

    python3 bench/verdicts/sizes.py [--rounds N]

It measures and ends with status 0 whatever the figures."""
import argparse
import os
import random
import statistics
import sys
import time

sys.dont_write_bytecode = True
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "tools"))
from matbench_runs.statistics import gate, intervals, ranktest  # noqa: E402

ROUNDS = 5
# The runs of a 4 MiB series file, about.
LARGEST = 55_000
SIZES = ((LARGEST, 7), (7, LARGEST), (LARGEST, LARGEST))


def rates(count, seed):
    """`count` rates of a steady machine, no two alike."""
    chosen = random.Random(seed)
    return [chosen.gauss(5.0, 0.05) for _ in range(count)]


def seconds(a, b):
    """The time of one comparison's statistics, each cache emptied first."""
    intervals.u_table.cache_clear()
    intervals.u_critical.cache_clear()
    start = time.perf_counter()
    ranktest.u_test(a, b)
    gate.decide(a, b, 5.0)
    return time.perf_counter() - start


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--rounds", type=int, default=ROUNDS)
    rounds = parser.parse_args().rounds
    small = (rates(7, 1), rates(7, 2))
    print("sizes            about s   ratio to 7 vs 7 (median of rounds)")
    for first, second in SIZES:
        large = (rates(first, 3), rates(second, 4))
        base, ratios = [], []
        for _ in range(rounds):
            base.append(seconds(*small))
            taken = seconds(*large)
            ratios.append(taken / base[-1])
        ratio = statistics.median(ratios)
        print(f"{first:>6} vs {second:<6} {ratio * statistics.median(base):8.3f}  {ratio:10.0f}")


if __name__ == "__main__":
    main()
