#!/usr/bin/python3
"""matbench-runs against stand-ins for matbench: a series, its checks of
every report, its files, warnings, interruption and bad input.

Environment: MATBENCH_RUNS (the command), MATBENCH_BINARY (a built
matbench, for its compiler), MATBENCH_COMPILER (the build's compiler id and
version, "GNU 12.2.0"), MATBENCH_CMAKE and MATBENCH_BUILD_DIR (to install).
"""
import csv
import json
import math
import os
import pty
import signal
import socket
import subprocess
import sys
import tempfile
import time
import unittest

sys.dont_write_bytecode = True
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), os.pardir, "support"))
from stand_in import StandIn, read_all, read_json, report, run_tool, series_file  # noqa: E402
from stand_in import TOOL_SECONDS  # noqa: E402

TOOL = os.environ.get("MATBENCH_RUNS", "")
sys.path.insert(0, os.path.dirname(TOOL))
from matbench_runs.files import elf  # noqa: E402
from matbench_runs.statistics import summary as statistics_summary  # noqa: E402
from matbench_runs.running import interrupt, runcount, session  # noqa: E402
from matbench_runs.files import machine_context  # noqa: E402
from matbench_runs.documents import kinds  # noqa: E402
from matbench_runs.documents import run_warnings  # noqa: E402

CONTEXT_FIELDS = {"date", "host", "cpu_model", "cpu_mhz", "logical_cpus", "physical_cores",
                  "caches", "memory_bytes", "kernel", "governor", "boost",
                  "transparent_huge_pages", "load_average_before", "load_average_after",
                  "clock_tick_seconds", "binary", "compiler", "binary_comment", "pinned_cpu",
                  "warmup", "runs_requested", "binary_sha256", "build", "tool_version",
                  "allowed_cpus", "pinned", "smt_siblings_online", "virtual_machine",
                  "steal_seconds", "scheduler"}


# Runs of 5, 9, 4 and 6 s, worked out by hand. Seconds: median (5 + 6) / 2,
# mean 24 / 4, sample variance (1 + 9 + 4 + 0) / 3 (population: / 4).
# GFLOPS as the reports print them: 3.436, 1.909, 4.295 and 2.863.
FIGURES = {
    "seconds": {"min": 4.0, "median": 5.5, "mean": 6.0, "max": 9.0,
                "stddev": 2.160246899469287, "cv": 0.36004114991154784},
    "gflops": {"min": 1.909, "median": 3.1495, "mean": 3.12575, "max": 4.295,
               "stddev": 1.002150812003862, "cv": 0.3206113131260856},
}
SECONDS_LINE = "seconds      4.000     5.500     6.000     9.000     2.160   36.0\n"
GFLOPS_LINE = "GFLOPS       1.909     3.149     3.126     4.295     1.002   32.1\n"

# USER_HZ of Linux on x86-64 and AArch64.
CLOCK_TICK = 0.01
# A field left out of a file.
MISSING = object()


class Scratch(unittest.TestCase):
    """Each case in a directory of its own."""

    def setUp(self):
        self.scratch = tempfile.TemporaryDirectory()
        self.dir = self.scratch.name

    def tearDown(self):
        self.scratch.cleanup()

    def file(self, name):
        return os.path.join(self.dir, name)


