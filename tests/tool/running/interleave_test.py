#!/usr/bin/python3
"""matbench-runs with several programs interleaved in rounds, against
stand-ins for matbench: the rotating order, the programs' names, the paired
statistics (worked out here by hand and by counting), the files and their
checks when read back, the regression gate and the counts chosen by
precision. Skipped (77) without SciPy.

Environment: MATBENCH_RUNS (the command, beside which its package lies).
"""
import csv
import importlib.util
import itertools
import json
import math
import hashlib
import os
import pty
import signal
import subprocess
import sys
import tempfile
import time
import unittest

sys.dont_write_bytecode = True
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), os.pardir, "support"))
from stand_in import StandIn, at_rate, read_all, read_json, report, run_tool  # noqa: E402
from stand_in import TOOL_SECONDS, reaped  # noqa: E402

TOOL = os.environ.get("MATBENCH_RUNS", "")
sys.path.insert(0, os.path.dirname(TOOL))
from matbench_runs import UsageError  # noqa: E402
from matbench_runs.statistics import gate, intervals  # noqa: E402
from matbench_runs.running import programs, rounds  # noqa: E402
from matbench_runs.documents import kinds  # noqa: E402
from matbench_runs.documents import interleaved_file  # noqa: E402

SKIPPED = 77
PROGRAM_FIELDS = {"binary", "compiler", "binary_comment"}
MACHINE_FIELDS = {"date", "host", "cpu_model", "cpu_mhz", "logical_cpus", "physical_cores",
                  "caches", "memory_bytes", "kernel", "governor", "boost",
                  "transparent_huge_pages", "load_average_before", "load_average_after",
                  "clock_tick_seconds", "pinned_cpu", "warmup", "runs_requested",
                  "tool_version", "allowed_cpus", "pinned", "smt_siblings_online",
                  "virtual_machine", "steal_seconds", "scheduler"}

# The interval of the median from the sign test's tables: n -> (k, coverage
# 1 - 2 P(B <= k - 1)), B binomial(n, 1/2); at 95% and at 97.5%.
SIGN_TEST_95 = {5: None, 6: (1, 1 - 2 / 64), 7: (1, 1 - 2 / 128), 8: (1, 1 - 2 / 256),
                9: (2, 1 - 2 * 10 / 512), 10: (2, 1 - 2 * 11 / 1024),
                12: (3, 1 - 2 * 79 / 4096), 20: (6, 1 - 2 * 21700 / 2 ** 20)}
SIGN_TEST_975 = {6: None, 7: (1, 1 - 2 / 128), 8: (1, 1 - 2 / 256), 10: (2, 1 - 2 * 11 / 1024),
                 12: (2, 1 - 2 * 13 / 4096)}

# Rates of the first program, far apart, so that the ratio of the medians
# and the mean ratio are unlike the median ratio.
BASE = [4.0, 5.0, 3.0, 6.0, 4.5, 3.5, 5.5, 2.0, 4.2, 3.8, 5.2, 4.8]


def signed_rank(logs):
    """(statistic, two-sided p) of the signed-rank test by counting: of all
    2**n signs of the ranks 1..n, those whose positive sum is no more than
    the smaller of the two sums seen; zeros are dropped, magnitudes distinct."""
    nonzero = [value for value in logs if value != 0]
    rank = {abs(value): r for r, value in enumerate(sorted(nonzero, key=abs), 1)}
    plus = sum(rank[abs(v)] for v in nonzero if v > 0)
    minus = sum(rank[abs(v)] for v in nonzero if v < 0)
    smaller, n = min(plus, minus), len(nonzero)
    count = sum(1 for signs in itertools.product((0, 1), repeat=n)
                if sum(r for r, sign in zip(range(1, n + 1), signs) if sign) <= smaller)
    return smaller, min(1.0, 2 * count / 2 ** n)


def good_runs(rates):
    """Run records of these rates, round by round; None: Infinity."""
    return [{"index": r, "ok": True, "seconds": 5.0, "gflops": rate}
            for r, rate in enumerate(rates, 1)]


class Scratch(unittest.TestCase):
    """Each case in a directory of its own."""

    def setUp(self):
        self.scratch = tempfile.TemporaryDirectory()
        self.addCleanup(self.scratch.cleanup)
        self.dir = self.scratch.name

    def file(self, name):
        return os.path.join(self.dir, name)

    def stand_in(self, path, rates, **options):
        """A stand-in at `path` (under the scratch directory) with these rates."""
        directory, name = os.path.split(self.file(path))
        os.makedirs(directory, exist_ok=True)
        return StandIn(directory, name, [at_rate(rate) for rate in rates], **options)


class Rotation(Scratch):
    """Round r starts with program (r - 1) mod n and goes on in turn."""

    def test_orders(self):
        cases = [((1, 1), [0]), ((1, 2), [0, 1]), ((2, 2), [1, 0]), ((3, 2), [0, 1]),
                 ((1, 3), [0, 1, 2]), ((2, 3), [1, 2, 0]), ((3, 3), [2, 0, 1]), ((4, 3), [0, 1, 2])]
        for arguments, order in cases:
            with self.subTest(arguments=arguments):
                self.assertEqual(rounds.order(*arguments), order)
        # Over n rounds each program runs once in each place.
        for count in (2, 3, 5):
            places = [rounds.order(number, count) for number in range(1, count + 1)]
            for place in range(count):
                self.assertEqual(sorted(order[place] for order in places), list(range(count)))

    def test_order_of_the_runs(self):
        log = self.file("log")
        names = ("x", "y", "z")
        for name in names:
            self.stand_in(name, [4.0], log=log)
        status, _, err = run_tool(TOOL, "run", "-n", "4", "--warmup", "--json", self.file("i.json"),
                                  *[self.file(name) for name in names])
        self.assertEqual(status, 0, err)
        with open(log, encoding="ascii") as stream:
            ran = [os.path.basename(line.strip()) for line in stream]
        # The warm-up round in the order given, then the rounds' rotation.
        self.assertEqual(ran, list("xyz" "xyz" "yzx" "zxy" "xyz"))
        document = read_json(self.file("i.json"))
        self.assertEqual(document["rounds"], [
            {"round": 1, "order": ["x", "y", "z"]}, {"round": 2, "order": ["y", "z", "x"]},
            {"round": 3, "order": ["z", "x", "y"]}, {"round": 4, "order": ["x", "y", "z"]}])
        self.assertEqual([[run["index"] for run in part["runs"]] for part in document["programs"]],
                         [[1, 2, 3, 4]] * 3)


