#!/usr/bin/python3
"""The tool's statistics at the sizes of the largest files and at extreme
rates: the U test and U's critical values where they change from exact to
approximate (and the approximations' accuracy there), the order statistics
of pairwise differences found without forming them, the gate's advice of
runs, the rounds a paired estimate counts, and rates of 1e40, 1e-300, 0
and all alike. Skipped (77) without SciPy.

Environment: MATBENCH_RUNS (the command, beside which its package lies).
"""
import importlib.util
import math
import os
import random
import statistics
import sys
import unittest

sys.dont_write_bytecode = True
TOOL = os.environ.get("MATBENCH_RUNS", "")
sys.path.insert(0, os.path.dirname(TOOL))
from matbench_runs import EXIT_OK, EXIT_SLOWER, EXIT_UNDECIDED  # noqa: E402
from matbench_runs.statistics import differences, gate, intervals  # noqa: E402
from matbench_runs.statistics import ranktest, summary  # noqa: E402
from matbench_runs.comparison import gate_lines  # noqa: E402
from matbench_runs.statistics import effect  # noqa: E402
from matbench_runs.documents import interleaved_file  # noqa: E402

SKIPPED = 77


def untied(count, seed, shift=0.0):
    """`count` distinct values, uniform on [shift, 1 + shift)."""
    chosen = random.Random(seed)
    return [shift + chosen.random() for _ in range(count)]


