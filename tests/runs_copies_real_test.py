#!/usr/bin/python3
"""Two slots of the built matbench at once, on the first two processors of
this process's affinity, in one run: every report is good, each copy ran
where it was pinned, each slot's rate is that of its counted
multiplications, inside the window, and the run's rate is their sum. The
only tool test that runs the multiplication itself (a few times, two at
once). Skipped (77) on fewer than two processors.

Environment: MATBENCH_RUNS (the command), MATBENCH_BINARY (the built matbench),
MATBENCH_TEST_SECONDS (the test's limit).
"""
import os
import sys
import tempfile
import unittest

sys.dont_write_bytecode = True
from runs_stand_in import read_json, run_tool  # noqa: E402

TOOL = os.environ.get("MATBENCH_RUNS", "")
sys.path.insert(0, os.path.dirname(TOOL))
from matbench_runs.files import report_text  # noqa: E402
from matbench_runs.statistics import aggregate  # noqa: E402

SKIPPED = 77
CPUS = sorted(os.sched_getaffinity(0))[:2]
# Below CTest's limit for this test (that of full runs, for the build type
# and an emulator), so that a hang fails here with what it printed, while
# copies of a Debug build on processors shared under load have long enough.
RUN_MARGIN = 60
RUN_SECONDS = int(os.environ.get("MATBENCH_TEST_SECONDS", "900")) - RUN_MARGIN


class RealCopies(unittest.TestCase):
    """One run of two real copies."""

    def test_two_copies(self):
        with tempfile.TemporaryDirectory() as directory:
            path = os.path.join(directory, "s.json")
            listed = ",".join(map(str, CPUS))
            status, out, err = run_tool(TOOL, "run", "-n", "1", "--cpus", listed, "--json", path,
                                        os.environ["MATBENCH_BINARY"], timeout=RUN_SECONDS)
            self.assertEqual(status, 0, err)
            self.assertIn("1 run, every report well formed.", out)
            document = read_json(path)
        run = document["runs"][0]
        self.assertEqual((document["context"]["copies"], document["context"]["copy_cpus"]),
                         (2, CPUS))
        self.assertEqual([copy["cpu"] for copy in run["copies"]], CPUS)
        opening, closing = run["window"]
        rates = []
        for copy in run["copies"]:
            counted = []
            for entry in copy["multiplications"]:
                if entry["ok"]:
                    seconds, gflops = report_text.parse_report(entry["report"].encode("ascii"))
                    self.assertEqual((entry["seconds"], entry["gflops"]), (seconds, gflops))
                    self.assertLess(entry["wall_start"], entry["wall_end"])
                if entry["counted"]:
                    self.assertTrue(opening <= entry["wall_start"] < entry["wall_end"] <= closing)
                    counted.append(entry["seconds"])
            self.assertTrue(counted, copy)
            self.assertEqual(copy["gflops"], aggregate.slot_figures(counted)["gflops"])
            self.assertGreater(copy["gflops"], 0)
            rates.append(copy["gflops"])
        self.assertEqual(run["gflops"], round(sum(rates), 3))
        self.assertEqual(run["seconds"], max(copy["seconds"] for copy in run["copies"]))
        # How long every slot was busy depends on what else the machine
        # runs; it is the share of the window its copies' moments give.
        busy = [[(entry["wall_launch"], entry["wall_end"]) for entry in copy["multiplications"]]
                for copy in run["copies"]]
        self.assertEqual(run["overlap"], aggregate.overlap(busy, opening, closing))
        self.assertLessEqual(closing, run["wall_seconds"])


if __name__ == "__main__":
    if len(CPUS) < 2:
        print("SKIPPED: two copies need two processors")
        sys.exit(SKIPPED)
    unittest.main()
