#!/usr/bin/python3
"""matbench-runs compare on series written from stand-ins: medians, ratio,
the U test's p-value and the verdict. Skipped (77) without SciPy."""
import importlib.util
import os
import sys
import tempfile
import unittest

sys.dont_write_bytecode = True
from runs_stand_in import run_tool, series_file  # noqa: E402

TOOL = os.environ.get("MATBENCH_RUNS", "")
sys.path.insert(0, os.path.dirname(TOOL))
from matbench_runs import compare  # noqa: E402

SKIPPED = 77

STEADY = [5.0, 5.02, 4.98, 5.01, 4.99, 5.0]
FASTER = [4.0, 4.02, 3.98, 4.01, 3.99, 4.0]


class Compare(unittest.TestCase):
    """The verdict follows the runs: faster, slower, the same, too few."""

    def setUp(self):
        self.scratch = tempfile.TemporaryDirectory()

    def tearDown(self):
        self.scratch.cleanup()

    def series(self, name, seconds):
        return series_file(TOOL, self.scratch.name, name, seconds)

    def test_verdicts(self):
        cases = [
            (STEADY, FASTER, r"verdict: B is 25\.0% faster than A \(p = 0\.00[0-9]+ < 0\.05\)"),
            (FASTER, STEADY, r"verdict: B is 20\.0% slower than A"),
            (STEADY, list(reversed(STEADY)), r"verdict: no significant difference .*p = 1 "),
            (STEADY[:3], FASTER[:3], r"verdict: too few runs to tell"),
        ]
        for index, (first, second, verdict) in enumerate(cases):
            with self.subTest(first=first, second=second):
                a = self.series(f"a{index}", first)
                b = self.series(f"b{index}", second)
                status, out, err = run_tool(TOOL, "compare", a, b)
                self.assertEqual(status, 0, err)
                self.assertRegex(out, verdict)

    def test_medians_and_ratio(self):
        # No ties, so that the p-value is the exact one: every run of B beats
        # every run of A: U of A is 0 and p is 2 / C(12, 6). Six runs each, one
        # far off: the medians, means of the middle two, are unlike the means
        # (A: 3.414 GFLOPS, 5.033 s; B: 4.353 GFLOPS, 3.950 s; ratio of the
        # means 1.275) and unlike either middle run.
        a = self.series("a", [5.0, 5.02, 4.98, 5.01, 4.99, 5.2])
        b = self.series("b", [4.0, 4.02, 3.98, 4.01, 3.99, 3.7])
        status, out, err = run_tool(TOOL, "compare", a, b)
        self.assertEqual(status, 0, err)
        self.assertIn(f"A: {a} (", out)
        self.assertIn(f"B: {b} (", out)
        self.assertIn("median 3.433 GFLOPS, 5.005 s, 6 runs", out)
        self.assertIn("median 4.300 GFLOPS, 3.995 s, 6 runs", out)
        self.assertIn("ratio B/A of the median GFLOPS: 1.253", out)
        self.assertIn("Mann-Whitney U = 0, p = 0.00216", out)
        self.assertIn("verdict: B is 25.3% faster than A (p = 0.00216 < 0.05)", out)


class Verdict(unittest.TestCase):
    """The verdict at its limits: p of 0.05, and the sizes at which no
    difference can reach it (3 and 4 runs: 2 / C(7, 3) = 0.057; 3 and 5:
    2 / C(8, 3) = 0.036)."""

    CASES = [
        ((1.25, 0.0499, 4, 4), "B is 25.0% faster than A (p = 0.0499 < 0.05)"),
        ((1.25, 0.05, 4, 4), "no significant difference between A and B (p = 0.05 >= 0.05)"),
        ((0.8, 0.01, 4, 4), "B is 20.0% slower than A (p = 0.01 < 0.05)"),
        ((1.0, 0.01, 4, 4), "A and B differ (p = 0.01 < 0.05) but their medians are equal"),
        ((1.25, 0.01, 3, 4), "too few runs to tell: with 3 and 4 runs no difference can reach "
                             "p < 0.05; run at least 4 in each series"),
        ((1.25, 0.01, 3, 5), "B is 25.0% faster than A (p = 0.01 < 0.05)"),
    ]

    def test_limits(self):
        for arguments, verdict in self.CASES:
            with self.subTest(arguments=arguments):
                self.assertEqual(compare.verdict(*arguments), verdict)


if __name__ == "__main__":
    if importlib.util.find_spec("scipy") is None:
        print("SKIPPED: SciPy is missing (Debian: python3-scipy)")
        sys.exit(SKIPPED)
    unittest.main()
