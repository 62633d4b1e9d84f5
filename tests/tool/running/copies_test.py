#!/usr/bin/python3
"""matbench-runs running copies of stand-ins for matbench at once: each
slot on a processor of its own, starting a new copy when its copy ends; the
window in which all ran, the copies counted in it and those not (begun
before it, cut at its end), the slots' sum over counted copies only; a
failed copy, a failed restart or a late slot ending the others, a signal
during copies, the files and the refusals; and scale: the steps' rotation,
its files, the memory bound, found where installed or built, and its bad
output. The stand-ins order their moments by marker files and their own
call counts, never by how long anything takes.

Each copy logs its processor, process and group; once the tool has ended,
nothing of any group may be left, not even unreaped. Skipped (77) on fewer
than two processors.

Environment: MATBENCH_RUNS (the command, beside which its package lies).
"""
import csv
import itertools
import json
import os
import signal
import sqlite3
import subprocess
import sys
import tempfile
import time
import unittest

sys.dont_write_bytecode = True
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), os.pardir, "support"))
from stand_in import (FLOP_COUNT, READ_BY_TOOL, BoundStandIn, CopyStandIn, StandIn,  # noqa: E402
                      bound_line, group_gone, read_json, reaped, report, run_tool,
                      series_file)

TOOL = os.environ.get("MATBENCH_RUNS", "")
sys.path.insert(0, os.path.dirname(TOOL))
from matbench_runs.statistics import aggregate  # noqa: E402
from matbench_runs.running import bound_rounds, topology  # noqa: E402

SKIPPED = 77
CPUS = sorted(os.sched_getaffinity(0))
# Long enough for any wait here, on any load; the tests end far sooner.
DEADLINE = 60
# A copy that hangs sleeps this long, with a child of its own.
HANG_SECONDS = 600
HANG = f"sleep {HANG_SECONDS} & exec sleep {HANG_SECONDS}"
# The copies of a run that fails are ended, not waited for: the run ends
# within this, far sooner than a hanging copy would end, however loaded
# the machine is.
ENDED = 30
# The --timeout of a run with a hanging copy, in whole seconds.
LATE = 5
# What copies started apart wait for, at the least, in seconds.
APART = 0.5


def at(rate, seconds=5.0):
    """A report of these seconds and rate."""
    return report(seconds, rate=f"{rate:10.3f}")


def gflops(*seconds):
    """The rate of multiplications of these seconds: their flops over their
    seconds, to the reports' three decimals."""
    return round(len(seconds) * FLOP_COUNT / sum(seconds) * 1e-9, 3)


def wait_until(condition):
    """Shell that waits until the shell condition holds."""
    return f"until {condition}; do sleep 0.01; done"


def paced(path, a, b):
    """(before, during) for a CopyStandIn at `path` whose runs are of slot
    a alone or of slots a and b, such that slot b runs one copy a run,
    which is counted: b's copy prints its header only once the tool has
    read that of a copy of a started no earlier than a's first of the run,
    so the window opens at b's header; it ends only once the tool has seen
    a copy of a end that began after that, so the window closes at b's end.
    The copies of a end at once; how many slot a runs is not known, so
    they all print one report."""
    calls = f"'{path}.calls.{a}'"
    read = f"'{path}.read.{a}'"
    # Either file may be read while it is rewritten, and hold nothing then.
    count_of_a = wait_until(f'first=$(cat {calls} 2>/dev/null) && [ -n "$first" ]')
    during_a = f"{READ_BY_TOOL}; echo $count >{read}"
    before_b = count_of_a + "; " + wait_until(
        f'[ "$(cat {read} 2>/dev/null)" -ge "$first" ] 2>/dev/null')
    during_b = (f"{READ_BY_TOOL}; " + count_of_a + "; "
                + wait_until(f'[ "$(cat {calls} 2>/dev/null)" -ge $((first + 2)) ] 2>/dev/null'))
    return {b: before_b}, {a: during_a, b: during_b}


def end_group(group):
    """Kill a group that a failed case left running."""
    if group != os.getpgrp():
        try:
            os.killpg(group, signal.SIGKILL)
        except ProcessLookupError:
            pass


class Scratch(unittest.TestCase):
    """Each case in a directory of its own; whatever a case started is ended
    however it ends."""

    def setUp(self):
        scratch = tempfile.TemporaryDirectory()
        self.addCleanup(scratch.cleanup)
        self.dir = scratch.name
        self.a, self.b = CPUS[:2]

    def file(self, name):
        return os.path.join(self.dir, name)

    def copies(self, reports, **options):
        """A copy stand-in whose groups are ended when the case ends."""
        stand_in = CopyStandIn(self.dir, "matbench", reports, **options)
        self.addCleanup(self.end_groups, stand_in)
        return stand_in

    def end_groups(self, stand_in):
        for entry in stand_in.entries():
            end_group(entry.group)

    def assert_all_gone(self, stand_in):
        groups = [entry.group for entry in stand_in.entries()]
        self.assertTrue(groups, "no copy ran")
        self.assertEqual([group for group in groups if not group_gone(group)], [],
                         "a copy's group was left running")
        self.assertNotIn(os.getpgrp(), groups)

    def start(self, *arguments):
        """The tool started in the background in a session of its own."""
        tool = subprocess.Popen([TOOL, *arguments], stdin=subprocess.DEVNULL,
                                stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True,
                                start_new_session=True)

        self.addCleanup(reaped, tool, "the tool started in the background")
        return tool

    def watched_hang(self):
        """Shell for a copy that hangs once the tool has read its header,
        and so watches the copies, having said so for watched()."""
        return f"{READ_BY_TOOL}; touch '{self.file('watched')}.'$cpu; {HANG}"

    def wait_for(self, cpus, tool):
        """Until the copies on these processors hang with the tool watching them."""
        deadline = time.monotonic() + DEADLINE
        while not all(os.path.exists(f"{self.file('watched')}.{cpu}") for cpu in cpus):
            self.assertIsNone(tool.poll(), "the tool ended before the copies hung")
            self.assertLess(time.monotonic(), deadline, "the copies never hung")
            time.sleep(0.02)


