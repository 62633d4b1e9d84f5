#!/usr/bin/python3
"""matbench-runs compare on series written from stand-ins and by hand:
medians, ratio, the U test's p-value and the verdict, version 1 files, and
the warnings where two series were not measured alike. Skipped (77)
without SciPy."""
import importlib.util
import json
import os
import sys
import tempfile
import unittest

sys.dont_write_bytecode = True
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), os.pardir, "support"))
from stand_in import VERSION_1_CONTEXT, run_tool, series_file, version_1_file  # noqa: E402

TOOL = os.environ.get("MATBENCH_RUNS", "")
sys.path.insert(0, os.path.dirname(TOOL))
from matbench_runs.comparison import two_series  # noqa: E402
from matbench_runs.comparison import setting_differences  # noqa: E402
from matbench_runs.documents import kinds  # noqa: E402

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
            (STEADY, FASTER, r"verdict: B is 25\.0% faster than A \(95% CI \[1\.2[0-9]{2}, "
                             r"1\.2[0-9]{2}\] of B / A, p = 0\.00[0-9]+ < 0\.05\)"),
            (FASTER, STEADY, r"verdict: B is 20\.0% slower than A \(95% CI \[0\.7"),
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
        # means 1.275) and unlike either middle run. The 36 ratios of B's
        # rates to A's are those of A's seconds to B's: with U's critical
        # value 5 the interval runs from the 6th smallest, 4.98 / 4.00 = 1.245,
        # to the 6th largest, 4.98 / 3.70 = 1.346.
        a = self.series("a", [5.0, 5.02, 4.98, 5.01, 4.99, 5.2])
        b = self.series("b", [4.0, 4.02, 3.98, 4.01, 3.99, 3.7])
        status, out, err = run_tool(TOOL, "compare", a, b)
        self.assertEqual(status, 0, err)
        self.assertIn(f"A: {a} (", out)
        self.assertIn(f"B: {b} (", out)
        self.assertIn("median 3.433 GFLOPS, 5.005 s, 6 runs", out)
        self.assertIn("median 4.300 GFLOPS, 3.995 s, 6 runs", out)
        self.assertIn("ratio B/A of the median GFLOPS: 1.253", out)
        self.assertIn("ratio B/A of the runs (the median ratio of every run of B to every run "
                      "of A): 1.254, 95% CI [1.245, 1.346] (coverage 95.9%)\n", out)
        self.assertIn("Mann-Whitney U = 0, p = 0.00216", out)
        self.assertIn("verdict: B is 25.4% faster than A (95% CI [1.245, 1.346] of B / A, "
                      "p = 0.00216 < 0.05)\n", out)


class Verdict(unittest.TestCase):
    """The verdict follows the interval, as the gate does: a difference
    where it lies wholly on one side of 1, none where it holds 1 (at an
    end too); a U test that disagrees (p of 0.05 is not below it) is named."""

    FASTER = (1.1, 1.4, 0.96)
    CASES = [
        ((1.25, FASTER, 0.0499, 4, 4),
         "B is 25.0% faster than A (95% CI [1.100, 1.400] of B / A, p = 0.0499 < 0.05)"),
        ((1.25, FASTER, 0.05, 4, 4), "B is 25.0% faster than A: the 95% CI [1.100, 1.400] of "
                                     "B / A lies above 1, though p = 0.05 >= 0.05"),
        ((0.8, (0.7, 0.9, 0.96), 0.01, 4, 4),
         "B is 20.0% slower than A (95% CI [0.700, 0.900] of B / A, p = 0.01 < 0.05)"),
        ((1.02, (1.0, 1.05, 0.96), 0.01, 4, 4), "no significant difference between A and B: the "
         "95% CI [1.000, 1.050] of B / A holds 1, though p = 0.01 < 0.05"),
        ((0.99, (0.9, 1.0, 0.96), 0.5, 4, 4), "no significant difference between A and B (95% CI "
         "[0.900, 1.000] of B / A, p = 0.5 >= 0.05)"),
        ((1.25, None, 0.01, 3, 4), "too few runs to tell: with 3 and 4 runs there is no 95% "
                                   "interval of B / A; run at least 4 in each series"),
    ]

    def test_limits(self):
        for arguments, verdict in self.CASES:
            with self.subTest(arguments=arguments):
                self.assertEqual(two_series.series_verdict(*arguments), verdict)


class VersionOne(unittest.TestCase):
    """Files of the first version still compare, with a note that they lack
    the provenance."""

    def setUp(self):
        self.scratch = tempfile.TemporaryDirectory()
        self.addCleanup(self.scratch.cleanup)

    def test_against_each_version(self):
        old = version_1_file(self.scratch.name, "old", STEADY)
        older = version_1_file(self.scratch.name, "older", FASTER)
        new = series_file(TOOL, self.scratch.name, "new", FASTER)
        note = ": a version 1 file, without the build description and the rest of the provenance"
        cases = [((old, new), "B is 25.0% faster", f"warning: A ({old}){note}"),
                 ((new, old), "B is 20.0% slower", f"warning: B ({old}){note}"),
                 ((old, older), "B is 25.0% faster",
                  f"warning: A ({old}) and B ({older}): version 1 files, without")]
        for paths, verdict, first in cases:
            with self.subTest(paths=paths):
                status, out, err = run_tool(TOOL, "compare", *paths)
                self.assertEqual(status, 0, err)
                self.assertIn(f"verdict: {verdict} than A", out)
                lines = err.splitlines()
                self.assertTrue(lines[0].startswith(first), lines)
                self.assertEqual(sum("version 1" in line for line in lines), 1, lines)
                series = [kinds.load(path) for path in paths]
                self.assertEqual(lines, ["warning: " + warning for warning in
                                         setting_differences.differences(paths[0], series[0],
                                                             paths[1], series[1])])

    def test_fields_it_does_not_know(self):
        path = series_file(TOOL, self.scratch.name, "new", STEADY)
        with open(path, encoding="utf-8") as stream:
            series = json.load(stream)
        series["later"] = {"field": [1, 2]}
        series["context"]["later"] = "text"
        series["runs"][0]["later"] = None
        with open(path, "w", encoding="utf-8") as stream:
            json.dump(series, stream)
        status, out, err = run_tool(TOOL, "compare", path, path)
        self.assertEqual(status, 0, err)
        self.assertIn("verdict: no significant difference", out)