class Names(Scratch):
    """Each program named by NAME=PATH or by the shortest part of its path
    that tells it from the others."""

    def test_names_from_paths(self):
        cases = [
            (["/w/build-gcc/matbench", "/w/build-clang/matbench"], [None, None],
             ["build-gcc/matbench", "build-clang/matbench"]),
            (["/w/a/x", "/w/b/x"], [None, None], ["a/x", "b/x"]),
            (["/w/a/x", "/w/b/x", "/w/c/y"], [None, None, None], ["a/x", "b/x", "y"]),
            (["/a/b/c", "/x/b/c"], [None, None], ["a/b/c", "x/b/c"]),
            (["/m", "/a/m"], [None, None], ["/m", "a/m"]),
            (["/w/m", "/w/m"], [None, None], ["m", "m#2"]),
            (["/w/m", "/w/m", "/v/m"], [None, None, None], ["w/m", "w/m#2", "v/m"]),
            # A name given is not taken again by a path.
            (["/w/p/m", "/w/q/m"], ["m", None], ["m", "q/m"]),
            (["/w/p/a", "/w/q/m"], ["m", None], ["m", "q/m"]),
            (["/w/p/m", "/w/q/m"], ["fast", "slow"], ["fast", "slow"]),
        ]
        for paths, given, names in cases:
            with self.subTest(paths=paths, given=given):
                self.assertEqual(programs.names(paths, given), names)
        with self.assertRaisesRegex(UsageError, "the name n is given to two programs"):
            programs.names(["/w/a", "/w/b"], ["n", "n"])

    def test_name_or_path(self):
        cases = [("gcc=build/matbench", ("gcc", "build/matbench")),
                 ("g-12.2_x+y=b", ("g-12.2_x+y", "b")),
                 ("build/a=b", (None, "build/a=b")), ("./a=b", (None, "./a=b")),
                 ("=x", (None, "=x")), ("gcc=", (None, "gcc=")), ("g c=x", (None, "g c=x"))]
        for text, split in cases:
            with self.subTest(text=text):
                self.assertEqual(programs.split_argument(text), split)

    def test_named_in_the_file(self):
        for path in ("a/x", "b/x"):
            self.stand_in(path, [4.0])
        cases = [([self.file("a/x"), self.file("b/x")], ["a/x", "b/x"]),
                 (["fast=" + self.file("a/x"), "slow=" + self.file("b/x")], ["fast", "slow"])]
        for arguments, names in cases:
            with self.subTest(arguments=arguments):
                status, out, err = run_tool(TOOL, "run", "-n", "1", "--json", self.file("i.json"),
                                            *arguments)
                self.assertEqual(status, 0, err)
                document = read_json(self.file("i.json"))
                self.assertEqual([part["name"] for part in document["programs"]], names)
                self.assertEqual([part["binary"] for part in document["programs"]],
                                 [self.file("a/x"), self.file("b/x")])
                self.assertIn(f"  {names[1]}: {self.file('b/x')} (unknown compiler)\n", out)

    def test_same_program_twice(self):
        # An A/A run: one stand-in runs twice a round, under two names.
        stand_in = self.stand_in("x", [4.0])
        status, out, err = run_tool(TOOL, "run", "-n", "6", "--json", self.file("i.json"),
                                    stand_in.path, stand_in.path)
        self.assertEqual(status, 0, err)
        self.assertEqual(stand_in.calls(), 12)
        document = read_json(self.file("i.json"))
        self.assertEqual([part["name"] for part in document["programs"]], ["x", "x#2"])
        entry = document["paired"][0]
        self.assertEqual((entry["program"], entry["baseline"], entry["ratios"]),
                         ("x#2", "x", [1.0] * 6))
        self.assertEqual(entry["wilcoxon"], {"statistic": 0.0, "p_value": 1.0})
        self.assertEqual(entry["verdict"], "no significant difference between x and x#2 "
                                           "(95% CI [1.000, 1.000] of x#2 / x, p = 1 >= 0.05)")
        self.assertIn(f"verdict: {entry['verdict']}\n", out)