class Pinning(Scratch):
    """Each copy on its own processor: the one --cpus names, else one per
    physical core."""

    def test_listed(self):
        chosen = list(reversed(CPUS[:4]))
        # Each copy's seconds tell its processor: a copy recorded on a
        # processor where it did not run shows another rate.
        stand_in = self.copies({cpu: [report(1.0 + cpu)] for cpu in chosen})
        listed = ",".join(map(str, chosen))
        status, out, err = run_tool(TOOL, "run", "-n", "2", "--cpus", listed, "--json",
                                    self.file("s.json"), stand_in.path)
        self.assertEqual(status, 0, err)
        self.assertIn(f", {len(chosen)} copies at once on CPUs {topology.list_text(chosen)}\n",
                      out)
        # Each slot starts copies until the window closes: two runs, at
        # least one copy a slot each.
        ran = [entry.cpu for entry in stand_in.entries()]
        self.assertEqual(sorted(set(ran)), sorted(chosen))
        self.assertTrue(all(ran.count(cpu) >= 2 for cpu in chosen), ran)
        document = read_json(self.file("s.json"))
        self.assertEqual((document["context"]["copies"], document["context"]["copy_cpus"]),
                         (len(chosen), chosen))
        # Every copy that ended by itself had logged its call; one cut at
        # the window's end may have been ended before it could.
        recorded = [entry for run in document["runs"] for c in run["copies"]
                    for entry in c["multiplications"]]
        self.assertTrue(sum(entry["ok"] for entry in recorded) <= len(ran) <= len(recorded))
        for run in document["runs"]:
            self.assertEqual([(c["cpu"], c["gflops"]) for c in run["copies"]],
                             [(cpu, gflops(1.0 + cpu)) for cpu in chosen])
            self.assertEqual(run["gflops"], round(sum(gflops(1.0 + cpu) for cpu in chosen), 3))

    def test_default(self):
        # One processor per physical core, in the order the topology gives.
        expected = topology.one_per_core(set(CPUS))[:2]
        stand_in = self.copies({"*": [at(2.0)]})
        status, _, err = run_tool(TOOL, "run", "-n", "1", "--copies", "2", "--json",
                                  self.file("s.json"), stand_in.path)
        self.assertEqual(status, 0, err)
        self.assertEqual(sorted({entry.cpu for entry in stand_in.entries()}), sorted(expected))
        self.assertEqual(read_json(self.file("s.json"))["context"]["copy_cpus"], expected)


class Aggregate(Scratch):
    """Two slots in two runs, b's one copy a run counted, a's copies
    restarted until the window closes: the aggregate is the sum of the
    slots' rates, the seconds the slowest slot's; every file and line says
    so."""

    # a: 2.863 GFLOPS (6 s) in every copy; b: 4.295 (4 s), then 2.147 (8 s).
    # Aggregates 7.158 and 5.010; seconds 6 and 8, not the 4 and 6 of the
    # fastest; spreads 0.667 and 0.750.
    CONSOLE = ["seconds      6.000     7.000     7.000     8.000     1.414   20.2",
               "GFLOPS       5.010     6.084     6.084     7.158     1.519   25.0",
               "aggregate: GFLOPS the sum of the 2 copies' rates, each over its multiplications "
               "wholly inside the window in which all ran; seconds the slowest copy's a "
               "multiplication"]

    def test_files(self):
        before, during = paced(self.file("matbench"), self.a, self.b)
        stand_in = self.copies({self.a: [report(6.0)], self.b: [report(4.0), report(8.0)]},
                               before=before, during=during)
        plain = series_file(TOOL, self.dir, "plain", [5.0, 5.0])
        paths = {kind: self.file(f"s.{kind}") for kind in ("json", "csv", "md")}
        status, out, err = run_tool(TOOL, "run", "-n", "2", "--cpus", f"{self.a},{self.b}",
                                    "--json", paths["json"], "--csv", paths["csv"],
                                    "--markdown", paths["md"], stand_in.path)
        self.assertEqual(status, 0, err)
        lines = out.splitlines()
        at_table = lines.index(self.CONSOLE[0])
        self.assertEqual(lines[at_table:at_table + 3], self.CONSOLE)
        self.assertTrue(lines[at_table + 3].startswith(
            "per copy: median 2.863 GFLOPS (min 2.147, max 4.295); slowest / fastest copy "
            "0.708, every copy running "), lines[at_table + 3])
        self.assertTrue(lines[at_table + 3].endswith("multiplications counted a copy: 1 to "
                                                     f"{self.most_counted(paths['json'])}"))
        document = read_json(paths["json"])
        summary = document["summary"]
        self.assertEqual([run["gflops"] for run in document["runs"]], [7.158, 5.01])
        self.assertEqual([run["seconds"] for run in document["runs"]], [6.0, 8.0])
        self.assertEqual((summary["gflops"]["median"], summary["seconds"]["median"],
                          summary["per_copy"]["median"]), (6.084, 7.0, 2.863))
        self.assertAlmostEqual(summary["spread"]["median"],
                               (2.863 / 4.295 + 2.147 / 2.863) / 2, places=12)
        self.assertTrue(any("slowest copy's rate was below 90%" in w for w in document["warnings"]))
        for run in document["runs"]:
            first, second = run["copies"]
            (only,) = second["multiplications"]
            # The window opened at b's header and closed at its end; a's
            # first copy began before it.
            self.assertEqual(run["window"], [only["wall_start"], only["wall_end"]])
            self.assertTrue(only["counted"])
            self.assertFalse(first["multiplications"][0]["counted"])
            self.assertLess(first["multiplications"][0]["wall_start"], run["window"][0])
        with open(paths["csv"], encoding="utf-8") as stream:
            rows = list(csv.DictReader(stream))
        self.assertEqual([(r["run"], r["gflops"], r["seconds"], r["copies"]) for r in rows],
                         [("1", "7.158", "6.0", "2"), ("2", "5.01", "8.0", "2")])
        self.assertEqual([float(r["overlap"]) for r in rows],
                         [run["overlap"] for run in document["runs"]])
        with open(paths["md"], encoding="utf-8") as stream:
            text = stream.read()
        self.assertIn(f", 2 copies at once on CPUs {topology.list_text([self.a, self.b])}) on ",
                      text)
        self.assertIn("| GFLOPS | 5.010 | 6.084 | 6.084 | 7.158 | 1.519 | 25.0 |\n\n"
                      + self.CONSOLE[2] + "\n\nper copy: median 2.863 GFLOPS", text)
        # Compared with a series of single runs, the difference in work is named.
        status, _, err = run_tool(TOOL, "compare", plain, paths["json"])
        self.assertEqual(status, 0, err)
        self.assertIn("warning: the runs ran different numbers of copies at once: 1 in A, 2 in "
                      "B; their rates are of different work\n", err)

    @staticmethod
    def most_counted(path):
        """The most multiplications a slot had counted in a run of the series."""
        return max(sum(entry["counted"] for entry in copy["multiplications"])
                   for run in read_json(path)["runs"] for copy in run["copies"])