class GoodSeries(Scratch):
    """A series of good reports: the summary and the three files."""

    def test_summary_and_files(self):
        # Four runs: the median is the mean of the middle two and unlike the
        # mean; the sample and population deviations differ.
        stand_in = StandIn(self.dir, "good", [report(s) for s in (5.0, 9.0, 4.0, 6.0)])
        status, out, err = run_tool(TOOL, "run", "-n", "4", "--json", self.file("s.json"),
                                    "--csv", self.file("s.csv"), "--markdown", self.file("s.md"),
                                    stand_in.path)
        self.assertEqual(status, 0, err)
        self.assertIn("4 runs, every report well formed.", out)
        self.assertIn(SECONDS_LINE, out)
        self.assertIn(GFLOPS_LINE, out)
        series = read_json(self.file("s.json"))
        self.assertEqual((series["format"], series["version"], series["status"]),
                         ("matbench-runs", 2, "complete"))
        self.assertEqual(set(series["context"]), CONTEXT_FIELDS)
        self.assertEqual(series["context"]["binary"], stand_in.path)
        self.assertEqual([r["seconds"] for r in series["runs"]], [5.0, 9.0, 4.0, 6.0])
        self.assertEqual(series["summary"]["runs"], 4)
        for quantity, figures in FIGURES.items():
            for figure, value in figures.items():
                self.assertAlmostEqual(series["summary"][quantity][figure], value, places=12,
                                       msg=f"{quantity} {figure}")
        with open(self.file("s.csv"), encoding="utf-8") as stream:
            rows = list(csv.DictReader(stream))
        self.assertEqual([(r["run"], r["seconds"], r["gflops"]) for r in rows],
                         [("1", "5.0", "3.436"), ("2", "9.0", "1.909"), ("3", "4.0", "4.295"),
                          ("4", "6.0", "2.863")])
        with open(self.file("s.md"), encoding="utf-8") as stream:
            table = stream.read()
        self.assertIn("| seconds | 4.000 | 5.500 | 6.000 | 9.000 | 2.160 | 36.0 |", table)
        self.assertIn("| GFLOPS | 1.909 | 3.149 | 3.126 | 4.295 | 1.002 | 32.1 |", table)

    def test_warmup_is_not_counted(self):
        stand_in = StandIn(self.dir, "warm", [report(9.0), report(5.0), report(5.0)])
        status, _, err = run_tool(TOOL, "run", "-n", "2", "--warmup", "--json",
                                  self.file("s.json"), stand_in.path)
        self.assertEqual(status, 0, err)
        self.assertEqual(stand_in.calls(), 3)
        self.assertEqual([r["seconds"] for r in read_json(self.file("s.json"))["runs"]], [5.0, 5.0])

    def test_pinned_to_the_processor(self):
        cpu = min(os.sched_getaffinity(0))
        after = f"grep Cpus_allowed_list /proc/self/status >'{self.file('affinity')}'"
        stand_in = StandIn(self.dir, "pinned", [report(5.0)], after)
        status, out, err = run_tool(TOOL, "run", "-n", "1", "-c", str(cpu), "--json",
                                    self.file("s.json"), stand_in.path)
        self.assertEqual(status, 0, err)
        self.assertIn(f"matbench: {stand_in.path} (unknown compiler), pinned to CPU {cpu}\n"
                      "machine: ", out)
        self.assertIn("1 run, every report well formed.", out)
        with open(self.file("affinity"), encoding="ascii") as stream:
            self.assertEqual(stream.read().split(), ["Cpus_allowed_list:", str(cpu)])
        self.assertEqual(read_json(self.file("s.json"))["context"]["pinned_cpu"], cpu)

    def test_run_of_no_measurable_time(self):
        stand_in = StandIn(self.dir, "instant", [report("     0.000", "  Infinity")])
        status, _, err = run_tool(TOOL, "run", "-n", "2", "--json", self.file("s.json"),
                                  stand_in.path)
        self.assertEqual(status, 0, err)
        self.assertIn("too short for the clock", err)
        self.assertEqual(read_json(self.file("s.json"))["runs"][0]["gflops"], None)


class Summary(unittest.TestCase):
    """The figures of the good runs where some cannot be formed."""

    UNKNOWN = dict.fromkeys(("min", "median", "mean", "max", "stddev", "cv"))
    CASES = [
        ("odd count", [7.0, 1.0, 2.0], {"min": 1.0, "median": 2.0, "mean": 3.3333333333333335,
                                        "max": 7.0, "stddev": 3.2145502536643185,
                                        "cv": 0.9643650760992954}),
        ("one run", [5.0], {"min": 5.0, "median": 5.0, "mean": 5.0, "max": 5.0,
                            "stddev": None, "cv": None}),
        ("no time", [0.0, 0.0], {"min": 0.0, "median": 0.0, "mean": 0.0, "max": 0.0,
                                 "stddev": 0.0, "cv": None}),
        ("an infinite rate", [2.0, math.inf, 3.0, 4.0], {**UNKNOWN, "min": 2.0, "median": 3.5}),
        ("an infinite median", [math.inf, 2.0, math.inf, 4.0], {**UNKNOWN, "min": 2.0}),
    ]

    def test_describe(self):
        for what, values, figures in self.CASES:
            with self.subTest(what):
                found = statistics_summary.describe(values)
                self.assertEqual(set(found), set(figures))
                for figure, value in figures.items():
                    if value is None:
                        self.assertIsNone(found[figure], figure)
                    else:
                        self.assertAlmostEqual(found[figure], value, places=12, msg=figure)

    def test_good_runs_only(self):
        runs = [{"ok": True, "seconds": 0.0, "gflops": None},
                {"ok": False, "seconds": 50.0, "gflops": 0.5},
                {"ok": True, "seconds": 2.0, "gflops": 8.0}]
        found = statistics_summary.summarize(runs)
        self.assertEqual(found["runs"], 2)
        self.assertEqual(found["seconds"], {"min": 0.0, "median": 1.0, "mean": 1.0, "max": 2.0,
                                            "stddev": 1.4142135623730951,
                                            "cv": 1.4142135623730951})
        self.assertEqual(found["gflops"], {**self.UNKNOWN, "min": 8.0})
        self.assertIsNone(statistics_summary.summarize(runs[1:2]))