def last_counted(few):
    """The most runs against `few` whose U distribution is still counted:
    its work, the smaller size times half the pairs, at most EXACT_WORK."""
    n = few
    while few * (few * (n + 1) // 2) <= intervals.EXACT_WORK:
        n += 1
    return n


def exact_below(first, second, c):
    """P(U <= c) for untied samples of these sizes, counted."""
    counts = intervals.u_counts(min(first, second), max(first, second), c)
    return sum(counts) / math.comb(first + second, first)


class RankTest(unittest.TestCase):
    """The two-sided U test of compare: exact, counted, for few untied runs
    against any number; the normal approximation otherwise."""

    def test_exact_as_scipy_counts_it(self):
        from scipy.stats import mannwhitneyu
        for first, second, shift in ((1, 9, 0.3), (3, 12, 0.4), (7, 7, 0.5), (5, 40, 0.2),
                                     (40, 6, -0.25), (7, 60, 0.0)):
            with self.subTest(first=first, second=second):
                a, b = untied(first, first, shift), untied(second, 100 + second)
                expected = mannwhitneyu(a, b, alternative="two-sided", method="exact")
                u_value, p_value = ranktest.u_test(a, b)
                self.assertEqual(u_value, expected.statistic)
                self.assertAlmostEqual(p_value / expected.pvalue, 1, places=9)

    def test_normal_for_many_runs_or_ties(self):
        # 8 runs each, or 7 with a tie: the normal approximation, whose p
        # differs from the exact one here by more than 0.1%.
        from scipy.stats import mannwhitneyu
        tied = untied(7, 1, 0.35)
        tied[3] = tied[2]
        for a, b in ((untied(8, 1, 0.35), untied(8, 2)), (tied, untied(7, 2))):
            with self.subTest(first=len(a), ties=len(set(a)) < len(a)):
                normal = mannwhitneyu(a, b, alternative="two-sided", method="asymptotic")
                exact = mannwhitneyu(a, b, alternative="two-sided", method="exact")
                self.assertGreater(abs(normal.pvalue / exact.pvalue - 1), 1e-3)
                self.assertAlmostEqual(ranktest.u_test(a, b)[1] / normal.pvalue, 1, places=9)

    def test_at_the_switch_from_counting(self):
        # Five runs against the most that are counted (160,000: work of
        # exactly EXACT_WORK) and one more: counted
        # on one side, the uniform ranks' sum on the other, both within 1e-6
        # of the counted p-value over the p-values that decide verdicts
        # (the plain normal approximation is 3% off at 0.05, 23% at 0.01).
        few, many = 5, last_counted(5)
        self.assertEqual(few * (few * many // 2), intervals.EXACT_WORK)
        for second, method in ((many, ranktest.exact_p), (many + 1, ranktest.uniform_sum_p)):
            pairs, spread = few * second, math.sqrt(few * second * (few + second + 1) / 12)
            for z in (-3.0, -2.6, -1.96, -1.64, -1.0):
                u_value = math.floor(pairs / 2 + z * spread)
                with self.subTest(second=second, z=z):
                    exact = 2 * exact_below(few, second, u_value)
                    found = ranktest.uniform_sum_p(u_value, few, second)
                    self.assertAlmostEqual(found / exact, 1, delta=1e-6)
                    self.assertEqual(method(u_value, few, second),
                                     ranktest.exact_p(u_value, few, second) if method is
                                     ranktest.exact_p else found)
            with self.subTest(chosen=second):
                a, b = untied(few, 3, 0.004), untied(second, 4)
                u_value, p_value = ranktest.u_test(a, b)
                self.assertEqual(p_value, method(int(u_value), few, second))


class Critical(unittest.TestCase):
    """U's critical value of the shift's interval, counted while cheap and
    approximated beyond: at and beyond the switch the approximation's c
    has a tail P(U <= c) (the p-value of the interval's end) within 0.5% of
    its counted value, at most the level's, and lies near the counted c."""

    def test_at_and_beyond_the_switch(self):
        many = last_counted(7)
        for first, second in ((7, many), (7, many + 1), (20, 10000), (20, 10001),
                              (100, 400), (100, 401), (60, 1200)):
            with self.subTest(first=first, second=second):
                c, coverage = intervals.u_critical(first, second)
                tail = exact_below(first, second, c)
                self.assertAlmostEqual((1 - coverage) / 2 / tail, 1, delta=5e-3)
                self.assertLessEqual(tail, (1 - intervals.LEVEL) / 2 * (1 + 5e-3))
                self.assertGreater(exact_below(first, second, c + 200),
                                   (1 - intervals.LEVEL) / 2)
                if intervals.is_exact(first, second):
                    self.assertGreater(exact_below(first, second, c + 1),
                                       (1 - intervals.LEVEL) / 2)


class Differences(unittest.TestCase):
    """The k-th smallest pairwise difference without forming the
    differences is the one sorting them gives, ties, infinities and unknown
    differences (of equal infinities) included."""

    VALUES = (1.0, 2.0, 0.5, math.inf, -math.inf, 0.0, 1e308, -1e308)

    def test_against_sorting(self):
        chosen = random.Random(7)
        for trial in range(60):
            xs = [chosen.choice(self.VALUES) if chosen.random() < 0.4 else chosen.gauss(0, 1)
                  for _ in range(chosen.randint(1, 8))]
            ys = [chosen.choice(self.VALUES) if chosen.random() < 0.4 else chosen.gauss(0, 1)
                  for _ in range(chosen.randint(1, 8))]
            listed = intervals.listed(xs, ys)
            for rank in range(1, len(xs) * len(ys) + 1):
                for nan_low in (True, False):
                    with self.subTest(xs=xs, ys=ys, rank=rank, nan_low=nan_low):
                        self.assertEqual(differences.kth(xs, ys, rank, nan_low),
                                         listed(rank, nan_low))

    def test_shift_ratio_beyond_the_listed_pairs(self):
        # Seven runs against just more than the pairs that are sorted, with
        # a run of no measurable time on each side: the estimate, interval
        # and coverage as sorting every difference gives them.
        few = [2.0 ** k for k in (0.1, 0.5, 0.2, 0.9, 0.3, 0.6)] + [math.inf]
        many = untied(intervals.LISTED_PAIRS // len(few) + 1, 8, 0.5) + [math.inf]
        logs_a = [intervals.log_rate(r) for r in few]
        logs_b = [intervals.log_rate(r) for r in many]
        listed = intervals.listed(logs_a, logs_b)
        pairs = len(few) * len(many)
        known = [b - a for b in logs_b for a in logs_a if not math.isnan(b - a)]
        self.assertEqual(len(known), pairs - 1)
        estimate = math.exp(statistics.median(known))
        c, coverage = intervals.u_critical(len(few), len(many))
        found = intervals.shift_ratio(few, many)
        self.assertEqual(found, (estimate, (math.exp(listed(c + 1, True)),
                                            math.exp(listed(pairs - c, False)), coverage)))


class MedianInterval(unittest.TestCase):
    """The order-statistic interval of a median counts the binomial
    distribution in integers up to EXACT_COUNT values and in floats
    beyond, where it takes the same k and a coverage within 1e-9."""

    def test_at_and_beyond_the_switch(self):
        at = intervals.EXACT_COUNT
        for count in (at - 1, at, at + 1, at + 2, 2 * at + 1):
            with self.subTest(count=count):
                exact = intervals.interval_rank_exact(count)
                found = intervals.interval_rank(count)
                self.assertEqual(found[0], exact[0])
                if count <= at:
                    self.assertEqual(found, exact)
                else:
                    self.assertAlmostEqual(found[1], exact[1], delta=1e-9)
        # Far beyond: k where the normal approximation puts it.
        k, coverage = intervals.interval_rank(1_000_000)
        self.assertAlmostEqual((500_000 - k) / 500, 1.96, delta=0.01)
        self.assertGreaterEqual(coverage, intervals.LEVEL)


# A gate's line at 5%: 0.95.
PERCENT = 5


class Advice(unittest.TestCase):
    """The runs an undecided gate advises."""

    def test_needed(self):
        # Estimate 0.9 below the line 0.95; its upper side log(0.96 / 0.9)
        # = 0.0645 against log(0.95 / 0.9) = 0.0541.
        ratio = (math.log(0.96 / 0.9) / math.log(0.95 / 0.9)) ** 2
        cases = [
            # 20 and 20: 2 ratio / (2 / 20) = 28.5, so 29.
            ((20, 20), (0.85, 0.96), 29),
            # 7 and 55: 2 ratio / (1/7 + 1/55) = 17.7, below the runs made:
            # one more than the most made.
            ((7, 55), (0.85, 0.96), 56),
            # 20 rounds: ratio / (1 / 20) = 28.5, so 29.
            ((20,), (0.85, 0.96), 29),
            # A side of the interval unbounded (a zero rate): no number.
            ((20, 20), (0.85, math.inf), None),
            ((20, 20), (0.0, 0.96), 29),
        ]
        for counts, interval, expected in cases:
            with self.subTest(counts=counts, interval=interval):
                self.assertEqual(gate.needed(0.9, (*interval, 0.95), 0.95, counts), expected)
        self.assertAlmostEqual(20 * ratio, 28.5, places=1)
        # Far too close to the line: the advice says only that it is more.
        self.assertEqual(gate.needed(0.9499, (0.85, 0.96, 0.95), 0.95, (20, 20)),
                         gate.MOST_ADVISED + 1)

    def test_zero_rate(self):
        # B's runs at 0 GFLOPS and at rates around A's: the interval reaches
        # 0, and the gate cannot tell a number of runs.
        a = [5.0, 5.02, 4.98, 5.01, 4.99, 5.03]
        for b, status in (([0.0, 4.8, 4.9, 5.1, 5.2, 4.7], EXIT_UNDECIDED),
                          ([0.0] * 6, EXIT_SLOWER)):
            with self.subTest(b=b):
                decided = gate.decide(a, b, PERCENT)
                self.assertEqual(decided.status, status)
                if status == EXIT_UNDECIDED:
                    self.assertEqual(decided.interval[0], 0.0)
                    self.assertIsNone(decided.needed)
                    self.assertIn("the present spread tells no number", gate_lines.advice(decided))


class PairedRounds(unittest.TestCase):
    """The rounds a paired estimate counts: those where both rates are
    finite and above zero."""

    def test_rounds_counted(self):
        base = [1.0, 2.0, None, 4.0, 0.0, 1.0, math.inf, 2.0, 5.0, 1.0]
        rates = [1.1, 2.4, 3.0, None, 1.0, 0.0, 2.0, math.inf, 5.5, 1.2]
        # Rounds 1, 2, 9 and 10 give 1.1, 1.2, 1.1 and 1.2.
        estimate, interval, counts = effect.effect(base, rates, paired_rounds=True)
        self.assertEqual(counts, (4,))
        self.assertAlmostEqual(estimate, 1.15, places=12)
        self.assertIsNone(interval)


class Extremes(unittest.TestCase):
    """Rates at the ends of the doubles, zero, integers beyond them and all
    alike give a result or a refusal, never an exception."""

    STEADY = [5.0, 5.02, 4.98, 5.01, 4.99, 5.03]
    RATES = {"1e40": [1e40] * 6, "10**40": [10 ** 40] * 6, "10**400": [10 ** 400] * 6,
             "1e-300": [1e-300] * 6, "zero": [0.0] * 6, "alike": [5.0] * 6,
             "mixed": [1e40, 1e-300, 0, 5.0, 10 ** 40, 2.0]}

    def test_two_series(self):
        for name, rates in self.RATES.items():
            for a, b in ((self.STEADY, rates), (rates, rates)):
                with self.subTest(name=name, alike=a is b):
                    _, p_value = ranktest.u_test(a, b)
                    self.assertTrue(0 <= p_value <= 1, p_value)
                    floats = [summary.as_rate(r) for r in rates]
                    estimate, interval, _ = effect.effect(
                        a if a is self.STEADY else floats, floats)
                    # All alike at no or no measurable time: no difference is known.
                    unknown = a is b and name in ("zero", "10**400")
                    self.assertEqual(math.isnan(estimate), unknown)
                    decided = gate.decide(a if a is self.STEADY else floats, floats, PERCENT)
                    self.assertIn(decided.status, (EXIT_OK, EXIT_SLOWER, EXIT_UNDECIDED))
                    gate_lines.gate_line(decided, "B", "A")

    def test_paired(self):
        runs = [{"index": i, "ok": True, "gflops": r} for i, r in enumerate([5.0] * 6, 1)]
        for name, rates in self.RATES.items():
            with self.subTest(name=name):
                other = [{"index": i, "ok": True, "gflops": r} for i, r in enumerate(rates, 1)]
                entry = interleaved_file.paired_comparison("a", runs, "b", other, 6)
                p_value = entry["wilcoxon"]["p_value"]
                self.assertTrue(p_value is None or 0 <= p_value <= 1, p_value)
                self.assertTrue(entry["verdict"])


if __name__ == "__main__":
    if importlib.util.find_spec("scipy") is None:
        print("SKIPPED: SciPy is missing (Debian: python3-scipy)")
        sys.exit(SKIPPED)
    unittest.main()