class Window(Scratch):
    """One run of two slots whose copies order their moments by markers:
    on a, a copy that began before the window (7 s), two inside it (4 and
    2 s) and one cut at its end; on b, one inside it (5 s), at whose header
    the window opens and at whose end it closes. Slot a's rate is the flops
    of its counted copies over their seconds (5.727 GFLOPS), not of all its
    copies (3.965) nor the mean of their rates (6.443)."""

    def test_window(self):
        mark = self.file
        during_a = {0: f"{READ_BY_TOOL}; touch '{mark('a0.read')}'; "
                       + wait_until(f"[ -e '{mark('b0.read')}' ]"),
                    3: f"{READ_BY_TOOL}; touch '{mark('a3.read')}'; {HANG}"}
        stand_in = self.copies(
            {self.a: [report(7.0), report(4.0), report(2.0), report(3.0)],
             self.b: [report(5.0)]},
            before={self.b: wait_until(f"[ -e '{mark('a0.read')}' ]")},
            during={self.a: 'case $count in\n' + "".join(f"{k}) {snippet} ;;\n"
                                                         for k, snippet in during_a.items())
                    + "esac",
                    # b ends once the tool has read a3's header, so after
                    # it saw a2 end and started a3.
                    self.b: f"{READ_BY_TOOL}; touch '{mark('b0.read')}'; "
                            + wait_until(f"[ -e '{mark('a3.read')}' ]")})
        started = time.monotonic()
        status, _, err = run_tool(TOOL, "run", "-n", "1", "--cpus", f"{self.a},{self.b}",
                                  "--json", self.file("s.json"), stand_in.path)
        self.assertLess(time.monotonic() - started, ENDED)
        self.assertEqual(status, 0, err)
        self.assert_all_gone(stand_in)
        # Slot a was restarted three times, b never: each call is a new process.
        calls = [(entry.cpu, entry.count) for entry in stand_in.entries()]
        self.assertEqual(sorted(calls), sorted([(self.a, k) for k in range(4)] + [(self.b, 0)]))
        self.assertEqual(len({entry.pid for entry in stand_in.entries()}), 5)
        run = read_json(self.file("s.json"))["runs"][0]
        first, second = run["copies"]
        opening, closing = run["window"]
        (only,) = second["multiplications"]
        self.assertEqual((opening, closing), (only["wall_start"], only["wall_end"]))
        entries = first["multiplications"]
        self.assertEqual([(e["seconds"] if e["ok"] else None, e["counted"], e["cut"])
                          for e in entries],
                         [(7.0, False, False), (4.0, True, False), (2.0, True, False),
                          (None, False, True)])
        self.assertEqual(entries[3]["stdout"], report(3.0).split("  ravoxi")[0])
        self.assertEqual(entries[0]["report"], report(7.0))
        self.assertLess(entries[0]["wall_start"], opening)
        self.assertLessEqual(opening, entries[1]["wall_start"])
        self.assertLessEqual(entries[2]["wall_end"], closing)
        self.assertLessEqual(opening, entries[3]["wall_start"])
        # Each copy is started after the one before it ended.
        for before, after in zip(entries, entries[1:]):
            self.assertLessEqual(before["wall_end"], after["wall_launch"])
        self.assertEqual((first["gflops"], first["seconds"]), (gflops(4.0, 2.0), 3.0))
        self.assertEqual((first["wall_start"], first["wall_end"]),
                         (entries[1]["wall_start"], entries[2]["wall_end"]))
        self.assertEqual((second["gflops"], run["gflops"]), (3.436, 9.163))
        # Every slot busy, on the moments recorded, for the share of the window given.
        busy = [[(e["wall_launch"], e["wall_end"]) for e in copy["multiplications"]]
                for copy in run["copies"]]
        self.assertEqual(run["overlap"], aggregate.overlap(busy, opening, closing))
        self.assertTrue(0 < run["overlap"] <= 1, run["overlap"])
        self.assertLessEqual(max(e["wall_end"] for e in entries), run["wall_seconds"])


