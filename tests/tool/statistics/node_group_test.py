#!/usr/bin/python3
"""A node's test against its group's healthy level: its tails against
every way of drawing the node's runs from the combined sample, counted by
brute force (ties, Infinity, a node inside and outside the reference);
the approximations where counting would take too long; the tail of a few runs against a pool of
thousands, which the normal approximation puts orders of magnitude too
high; and the reference, which nodes far from the median node do not
join, whatever their number below half of the group, and which nodes of
identical runs still have.

Environment: MATBENCH_RUNS (the command, beside which its package lies).
"""
import itertools
import math
import os
import random
import sys
import unittest
from fractions import Fraction

sys.dont_write_bytecode = True
TOOL = os.environ.get("MATBENCH_RUNS", "")
sys.path.insert(0, os.path.dirname(TOOL))
from matbench_runs.statistics import node_group  # noqa: E402


def twice_u(runs, others):
    """Twice U of the runs against the others, ties half, pair by pair."""
    return sum(2 * (other < value) + (other == value) for value in runs for other in others)


def brute_lower(runs, others):
    """P(U <= U observed) over every choice of len(runs) values of the
    combined sample as the node's, as an exact fraction."""
    sample = list(runs) + list(others)
    observed = twice_u(runs, others)
    choices = list(itertools.combinations(range(len(sample)), len(runs)))
    hits = sum(twice_u([sample[i] for i in chosen],
                       [sample[i] for i in range(len(sample)) if i not in chosen]) <= observed
               for chosen in choices)
    return Fraction(hits, len(choices))


class Tails(unittest.TestCase):

    def test_against_brute_force(self):
        # Each group's nodes, each node's tails below and above: those of
        # its runs against the reference's other runs, counted by brute
        # force. "far" has a node outside the reference (tested against
        # all of it), "all alike" one of identical runs.
        groups = {
            "ties": {"a": [10.0, 10.0, 9.9], "b": [10.0, 10.1], "c": [9.8, 10.0, 10.2, 9.9],
                     "d": [9.9, 10.0, 10.0, 10.1]},
            "Infinity": {"a": [10.0, math.inf], "b": [10.1, 10.2, 10.3], "c": [9.7, 9.9, 10.0],
                         "d": [math.inf, 10.4, 10.05]},
            "far": {"a": [10.0, 10.01, 10.02], "b": [10.03, 9.99, 10.0], "c": [10.0, 10.02],
                    "slow": [7.0, 7.0, 10.0]},
            "all alike": {"a": [10.0] * 3, "b": [10.0] * 3, "c": [10.0] * 3, "d": [9.0] * 3},
        }
        for name, rates in groups.items():
            reference = node_group.reference_nodes(rates)
            below, above = node_group.node_tests(rates)
            for node, found in rates.items():
                others = [rate for other in sorted(reference - {node}) for rate in rates[other]]
                with self.subTest(group=name, node=node):
                    self.assertEqual(below[node], float(brute_lower(found, others)))
                    self.assertEqual(above[node], float(brute_lower([-r for r in found],
                                                                    [-r for r in others])))
        self.assertEqual(node_group.reference_nodes(groups["far"]), {"a", "b", "c"})
        self.assertEqual(node_group.reference_nodes(groups["all alike"]), {"a", "b", "c"})

    def test_approximations_beyond_the_count(self):
        # Where the count would take too long, U's tail from its mean and
        # variance: a sum of uniform ranks for few runs, within 5% of the
        # exact tail there (the normal is 10 to 1,000 times too high);
        # the normal for many, never below the exact tail (never flags
        # more than the count would). Each node: all runs but one below
        # the pool, that one above its 150 lowest values.
        chosen = random.Random(5)
        pool = sorted(round(chosen.gauss(10, 0.03), 3) for _ in range(3000))
        for size in (3, 5, 7, 10, 20):
            runs = [9.0] * (size - 1) + [pool[150]]
            observed = node_group.twice_u(runs, pool, False)
            counts = node_group.lowest_counts(pool, runs, False, observed // 2 + size + 1)
            exact = node_group.exact_tail(observed, size, counts, len(pool) + size)
            approximate = node_group.approximate_tail(observed, size, len(pool),
                                                      node_group.tie_sum(pool))
            with self.subTest(runs=size):
                self.assertGreater(node_group.exact_steps(observed, size, len(pool) + size),
                                   node_group.EXACT_STEPS)
                if size < node_group.FEW_RUNS:
                    self.assertAlmostEqual(approximate / exact, 1, delta=0.05)
                else:
                    self.assertGreaterEqual(approximate, exact)

    def test_few_runs_against_thousands(self):
        # 3 runs against 3,000, with ties: the ways of the exact tail, by
        # hand. All three below every other: 1 in C(3003, 3). Two below
        # and one tied with the pool's 10 lowest values (U = 5): every
        # way to a U as small lies among the 13 lowest values.
        pool = sorted([9.0] * 10 + [10.0 + i / 1000 for i in range(2990)])
        cases = [([8.0, 8.1, 8.2], Fraction(1, math.comb(3003, 3))),
                 ([8.0, 8.1, 9.0], None)]
        for runs, expected in cases:
            with self.subTest(runs=runs):
                found = node_group.lower_tail(runs, pool, False, node_group.tie_sum(pool))
                if expected is None:
                    # The lowest 13 values (3 runs, 10 tied) hold every way
                    # to a U this small: brute force over them, scaled.
                    low = [8.0, 8.1, 9.0] + [9.0] * 10
                    ways = sum(twice_u([low[i] for i in chosen],
                                       [low[i] for i in range(13) if i not in chosen]
                                       + [11.0] * 2990) <= twice_u(runs, pool)
                               for chosen in itertools.combinations(range(13), 3))
                    expected = Fraction(ways, math.comb(3003, 3))
                self.assertEqual(found, float(expected))
                self.assertLess(found, 1e-8)


class Reference(unittest.TestCase):

    def test_slow_nodes_left_out(self):
        # 40 nodes of 6 runs spread 0.2%, 12 of them 20% slow, or 19 of
        # them (the most below half): the reference is the healthy nodes
        # alone, and each slow node's tail below is that of 6 runs below
        # every healthy run.
        for slow in (1, 12, 19):
            rates = {f"n{node}": [10.0 * (1 + ((node * 7 + run * 3) % 11 - 5) / 2500)
                                  * (0.8 if node < slow else 1.0) for run in range(6)]
                     for node in range(40)}
            with self.subTest(slow=slow):
                self.assertEqual(node_group.reference_nodes(rates),
                                 {f"n{node}" for node in range(slow, 40)})
                below, _ = node_group.node_tests(rates)
                self.assertEqual(below["n0"], 1 / math.comb(6 * (40 - slow) + 6, 6))

    def test_nodes_of_identical_runs(self):
        # Nodes whose runs are alike have levels of no spread: the runs'
        # spread within a node keeps a node 0.1% off the others in the
        # reference, and leaves one 5% slow out.
        rates = {f"n{node}": [9.98, 10.0, 10.02] for node in range(5)}
        rates.update(off=[9.99, 10.01, 10.03], slow=[9.48, 9.5, 9.52])
        self.assertEqual(node_group.reference_nodes(rates), set(rates) - {"slow"})


if __name__ == "__main__":
    unittest.main()
