#!/usr/bin/python3
"""matbench-runs against stand-ins for matbench: a series, its checks of
every report, its files, warnings, interruption and bad input.

Environment: MATBENCH_RUNS (the command), MATBENCH_BINARY (a built
matbench, for its compiler), MATBENCH_COMPILER (the build's compiler id and
version, "GNU 12.2.0"), MATBENCH_CMAKE and MATBENCH_BUILD_DIR (to install).
"""
import csv
import os
import pty
import signal
import subprocess
import sys
import tempfile
import time
import unittest

sys.dont_write_bytecode = True
from runs_stand_in import StandIn, read_json, report, run_tool, series_file  # noqa: E402

TOOL = os.environ.get("MATBENCH_RUNS", "")
sys.path.insert(0, os.path.dirname(TOOL))
from matbench_runs import context, elf, stats  # noqa: E402

CONTEXT_FIELDS = {"date", "host", "cpu_model", "cpu_mhz", "logical_cpus", "physical_cores",
                  "caches", "memory_bytes", "kernel", "governor", "boost",
                  "transparent_huge_pages", "load_average_before", "load_average_after",
                  "clock_tick_seconds", "binary", "compiler", "binary_comment", "pinned_cpu",
                  "warmup", "runs_requested"}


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
        stand_in = StandIn(self.dir, "good", [report(5.0), report(4.0), report(6.0)])
        status, out, err = run_tool(TOOL, "run", "-n", "3", "--json", self.file("s.json"),
                                    "--csv", self.file("s.csv"), "--markdown", self.file("s.md"),
                                    stand_in.path)
        self.assertEqual(status, 0, err)
        self.assertIn("3 runs, every report well formed.", out)
        self.assertRegex(out, r"seconds +4\.000 +5\.000 +5\.000 +6\.000 +1\.000 +20\.0")
        self.assertRegex(out, r"GFLOPS +2\.863 +3\.436 +3\.531 +4\.295 ")
        series = read_json(self.file("s.json"))
        self.assertEqual((series["format"], series["version"], series["status"]),
                         ("matbench-runs", 1, "complete"))
        self.assertEqual(set(series["context"]), CONTEXT_FIELDS)
        self.assertEqual(series["context"]["binary"], stand_in.path)
        self.assertEqual([r["seconds"] for r in series["runs"]], [5.0, 4.0, 6.0])
        self.assertEqual(series["summary"]["seconds"]["median"], 5.0)
        self.assertAlmostEqual(series["summary"]["seconds"]["cv"], 0.2)
        with open(self.file("s.csv"), encoding="utf-8") as stream:
            rows = list(csv.DictReader(stream))
        self.assertEqual([(r["run"], r["seconds"], r["gflops"]) for r in rows],
                         [("1", "5.0", "3.436"), ("2", "4.0", "4.295"), ("3", "6.0", "2.863")])
        with open(self.file("s.md"), encoding="utf-8") as stream:
            self.assertIn("| seconds | 4.000 | 5.000 | 5.000 | 6.000 | 1.000 | 20.0 |",
                          stream.read())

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
                                  stdout=subprocess.DEVNULL, timeout=60, check=False)
            os.close(follower)
            shown = read_all(leader)
        finally:
            os.close(leader)
        self.assertEqual(done.returncode, 0)
        self.assertIn("run 1 of 3", shown)
        self.assertIn("run 3 of 3, last 4.295 GFLOPS (4.000 s)", shown)


def read_all(descriptor):
    """Everything a terminal's other side has written, once it is closed."""
    chunks = []
    while True:
        try:
            chunk = os.read(descriptor, 4096)
        except OSError:
            break
        if not chunk:
            break
        chunks.append(chunk)
    return b"".join(chunks).decode()


class Warnings(Scratch):
    """Warnings with what to do; none for a steady series on a fit machine."""

    def test_spread(self):
        for seconds, warned in (([5.0, 5.01, 4.99, 5.0], False), ([4.0, 5.0, 6.0], True)):
            with self.subTest(seconds=seconds):
                stand_in = StandIn(self.dir, "s", [report(s) for s in seconds])
                _, _, err = run_tool(TOOL, "run", "-n", str(len(seconds)), stand_in.path)
                self.assertEqual("coefficient of variation above 5%" in err, warned, err)

    def test_outlier(self):
        steady = [5.0, 5.01, 4.99, 5.0, 5.02, 4.98]
        for seconds, warned in ((steady, False), (steady + [5.3], True)):
            with self.subTest(seconds=seconds):
                found = stats.spread_warnings(stats.summarize(
                    [{"ok": True, "seconds": s, "gflops": 1.0} for s in seconds]), seconds)
                self.assertEqual(found, ["1 run far from the others (outliers): something else "
                                         "ran at the time; rerun on a quiet machine or with "
                                         "--warmup"] if warned else [])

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
        ]
        for machine, advice in cases:
            with self.subTest(machine=machine):
                found = stats.machine_warnings(machine)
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
        found = context.collect(self.file("missing"), 1 << 20, False, 1)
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
             "not a matbench-runs series"),
            (["compare", self.file("other.json"), self.file("other.json")], "version 99"),
            (["plot", self.file("foreign.json"), "-o", self.file("p.png")],
             "not a matbench-runs series"),
        ]
        for arguments, message in cases:
            with self.subTest(arguments=arguments):
                status, _, err = run_tool(TOOL, *arguments)
                self.assertEqual(status, 2, err)
                self.assertIn(message, err)
                self.assertNotIn("Traceback", err)
        self.assertEqual(good.calls(), 0)

    def test_compare_refuses_incomplete_series(self):
        good = series_file(TOOL, self.dir, "good", [5.0, 5.0])
        failing = StandIn(self.dir, "failing", [report(5.0), report(5.0, check=" " * 24)])
        interrupted = self.file("interrupted.json")
        run_tool(TOOL, "run", "-n", "3", "--json", self.file("failed.json"), failing.path)
        series = read_json(good)
        series["status"] = "interrupted"
        with open(interrupted, "w", encoding="utf-8") as stream:
            stream.write(__import__("json").dumps(series))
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
                              capture_output=True, text=True, timeout=60, check=False)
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