class FailedCopy(Scratch):
    """A copy that fails, the first of its slot or one restarted, ends the
    others at once: its run fails with its output, and no process of any
    copy is left. So does a slot whose next copy cannot be started, and one
    without a counted copy at --timeout."""

    CASES = [("exit status", {"during": "exit 3"}, "exit status 3", 3),
             ("wrong check value", {"report": report(5.0, check=" " * 24)},
              "wrong check value", 0),
             ("standard error", {"after": "echo trouble >&2"}, "standard error is not empty", 0),
             ("a signal", {"during": "kill -SEGV $$"}, "ended by SIGSEGV", -signal.SIGSEGV)]

    def test_each_failure(self):
        for (what, fault, message, returncode), which in itertools.product(self.CASES, (0, 1)):
            with self.subTest(what, copy=which):
                place = os.path.join(self.dir, f"{what.replace(' ', '_')}{which}")
                os.mkdir(place)
                # The copy of a numbered `which` fails; one before it is good.
                reports = {"*": [at(4.0)], self.a: [at(4.0)] * which
                           + [fault.get("report", at(4.0))]}
                only = f'if [ "$count" -eq {which} ]; then %s; fi'
                stand_in = CopyStandIn(place, "matbench", reports,
                                       during={self.a: only % fault.get("during", ":"),
                                               self.b: HANG},
                                       after={self.a: only % fault.get("after", ":")})
                self.addCleanup(self.end_groups, stand_in)
                started = time.monotonic()
                status, out, err = run_tool(TOOL, "run", "-n", "3", "--cpus",
                                            f"{self.a},{self.b}", "--json",
                                            os.path.join(place, "s.json"), stand_in.path)
                self.assertLess(time.monotonic() - started, ENDED)
                self.assertEqual(status, 1, err)
                self.assertIn(f"matbench-runs: run 1 of 3 failed: the copy on CPU {self.a}: "
                              f"{message}", err)
                self.assertIn(f"Incomplete: run 1 failed (the copy on CPU {self.a}: ", out)
                self.assert_all_gone(stand_in)
                self.assertEqual([(entry.cpu, entry.count) for entry in stand_in.entries()
                                  if entry.cpu == self.a], [(self.a, k) for k in range(which + 1)])
                run = read_json(os.path.join(place, "s.json"))["runs"][0]
                self.assertEqual((run["ok"], run["returncode"]), (False, returncode))
                failed, ended = run["copies"]
                self.assertIn(message, failed["failure"])
                self.assertEqual([entry["ok"] for entry in failed["multiplications"]],
                                 [True] * which + [False])
                self.assertIn(message, failed["multiplications"][-1]["failure"])
                self.assertEqual((ended["cpu"], ended["ok"], ended["failure"], ended["returncode"]),
                                 (self.b, False, f"ended when the copy on CPU {self.a} failed",
                                  -signal.SIGTERM))

    def test_failed_restart(self):
        # The first copy on a makes the program one that cannot be started
        # again: a's restart fails the run, and b's copy, which a's waits
        # for (it has logged itself), is ended.
        log = self.file("matbench.log")
        stand_in = self.copies({"*": [at(4.0)]},
                               during={self.a: wait_until(f"grep -q '^{self.b} ' '{log}'"),
                                       self.b: HANG},
                               after={self.a: f"chmod -x '{self.file('matbench')}'"})
        status, out, err = run_tool(TOOL, "run", "-n", "2", "--cpus", f"{self.a},{self.b}",
                                    "--json", self.file("s.json"), stand_in.path)
        self.assertEqual(status, 1, err)
        self.assertIn(f"run 1 of 2 failed: the copy on CPU {self.a} could not be started: "
                      "Permission denied", err)
        self.assert_all_gone(stand_in)
        self.assertEqual(sorted((entry.cpu, entry.count) for entry in stand_in.entries()),
                         sorted([(self.a, 0), (self.b, 0)]))
        run = read_json(self.file("s.json"))["runs"][0]
        self.assertEqual((run["ok"], run["returncode"]), (False, None))
        first, second = run["copies"]
        self.assertEqual([entry["ok"] for entry in first["multiplications"]], [True])
        self.assertEqual(second["failure"],
                         f"ended when the copy on CPU {self.a} could not be started")

    def test_late_copy(self):
        # b's copy outlasts --timeout: it fails the run. a's first copy
        # ends once b's header is read, its second at once, inside the
        # window; the rest of a's wait, so that a has a counted copy and b
        # none. The limit is long enough for all that on any load.
        read = f"'{self.file('b.read')}'"
        stand_in = self.copies(
            {"*": [at(4.0)]},
            during={self.a: f"case $count in 0) {wait_until(f'[ -e {read} ]')} ;; 1) ;; "
                            f"*) {HANG} ;; esac",
                    self.b: f"{READ_BY_TOOL}; touch {read}; {HANG}"})
        started = time.monotonic()
        status, _, err = run_tool(TOOL, "run", "-n", "2", "--timeout", str(LATE), "--cpus",
                                  f"{self.a},{self.b}", "--json", self.file("s.json"),
                                  stand_in.path)
        elapsed = time.monotonic() - started
        self.assertEqual(status, 1, err)
        self.assertIn(f"run 1 of 2 failed: the copy on CPU {self.b}: timed out after {LATE} s",
                      err)
        self.assertTrue(LATE <= elapsed < LATE + ENDED, elapsed)
        self.assert_all_gone(stand_in)
        first, late = read_json(self.file("s.json"))["runs"][0]["copies"]
        self.assertEqual((first["ok"], first["failure"]),
                         (False, f"ended when the copy on CPU {self.b} failed"))
        self.assertEqual([entry["ok"] for entry in first["multiplications"]], [True, True, False])
        self.assertEqual((late["ok"], late["failure"], late["returncode"]),
                         (False, f"timed out after {LATE} s", -signal.SIGTERM))
        self.assertEqual(late["stdout"], report(5.0).split("  ravoxi")[0])


    def test_late_slot_is_the_one_without_a_counted_copy(self):
        # a's first copy ends by itself before b's starts measuring, so
        # before the window opens; a's later copies hang. b's first copy
        # opens the window and ends inside it (at its very opening); b's
        # later copies hang. At the timeout a alone has no counted
        # multiplication: a is late, b was ended because of it.
        calls_of_a = f"'{self.file('matbench')}.calls.{self.a}'"
        a_restarted = wait_until(f'[ "$(cat {calls_of_a} 2>/dev/null)" -ge 2 ] 2>/dev/null')
        stand_in = self.copies(
            {"*": [at(4.0)]},
            before={self.b: f"case $count in 0) {a_restarted} ;; esac"},
            during={"*": f"case $count in 0) {READ_BY_TOOL} ;; *) {HANG} ;; esac"})
        status, _, err = run_tool(TOOL, "run", "-n", "2", "--timeout", str(LATE), "--cpus",
                                  f"{self.a},{self.b}", "--json", self.file("s.json"),
                                  stand_in.path)
        self.assertEqual(status, 1, err)
        self.assertIn(f"run 1 of 2 failed: the copy on CPU {self.a}: timed out after {LATE} s",
                      err)
        self.assert_all_gone(stand_in)
        late, ended = read_json(self.file("s.json"))["runs"][0]["copies"]
        self.assertEqual([(copy["cpu"], copy["failure"]) for copy in (late, ended)],
                         [(self.a, f"timed out after {LATE} s"),
                          (self.b, f"ended when the copy on CPU {self.a} failed")])
        self.assertEqual([entry["ok"] for entry in late["multiplications"]], [True, False])
        self.assertEqual([entry["ok"] for entry in ended["multiplications"]], [True, False])
        self.assertLess(late["multiplications"][0]["wall_start"],
                        ended["multiplications"][0]["wall_start"])