MISSING = object()
BUILD = {"compiler": "GNU 12.2.0", "build_type": "Release", "target": "x86_64",
         "flags": "-O3", "kernel_flags": "-O3 -fno-tree-vectorize", "revision": "5a5c543"}
CONTEXT = {"host": "bench1", "cpu_model": "Example CPU", "transparent_huge_pages": "madvise",
           "governor": "performance", "build": BUILD, "pinned": True, "allowed_cpus": [3],
           "pinned_cpu": 3}
NOTE = ": a version 1 file, without the build description and the rest of the provenance, " \
       "which are not compared"


def side(version=2, warnings=(), **changes):
    """A series of this version with the context changed as given (MISSING
    leaves a field out); version 1 starts from that version's context."""
    context = dict(VERSION_1_CONTEXT, host="bench1", cpu_model="Example CPU") \
        if version == 1 else dict(CONTEXT)
    context.update(changes)
    context = {field: value for field, value in context.items() if value is not MISSING}
    return {"version": version, "context": context, "warnings": list(warnings)}


class Differences(unittest.TestCase):
    """A warning for each setting in which A and B differ where both know
    it, and for each series that carried warnings."""

    CASES = [
        ("alike", side(), side(), []),
        ("hosts", side(), side(host="bench2"), ["the hosts differ: bench1 in A, bench2 in B"]),
        ("a host unknown", side(host=None), side(host="bench2"), []),
        ("a host left out", side(), side(host=MISSING), []),
        ("processor models", side(), side(cpu_model="Other CPU"),
         ["the processor models differ: Example CPU in A, Other CPU in B"]),
        ("huge pages", side(), side(transparent_huge_pages="never"),
         ["the transparent huge page settings differ: madvise in A, never in B"]),
        ("governors", side(governor="powersave"), side(),
         ["the frequency governors differ: powersave in A, performance in B"]),
        ("a governor unknown", side(governor=None), side(governor="powersave"), []),
        ("compilers", side(), side(build=dict(BUILD, compiler="Clang 14.0.6")),
         ["the programs were built differently: compiler GNU 12.2.0 in A, Clang 14.0.6 in B"]),
        ("flags and revision", side(),
         side(build=dict(BUILD, flags="-O2", kernel_flags="-O2", revision="5a5c543-dirty")),
         ["the programs were built differently: flags; kernel_flags; "
          "revision 5a5c543 in A, 5a5c543-dirty in B"]),
        ("a build unknown", side(build=None), side(build=dict(BUILD, compiler="Clang 14.0.6")),
         []),
        ("a build field unknown", side(build=dict(BUILD, compiler=None)),
         side(build=dict(BUILD, compiler="Clang 14.0.6")), []),
        ("pinned and not", side(), side(pinned=False, allowed_cpus=[0, 1], pinned_cpu=None),
         ["the runs were pinned differently: CPU 3 in A, not pinned in B"]),
        ("pinned to others", side(), side(allowed_cpus=[5], pinned_cpu=5),
         ["the runs were pinned differently: CPU 3 in A, CPU 5 in B"]),
        ("pinned by -c and from outside", side(), side(pinned_cpu=None), []),
        ("pinning unknown", side(pinned=None), side(pinned=False), []),
        ("version 1, pinned alike", side(1), side(),
         [f"A (a.json){NOTE}"]),
        ("version 1, not pinned", side(), side(1, pinned_cpu=None),
         [f"B (b.json){NOTE}", "the runs were pinned differently: CPU 3 in A, not pinned in B"]),
        ("version 1 both", side(1, host="bench2"), side(1),
         ["A (a.json) and B (b.json): version 1 files, without the build description and the "
          "rest of the provenance, which are not compared",
          "the hosts differ: bench2 in A, bench1 in B"]),
        ("warnings carried", side(warnings=["spread", "load"]), side(warnings=["governor"]),
         ["A was measured with a warning: spread", "A was measured with a warning: load",
          "B was measured with a warning: governor"]),
        ("not text", side(host=5, warnings=[{"x": 1}]), side(),
         ["the hosts differ: 5 in A, bench1 in B", 'A was measured with a warning: {"x": 1}']),
        ("unprintable", side(host="evil\x1b[2J\n\u00e9"), side(),
         ["the hosts differ: evil?[2J?? in A, bench1 in B"]),
        ("long", side(host="h" * 241), side(host="h" * 240),
         [f"the hosts differ: {'h' * 237}... in A, {'h' * 240} in B"]),
        ("several", side(governor="powersave", warnings=["spread"]), side(host="bench2"),
         ["the hosts differ: bench1 in A, bench2 in B",
          "the frequency governors differ: powersave in A, performance in B",
          "A was measured with a warning: spread"]),
    ]

    def test_each_pair(self):
        for what, a, b, expected in self.CASES:
            with self.subTest(what):
                self.assertEqual(setting_differences.differences("a.json", a, "b.json", b),
                                 expected)


if __name__ == "__main__":
    if importlib.util.find_spec("scipy") is None:
        print("SKIPPED: SciPy is missing (Debian: python3-scipy)")
        sys.exit(SKIPPED)
    unittest.main()
