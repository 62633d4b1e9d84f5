#!/usr/bin/python3
"""Progress on a terminal: the time left estimated from recorded moments,
the line as it stands after each run (a fixed count, a precision waited on,
interleaved programs), the line rewritten in place on a pseudo-terminal,
and --quiet, which leaves the result and the errors alone.

Environment: MATBENCH_RUNS (the command).
"""
import io
import math
import os
import pty
import re
import subprocess
import sys
import tempfile
import unittest
from contextlib import redirect_stderr

sys.dont_write_bytecode = True
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), os.pardir, "support"))
from stand_in import TOOL_SECONDS, StandIn, read_all, report, run_tool  # noqa: E402

TOOL = os.environ.get("MATBENCH_RUNS", "")
sys.path.insert(0, os.path.dirname(TOOL))
from matbench_runs.running import rounds  # noqa: E402

REWRITE = "\r\033[K"
GOOD = {"ok": True, "gflops": 3.436, "seconds": 5.0}


class TimeLeft(unittest.TestCase):
    """The mean time of the runs done times the runs left, from moments
    whose runs took unlike times, so that a count of runs done one too
    high or low gives another figure."""

    CASES = (
        ([], 8, None),
        ([100.0], 8, None),
        ([100.0, 104.0], 8, 28.0),               # 1 done, 4 s each, 7 left
        ([100.0, 103.0, 107.0, 110.0], 8, 50 / 3),  # 3 done in 10 s, 5 left
        ([100.0, 103.0, 107.0, 110.0], 3, 0.0),   # all done
        ([0.0, 2.0, 3.0, 9.0, 10.0], 6, 5.0),     # 4 done in 10 s, 2 left
    )

    def test_estimate(self):
        for moments, total, left in self.CASES:
            with self.subTest(moments=moments, total=total):
                found = rounds.time_left(moments, total)
                if left is None:
                    self.assertIsNone(found)
                else:
                    self.assertAlmostEqual(found, left)

    def test_duration(self):
        for seconds, text in ((0.4, "0 s"), (59.4, "59 s"), (59.6, "1 min 00 s"),
                              (185.0, "3 min 05 s"), (3599.0, "59 min 59 s"),
                              (7440.0, "2 h 04 min")):
            with self.subTest(seconds=seconds):
                self.assertEqual(rounds.duration(seconds), text)


def lines_of(progress, shows):
    """What `progress` writes for each (round, program, last run) shown."""
    written = []
    for shown in shows:
        stream = io.StringIO()
        with redirect_stderr(stream):
            progress.show(*shown)
        written.append(stream.getvalue())
    return written


class Line(unittest.TestCase):
    """The line after each run, its moments from a recorded clock."""

    def test_series(self):
        clock = iter([50.0, 55.0, 61.0, 66.0]).__next__
        progress = rounds.Progress(4, [None], clock=clock)
        self.assertEqual(lines_of(progress, [(1, 0, None), (2, 0, GOOD), (3, 0, GOOD),
                                             (4, 0, GOOD)]), [
            REWRITE + "run 1 of 4",
            REWRITE + "run 2 of 4, last 3.436 GFLOPS (5.000 s); 1 of 4 runs done in 5 s, "
            "about 15 s left",
            REWRITE + "run 3 of 4, last 3.436 GFLOPS (5.000 s); 2 of 4 runs done in 11 s, "
            "about 11 s left",
            REWRITE + "run 4 of 4, last 3.436 GFLOPS (5.000 s); 3 of 4 runs done in 16 s, "
            "about 5 s left"])

    def test_interleaved_with_warmup(self):
        # Two programs, a warm-up round and two rounds: six runs.
        clock = iter([0.0, 30.0, 60.0]).__next__
        progress = rounds.Progress(2, ["a", "b"], warmup=True, clock=clock)
        self.assertEqual(lines_of(progress, [(0, 0, None), (0, 1, None), (1, 0, None)]), [
            REWRITE + "round 0 (warm-up) of 2, a",
            REWRITE + "round 0 (warm-up) of 2, b; 1 of 6 runs done in 30 s, about 2 min 30 s left",
            REWRITE + "round 1 of 2, a; 2 of 6 runs done in 1 min 00 s, about 2 min 00 s left"])

    def test_precision(self):
        clock = iter([0.0, 4.0, 8.0]).__next__
        progress = rounds.Progress(30, [None], clock=clock)
        progress.width = math.inf
        first = lines_of(progress, [(1, 0, None), (2, 0, GOOD)])
        progress.width = 0.01234
        self.assertEqual(first + lines_of(progress, [(3, 0, GOOD)]), [
            REWRITE + "run 1 of 30",
            REWRITE + "run 2 of 30, last 3.436 GFLOPS (5.000 s); 1 of 30 runs done in 4 s, "
            "at most 1 min 56 s left, no interval yet",
            REWRITE + "run 3 of 30, last 3.436 GFLOPS (5.000 s); 2 of 30 runs done in 8 s, "
            "at most 1 min 52 s left, interval ±1.2%"])

    def test_silent(self):
        progress = rounds.Progress(2, [None], shown=False, clock=lambda: 0.0)
        self.assertEqual(lines_of(progress, [(1, 0, None), (2, 0, GOOD)]), ["", ""])