class Leftovers(Scratch):
    """What a copy leaves in its group when it ends is ended then, not at
    the run's end: it must not share the processors with the next copies.
    b's copy ends only once a's first copy's child is gone."""

    def test_ended_with_its_copy(self):
        left = f"'{self.file('left')}'"
        gone = (f'[ -e {left} ] && p=$(cat {left}) && [ -n "$p" ] && '
                f'{{ [ ! -e /proc/$p ] || grep -q "^[0-9]* ([^)]*) Z" /proc/$p/stat; }}')
        stand_in = self.copies(
            {"*": [report(4.0)]},
            after={self.a: f'if [ "$count" -eq 0 ]; then sleep {HANG_SECONDS} </dev/null '
                           f'>/dev/null 2>&1 & echo $! >{left}.new; mv {left}.new {left}; fi'},
            during={self.b: f'if [ "$count" -eq 0 ]; then {wait_until(gone)}; fi'})
        status, _, err = run_tool(TOOL, "run", "-n", "1", "--timeout", str(ENDED), "--cpus",
                                  f"{self.a},{self.b}", stand_in.path)
        self.assertEqual(status, 0, err)
        self.assert_all_gone(stand_in)


class Signals(Scratch):
    """SIGTERM while copies run: they are ended with their groups, the runs
    before are written, and the tool ends with 143."""

    def test_sigterm(self):
        # b's second copy, in the second run, hangs; a's copies go on.
        before, during = paced(self.file("matbench"), self.a, self.b)
        during[self.b] = f'if [ "$count" -eq 1 ]; then {self.watched_hang()}; fi; ' + during[self.b]
        stand_in = self.copies({"*": [report(4.0)]}, before=before, during=during)
        files = [self.file("s.json"), self.file("s.csv"), self.file("s.md")]
        tool = self.start("run", "-n", "3", "--cpus", f"{self.a},{self.b}", "--json", files[0],
                          "--csv", files[1], "--markdown", files[2], stand_in.path)
        self.wait_for([self.b], tool)
        tool.send_signal(signal.SIGTERM)
        out, err = tool.communicate(timeout=DEADLINE)
        self.assertEqual(tool.returncode, 128 + signal.SIGTERM, err)
        self.assertIn("Incomplete: interrupted after 1 of 3 runs, by SIGTERM.", out)
        self.assert_all_gone(stand_in)
        document = read_json(files[0])
        self.assertEqual((document["status"], len(document["runs"])), ("interrupted", 1))
        with open(files[1], encoding="utf-8") as stream:
            self.assertEqual(len(stream.read().splitlines()), 2)
        with open(files[2], encoding="utf-8") as stream:
            self.assertIn("interrupted after 1 of 3 runs, by SIGTERM", stream.read())


class BadInput(Scratch):
    """A clear message and status 2, and no copy started."""

    def test_each_case(self):
        stand_in = self.copies({"*": [at(4.0)]})
        other = StandIn(self.dir, "other", [at(4.0)])
        outside = CPUS[-1] + 1
        pair = f"{self.a},{self.b}"
        cases = [
            (["run", "--copies", str(1 << 16), stand_in.path], f"{1 << 16} copies, but this "
             "process may run on"),
            (["run", "--cpus", f"{self.a},{self.a}", stand_in.path],
             f"--cpus {self.a},{self.a} names processor {self.a} twice"),
            (["run", "--cpus", f"{self.a},{outside}", stand_in.path],
             f"processor {outside} is not available here"),
            (["run", "--cpus", "0-", stand_in.path], "is not a list of processors"),
            (["run", "--copies", "1", "--cpus", pair, stand_in.path],
             f"--copies 1 and --cpus {pair} (2 processors) disagree"),
            (["run", "-c", str(self.a), "--copies", "2", stand_in.path], "-c pins a single run"),
            (["run", "--copies", "2", stand_in.path, other.path], "copies run one program"),
            (["run", "--copies", "0", stand_in.path], "must be a whole number of at least 1"),
            (["scale", "--steps", "1,3", "--cpus", pair, stand_in.path],
             f"3 copies, but --cpus {pair} names 2 processors"),
            (["scale", "--steps", "2,2", stand_in.path], "names 2 twice"),
            (["scale", "--bound", self.file("missing"), stand_in.path],
             "no executable bound program at"),
            (["scale", "--cpus", f"{self.a},{self.a}", stand_in.path], "twice"),
        ]
        for arguments, message in cases:
            with self.subTest(arguments=arguments):
                status, out, err = run_tool(TOOL, *arguments)
                self.assertEqual((status, out), (2, ""), err)
                self.assertIn(message, err.splitlines()[-1])
                self.assertNotIn("Traceback", err)
        self.assertEqual(stand_in.entries(), [])
        self.assertEqual(other.calls(), 0)


def bound_program(directory, name, body=None, copies_log=None, rates=None):
    """A stand-in for the memory bound (stand_in.BoundStandIn): by default
    threads at 4 GFLOPS on one processor and 5.5 each on two, 10% faster
    49152 bytes ahead, each capped at the cap; or a script of this `body`.
    Its path."""
    if body is None:
        return BoundStandIn(directory, name, rates or {1: [4.0], 2: [5.5, 5.5]},
                            ahead_gain={49152: 1.1}, copies_log=copies_log).path
    path = os.path.join(directory, name)
    with open(path, "w", encoding="ascii") as stream:
        stream.write("#!/bin/bash\n" + body)
    os.chmod(path, 0o755)
    return path