class MixedSeries(unittest.TestCase):
    """A good run, one of no measurable time and a failed one: every column,
    field, line and cell of what the series writes."""

    WRONG_CHECK = "   0.000000000000000D+00"
    FAILURE = "wrong check value 0.000000000000000D+00, not 0.204800000000000D+04"
    STATUS = f"run 3 failed ({FAILURE}) after 2 runs that were good."
    # Seconds 5 and 0: median and mean 2.5, sample deviation 5 / sqrt(2);
    # the rate's median, mean and more are infinite.
    TABLE = ["|---|---:|---:|---:|---:|---:|---:|",
             "| seconds | 0.000 | 2.500 | 2.500 | 5.000 | 3.536 | 141.4 |",
             "| GFLOPS | 3.436 | unknown | unknown | unknown | unknown | unknown |"]
    CONSOLE = ["               min    median      mean       max    stddev   CV %",
               "seconds      0.000     2.500     2.500     5.000     3.536  141.4",
               "GFLOPS       3.436   unknown   unknown   unknown   unknown unknown"]
    # Each call lasts at least this long, so that the wall time is seen to be measured.
    PAUSE = 0.2

    @classmethod
    def setUpClass(cls):
        cls.scratch = tempfile.TemporaryDirectory()
        outputs = [report(5.0), report("     0.000", "  Infinity"),
                   report(5.0, check=cls.WRONG_CHECK)]
        cls.stand_in = StandIn(cls.scratch.name, "mixed", outputs, f"sleep {cls.PAUSE}")
        cls.status, cls.out, cls.err = run_tool(
            TOOL, "run", "-n", "4", "--json", cls.file("s.json"), "--csv", cls.file("s.csv"),
            "--markdown", cls.file("s.md"), cls.stand_in.path)
        cls.series = read_json(cls.file("s.json"))

    @classmethod
    def tearDownClass(cls):
        cls.scratch.cleanup()

    @classmethod
    def file(cls, name):
        return os.path.join(cls.scratch.name, name)

    def test_json(self):
        self.assertEqual(self.status, 1, self.err)
        series = read_json(self.file("s.json"))
        self.assertEqual(set(series), {"format", "version", "kind", "status", "context", "runs",
                                       "summary", "warnings", "stopped"})
        self.assertEqual((series["format"], series["version"], series["kind"], series["status"],
                          series["stopped"]), ("matbench-runs", 2, "series", "failed", None))
        walls = [run.pop("wall_seconds") for run in series["runs"]]
        for wall in walls:
            self.assertTrue(self.PAUSE <= wall < 30, walls)
        self.assertEqual(series["runs"], [
            {"index": 1, "ok": True, "seconds": 5.0, "gflops": 3.436, "report": report(5.0)},
            {"index": 2, "ok": True, "seconds": 0.0, "gflops": None,
             "report": report("     0.000", "  Infinity")},
            {"index": 3, "ok": False, "failure": self.FAILURE, "returncode": 0,
             "stdout": report(5.0, check=self.WRONG_CHECK), "stderr": ""}])
        self.assertEqual(series["summary"], {
            "runs": 2,
            "seconds": {"min": 0.0, "median": 2.5, "mean": 2.5, "max": 5.0,
                        "stddev": 3.5355339059327378, "cv": 1.4142135623730951},
            "gflops": {"min": 3.436, "median": None, "mean": None, "max": None,
                       "stddev": None, "cv": None}})
        shown = [line[len("warning: "):] for line in self.err.splitlines()
                 if line.startswith("warning: ")]
        self.assertEqual(series["warnings"], shown)
        self.assertIn("the runs vary by 141.4% (coefficient of variation above 5%)", shown[0])
        self.assertIn(f"runs of 0.000 s are too short for the clock's {CLOCK_TICK:g} s ticks "
                      "(resolution inf%)", shown[1])

    def test_context(self):
        found = self.series["context"]
        self.assertEqual(set(found), CONTEXT_FIELDS)
        known = {"binary": self.stand_in.path, "compiler": None, "binary_comment": None,
                 "pinned_cpu": None, "warmup": False, "runs_requested": 4,
                 "host": socket.gethostname(), "kernel": os.uname().release,
                 "logical_cpus": os.cpu_count(), "clock_tick_seconds": CLOCK_TICK}
        self.assertEqual({field: found[field] for field in known}, known)
        for field in ("load_average_before", "load_average_after"):
            self.assertEqual(len(found[field]), 3, field)

    def test_csv(self):
        with open(self.file("s.csv"), encoding="utf-8", newline="") as stream:
            text = stream.read()
        rows = list(csv.reader(text.splitlines()))
        self.assertTrue(text.endswith("\r\n"))
        self.assertEqual(rows[0], ["run", "ok", "seconds", "gflops", "wall_seconds", "failure",
                                   "series_status"])
        walls = [float(row.pop(4)) for row in rows[1:]]
        self.assertEqual(walls, [run["wall_seconds"] for run in self.series["runs"]])
        self.assertEqual(rows[1:], [["1", "yes", "5.0", "3.436", "", "failed"],
                                    ["2", "yes", "0.0", "inf", "", "failed"],
                                    ["3", "no", "", "", self.FAILURE, "failed"]])

    def test_markdown(self):
        with open(self.file("s.md"), encoding="utf-8") as stream:
            lines = stream.read().split("\n")
        context = self.series["context"]
        self.assertTrue(lines[0].startswith(
            f"matbench (unknown compiler) on {socket.gethostname()}, "), lines[0])
        self.assertTrue(lines[0].endswith(f"; {context['date']}."), lines[0])
        # The spread and the clock at least; the machine may add its own.
        warnings = [f"- {warning}" for warning in self.series["warnings"]]
        self.assertGreaterEqual(len(warnings), 2)
        self.assertEqual(lines[1:], ["", f"**Incomplete:** {self.STATUS}", "",
                                     "| | min | median | mean | max | stddev | CV % |",
                                     *self.TABLE, "", "Warnings:", "", *warnings, ""])

    def test_console(self):
        lines = self.out.split("\n")
        self.assertEqual(lines[0], f"matbench: {self.stand_in.path} (unknown compiler)")
        self.assertTrue(lines[1].startswith(f"machine: {socket.gethostname()}, "), lines[1])
        self.assertIn(f", Linux {os.uname().release}, ", lines[1])
        self.assertEqual(lines[2:], [f"Incomplete: {self.STATUS}", *self.CONSOLE, ""])
        self.assertIn(f"matbench-runs: run 3 of 4 failed: {self.FAILURE}\n", self.err)