def on_terminal(*arguments):
    """(status, standard output, what the terminal showed) of the tool
    run with its standard error on a pseudo-terminal."""
    leader, follower = pty.openpty()
    try:
        done = subprocess.run([TOOL, *arguments], stderr=follower, stdout=subprocess.PIPE,
                              stdin=subprocess.DEVNULL, text=True, timeout=TOOL_SECONDS,
                              check=False)
        os.close(follower)
        shown = read_all(leader)
    finally:
        os.close(leader)
    return done.returncode, done.stdout, shown


# A line of the series' progress once a run is done.
DONE_LINE = re.compile(r"run (\d) of 4, last 3\.436 GFLOPS \(5\.000 s\); (\d) of 4 runs done in "
                       r"\d+ s, about \d+ s left")
PRECISION_LINE = re.compile(r"run (\d+) of 7, last 3\.436 GFLOPS \(5\.000 s\); (\d+) of 7 runs "
                            r"done in \d+ s, at most \d+ s left, (no interval yet|interval "
                            r"±\d+\.\d%)")


class Terminal(unittest.TestCase):
    """The tool itself with its standard error on a pseudo-terminal."""

    def setUp(self):
        self.scratch = tempfile.TemporaryDirectory()
        self.stand_in = StandIn(self.scratch.name, "good", [report(5.0)])

    def tearDown(self):
        self.scratch.cleanup()

    def segments(self, shown):
        """The progress lines written, each after its rewrite, and what came after them."""
        self.assertTrue(shown.startswith(REWRITE), repr(shown[:40]))
        return shown[len(REWRITE):].split(REWRITE)

    def test_rewritten_line(self):
        status, out, shown = on_terminal("run", "-n", "4", self.stand_in.path)
        self.assertEqual(status, 0, shown)
        self.assertIn("4 runs, every report well formed.", out)
        lines = self.segments(shown)
        self.assertEqual(lines[0], "run 1 of 4")
        for number, line in enumerate(lines[1:4], start=2):
            found = DONE_LINE.fullmatch(line)
            self.assertIsNotNone(found, repr(line))
            self.assertEqual((int(found[1]), int(found[2])), (number, number - 1))
        # The line is cleared before the warnings; nothing else is on it.
        self.assertNotIn("\n", "".join(lines[:4]))

    def test_precision(self):
        status, _, shown = on_terminal("run", "--precision", "5", "--min-runs", "6",
                                       "--max-runs", "7", self.stand_in.path)
        self.assertEqual(status, 0, shown)
        lines = self.segments(shown)
        self.assertEqual(lines[0], "run 1 of 7")
        for line in lines[1:6]:
            self.assertIsNotNone(PRECISION_LINE.fullmatch(line), repr(line))

    def test_quiet(self):
        """No progress and no warnings: the result, and errors as ever."""
        status, out, shown = on_terminal("run", "-n", "3", "--quiet", self.stand_in.path)
        self.assertEqual(status, 0, shown)
        self.assertIn("3 runs, every report well formed.", out)
        self.assertEqual(shown, "")
        failing = StandIn(self.scratch.name, "failing", [report(5.0)],
                          after='if [ "$count" -eq 1 ]; then exit 3; fi')
        status, out, shown = on_terminal("run", "-n", "3", "-q", failing.path)
        self.assertEqual(status, 1)
        self.assertIn("matbench-runs: run 2 of 3 failed: exit status 3", shown)
        self.assertNotIn("run 1 of", shown)
        self.assertIn("Incomplete", out.replace("incomplete", "Incomplete"))

    def test_quiet_compare(self):
        """compare -q keeps its lines and leaves the warnings out."""
        paths = []
        for name, seconds in (("a", 5.0), ("b", 4.0)):
            stand_in = StandIn(self.scratch.name, name, [report(seconds), report(seconds + 0.5)])
            paths.append(os.path.join(self.scratch.name, name + ".json"))
            status, _, err = run_tool(TOOL, "run", "-n", "4", "--json", paths[-1], stand_in.path)
            self.assertEqual(status, 0, err)
        status, out, err = run_tool(TOOL, "compare", *paths)
        self.assertEqual(status, 0, err)
        self.assertIn("warning: ", err)
        status, quiet_out, quiet_err = run_tool(TOOL, "compare", "--quiet", *paths)
        self.assertEqual((status, quiet_out, quiet_err), (0, out, ""))


if __name__ == "__main__":
    unittest.main()