# The sweep of a step's prefetch distances, before any copy: the kernel's
# own (the program's default) and the others, each short.
SWEEP = ["passes 100", "ahead 0 passes 100", "ahead 6144 passes 100", "ahead 12288 passes 100",
         "ahead 49152 passes 100"]


def bound_calls(program):
    """The calls of a bound stand-in, each (copies started by then, the
    rest of its line)."""
    with open(program + ".log", encoding="ascii") as stream:
        return [(int(line.split(" ", 1)[0]), line.split(" ", 1)[1])
                for line in stream.read().splitlines()]


class Scale(Scratch):
    """Steps of 1 and 2 copies in three rounds after a warm-up round."""

    def stand_in(self):
        # a: 3.436 GFLOPS (5 s) always; b, in its calls, one a run: 2.863,
        # 1.718, 6.872, 2.863 (6, 10, 2.5 and 6 s; the first the warm-up's).
        # Two copies: aggregates 5.154, 10.308 and 6.299 in rounds 1 to 3.
        # Each copy records the run it belongs to, and its end.
        before, during = paced(self.file("matbench"), self.a, self.b)
        return self.copies({self.a: [report(5.0)],
                            self.b: [report(6.0), report(10.0), report(2.5)]},
                           before=before, during=during, runs=True,
                           after={"*": f"echo $$ >>'{self.file('ended')}'"})

    def ended_runs(self, stand_in):
        """The runs of the stand-in, each of the copies that ended by
        themselves: one cut at a window's end may not have said its run."""
        with open(self.file("ended"), encoding="ascii") as stream:
            ended = {int(line) for line in stream.read().split()}
        return [found for found in ([entry for entry in run if entry.pid in ended]
                                    for run in stand_in.runs()) if found]

    def test_rotation_and_files(self):
        stand_in = self.stand_in()
        program = bound_program(self.dir, "bound", copies_log=stand_in.log)
        paths = {kind: self.file(f"c.{kind}") for kind in ("json", "csv", "md")}
        status, out, err = run_tool(TOOL, "scale", "-n", "3", "--warmup", "--cpus",
                                    f"{self.a},{self.b}", "--bound", program, "--json",
                                    paths["json"], "--csv", paths["csv"], "--markdown",
                                    paths["md"], stand_in.path)
        self.assertEqual(status, 0, err)
        # The warm-up round in the steps' order, then rounds in rotation.
        runs = self.ended_runs(stand_in)
        self.assertEqual([sorted({entry.cpu for entry in run}) for run in runs],
                         [[self.a] if size == 1 else [self.a, self.b]
                          for size in (1, 2, 1, 2, 2, 1, 1, 2)])
        # Every run has copies on a, in its calls in turn; b's calls go to
        # the runs of two copies in turn, one each.
        on_a = [entry.count for run in runs for entry in run if entry.cpu == self.a]
        self.assertEqual(on_a, sorted(on_a))
        self.assertEqual([[entry.count for entry in run if entry.cpu == self.b] for run in runs],
                         [[], [0], [], [1], [2], [], [], [3]])
        # Each step's sweep before the first copy started; then in every
        # counted round, right after each step's copies (and before the
        # next's), its bound at the kernel's distance, at the best one and
        # capped at the one-copy median, on the step's processors.
        calls = bound_calls(program)
        steps = {1: f"bound 1 {self.a}", 2: f"bound 2 {self.a} {self.b}"}
        self.assertEqual(calls[:10], [(0, f"{steps[count]} {options}".strip())
                                      for count in (1, 2) for options in SWEEP])
        rounds = calls[10:]
        self.assertEqual([line for _, line in rounds],
                         [f"{steps[count]}{options}" for count in (1, 2, 2, 1, 1, 2)
                          for options in ("", " ahead 49152", " cap 3.436")])
        # The warm-up's copies had started before the first; the copies of
        # each run in between, and none between a step's three.
        moments = [started for started, _ in rounds]
        self.assertTrue(moments[0] > 0 and all(moments[k] == moments[k - k % 3]
                                               for k in range(len(moments))), moments)
        self.assertTrue(all(a < b for a, b in zip(moments[::3], moments[3::3])), moments)
        self.assertLess(moments[-1], len(stand_in.entries()) + 1)
        document = read_json(paths["json"])
        self.assertEqual((document["kind"], document["status"], document["knee"]),
                         ("scale", "complete", 2))
        self.assertEqual(document["rounds"], [{"round": 1, "order": [1, 2]},
                                              {"round": 2, "order": [2, 1]},
                                              {"round": 3, "order": [1, 2]}])
        one, two = document["steps"]
        self.assertEqual((one["cpus"], two["cpus"]), ([self.a], [self.a, self.b]))
        self.assertEqual([run["gflops"] for run in two["runs"]], [5.154, 10.308, 6.299])
        self.assertEqual([run["gflops"] for run in one["runs"]], [3.436] * 3)
        self.assertEqual(two["summary"]["gflops"]["median"], 6.299)
        self.assertAlmostEqual(two["share_of_ideal"], 6.299 / 6.872, places=12)
        # Honest bounds: none is exceeded, and none warned of.
        self.assertAlmostEqual(one["bound"]["gflops"], 4.0, places=9)
        self.assertAlmostEqual(two["bound"]["gb_per_s"], 44.0, places=9)
        self.assertAlmostEqual(two["bound"]["best_gflops"], 12.1, places=9)
        self.assertEqual((one["bound"]["best_ahead_bytes"], one["bound"]["ahead_bytes"]),
                         (49152, 24576))
        self.assertAlmostEqual(one["bound"]["capped_gflops"], 3.436, places=9)
        self.assertAlmostEqual(two["bound"]["capped_gflops"], 6.872, places=9)
        self.assertEqual([len(part["bound"]["rounds"]) for part in (one, two)], [3, 3])
        self.assertEqual((one["bound"]["exceeded"], two["bound"]["exceeded"]), ([], []))
        self.assertNotIn("no bound here", err)
        # Two copies' paired shares of the capped bound: 5.154, 10.308 and
        # 6.299 over 6.872 in their rounds.
        self.assertAlmostEqual(two["bound"]["shares"]["capped_gflops"], 6.299 / 6.872, places=9)
        self.assertEqual(one["share_of_ceiling"], 1.0)
        self.assertAlmostEqual(two["share_of_ceiling"], 6.299 / 6.872, places=12)
        self.assertEqual(document["context"]["bound_program"], program)
        with open(paths["csv"], encoding="utf-8") as stream:
            rows = list(csv.DictReader(stream))
        self.assertEqual([(r["copies"], r["round"], r["gflops"]) for r in rows],
                         [("1", "1", "3.436"), ("2", "1", "5.154"), ("2", "2", "10.308"),
                          ("1", "2", "3.436"), ("1", "3", "3.436"), ("2", "3", "6.299")])
        self.assertEqual({(round(float(r["capped_bound_gflops"]), 9), r["bound_exceeded"])
                          for r in rows if r["copies"] == "2"}, {(6.872, "")})
        self.assertEqual([r["per_copy_median"] for r in rows[1:3]], ["2.577", "5.154"])
        table = ["| copies | aggregate GFLOPS | per copy | efficiency | of ideal | bound GFLOPS | "
                 "of ceiling | capped GFLOPS | of capped | overlap |",
                 "|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|",
                 "| 1 | 3.436 | 3.436 | 100.0% | 100.0% | 4.000 | 100.0% | 3.436 | 100.0% | "
                 "100.0% |"]
        with open(paths["md"], encoding="utf-8") as stream:
            lines = stream.read().splitlines()
        self.assertEqual(lines[2], "3 rounds of 2 steps, every report well formed.")
        self.assertEqual(lines[4:7], table)
        self.assertTrue(lines[7].startswith("| 2 | 6.299 | 3.436 | 100.0% | 91.7% | 11.000 | "
                                            "91.7% | 6.872 | 91.7% | "), lines[7])
        self.assertEqual(lines[9], "knee: none up to 2 copies, where every step raised the "
                                   "aggregate by at least 5% of the step before per copy added.")
        self.assertIn("copies  aggregate GFLOPS  per copy  efficiency  of ideal  bound GFLOPS  "
                      "of ceiling  capped GFLOPS  of capped  overlap\n", out)

    def test_bound_too_low(self):
        # A bound program whose two threads stream at 2 and 1 GFLOPS on
        # their CPU clocks (half that on the wall clock): two copies' 6.299
        # exceed all three bounds, each named with both figures; one
        # copy's 3.436 lies within 2% of its 3.4, capped or not.
        stand_in = self.stand_in()
        program = BoundStandIn(self.dir, "low", {1: [3.4], 2: [2.0, 1.0]}, wall_share=0.5).path
        paths = {kind: self.file(f"low.{kind}") for kind in ("json", "md")}
        status, out, err = run_tool(TOOL, "scale", "-n", "3", "--cpus", f"{self.a},{self.b}",
                                    "--bound", program, "--json", paths["json"], "--markdown",
                                    paths["md"], stand_in.path)
        self.assertEqual(status, 0, err)
        warned = [line for line in err.splitlines() if "no bound here" in line]
        self.assertEqual(warned, [
            f"warning: 2 copies: the aggregate was 110% above the {words} measured beside it in "
            "the median round (medians 6.3 and 3.0 GFLOPS): that bound is no bound here"
            for words in ("memory bound", "memory bound at the best prefetch distance",
                          "capped memory bound")])
        one, two = read_json(paths["json"])["steps"]
        self.assertEqual(one["bound"]["exceeded"], [])
        self.assertEqual(two["bound"]["exceeded"], ["gflops", "best_gflops", "capped_gflops"])
        # The CPU clocks' rates, the wall's beside them.
        self.assertEqual(two["bound"]["clock"], "cpu")
        self.assertAlmostEqual(two["bound"]["gflops"], 3.0, places=9)
        self.assertAlmostEqual(two["bound"]["wall_gflops"], 1.5, places=9)
        # Each slot's copy against its own thread: a's copies ran 3.436,
        # b's 2.863, 1.718 and 6.872 in the rounds.
        slots = [(slot["cpu"], slot["copy_gflops"], round(slot["stream_gflops"], 9))
                 for slot in two["bound"]["slots"]]
        self.assertEqual(slots, [(self.a, 3.436, 2.0), (self.b, 2.863, 1.0)])
        self.assertIn("  3.000 exceeded      210.0%  3.000 exceeded     210.0%", out)
        with open(paths["md"], encoding="utf-8") as stream:
            text = stream.read()
        self.assertIn("| CPU | copy GFLOPS | stream GFLOPS | copy / stream |\n|---:|---:|---:|---:|\n"
                      f"| {self.a} | 3.436 | 2.000 | 171.8% |\n"
                      f"| {self.b} | 2.863 | 1.000 | 286.3% |\n", text)
        self.assertIn("that bound is no bound here", text)

    def test_bad_bound(self):
        # Refused before any round: nothing of matbench runs, no file is written.
        good = bound_line([self.a], [3.0])
        cases = [("not JSON", "echo fast\n", "printed a line that is not JSON"),
                 ("NaN", f"echo '{json.dumps(good).replace(': 3.0', ': NaN')}'\n",
                  "printed NaN, which is no JSON number"),
                 ("another step", f"echo '{json.dumps({**good, 'copies': 2})}'\n",
                  "printed copies 2, not 1"),
                 ("cannot pin", "echo 'no such processor' >&2; exit 2\n",
                  "ended with exit status 2: no such processor")]
        stand_in = self.stand_in()
        for what, body, message in cases:
            with self.subTest(what):
                program = bound_program(self.dir, what.replace(" ", "_"), body)
                status, out, err = run_tool(TOOL, "scale", "--cpus", f"{self.a},{self.b}",
                                            "--bound", program, "--json", self.file("c.json"),
                                            stand_in.path)
                self.assertEqual((status, out), (2, ""), err)
                self.assertEqual(err, f"matbench-runs: the bound program {program} on CPU "
                                      f"{self.a} {message}\n")
                self.assertFalse(os.path.exists(self.file("c.json")))
        self.assertEqual(stand_in.entries(), [])

    def test_sigterm(self):
        # The second step's first run hangs: the first step's run is written,
        # and kept in the store as written.
        # a's copies after its first in the second step wait, not restart.
        stand_in = self.copies({"*": [at(4.0)]},
                               during={self.b: f'if [ "$count" -eq 0 ]; then '
                                               f'{self.watched_hang()}; fi',
                                       self.a: f'if [ "$count" -ge 2 ]; then {HANG}; fi'})
        store = self.file("store.sqlite")
        tool = self.start("scale", "-n", "2", "--cpus", f"{self.a},{self.b}", "--json",
                          self.file("c.json"), "--db", f"sqlite:///{store}", stand_in.path)
        self.wait_for([self.b], tool)
        tool.send_signal(signal.SIGTERM)
        out, err = tool.communicate(timeout=DEADLINE)
        self.assertEqual(tool.returncode, 128 + signal.SIGTERM, err)
        self.assertIn("Incomplete: interrupted after 0 of 2 rounds, by SIGTERM.", out)
        self.assert_all_gone(stand_in)
        document = read_json(self.file("c.json"))
        self.assertEqual((document["status"], document["interrupted_by"]),
                         ("interrupted", "SIGTERM"))
        self.assertEqual([len(part["runs"]) for part in document["steps"]], [1, 0])
        with sqlite3.connect(store) as db:
            kept = [(kind, json.loads(text)) for kind, text
                    in db.execute("SELECT kind, document FROM series")]
        self.assertEqual(kept, [("scale", document)])