class FailedRuns(Scratch):
    """Every check of a report: the first bad run stops the series."""

    CASES = [
        ("wrong check value", report(5.0, check="   0.204700000000000D+04"), "",
         "run 1 of 3 failed: wrong check value 0.204700000000000D+04"),
        ("exit status", report(5.0), "exit 38", "run 1 of 3 failed: exit status 38"),
        ("signal", report(5.0), "kill -SEGV $$", "run 1 of 3 failed: ended by SIGSEGV"),
        ("standard error", report(5.0), "echo warning >&2", "standard error is not empty"),
        ("missing line feed", report(5.0)[:-1], "", "153 bytes of output instead of 154"),
        ("extra byte", report(5.0) + "\n", "", "155 bytes of output instead of 154"),
        ("carriage return", report(5.0).replace("2048\n", "204\r\n", 1), "",
         "malformed size record"),
        ("records", report(5.0).replace("mod ", "mod\n"), "", "5 records instead of 4"),
        ("header", report(5.0).replace("user(sec)", "user(SEC)"), "", "malformed header record"),
        ("seconds overflow", report("**********", "     0.000"), "", "malformed result row"),
        ("rate", report(5.0, rate="     3,436"), "", "malformed rate line"),
        ("not ascii", report(5.0).replace("p_name", "p_n\u00e4m"), "", "not ASCII"),
    ]

    def test_each_check(self):
        for what, output, after, message in self.CASES:
            with self.subTest(what):
                stand_in = StandIn(self.dir, what.replace(" ", "_"), [output], after)
                status, out, err = run_tool(TOOL, "run", "-n", "3", stand_in.path)
                self.assertEqual(status, 1, err)
                self.assertIn(message, err)
                self.assertIn("--- standard output:\n matrix_size", err)
                self.assertEqual(stand_in.calls(), 1)

    def test_later_failure_keeps_the_runs_before(self):
        bad = report(5.0, check="   0.000000000000000D+00")
        stand_in = StandIn(self.dir, "third", [report(5.0), report(5.0), bad])
        status, _, err = run_tool(TOOL, "run", "-n", "5", "--json", self.file("s.json"),
                                  "--markdown", self.file("s.md"), stand_in.path)
        self.assertEqual(status, 1)
        self.assertIn("run 3 of 5 failed", err)
        series = read_json(self.file("s.json"))
        self.assertEqual(series["status"], "failed")
        self.assertEqual([r["ok"] for r in series["runs"]], [True, True, False])
        with open(self.file("s.md"), encoding="utf-8") as stream:
            self.assertIn("**Incomplete:** run 3 failed", stream.read())

    def test_failed_warmup(self):
        stand_in = StandIn(self.dir, "cold", [report(5.0)], "exit 1")
        status, _, err = run_tool(TOOL, "run", "--warmup", stand_in.path)
        self.assertEqual(status, 1)
        self.assertIn("the warm-up run failed: exit status 1", err)


