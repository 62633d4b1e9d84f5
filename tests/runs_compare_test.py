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
        # every run of A: U of A is 0 and p is 2 / C(12, 6).
        a = self.series("a", [5.0, 5.02, 4.98, 5.01, 4.99, 5.03])
        b = self.series("b", [4.0, 4.02, 3.98, 4.01, 3.99, 4.03])
        status, out, err = run_tool(TOOL, "compare", a, b)
        self.assertEqual(status, 0, err)
        self.assertIn(f"A: {a} (", out)
        self.assertIn("median 3.433 GFLOPS, 5.005 s, 6 runs", out)
        self.assertIn("median 4.290 GFLOPS, 4.005 s, 6 runs", out)
        self.assertIn("ratio B/A of the median GFLOPS: 1.250", out)
        self.assertIn("Mann-Whitney U = 0, p = 0.00216", out)


if __name__ == "__main__":
    if importlib.util.find_spec("scipy") is None:
        print("SKIPPED: SciPy is missing (Debian: python3-scipy)")
        sys.exit(SKIPPED)
    unittest.main()