class Cap(unittest.TestCase):
    """The rate a capped bound holds every stream to."""

    def test_newest_one_copy(self):
        # The one-copy step's newest good run (6), not the median of its
        # runs so far (5): a median lags behind the run just made, and the
        # one-copy step's capped bound would read as exceeded by it.
        runs = [[{"ok": True, "gflops": 4.0}, {"ok": True, "gflops": 6.0},
                 {"ok": False, "gflops": None}]]
        self.assertEqual(bound_rounds.Beside(None, [], runs, 1, {}).newest_one_copy(), 6.0)
        self.assertIsNone(bound_rounds.Beside(None, [], [[]], 1, {}).newest_one_copy())


class FoundBound(Scratch):
    """scale --bound without a program: the memory bound of the installed
    tree (libexec/matbench beside bin/), else of the source tree's default
    build (build/bench beside tools/), run on the step; where there is
    neither, refused naming where it looked."""

    def tree(self, tool_part, bound_part=None, copies_log=None):
        """The tool in `tool_part` of a tree of its own, its package where
        the tool finds it, and a stand-in memory_bound in `bound_part`
        unless None (see bound_program): (the tool, the tree)."""
        root = self.file(f"tree-{tool_part}")
        package = os.path.join(os.path.dirname(os.path.abspath(TOOL)), "matbench_runs")
        beside = {"bin": os.path.join(root, "share", "matbench"),
                  "tools": os.path.join(root, "tools")}[tool_part]
        os.makedirs(beside, exist_ok=True)
        os.makedirs(os.path.join(root, tool_part), exist_ok=True)
        tool = os.path.join(root, tool_part, "matbench-runs")
        os.symlink(os.path.abspath(TOOL), tool)
        os.symlink(package, os.path.join(beside, "matbench_runs"))
        if bound_part is not None:
            os.makedirs(os.path.join(root, bound_part))
            bound_program(os.path.join(root, bound_part), "memory_bound", copies_log=copies_log)
        return tool, root

    def test_found(self):
        stand_in = self.copies({"*": [at(4.0)]})
        for tool_part, bound_part in (("bin", "libexec/matbench"), ("tools", "build/bench")):
            with self.subTest(bound_part):
                tool, root = self.tree(tool_part, bound_part, stand_in.log)
                path = self.file(f"{tool_part}.json")
                before = len(stand_in.entries())
                status, _, err = run_tool(tool, "scale", "--bound", "--steps", "1", "-n", "1",
                                          "--cpus", str(self.a), "--json", path, stand_in.path)
                self.assertEqual(status, 0, err)
                program = os.path.join(root, bound_part, "memory_bound")
                # Its sweep on the step's processor before any copy; beside
                # the copy, at the kernel's distance, the best and capped at
                # the one copy's 3.436 GFLOPS (its 5 s).
                self.assertTrue(os.path.exists(program + ".log"), "the memory bound never ran")
                self.assertEqual(bound_calls(program),
                                 [(before, f"bound 1 {self.a} {options}") for options in SWEEP]
                                 + [(before + 1, f"bound 1 {self.a}{options}") for options in
                                    ("", " ahead 49152", " cap 3.436")])
                self.assertEqual(len(stand_in.entries()), before + 1)
                document = read_json(path)
                self.assertEqual(document["context"]["bound_program"], program)
                (step,) = document["steps"]
                self.assertEqual((step["bound"]["gflops"], step["bound"]["gb_per_s"]),
                                 (4.0, 16.0))

    def test_none_found(self):
        stand_in = self.copies({"*": [at(4.0)]})
        tool, root = self.tree("bin")
        status, out, err = run_tool(tool, "scale", "--bound", "--steps", "1", "-n", "1",
                                    "--json", self.file("c.json"), stand_in.path)
        self.assertEqual((status, out), (2, ""), err)
        self.assertEqual(err, f"matbench-runs: no memory_bound found in "
                              f"{os.path.join(root, 'libexec', 'matbench')} or "
                              f"{os.path.join(root, 'build', 'bench')}; give its path: "
                              "--bound PROGRAM\n")
        self.assertFalse(os.path.exists(self.file("c.json")))
        self.assertEqual(stand_in.entries(), [])


if __name__ == "__main__":
    if len(topology.one_per_core(set(CPUS))) < 2:
        print("SKIPPED: copies need two physical cores")
        sys.exit(SKIPPED)
    unittest.main()