class Interrupted(Scratch):
    """Ctrl-C during a run: the runs before it are written, marked incomplete."""

    def test_interrupt_keeps_what_was_measured(self):
        pid_file = self.file("pid")
        # The third call blocks until it is ended, as a long run would.
        after = f'if [ "$count" -eq 2 ]; then echo $$ >"{pid_file}"; exec sleep 60; fi'
        stand_in = StandIn(self.dir, "slow", [report(5.0)], after)
        files = ["--json", self.file("s.json"), "--csv", self.file("s.csv"),
                 "--markdown", self.file("s.md")]
        tool = subprocess.Popen([TOOL, "run", "-n", "5", *files, stand_in.path],
                                stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
        deadline = time.monotonic() + 30
        while not os.path.exists(pid_file) or not os.path.getsize(pid_file):
            self.assertLess(time.monotonic(), deadline, "the third run never started")
            time.sleep(0.05)
        tool.send_signal(signal.SIGINT)
        _, err = tool.communicate(timeout=30)
        self.assertEqual(tool.returncode, 130, err)
        self.assertIn("interrupted", err)
        series = read_json(self.file("s.json"))
        self.assertEqual((series["status"], len(series["runs"])), ("interrupted", 2))
        with open(self.file("s.csv"), encoding="utf-8") as stream:
            self.assertEqual([r["series_status"] for r in csv.DictReader(stream)],
                             ["interrupted"] * 2)
        with open(self.file("s.md"), encoding="utf-8") as stream:
            self.assertIn("interrupted after 2 of 5 runs", stream.read())
        with open(pid_file, encoding="ascii") as stream:
            self.assertFalse(os.path.exists(f"/proc/{stream.read().strip()}"),
                             "the interrupted run was left running")


class SignalDuringWriting(unittest.TestCase):
    """A signal that comes while the session writes its files and keeps
    its document waits until both are done; it ends the tool after them.
    Every measuring command runs this session."""

    def setUp(self):
        handlers = {number: signal.getsignal(number) for number in interrupt.ENDING}
        self.addCleanup(lambda: [signal.signal(number, handler)
                                 for number, handler in handlers.items()])
        interrupt.catch()

    def test_written_and_kept_then_ended(self):
        done = []

        def writer(path, document):
            os.kill(os.getpid(), signal.SIGTERM)
            done.append(("written", path, document["status"]))

        def keep(document):
            done.append(("kept", document["status"]))
            return []

        settings = session.Settings(rule=runcount.Fixed(1), outputs=(
            ("--json", "first", writer), ("--csv", "second", writer)), keep=keep)
        with self.assertRaises(interrupt.Interrupted) as ended:
            session.measure(settings, {}, lambda: None,
                            lambda status, interrupted_by: {"status": status})
        self.assertEqual(ended.exception.name, "SIGTERM")
        self.assertEqual(done, [("written", "first", "complete"),
                                ("written", "second", "complete"), ("kept", "complete")])


class Progress(Scratch):
    """Progress on a terminal only."""

    def test_terminal_and_pipe(self):
        piped = StandIn(self.dir, "piped", [report(5.0)])
        _, _, err = run_tool(TOOL, "run", "-n", "3", piped.path)
        self.assertNotIn("run 1 of", err)
        stand_in = StandIn(self.dir, "good", [report(5.0), report(4.0)])
        leader, follower = pty.openpty()
        try:
            done = subprocess.run([TOOL, "run", "-n", "3", stand_in.path], stderr=follower,
                                  stdout=subprocess.DEVNULL, timeout=TOOL_SECONDS, check=False)
            os.close(follower)
            shown = read_all(leader)
        finally:
            os.close(leader)
        self.assertEqual(done.returncode, 0)
        self.assertIn("run 1 of 3", shown)
        self.assertIn("run 3 of 3, last 4.295 GFLOPS (4.000 s)", shown)


class Warnings(Scratch):
    """Warnings with what to do; none for a steady series on a fit machine."""

    def test_spread(self):
        # Sample CVs of 4.98% and 5.03%; the population's deviation would give
        # 4.3%, and the median in place of the mean 5.01% for the first. The
        # rates' CV alone counts too.
        below, above = [4.8, 5.0, 5.1, 5.407], [4.8, 5.0, 5.1, 5.412]
        cases = [
            ([report(s) for s in (5.0, 5.01, 4.99, 5.0)], None),
            ([report(s) for s in (4.0, 5.0, 6.0)], "20.4%"),
            ([report(s) for s in below], None),
            ([report(s) for s in above], "5.0%"),
            ([report(5.0, rate=f"{r:10.3f}") for r in below], None),
            ([report(5.0, rate=f"{r:10.3f}") for r in above], "5.0%"),
        ]
        for index, (outputs, spread) in enumerate(cases):
            with self.subTest(case=index):
                stand_in = StandIn(self.dir, f"s{index}", outputs)
                _, _, err = run_tool(TOOL, "run", "-n", str(len(outputs)), stand_in.path)
                self.assertEqual("coefficient of variation" in err, spread is not None, err)
                if spread is not None:
                    self.assertIn(f"the runs vary by {spread} (coefficient of variation above 5%)",
                                  err)

    def test_outlier(self):
        steady = [5.0, 5.01, 4.99, 5.0, 5.02, 4.98]
        # Seven steady runs and an eighth: with the eighth above them the median
        # is 5.01, below them 4.99; the median absolute deviation is 0.05 either
        # way, so a score of 3.5 lies at 5.2695 and at 4.7305, some 5% away.
        near = [4.90, 4.95, 4.98, 5.00, 5.02, 5.05, 5.10]
        # Runs that agree to 0.001 s: median 10, median absolute deviation
        # 0.001, so that a run 0.1 s away scores some 67.
        close = [9.999, 10.0, 10.0, 10.001]
        one = ("1 run far from the others (outliers): something else ran at the time; "
               "rerun on a quiet machine or with --warmup")
        cases = [(steady, None), (steady + [5.3], one),
                 (near + [5.268], None), (near + [5.271], one),
                 (near + [4.732], None), ([4.729] + near, one),
                 ([4.72] + near + [5.30, 4.96], one.replace("1 run", "2 runs")),
                 # No deviation to measure by: nothing is called an outlier.
                 ([5.0, 5.0, 5.0, 5.0, 5.0, 5.2], None),
                 # Scores far above 3.5 but too close in plain terms: 0.99% and
                 # 1.01% of the median (of the run itself, 10.101 is 0.99993%).
                 (close + [10.099], None), (close + [10.101], one),
                 (close + [9.901], None), (close + [9.899], one),
                 # A run 0.4% from two that agree scores 12.8: too close, and in
                 # too few runs.
                 ([5.0, 5.001, 5.02], None),
                 # 5% away and a score of 337, in four runs and in five.
                 ([10.0, 10.001, 9.999, 10.5], None), ([10.0, 10.001, 9.999, 10.0, 10.5], one)]
        for seconds, warned in cases:
            with self.subTest(seconds=seconds):
                found = run_warnings.spread_warnings(statistics_summary.summarize(
                    [{"ok": True, "seconds": s, "gflops": 1.0} for s in seconds]), seconds)
                self.assertEqual(found, [] if warned is None else [warned])

    def test_outlier_advice_and_warmup(self):
        # The warm-up is advised only to a series that had none, or of which
        # it is unknown (a file that does not say).
        seconds = [9.999, 10.0, 10.0, 10.001, 10.101]
        runs = [{"index": i, "ok": True, "seconds": s, "gflops": 1.0}
                for i, s in enumerate(seconds, 1)]
        summary = statistics_summary.summarize(runs)
        advice = ("1 run far from the others (outliers): something else ran at the time; "
                  "rerun on a quiet machine")
        cases = [({"warmup": True}, advice), ({"warmup": False}, advice + " or with --warmup"),
                 ({}, advice + " or with --warmup")]
        for machine, warned in cases:
            with self.subTest(machine=machine):
                self.assertEqual(run_warnings.warnings(machine, summary, runs), [warned])
        self.assertEqual(run_warnings.spread_warnings(summary, seconds, warmup=True), [advice])

    def test_clock(self):
        # Runs of 100 ticks or more are long enough: the shortest run counts,
        # not the median.
        cases = [(0.01, 0.999, "runs of 0.999 s are too short for the clock's 0.01 s ticks "
                               "(resolution 1.0%)"),
                 (0.01, 1.0, None), (0.01, 1.001, None),
                 (0.004, 0.399, "runs of 0.399 s are too short for the clock's 0.004 s ticks "
                                "(resolution 1.0%)"),
                 (0.004, 0.401, None), (None, 0.001, None),
                 (0.01, 0.0, "resolution inf%")]
        for tick, shortest, warned in cases:
            with self.subTest(tick=tick, shortest=shortest):
                seconds = [1.5, shortest, 1.3, 1.2]
                found = run_warnings.clock_warnings(statistics_summary.summarize(
                    [{"ok": True, "seconds": s, "gflops": 1.0} for s in seconds]), tick)
                self.assertEqual(len(found), warned is not None)
                if warned is not None:
                    self.assertIn(warned, found[0])

    def test_time_shared(self):
        # Wall over processor seconds of the good runs, their median against
        # fleet's ratio for a shared node: 1.25 itself is not above it, and
        # the mean (3.375) would be.
        def runs(walls):
            return [{"index": i, "ok": True, "seconds": 4.0, "gflops": 4.295,
                     "wall_seconds": wall} for i, wall in enumerate(walls, 1)]
        cases = [([4.0, 4.75, 5.25, 40.0], None), ([4.0, 4.75, 5.5, 40.0], "1.28"),
                 ([12.8] * 3, "3.20"), ([4.0] * 3, None)]
        for walls, ratio in cases:
            with self.subTest(walls=walls):
                found = [text for text in run_warnings.run_warnings(
                    {}, statistics_summary.summarize(runs(walls)), runs(walls))
                    if "time-shared" in text]
                self.assertEqual(found, [] if ratio is None else [
                    f"the runs took {ratio} times their processor time in wall time (median; "
                    "above 1.25): the processor was time-shared with other work, which its "
                    "clock does not count; rerun on a processor of its own (a dedicated node, "
                    "or -c CPU on an idle one)"])
        # Runs that wait beyond the processor time they report: the
        # warning on standard error, in the JSON and the Markdown, and as
        # show prints the file.
        stand_in = StandIn(self.dir, "waits", [report(0.1)], after="sleep 0.5")
        paths = self.file("s.json"), self.file("s.md")
        status, _, err = run_tool(TOOL, "run", "-n", "2", stand_in.path, "--json", paths[0],
                                  "--markdown", paths[1])
        self.assertEqual(status, 0, err)
        self.assertIn("the processor was time-shared with other work", err)
        warned = [text for text in read_json(paths[0])["warnings"] if "time-shared" in text]
        self.assertEqual(len(warned), 1, err)
        with open(paths[1], encoding="utf-8") as stream:
            self.assertIn(f"- {warned[0]}", stream.read().splitlines())
        # show prints it once, and of a file written without it too.
        for kept in (True, False):
            with self.subTest(kept=kept):
                document = read_json(paths[0])
                if not kept:
                    document["warnings"].remove(warned[0])
                with open(paths[0], "w", encoding="utf-8") as stream:
                    json.dump(document, stream)
                shown = run_tool(TOOL, "show", paths[0])[2]
                self.assertEqual(shown.count(f"warning: {warned[0]}\n"), 1, shown)

    def test_machine(self):
        cases = [
            ({"governor": "performance"}, None),
            ({"governor": None}, None),
            ({"governor": "powersave"}, "cpupower frequency-set -g performance"),
            ({"transparent_huge_pages": "madvise"}, None),
            ({"transparent_huge_pages": "never"}, "set /sys/kernel/mm/transparent_hugepage"),
            ({"load_average_before": [0.5, 0, 0], "load_average_after": [1.5, 0, 0]}, None),
            ({"load_average_before": [1.5, 0, 0]}, "busy (load average 1.50 before"),
            ({"load_average_after": [2.5, 0, 0]}, "busy (load average 2.50 after"),
            # The limits themselves, with the longer averages far above them.
            ({"load_average_before": [1.0, 9.0, 9.0], "load_average_after": [2.0, 9.0, 9.0]},
             None),
            ({"load_average_before": [1.01, 0, 0]},
             "the machine was busy (load average 1.01 before the runs)"),
            ({"load_average_after": [2.01, 0, 0]},
             "the machine was busy (load average 2.01 after the runs, matbench's own included)"),
        ]
        for machine, advice in cases:
            with self.subTest(machine=machine):
                found = run_warnings.machine_warnings(machine)
                if advice is None:
                    self.assertEqual(found, [])
                else:
                    self.assertEqual(len(found), 1)
                    self.assertIn(advice, found[0])


class Context(Scratch):
    """The context: the compiler from the program itself, unknowns as null."""

    def test_compiler_of_the_build(self):
        compiler_id, version = os.environ["MATBENCH_COMPILER"].split()
        found = elf.compiler(elf.comments(os.environ["MATBENCH_BINARY"]))
        self.assertIn(version, found)
        self.assertEqual("clang" in found, compiler_id == "Clang", found)

    def test_unreadable_is_unknown(self):
        found = machine_context.collect(self.file("missing"), 1 << 20, False, 1)
        self.assertEqual(set(found), CONTEXT_FIELDS)
        for field in ("compiler", "binary_comment", "caches", "governor"):
            self.assertIsNone(found[field], field)
        with open(self.file("short"), "wb") as stream:
            stream.write(b"\x7fELF\x02\x01\x01")
        self.assertIsNone(elf.comments(self.file("short")))


class BadInput(Scratch):
    """A clear message and status 2, never a traceback."""

    def test_each_case(self):
        good = StandIn(self.dir, "good", [report(5.0)])
        with open(self.file("plain"), "w", encoding="ascii") as stream:
            stream.write("#!/bin/sh\n")
        with open(self.file("foreign.json"), "w", encoding="ascii") as stream:
            stream.write('{"benchmarks": []}')
        with open(self.file("other.json"), "w", encoding="ascii") as stream:
            stream.write('{"format": "matbench-runs", "version": 99}')
        cases = [
            (["run", self.file("missing")], "no executable matbench at"),
            (["run", self.file("plain")], "no executable matbench at"),
            (["run", "-n", "0", good.path], "at least 1"),
            (["run", "-n", "many", good.path], "at least 1"),
            (["run", "-c", "x", good.path], "processor number"),
            (["run", "-c", str(1 << 20), good.path], "not available here"),
            (["run", "--json", self.file("no/such/dir.json"), good.path], "cannot write"),
            (["run", "--frobnicate", good.path], "unrecognized arguments"),
            ([], "required"),
            (["compare", self.file("missing.json"), self.file("missing.json")], "cannot read"),
            (["compare", self.file("plain"), self.file("plain")], "not a JSON file"),
            (["compare", self.file("foreign.json"), self.file("foreign.json")],
             "compare: " + self.file("foreign.json") + " is not a matbench-runs file; compare "
             "takes two series or an interleaved run"),
            (["compare", self.file("other.json"), self.file("other.json")], "version 99"),
            (["plot", self.file("foreign.json"), "-o", self.file("p.png")],
             "plot: " + self.file("foreign.json") + " is not a matbench-runs file; plot takes "
             "series, interleaved runs, scaling curves or a fleet report"),
        ]
        for arguments, message in cases:
            with self.subTest(arguments=arguments):
                status, _, err = run_tool(TOOL, *arguments)
                self.assertEqual(status, 2, err)
                self.assertIn(message, err)
                self.assertNotIn("Traceback", err)
        self.assertEqual(good.calls(), 0)

    def test_command_line(self):
        # What the parser refuses: the usage, then one line of why.
        good = StandIn(self.dir, "good", [report(5.0)])
        seconds = "argument --timeout: must be a number of seconds above 0, not"
        cases = [
            (["--timeout", "0"], f"{seconds} '0'"), (["--timeout", "-1"], f"{seconds} '-1'"),
            (["--timeout", "nan"], f"{seconds} 'nan'"), (["--timeout", "inf"], f"{seconds} 'inf'"),
            (["--timeout", "soon"], f"{seconds} 'soon'"),
            # A digit, but not one of a processor number.
            (["-c", "\u0663"], "argument -c/--cpu: must be a processor number, not '\u0663'"),
            (["-n", "2.5"], "argument -n/--runs: must be a whole number of at least 1, not '2.5'"),
        ]
        for options, message in cases:
            with self.subTest(options=options):
                status, out, err = run_tool(TOOL, "run", *options, good.path)
                lines = err.splitlines()
                self.assertEqual((status, out), (2, ""), err)
                self.assertTrue(lines[0].startswith("usage: matbench-runs run "), err)
                self.assertEqual(lines[-1], f"matbench-runs run: error: {message}")
        self.assertEqual(good.calls(), 0)

    def test_version_of_a_series(self):
        # Only the JSON integers 1 and 2 are versions 1 and 2: Python takes
        # true and 2.0 for them.
        good = series_file(TOOL, self.dir, "good", [5.0])
        self.assertEqual(kinds.load(good)["version"], 2)
        cases = [("0", 0), ("3", 3), ("99", 99), ('"1"', "1"), ('"2"', "2"), ('"1\\n"', "1\n"),
                 ("true", True), ("2.0", 2.0), ("1.0", 1.0), ("-1", -1), ("null", None),
                 (None, MISSING)]
        for shown, version in cases:
            with self.subTest(version=version):
                series = read_json(good)
                if version is MISSING:
                    del series["version"]
                else:
                    series["version"] = version
                path = self.file("other.json")
                with open(path, "w", encoding="utf-8") as stream:
                    json.dump(series, stream)
                what = ("without a format version" if shown is None
                        else f"of format version {shown}")
                message = (f"matbench-runs: {path} is a series {what}; "
                           "this tool reads versions 1 and 2\n")
                for arguments in (["compare", good, path], ["compare", path, good],
                                  ["plot", path, "-o", self.file("p.png")]):
                    status, out, err = run_tool(TOOL, *arguments)
                    self.assertEqual((status, out, err), (2, "", message), arguments)

    def test_compare_refuses_incomplete_series(self):
        good = series_file(TOOL, self.dir, "good", [5.0, 5.0])
        failing = StandIn(self.dir, "failing", [report(5.0), report(5.0, check=" " * 24)])
        interrupted = self.file("interrupted.json")
        run_tool(TOOL, "run", "-n", "3", "--json", self.file("failed.json"), failing.path)
        series = read_json(good)
        series["status"] = "interrupted"
        with open(interrupted, "w", encoding="utf-8") as stream:
            json.dump(series, stream)
        for path, message in ((self.file("failed.json"), "stopped at a failed run"),
                              (interrupted, "was interrupted")):
            with self.subTest(path=path):
                status, _, err = run_tool(TOOL, "compare", good, path)
                self.assertEqual(status, 2, err)
                self.assertIn(message, err)


class WhereMatbenchIs(Scratch):
    """Without a path: beside the tool when installed, else on PATH."""

    def test_on_path(self):
        stand_in = StandIn(self.dir, "matbench", [report(5.0)])
        env = dict(os.environ, PATH=f"{self.dir}:/usr/bin:/bin")
        status, out, err = run_tool(TOOL, "run", "-n", "1", env=env)
        self.assertEqual(status, 0, err)
        self.assertIn(f"matbench: {stand_in.path} ", out)

    def test_installed_beside(self):
        prefix = self.file("prefix")
        done = subprocess.run([os.environ["MATBENCH_CMAKE"], "--install",
                               os.environ["MATBENCH_BUILD_DIR"], "--prefix", prefix],
                              capture_output=True, text=True, timeout=TOOL_SECONDS, check=False)
        self.assertEqual(done.returncode, 0, done.stderr)
        bin_dir = os.path.join(prefix, "bin")
        os.remove(os.path.join(bin_dir, "matbench"))
        stand_in = StandIn(bin_dir, "matbench", [report(5.0)])
        env = dict(os.environ, PATH="/usr/bin:/bin")
        status, out, err = run_tool(os.path.join(bin_dir, "matbench-runs"), "run", "-n", "1",
                                    env=env)
        self.assertEqual(status, 0, err)
        self.assertIn(f"matbench: {stand_in.path} ", out)


if __name__ == "__main__":
    unittest.main()