class Intervals(unittest.TestCase):
    """The order-statistic interval of a median against the sign test's tables."""

    def test_rank_and_coverage(self):
        for table, level in ((SIGN_TEST_95, 0.95), (SIGN_TEST_975, 0.975)):
            for count, expected in table.items():
                with self.subTest(count=count, level=level):
                    found = intervals.interval_rank(count, level)
                    if expected is None:
                        self.assertIsNone(found)
                    else:
                        self.assertEqual(found[0], expected[0])
                        self.assertAlmostEqual(found[1], expected[1], places=12)

    def test_median_interval(self):
        # Ten values, unsorted: k = 2, so the second smallest and second largest.
        values = [7.0, 1.0, 9.0, 3.0, 10.0, 2.0, 8.0, 4.0, 6.0, 5.0]
        self.assertEqual(intervals.median_interval(values), (2.0, 9.0, 1 - 2 * 11 / 1024))
        self.assertIsNone(intervals.median_interval(values[:5]))

    # U's critical value c at 95%: 1 - 2 P(U <= c) >= 0.95, from the counts of
    # the C(m + n, m) orders with U = 0, 1, 2, ... (partitions of U into at
    # most m parts of at most n): (m, n) -> (c, the counts up to c + 1).
    U_TABLE = {(3, 3): (None, [1, 1]), (3, 4): (None, [1, 1]), (3, 5): (0, [1, 1]),
               (4, 4): (0, [1, 1]), (4, 5): (1, [1, 1, 2]), (4, 6): (2, [1, 1, 2, 3]),
               (5, 5): (2, [1, 1, 2, 3]), (7, 7): (8, [1, 1, 2, 3, 5, 7, 11, 15, 20, 26])}

    def test_u_critical_values(self):
        for (m, n), (c, counts) in self.U_TABLE.items():
            with self.subTest(m=m, n=n):
                self.assertEqual(intervals.u_counts(m, n, len(counts) - 1), counts)
                found = intervals.u_critical(m, n)
                if c is None:
                    self.assertIsNone(found)
                    continue
                self.assertEqual(found[0], c)
                total = math.comb(m + n, m)
                self.assertAlmostEqual(found[1], 1 - 2 * sum(counts[:c + 1]) / total, places=12)
                # One more would take the coverage below 95%.
                self.assertLess(1 - 2 * sum(counts) / total, 0.95)
        # The published table's values for larger samples.
        for size, c in ((6, 5), (8, 13), (10, 23), (20, 127)):
            with self.subTest(size=size):
                self.assertEqual(intervals.u_critical(size, size)[0], c)

    def test_u_critical_of_large_samples(self):
        # Beyond the exact distribution's sizes, the approximation's critical
        # value is the exact one, and its coverage within a thousandth.
        for m, n in ((intervals.EXACT_SIZE + 1, intervals.EXACT_SIZE + 1),
                     (intervals.EXACT_SIZE + 1, intervals.EXACT_SIZE + 40)):
            with self.subTest(m=m, n=n):
                counts = intervals.u_counts(m, n, m * n // 2)
                total = math.comb(m + n, m)
                exact = max(c for c in range(len(counts))
                            if 1 - 2 * sum(counts[:c + 1]) / total >= 0.95)
                c, coverage = intervals.u_critical(m, n)
                self.assertEqual(c, exact)
                self.assertAlmostEqual(coverage, 1 - 2 * sum(counts[:c + 1]) / total, places=3)

    # Rates 2**k, so that the differences of log rates are whole multiples
    # of log 2 and ties among them are exact.
    # Five and five (25 differences, c = 2): A 2**[0, 1, 1, 3, 6], B
    # 2**[-1, 0, 2, 2, 4]. The differences of the exponents, sorted:
    # -7, -6, -4 -4 -4, -3, -2 -2 -2, -1 (5 times), 0, 1 (5 times), 2 2, 3 3, 4.
    # The 13th is -1; the 3rd -4 and the 23rd 3. The ratio of the medians
    # is 2**(2 - 1) = 2, the ratio of the geometric means 2**-0.8.
    ODD = ([0, 1, 1, 3, 6], [-1, 0, 2, 2, 4], 2 ** -1, (2 ** -4, 2 ** 3), 1 - 2 * 4 / 252)
    # Four and six (24 differences, c = 2), a tie in B: A 2**[0, 1, 2, 5], B
    # 2**[-1, 0, 1, 3, 3, 4]. Sorted: -6, -5, -4, -3, -2 (4 times),
    # -1 (4 times), 0 0, 1 1 1, 2 2 2, 3 3 3, 4. The 12th and 13th are -1 and
    # 0, so the estimate is 2**-0.5; the 3rd is -4 and the 22nd 3. The ratio
    # of the medians is 5 / 3.
    EVEN = ([0, 1, 2, 5], [-1, 0, 1, 3, 3, 4], 2 ** -0.5, (2 ** -4, 2 ** 3), 1 - 2 * 4 / 210)

    def test_shift_ratio(self):
        for name, (a, b, estimate, interval, coverage) in (("odd", self.ODD),
                                                            ("even", self.EVEN)):
            with self.subTest(name):
                found, (low, high, covered) = intervals.shift_ratio(
                    [2.0 ** k for k in a], [2.0 ** k for k in b])
                self.assertAlmostEqual(found, estimate, places=12)
                self.assertAlmostEqual(low, interval[0], places=12)
                self.assertAlmostEqual(high, interval[1], places=12)
                self.assertAlmostEqual(covered, coverage, places=12)
        # Three and three: no interval, an estimate still (9 differences:
        # -2, -1 -1, 0 0 0, 1 1, 2 of the exponents).
        self.assertEqual(intervals.shift_ratio([1.0, 2.0, 4.0], [1.0, 2.0, 4.0]), (1.0, None))

    def test_shift_ratio_without_measurable_time(self):
        finite = [1.0, 2.0, 4.0, 8.0]
        # B's run of no measurable time: 5 of the 25 differences are
        # infinite, so the 23rd is too; the 3rd is -3 log 2 as without it.
        _, (low, high, _) = intervals.shift_ratio(finite + [16.0], finite + [math.inf])
        self.assertAlmostEqual(low, 2 ** -3, places=12)
        self.assertEqual(high, math.inf)
        # One on each side: their difference is unknown and widens both ends.
        estimate, (low, high, _) = intervals.shift_ratio(finite + [math.inf],
                                                          finite + [math.inf])
        self.assertEqual((estimate, low, high), (1.0, 0.0, math.inf))


class PairedStatistics(unittest.TestCase):
    """Median ratio, interval, signed-rank test and verdict of b against a
    on tables of per-round rates; the interval decides the verdict, as it
    decides the gate, and a test that disagrees is named. Each case: its ratios (or None for a round
    of Infinity), then by hand the median ratio, the interval, the
    statistic, the p-value and the verdict."""

    ONE_SIDED = [0.07, -0.02, 0.10, -0.04, 0.05, -0.01, 0.09, -0.03, 0.06, 0.08]
    EXCLUDES_ONE = [0.03, 0.01, -0.10, 0.05, 0.09, 0.02, 0.07, 0.04, 0.08, 0.06]
    HOLDS_ONE = [0.05, -0.01, 0.08, 0.03, -0.02, 0.10, 0.04, 0.07, 0.06, 0.09]
    SLOWER = [-0.05, 0.01, -0.12, -0.03, -0.08, -0.02, -0.10, -0.06, -0.11, -0.04, -0.09, -0.07]
    e = math.exp
    CASES = [
        # Ratio of the medians 4.63 / 4.25 = 1.089, mean ratio 1.0625.
        ("faster", [1.10, 1.02, 1.06, 1.04, 1.08, 1.12, 1.03, 1.05],
         1.055, (1.02, 1.12), 0, 2 / 256,
         "b is 5.5% faster than a (95% CI [1.020, 1.120] of b / a, p = 0.00781 < 0.05)"),
        # Negative ranks 1 to 4: W = 10, 43 of 1024 sign patterns as low;
        # a one-sided test would give p = 0.042.
        ("two-sided", list(map(e, ONE_SIDED)), (e(0.05) + e(0.06)) / 2,
         (e(-0.03), e(0.09)), 10, 2 * 43 / 1024,
         "no significant difference between a and b (95% CI [0.970, 1.094] of b / a, "
         "p = 0.084 >= 0.05)"),
        ("interval without 1, test above 0.05", list(map(e, EXCLUDES_ONE)),
         (e(0.04) + e(0.05)) / 2, (e(0.01), e(0.08)), 10, 2 * 43 / 1024,
         "b is 4.6% faster than a: the 95% CI [1.010, 1.083] of b / a lies above 1, though "
         "p = 0.084 >= 0.05"),
        # Negative ranks 1 and 2: W = 3, 5 patterns as low.
        ("test below 0.05, interval with 1", list(map(e, HOLDS_ONE)),
         (e(0.05) + e(0.06)) / 2, (e(-0.01), e(0.09)), 3, 2 * 5 / 1024,
         "no significant difference between a and b: the 95% CI [0.990, 1.094] of b / a holds 1, "
         "though p = 0.00977 < 0.05"),
        ("slower, twelve rounds", list(map(e, SLOWER)), (e(-0.07) + e(-0.06)) / 2,
         (e(-0.10), e(-0.03)), 1, 2 * 2 / 4096,
         "b is 6.3% slower than a (95% CI [0.905, 0.970] of b / a, p = 0.000977 < 0.05)"),
        # Equal rates are dropped from the test, which stays exact on the
        # six others; they stay in the interval.
        ("equal rates", [1.0, 1.03, 1.0, 1.05, 1.02, 1.06, 1.01, 1.04], 1.025, (1.0, 1.06),
         0, 2 / 64, "no significant difference between a and b: the 95% CI [1.000, 1.060] "
         "of b / a holds 1, though p = 0.0312 < 0.05"),
        ("a round of Infinity", [1.02, 1.04, None, 1.01, 1.03, 1.05, 1.06], 1.035, (1.01, 1.06),
         0, 2 / 64, "b is 3.5% faster than a (95% CI [1.010, 1.060] of b / a, p = 0.0312 < 0.05)"),
        ("five rounds", [1.01, 1.02, 1.03, 1.04, 1.05], 1.03, None, 0, 2 / 32,
         "too few rounds: 5 usable rounds give no 95% interval of the median ratio; "
         "run at least 6"),
    ]

    def test_cases(self):
        for what, ratios, median, interval, statistic, p_value, verdict in self.CASES:
            with self.subTest(what):
                a = good_runs(BASE[:len(ratios)])
                b = good_runs([None if r is None else rate * r
                               for rate, r in zip(BASE, ratios)])
                entry = interleaved_file.paired_comparison("a", a, "b", b, len(ratios))
                usable = [r for r in ratios if r is not None]
                # The counted test agrees with the hand's figures.
                self.assertEqual(signed_rank([math.log(r) for r in usable]),
                                 (statistic, p_value))
                self.assertEqual(len(entry["ratios"]), len(ratios))
                for found, given in zip(entry["ratios"], ratios):
                    if given is None:
                        self.assertIsNone(found)
                    else:
                        self.assertAlmostEqual(found, given, places=12)
                self.assertAlmostEqual(entry["median_ratio"], median, places=12)
                if interval is None:
                    self.assertIsNone(entry["interval"])
                    self.assertIsNone(entry["coverage"])
                else:
                    for found, expected in zip(entry["interval"], interval):
                        self.assertAlmostEqual(found, expected, places=12)
                    self.assertAlmostEqual(entry["coverage"], SIGN_TEST_95[len(usable)][1],
                                           places=12)
                self.assertEqual(entry["wilcoxon"]["statistic"], statistic)
                self.assertAlmostEqual(entry["wilcoxon"]["p_value"], p_value, places=12)
                self.assertEqual(entry["verdict"], verdict)


class InterleavedRun(unittest.TestCase):
    """Two programs in eight rounds: the document, the CSV, the Markdown,
    the summary printed, the file read back and compared."""

    RATIOS = [1.10, 1.02, 1.06, 1.04, 1.08, 1.12, 1.03, 1.05]
    A = BASE[:8]
    # Exact to the report's three decimals.
    B = [4.4, 5.1, 3.18, 6.24, 4.86, 3.92, 5.665, 2.1]
    PAIRED = ["clang/matbench / gcc/matbench: median ratio 1.055 of 8 rounds, 95% CI "
              "[1.020, 1.120] (coverage 99.2%), Wilcoxon signed-rank W = 0, p = 0.00781",
              "verdict: clang/matbench is 5.5% faster than gcc/matbench (95% CI [1.020, 1.120] "
              "of clang/matbench / gcc/matbench, p = 0.00781 < 0.05)"]

    @classmethod
    def setUpClass(cls):
        cls.scratch = tempfile.TemporaryDirectory()
        for name, rates in (("gcc", cls.A), ("clang", cls.B)):
            os.makedirs(cls.file(name))
            StandIn(cls.file(name), "matbench", [at_rate(rate) for rate in rates])
        cls.status, cls.out, cls.err = run_tool(
            TOOL, "run", "-n", "8", "--json", cls.file("i.json"), "--csv", cls.file("i.csv"),
            "--markdown", cls.file("i.md"), cls.file("gcc/matbench"), cls.file("clang/matbench"))
        cls.document = read_json(cls.file("i.json"))

    @classmethod
    def tearDownClass(cls):
        cls.scratch.cleanup()

    @classmethod
    def file(cls, name):
        return os.path.join(cls.scratch.name, name)

    def test_document(self):
        self.assertEqual(self.status, 0, self.err)
        document = self.document
        self.assertEqual(set(document), {"format", "version", "kind", "status", "context",
                                         "programs", "rounds", "paired", "stopped", "warnings"})
        self.assertEqual((document["format"], document["kind"], document["status"],
                          document["stopped"]), ("matbench-runs", "interleaved", "complete", None))
        self.assertEqual(set(document["context"]), MACHINE_FIELDS)
        self.assertEqual(document["context"]["runs_requested"], 8)
        for part, name, rates in zip(document["programs"], ("gcc", "clang"), (self.A, self.B)):
            binary = self.file(f"{name}/matbench")
            self.assertEqual(set(part), {"name", "binary", "context", "runs", "summary",
                                         "warnings"})
            self.assertEqual((part["name"], part["binary"]), (f"{name}/matbench", binary))
            with open(binary, "rb") as stream:
                digest = hashlib.sha256(stream.read()).hexdigest()
            self.assertEqual(part["context"], {"binary": binary, "binary_sha256": digest,
                                               "compiler": None, "binary_comment": None,
                                               "build": None})
            self.assertEqual([(run["index"], run["gflops"]) for run in part["runs"]],
                             list(enumerate(rates, 1)))
            self.assertEqual(part["summary"]["runs"], 8)
            self.assertAlmostEqual(part["summary"]["gflops"]["median"],
                                   {"gcc": 4.25, "clang": 4.63}[name], places=12)
        self.assertEqual(len(document["rounds"]), 8)
        entry = document["paired"]
        self.assertEqual(len(entry), 1)
        entry = entry[0]
        self.assertEqual((entry["program"], entry["baseline"]), ("clang/matbench", "gcc/matbench"))
        for found, ratio in zip(entry["ratios"], self.RATIOS):
            self.assertAlmostEqual(found, ratio, places=12)
        self.assertAlmostEqual(entry["median_ratio"], 1.055, places=12)
        self.assertAlmostEqual(entry["coverage"], 1 - 2 / 256, places=12)
        self.assertEqual(entry["wilcoxon"], {"statistic": 0.0, "p_value": 2 / 256})

    def test_printed(self):
        lines = self.out.splitlines()
        self.assertEqual(lines[:3], ["matbench, interleaved:",
                                     f"  gcc/matbench: {self.file('gcc/matbench')} "
                                     "(unknown compiler)",
                                     f"  clang/matbench: {self.file('clang/matbench')} "
                                     "(unknown compiler)"])
        self.assertEqual(lines[4], "8 rounds of 2 programs, every report well formed.")
        # A block per program: its name, then the table as for a series.
        for name, low, median in (("gcc/matbench", "2.000", "4.250"),
                                  ("clang/matbench", "2.100", "4.630")):
            at = lines.index(f"{name}:")
            self.assertTrue(lines[at + 1].startswith("               min    median"))
            self.assertEqual(lines[at + 3].split()[:3], ["GFLOPS", low, median])
        self.assertEqual(lines[-2:], self.PAIRED)

    def test_csv(self):
        with open(self.file("i.csv"), encoding="utf-8") as stream:
            rows = list(csv.DictReader(stream))
        self.assertEqual(list(rows[0]), ["run", "ok", "seconds", "gflops", "wall_seconds",
                                         "failure", "series_status", "program", "round"])
        # In the order they ran: the rounds' orders alternate.
        expected = []
        for number in range(1, 9):
            order = ["gcc", "clang"] if number % 2 else ["clang", "gcc"]
            for name in order:
                rate = (self.A if name == "gcc" else self.B)[number - 1]
                expected.append((f"{name}/matbench", str(number), str(number), str(rate)))
        self.assertEqual([(r["program"], r["round"], r["run"], r["gflops"]) for r in rows],
                         expected)

    def test_markdown(self):
        with open(self.file("i.md"), encoding="utf-8") as stream:
            lines = stream.read().splitlines()
        self.assertTrue(lines[0].startswith("matbench, interleaved, on "))
        self.assertEqual(lines[2], "8 rounds of 2 programs, every report well formed.")
        for name, row in (("gcc/matbench", "| GFLOPS | 2.000 | 4.250 |"),
                          ("clang/matbench", "| GFLOPS | 2.100 | 4.630 |")):
            at = lines.index(f"**{name}** (unknown compiler):")
            self.assertEqual(lines[at + 2], "| | min | median | mean | max | stddev | CV % |")
            self.assertTrue(lines[at + 5].startswith(row), lines[at + 5])
        table = lines.index("| program | against | median ratio | 95% CI | coverage % | p | verdict |")
        warnings = [f"{part['name']}: {warning}" for part in self.document["programs"]
                    for warning in part["warnings"]] + self.document["warnings"]
        self.assertTrue(warnings)
        self.assertEqual(lines[table + 3:], ["", "Warnings:", ""] + [f"- {w}" for w in warnings])
        self.assertEqual(lines[table:table + 3], [
            "| program | against | median ratio | 95% CI | coverage % | p | verdict |",
            "|---|---|---:|---|---:|---:|---|",
            "| clang/matbench | gcc/matbench | 1.055 | [1.020, 1.120] | 99.2 | 0.00781 | "
            "clang/matbench is 5.5% faster than gcc/matbench (95% CI [1.020, 1.120] "
            "of clang/matbench / gcc/matbench, p = 0.00781 &lt; 0.05) |"])

    def test_programs_as_series(self):
        # What the plot draws: each program's runs with the machine's context and its own.
        found = interleaved_file.program_series(self.document)
        self.assertEqual([name for name, _ in found], ["gcc/matbench", "clang/matbench"])
        for (_, series), part in zip(found, self.document["programs"]):
            self.assertEqual((series["kind"], series["status"]), ("series", "complete"))
            self.assertEqual(series["runs"], part["runs"])
            self.assertEqual(series["context"], {**self.document["context"], **part["context"]})

    def test_read_back_and_compared(self):
        self.assertEqual(kinds.load(self.file("i.json")), self.document)
        status, out, err = run_tool(TOOL, "compare", self.file("i.json"))
        self.assertEqual(status, 0, err)
        self.assertEqual(out.splitlines(), [
            f"{self.file('i.json')}: 2 programs interleaved in 8 rounds, each paired round by "
            "round with the first",
            f"gcc/matbench ({self.document['context']['host']}, unknown compiler): median "
            "4.250 GFLOPS, 4.056 s, 8 runs",
            f"clang/matbench ({self.document['context']['host']}, unknown compiler): median "
            "4.630 GFLOPS, 3.720 s, 8 runs", *self.PAIRED])


class Progress(Scratch):
    """On a terminal: the round, the program and its last figure."""

    def test_terminal(self):
        paths = [self.stand_in(name, [rate]).path for name, rate in (("a", 4.0), ("b", 4.2))]
        leader, follower = pty.openpty()
        try:
            done = subprocess.run([TOOL, "run", "-n", "2", "--warmup", *paths], stderr=follower,
                                  stdout=subprocess.DEVNULL, timeout=TOOL_SECONDS, check=False)
            os.close(follower)
            shown = read_all(leader)
        finally:
            os.close(leader)
        self.assertEqual(done.returncode, 0)
        for text in ("round 0 (warm-up) of 2, a", "round 0 (warm-up) of 2, b",
                     "round 1 of 2, a", "round 2 of 2, b, last 4.200 GFLOPS (4.090 s)",
                     "round 2 of 2, a, last 4.000 GFLOPS (4.295 s)"):
            self.assertIn(text, shown)


class FailedRound(Scratch):
    """A failed run stops every program; the files keep what was measured."""

    def test_failure_in_the_third_round(self):
        self.stand_in("a", [4.0])
        self.stand_in("b", [4.2], after='if [ "$count" -eq 2 ]; then exit 3; fi')
        status, out, err = run_tool(TOOL, "run", "-n", "5", "--json", self.file("i.json"),
                                    "--csv", self.file("i.csv"), "--markdown", self.file("i.md"),
                                    self.file("a"), self.file("b"))
        self.assertEqual(status, 1, err)
        self.assertIn("matbench-runs: the run of b in round 3 of 5 failed: exit status 3\n", err)
        document = read_json(self.file("i.json"))
        self.assertEqual(document["status"], "failed")
        self.assertEqual([[run["ok"] for run in part["runs"]] for part in document["programs"]],
                         [[True] * 3, [True, True, False]])
        self.assertEqual(len(document["rounds"]), 3)
        self.assertEqual(document["paired"][0]["ratios"], [1.05, 1.05, None])
        status_line = "round 3 failed (b: exit status 3) after 2 rounds that were good."
        self.assertIn(status_line + "\n", out)
        with open(self.file("i.md"), encoding="utf-8") as stream:
            self.assertIn(f"**Incomplete:** {status_line}\n", stream.read())
        with open(self.file("i.csv"), encoding="utf-8") as stream:
            rows = list(csv.DictReader(stream))
        self.assertEqual([(r["program"], r["round"], r["ok"], r["series_status"]) for r in rows],
                         [("a", "1", "yes", "failed"), ("b", "1", "yes", "failed"),
                          ("b", "2", "yes", "failed"), ("a", "2", "yes", "failed"),
                          ("a", "3", "yes", "failed"), ("b", "3", "no", "failed")])
        status, _, err = run_tool(TOOL, "compare", self.file("i.json"))
        self.assertEqual(status, 2)
        self.assertIn("the interleaved run stopped at a failed run", err)


class InterruptedRound(Scratch):
    """A signal in a round: the rounds before it are written, marked
    incomplete with the signal, and the tool ends with 128 + its number."""

    def test_interrupt_in_the_second_round(self):
        for number, name in ((signal.SIGINT, "SIGINT"), (signal.SIGTERM, "SIGTERM"),
                             (signal.SIGHUP, "SIGHUP")):
            with self.subTest(name):
                self.interrupt(number, name)

    def interrupt(self, number, name):
        pid_file = self.file(f"pid-{name}")
        self.stand_in(f"a-{name}", [4.0])
        # Round 2 starts with b, whose second call blocks as a long run would.
        self.stand_in(f"b-{name}", [4.2], after=f'if [ "$count" -eq 1 ]; then echo $$ >"{pid_file}"; '
                                                'exec sleep 60; fi')
        tool = subprocess.Popen([TOOL, "run", "-n", "5", "--json", self.file(f"{name}.json"),
                                 self.file(f"a-{name}"), self.file(f"b-{name}")],
                                stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
        try:
            deadline = time.monotonic() + 30
            while not os.path.exists(pid_file) or not os.path.getsize(pid_file):
                self.assertLess(time.monotonic(), deadline, "the blocking run never started")
                time.sleep(0.05)
            tool.send_signal(number)
            out, err = tool.communicate(timeout=30)
        finally:
            reaped(tool, f"the tool interrupted by {name}")
        self.assertEqual(tool.returncode, 128 + number, err)
        self.assertIn(f"interrupted after 1 of 5 rounds, by {name}.\n", out)
        document = read_json(self.file(f"{name}.json"))
        self.assertEqual((document["status"], document["interrupted_by"]), ("interrupted", name))
        self.assertEqual([len(part["runs"]) for part in document["programs"]], [1, 1])
        with open(pid_file, encoding="ascii") as stream:
            self.assertFalse(os.path.exists(f"/proc/{stream.read().strip()}"),
                             "the interrupted run was left running")


# Seven runs each, every run of B slower than every run of A, one slow run in
# each: the medians 10.0 and 7.6 give B 24% slower. Of the 49 ratios B / A
# the 7 smallest are 4.4 over each run of A; the 8th is 7.5 / 10.2 and the
# 9th 7.55 / 10.2 = 0.7402. The 6 largest are over 8.1; then 7.8 / 9.8,
# 7.8 / 9.9 and, 9th, 7.7 / 9.8 = 0.7857. With U's critical value 8 the
# interval is [0.7402, 0.7857]. Each median's interval at 97.5% would be
# its series' extremes, [4.4 / 10.2, 7.8 / 8.1] = [0.4314, 0.9630].
MEASURED_A = [10.0, 10.1, 9.9, 10.2, 9.8, 10.05, 8.1]
MEASURED_B = [7.6, 7.5, 7.7, 7.8, 7.55, 7.65, 4.4]
# Its estimate, the 25th ratio: 7.7 / 10.1.
MEASURED_ESTIMATE = 7.7 / 10.1
MEASURED_INTERVAL = (7.55 / 10.2, 7.7 / 9.8)


class Gate(Scratch):
    """--fail-if-slower: status 3 when the whole 95% interval of B/A lies
    below 1 - PCT/100, 0 when it lies above, 4 when it straddles the line;
    2 where there is no interval. The verdict shows the same interval."""

    def series(self, name, rates):
        stand_in = self.stand_in(name, rates)
        path = self.file(name + ".json")
        status, _, err = run_tool(TOOL, "run", "-n", str(len(rates)), "--json", path,
                                  stand_in.path)
        self.assertEqual(status, 0, err)
        return path

    def interleaved(self, name, first, second, rounds):
        paths = [self.stand_in(f"{name}/{which}", rates).path
                 for which, rates in (("first", first), ("second", second))]
        path = self.file(name + ".json")
        status, _, err = run_tool(TOOL, "run", "-n", str(rounds), "--json", path, *paths)
        self.assertEqual(status, 0, err)
        return path

    def gate(self, files, percent):
        return run_tool(TOOL, "compare", *files, "--fail-if-slower", str(percent))

    def test_two_series(self):
        # Eight runs each (U's critical value 13): B/A lies between the 14th
        # smallest of the 64 ratios, 3.53 / 4.06 = 0.8695, and the 14th
        # largest, 3.54 / 4.01 = 0.8828; each series' extremes would give
        # [3.50 / 4.07, 3.57 / 4.00] = [0.860, 0.8925].
        a_rates = [4.03, 4.00, 4.07, 4.01, 4.05, 4.02, 4.06, 4.04]
        b_rates = [3.53, 3.50, 3.57, 3.51, 3.55, 3.52, 3.56, 3.54]
        ratios = sorted(b / a for b in b_rates for a in a_rates)
        self.assertEqual((ratios[13], ratios[-14]), (3.53 / 4.06, 3.54 / 4.01))
        a, b = self.series("a", a_rates), self.series("b", b_rates)
        few, one = self.series("few", b_rates[:3]), self.series("one", a_rates[:1])
        cases = [([a, b], 10, 3), ([a, b], 11.7, 3), ([a, b], 11.8, 4), ([a, b], 13, 4),
                 ([a, b], 13.1, 0), ([b, a], 0, 0), ([a, a], 5, 0), ([a, a], 0, 4),
                 ([a, one], 10, 2), ([few, few], 0, 2)]
        for files, percent, expected in cases:
            with self.subTest(files=[os.path.basename(f) for f in files], percent=percent):
                status, out, err = self.gate(files, percent)
                self.assertEqual(status, expected, out + err)
                self.assertIn("unpaired: the series ran at different times", out)
                if expected == 2:
                    # After the warnings on how the two series were measured.
                    self.assertEqual(err.splitlines()[-1], "matbench-runs: too few runs to gate "
                                     "B against A: no 95% interval of B / A")
                else:
                    words = {3: "gate failed: ", 0: "gate passed: ", 4: "gate undecided: "}
                    self.assertIn(words[expected], out)
        status, out, _ = self.gate([a, b], 11.7)
        self.assertIn("gate failed: B is slower than A by more than 11.7%: the 95% interval "
                      "[0.8695, 0.8828] of B / A (coverage 95.0%) lies below 0.883\n", out)
        _, out, _ = self.gate([a, b], 13.1)
        self.assertIn("gate passed: B is not slower than A by more than 13.1%: the 95% interval "
                      "[0.8695, 0.8828] of B / A (coverage 95.0%) lies above 0.869\n", out)
        # Without the option there is no gate and no status 3.
        self.assertEqual(run_tool(TOOL, "compare", a, b)[0], 0)

    def test_measured_slowdown(self):
        # The case of the two series above: the gate fails it, and the
        # verdict calls it slower with the gate's own interval.
        a, b = self.series("a", MEASURED_A), self.series("b", MEASURED_B)
        status, out, err = self.gate([a, b], 5)
        self.assertEqual(status, 3, out + err)
        self.assertIn("gate failed: B is slower than A by more than 5%: the 95% interval "
                      "[0.7402, 0.7857] of B / A (coverage 96.2%) lies below 0.95\n", out)
        self.assertIn("verdict: B is 23.8% slower than A (95% CI [0.740, 0.786] of B / A, "
                      "p = 0.000583 < 0.05)\n", out)
        self.assertIn("ratio B/A of the runs (the median ratio of every run of B to every run "
                      "of A): 0.762, 95% CI [0.740, 0.786] (coverage 96.2%)\n", out)
        decided = gate.decide(MEASURED_A, MEASURED_B, 5)
        self.assertEqual(decided.status, 3)
        self.assertAlmostEqual(decided.estimate, MEASURED_ESTIMATE, places=12)
        for found, expected in zip(decided.interval, MEASURED_INTERVAL):
            self.assertAlmostEqual(found, expected, places=12)

    def test_undecided(self):
        # The measured case at 25% and 23%: the lines 0.75 and 0.77 lie in
        # [0.7402, 0.7857], on either side of the estimate 0.7624. The side
        # towards the line, in log rate, shrinks as sqrt(2 / N) from
        # sqrt(2 / 7) until it is shorter than the estimate's distance from
        # the line: N > 7 (side / distance)**2. At 0.75 the lower side,
        # log(0.7624 / 0.7402) = 0.02953, against log(0.7624 / 0.75) =
        # 0.01637: N > 22.8, so 23. At 0.77 the upper side, log(0.7857 /
        # 0.7624) = 0.03015, against log(0.77 / 0.7624) = log(1.01): N > 64.3,
        # so 65 (the lower side would say 62).
        a, b = self.series("a", MEASURED_A), self.series("b", MEASURED_B)
        for percent, line, runs in ((25, 0.75, 23), (23, 0.77, 65)):
            with self.subTest(percent=percent):
                status, out, err = self.gate([a, b], percent)
                self.assertEqual(status, 4, out + err)
                self.assertIn(f"gate undecided: B may or may not be slower than A by more than "
                              f"{percent}%: the 95% interval [0.7402, 0.7857] of B / A "
                              f"(coverage 96.2%) straddles {line}; about {runs} runs of each "
                              "would likely decide it at the present spread\n", out)
                # The verdict claims B slower, not slower beyond the line.
                self.assertIn("verdict: B is 23.8% slower than A (95% CI [0.740, 0.786]", out)
                self.assertEqual(gate.decide(MEASURED_A, MEASURED_B, percent).needed, runs)
        # An estimate on the line: no number of runs would move it off.
        self.assertIsNone(gate.needed(0.9, (0.8, 1.0, 0.95), 0.9, (7, 7)))

    def test_interleaved(self):
        # Ratios 0.89, 0.90, 0.91, 0.90, 0.904, 0.896: six rounds, so the
        # interval is [0.89, 0.91] about the median 0.90. A third program the
        # same as the first. At 9.5% the line 0.905 lies within it, above the
        # median: the upper side log(0.91 / 0.90) against log(0.905 / 0.90)
        # shrinks as sqrt(6 / N) below it at N > 23.9 rounds.
        first = BASE[:6]
        second = [3.56, 4.5, 2.73, 5.4, 4.068, 3.136]
        slower = self.interleaved("slower", first, second, 6)
        faster = self.interleaved("faster", second, first, 6)
        few = self.interleaved("few", first, second, 5)
        paths = [self.stand_in(f"three/{n}", r).path
                 for n, r in (("first", first), ("second", second), ("same", first))]
        three = self.file("three.json")
        self.assertEqual(run_tool(TOOL, "run", "-n", "6", "--json", three, *paths)[0], 0)
        cases = [(slower, 8.5, 3), (slower, 9.5, 4), (slower, 11.5, 0), (faster, 0, 0),
                 (few, 50, 2), (three, 8.5, 3), (three, 9.5, 4), (three, 11.5, 0)]
        for path, percent, expected in cases:
            with self.subTest(path=os.path.basename(path), percent=percent):
                status, out, err = self.gate([path], percent)
                self.assertEqual(status, expected, out + err)
                self.assertNotIn("unpaired", out)
        _, out, _ = self.gate([slower], 8.5)
        self.assertIn("gate failed: second is slower than first by more than 8.5%: the 95% "
                      "interval [0.8900, 0.9100] of second / first (coverage 96.9%) lies below "
                      "0.915\n", out)
        # The verdict says slower with the same interval.
        self.assertIn("verdict: second is 10.0% slower than first (95% CI [0.890, 0.910] of "
                      "second / first, ", out)
        _, out, _ = self.gate([slower], 9.5)
        self.assertIn("gate undecided: second may or may not be slower than first by more than "
                      "9.5%: the 95% interval [0.8900, 0.9100] of second / first (coverage "
                      "96.9%) straddles 0.905; about 24 rounds would likely decide it at the "
                      "present spread\n", out)
        _, out, _ = self.gate([three], 8.5)
        self.assertIn("gate passed: same is not slower than first by more than 8.5%: the 95% "
                      "interval [1.0000, 1.0000] of same / first (coverage 96.9%) lies above "
                      "0.915\n", out)
        decided = gate.decide(first, second, 9.5, paired=True)
        self.assertEqual((decided.status, decided.needed), (4, 24))
        self.assertAlmostEqual(decided.estimate, 0.90, places=12)
        # An interval that only touches the line, [1, 1] at 0%, lies on
        # neither side of it; a round without a ratio is left out.
        for percent, expected in ((0, 4), (8.5, 0)):
            with self.subTest(same=percent):
                decided = gate.decide(first, first, percent, paired=True)
                self.assertEqual((decided.status, decided.interval), (expected, (1.0, 1.0)))
        self.assertEqual(gate.decide(first + [None], first + [4.0], 0, paired=True).interval,
                         (1.0, 1.0))

    def test_failed_beside_unjudged(self):
        # Programs against the first in six rounds: "slower" by 10% as in
        # test_interleaved, "close" with ratios 0.90, 0.93, 0.91, 0.925,
        # 0.904, 0.936 whose interval [0.90, 0.936] straddles the line 0.915,
        # "same" as fast, and "blank", whose second run took no measurable
        # time, so that five ratios give it no interval. The status is the
        # first that occurs of a failure, an undecided comparison and one
        # that cannot be judged, else a pass, whichever comes last.
        first = BASE[:6]
        rates = {"first": first, "slower": [3.56, 4.5, 2.73, 5.4, 4.068, 3.136],
                 "close": [3.6, 4.65, 2.73, 5.55, 4.068, 3.276], "same": first}
        for name, given in rates.items():
            self.stand_in(f"m/{name}", given)
        blank = [at_rate(rate) for rate in first]
        blank[1] = report("     0.000", "  Infinity")
        StandIn(self.file("m"), "blank", blank)
        words = {"slower": "gate failed: slower is slower than first by more than 8.5%",
                 "close": "gate undecided: close may or may not be slower than first by more "
                          "than 8.5%",
                 "same": "gate passed: same is not slower than first by more than 8.5%"}
        unjudged = ("matbench-runs: too few runs to gate blank against first: no 95% interval "
                    "of blank / first")
        cases = [(["slower", "close", "same", "blank"], 3),
                 (["blank", "same", "close", "slower"], 3),
                 (["slower", "same"], 3), (["close", "same", "blank"], 4),
                 (["blank", "close"], 4), (["same", "close"], 4),
                 (["same", "blank"], 2), (["blank", "same"], 2), (["same"], 0)]
        for others, expected in cases:
            with self.subTest(others=others):
                path = self.file("-".join(others) + ".json")
                status, _, err = run_tool(TOOL, "run", "-n", "6", "--json", path,
                                          *[self.file(f"m/{name}") for name in
                                            ["first", *others]])
                self.assertEqual(status, 0, err)
                status, out, err = self.gate([path], 8.5)
                self.assertEqual(status, expected, out + err)
                # Each comparison in its own words, on stdout when judged.
                self.assertEqual([line.split(": the ")[0] for line in out.splitlines()
                                  if line.startswith("gate ")],
                                 [words[name] for name in others if name != "blank"])
                self.assertEqual(unjudged in err.splitlines(), "blank" in others, err)
                self.assertNotIn("gate", err.replace(unjudged, ""))


class GateStatus(unittest.TestCase):
    """The status of several comparisons: the first that occurs of 3, 4, 2,
    else 0, whatever their order."""

    class Given:
        def __init__(self, status):
            self.status = status

    def test_order(self):
        cases = [([0, 2, 4, 3], 3), ([3, 0], 3), ([4, 3], 3), ([2, 4, 0], 4), ([0, 4], 4),
                 ([0, 2], 2), ([2], 2), ([0, 0], 0), ([], 0)]
        for given, expected in cases:
            for order in (given, list(reversed(given))):
                with self.subTest(order=order):
                    self.assertEqual(gate.status([self.Given(s) for s in order]), expected)


class RunCounts(Scratch):
    """--precision: rounds until every 95% interval lies within PCT percent
    of its median, between --min-runs and --max-runs."""

    # Six runs: [3.96, 4.04] about 4.00, ±1%. Twelve: k = 3 gives
    # [3.98, 4.02], ±0.5%; nine and ten runs still give ±1%.
    STEADY = [4.00, 4.04, 3.96, 4.02, 3.98, 4.00]
    # [3.94, 4.02] about 4.00: 1.5% below, 0.5% above; the wider side counts.
    LOPSIDED = [4.00, 4.01, 3.94, 4.02, 3.99, 4.00]

    def counted(self, stand_ins, *options):
        """The document and output of a run, and how often each stand-in ran;
        the Markdown says why it stopped as the document does."""
        status, out, err = run_tool(TOOL, "run", *options, "--json", self.file("s.json"),
                                    "--markdown", self.file("s.md"),
                                    *[stand_in.path for stand_in in stand_ins])
        self.assertEqual(status, 0, err)
        document = read_json(self.file("s.json"))
        with open(self.file("s.md"), encoding="utf-8") as stream:
            table = stream.read()
        stopped = document["stopped"]
        self.assertEqual(f"\n\nStopped: {stopped}.\n\n" in table, stopped is not None, table)
        return document, out, [stand_in.calls() for stand_in in stand_ins]

    def test_series(self):
        steady, lopsided = self.STEADY, self.LOPSIDED
        cases = [(steady, ["--precision", "2"], 6, "precision ±2% reached after 6 runs"),
                 (lopsided, ["--precision", "1", "--max-runs", "6"], 6,
                  "maximum of 6 runs reached; interval still ±1.5%"),
                 (steady, ["--precision", "2", "--min-runs", "8"], 8,
                  "precision ±2% reached after 8 runs"),
                 (steady, ["--precision", "0.9"], 12, "precision ±0.9% reached after 12 runs"),
                 (steady, ["--precision", "0.4", "--max-runs", "12"], 12,
                  "maximum of 12 runs reached; interval still ±0.5%")]
        for index, (rates, options, count, stopped) in enumerate(cases):
            with self.subTest(options=options):
                stand_in = self.stand_in(f"s{index}", rates)
                document, out, calls = self.counted([stand_in], *options)
                self.assertEqual((calls, len(document["runs"])), ([count], count))
                self.assertEqual(document["stopped"], stopped)
                self.assertIn(f"\nstopped: {stopped}\n", out)
        self.assertIsNone(self.counted([stand_in], "-n", "2")[0]["stopped"])

    def test_interleaved(self):
        # The first program's rates spread by half; its ratios to the second
        # stay within 1%: it is the ratios that decide.
        first = self.stand_in("i/first", BASE[:6] + [4.0])
        second = self.stand_in("i/second", [4.04, 5.0, 2.97, 6.06, 4.5, 3.5, 4.0])
        document, out, calls = self.counted([first, second], "--precision", "2")
        self.assertEqual(calls, [6, 6])
        self.assertEqual(document["stopped"], "precision ±2% reached after 6 rounds")
        self.assertEqual(document["context"]["runs_requested"], 30)
        self.assertIn("\nstopped: precision ±2% reached after 6 rounds\n", out)
        document, _, _ = self.counted([first, second], "--precision", "0.5", "--max-runs", "7")
        self.assertEqual(document["stopped"],
                         "maximum of 7 rounds reached; interval still ±1.0%")


class BadInput(Scratch):
    """A clear message and status 2, and nothing run."""

    def test_each_case(self):
        good = self.stand_in("good", [4.0])
        other = self.stand_in("other", [4.0])
        series = self.file("series.json")
        self.assertEqual(run_tool(TOOL, "run", "-n", "1", "--json", series, good.path)[0], 0)
        together = self.file("together.json")
        self.assertEqual(run_tool(TOOL, "run", "-n", "1", "--json", together, good.path,
                                  other.path)[0], 0)
        runs = good.calls()
        cases = [
            (["run", "-n", "5", "--precision", "1", good.path], "give one of them"),
            (["run", "--min-runs", "8", good.path], "go with --precision"),
            (["run", "--max-runs", "8", good.path], "go with --precision"),
            (["run", "--precision", "1", "--min-runs", "9", "--max-runs", "8", good.path],
             "--min-runs 9 is above --max-runs 8"),
            (["run", "--precision", "1", "--max-runs", "5", good.path], "fewer than 6 runs"),
            (["run", "--precision", "0", good.path], "above 0 to below 100"),
            (["run", "--precision", "100", good.path], "above 0 to below 100"),
            (["run", "--precision", "nan", good.path], "above 0 to below 100"),
            (["run", f"x={good.path}", f"x={other.path}"], "the name x is given to two programs"),
            (["run", good.path, self.file("missing")], "no executable matbench at"),
            (["compare", series], "is a single series: compare it with another"),
            (["compare", together, series], "is an interleaved run: compare it on its own"),
            (["compare", series, together], "is an interleaved run: compare it on its own"),
            (["compare", together, "--fail-if-slower", "-1"], "from 0 to below 100"),
            (["compare", together, "--fail-if-slower", "100"], "from 0 to below 100"),
            (["compare", series, series, series], "unrecognized arguments"),
        ]
        for arguments, message in cases:
            with self.subTest(arguments=arguments):
                status, out, err = run_tool(TOOL, *arguments)
                self.assertEqual((status, out), (2, ""), err)
                self.assertIn(message, err)
                self.assertNotIn("Traceback", err)
        self.assertEqual(good.calls(), runs)


class Damaged(Scratch):
    """An interleaved file from elsewhere is checked field by field before
    use: status 2 and one line for each fault, never a traceback."""

    def test_each_fault(self):
        paths = [self.stand_in(name, [4.0, 4.2]).path for name in ("a", "b")]
        good = self.file("good.json")
        self.assertEqual(run_tool(TOOL, "run", "-n", "2", "--json", good, *paths)[0], 0)
        self.assertEqual(run_tool(TOOL, "compare", good)[0], 0)

        def program(which, **changes):
            return lambda d: d["programs"][which].update(changes)

        def run(which, **changes):
            return lambda d: d["programs"][1]["runs"][which].update(changes)

        cases = [
            ("kind", lambda d: d.update(kind="other"), "of an unknown kind"),
            ("status", lambda d: d.update(status="done"), "no status"),
            ("context", lambda d: d.update(context=[]), "no context"),
            ("host", lambda d: d["context"].update(host=7), "no context"),
            ("runs requested", lambda d: d["context"].update(runs_requested="2"), "no context"),
            ("programs", lambda d: d.update(programs={}), "fewer than two programs"),
            ("one program", lambda d: d["programs"].pop(), "fewer than two programs"),
            ("program", lambda d: d["programs"].__setitem__(1, "b"), "program 2 is not a program"),
            ("name", program(1, name=2), "program 2 has no name"),
            ("empty name", program(1, name=""), "program 2 has no name"),
            ("name with a control", program(1, name="b\x1b[2J"), "program 2 has no name"),
            ("same names", program(1, name="a"), "two programs of one name"),
            ("binary", program(0, binary=None), "program 1 has no binary and compiler"),
            ("program's context", program(0, context="x"), "has no binary and compiler"),
            ("compiler", lambda d: d["programs"][0]["context"].update(compiler=["gcc"]),
             "has no binary and compiler"),
            ("runs", program(1, runs=None), "program 2 has no runs"),
            ("run", lambda d: d["programs"][1]["runs"].append(3), "run 3 is not a run"),
            ("ok", run(0, ok="yes"), "run 1 is not a run"),
            ("index", run(1, index="2"), "run 2 has no round of the run"),
            ("index true", run(0, index=True), "run 1 has no round of the run"),
            ("index beyond the rounds", run(1, index=3), "run 2 has no round of the run"),
            ("seconds", run(0, seconds="5"), "run 1 has no seconds"),
            ("seconds true", run(0, seconds=True), "run 1 has no seconds"),
            ("rate", run(0, gflops="4.2"), "run 1 has a rate that is not a number"),
            ("rate false", run(0, gflops=False), "run 1 has a rate that is not a number"),
            ("failure", run(1, ok=False), "run 2 failed without a reason"),
            ("two runs in a round", run(1, index=1), "has two runs in one round"),
            ("run after a failure", run(0, ok=False, failure="x"), "runs after a failed one"),
            ("failed, unlike its status", run(1, ok=False, failure="x"),
             "a failed run unlike its status"),
            ("rounds", lambda d: d.update(rounds={}), "no rounds"),
            ("round number", lambda d: d["rounds"][1].update(round=3), "round 2 is not an order"),
            ("round true", lambda d: d["rounds"][0].update(round=True), "round 1 is not an order"),
            ("order", lambda d: d["rounds"][0].update(order=["a", "a"]), "round 1 is not an order"),
            ("order of numbers", lambda d: d["rounds"][0].update(order=[1, 2]),
             "round 1 is not an order"),
            ("missing run", lambda d: d["programs"][1]["runs"].pop(),
             "a complete run without a run of every program"),
            ("stopped", lambda d: d.update(stopped=5), "a reason to stop that is not text"),
        ]
        for what, damage, message in cases:
            with self.subTest(what):
                document = read_json(good)
                damage(document)
                path = self.file("damaged.json")
                with open(path, "w", encoding="utf-8") as stream:
                    json.dump(document, stream)
                status, out, err = run_tool(TOOL, "compare", path)
                self.assertEqual((status, out), (2, ""), err)
                self.assertEqual(len(err.splitlines()), 1, err)
                self.assertIn(message, err)
                # A file of another kind is refused by the command, by name.
                refuser = "compare: " if what == "kind" else ""
                self.assertTrue(err.startswith(f"matbench-runs: {refuser}{path} is a "), err)


if __name__ == "__main__":
    if importlib.util.find_spec("scipy") is None:
        print("SKIPPED: SciPy is missing (Debian: python3-scipy)")
        sys.exit(SKIPPED)
    unittest.main()
