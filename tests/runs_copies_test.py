#!/usr/bin/python3
"""matbench-runs running copies of stand-ins for matbench at once: each on
a processor of its own, their sum, the overlap of copies that start apart,
a failed or late copy ending the others, a signal during copies, the files
and the refusals; and scale: the steps' rotation, its files, the memory
bound, found where installed or built, and its bad output.

Each copy logs its processor, process and group; once the tool has ended,
nothing of any group may be left, not even unreaped. Skipped (77) on fewer
than two processors.

Environment: MATBENCH_RUNS (the command, beside which its package lies).
"""
import csv
import json
import os
import signal
import subprocess
import sys
import tempfile
import textwrap
import time
import unittest

sys.dont_write_bytecode = True
from runs_stand_in import (READ_BY_TOOL, CopyStandIn, StandIn, group_gone,  # noqa: E402
                           read_json, report, run_tool, series_file)

TOOL = os.environ.get("MATBENCH_RUNS", "")
sys.path.insert(0, os.path.dirname(TOOL))
from matbench_runs.statistics import aggregate  # noqa: E402
from matbench_runs.running import topology  # noqa: E402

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

        def end():
            if tool.poll() is None:
                tool.kill()
            tool.communicate()
        self.addCleanup(end)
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
        # Each copy's rate tells its processor: a copy recorded on a
        # processor where it did not run shows another rate.
        stand_in = self.copies({cpu: [at(1.0 + cpu)] for cpu in chosen})
        listed = ",".join(map(str, chosen))
        status, out, err = run_tool(TOOL, "run", "-n", "2", "--cpus", listed, "--json",
                                    self.file("s.json"), stand_in.path)
        self.assertEqual(status, 0, err)
        self.assertIn(f", {len(chosen)} copies at once on CPUs {topology.list_text(chosen)}\n",
                      out)
        ran = [entry.cpu for entry in stand_in.entries()]
        self.assertEqual(sorted(ran), sorted(chosen * 2))
        document = read_json(self.file("s.json"))
        self.assertEqual((document["context"]["copies"], document["context"]["copy_cpus"]),
                         (len(chosen), chosen))
        for run in document["runs"]:
            self.assertEqual([(c["cpu"], c["gflops"]) for c in run["copies"]],
                             [(cpu, 1.0 + cpu) for cpu in chosen])
            self.assertEqual(run["gflops"], round(sum(1.0 + cpu for cpu in chosen), 3))

    def test_default(self):
        # One processor per physical core, in the order the topology gives.
        expected = topology.one_per_core(set(CPUS))[:2]
        stand_in = self.copies({"*": [at(2.0)]})
        status, _, err = run_tool(TOOL, "run", "-n", "1", "--copies", "2", "--json",
                                  self.file("s.json"), stand_in.path)
        self.assertEqual(status, 0, err)
        self.assertEqual(sorted(entry.cpu for entry in stand_in.entries()), sorted(expected))
        self.assertEqual(read_json(self.file("s.json"))["context"]["copy_cpus"], expected)


class Aggregate(Scratch):
    """Two copies in two runs: the aggregate is their sum, the seconds the
    slowest copy's; every file and line says so."""

    # a: 3 and 4 GFLOPS in 5 and 6 s; b: 5 and 9 GFLOPS in 4 and 7 s.
    # Aggregates 8 and 13, median 10.5; copies' median 4.5 (mean 5.25);
    # seconds 5 and 7, not the 4 and 6 of the fastest; spreads 0.6, 0.444.
    CONSOLE = ["seconds      5.000     6.000     6.000     7.000     1.414   23.6",
               "GFLOPS       8.000    10.500    10.500    13.000     3.536   33.7",
               "aggregate: GFLOPS the sum of the 2 copies' rates, seconds the slowest copy's"]

    def test_files(self):
        stand_in = self.copies({self.a: [at(3.0, 5.0), at(4.0, 6.0)],
                                self.b: [at(5.0, 4.0), at(9.0, 7.0)]})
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
            "per copy: median 4.500 GFLOPS (min 3.000, max 9.000); slowest / fastest copy "
            "0.522, all measuring at once "), lines[at_table + 3])
        document = read_json(paths["json"])
        summary = document["summary"]
        self.assertEqual([run["gflops"] for run in document["runs"]], [8.0, 13.0])
        self.assertEqual([run["seconds"] for run in document["runs"]], [5.0, 7.0])
        self.assertEqual((summary["gflops"]["median"], summary["seconds"]["median"],
                          summary["per_copy"]["median"]), (10.5, 6.0, 4.5))
        self.assertAlmostEqual(summary["spread"]["median"], (0.6 + 4 / 9) / 2, places=12)
        self.assertTrue(any("slowest copy's rate was below 90%" in w for w in document["warnings"]))
        with open(paths["csv"], encoding="utf-8") as stream:
            rows = list(csv.DictReader(stream))
        self.assertEqual([(r["run"], r["gflops"], r["seconds"], r["copies"]) for r in rows],
                         [("1", "8.0", "5.0", "2"), ("2", "13.0", "7.0", "2")])
        self.assertEqual([float(r["overlap"]) for r in rows],
                         [run["overlap"] for run in document["runs"]])
        with open(paths["md"], encoding="utf-8") as stream:
            text = stream.read()
        self.assertIn(f", 2 copies at once on CPUs {topology.list_text([self.a, self.b])}) on ",
                      text)
        self.assertIn("| GFLOPS | 8.000 | 10.500 | 10.500 | 13.000 | 3.536 | 33.7 |\n\n"
                      "aggregate: GFLOPS the sum of the 2 copies' rates, seconds the slowest "
                      "copy's\n\nper copy: median 4.500 GFLOPS", text)
        # Compared with a series of single runs, the difference in work is named.
        status, _, err = run_tool(TOOL, "compare", plain, paths["json"])
        self.assertEqual(status, 0, err)
        self.assertIn("warning: the runs ran different numbers of copies at once: 1 in A, 2 in "
                      "B; their rates are of different work\n", err)


class Overlap(Scratch):
    """Copies that start apart: each one's measurement from its header to
    its end, and the share of the run in which all measured (its formula
    is tested on recorded moments beside the other figures of runs)."""

    def test_started_apart(self):
        # Each copy waits for what the other has done, so the order holds
        # however late either runs: the copy on b prints its header first;
        # the one on a prints its own at least APART later; b ends then, and
        # a at least APART after b. Both processes start together, so a
        # measurement taken from a copy's start or first output would not
        # start on b first; one taken from the run's start would not give
        # the overlap of the copies' moments.
        mark = self.file
        stand_in = self.copies(
            {"*": [at(4.0)]},
            before={self.a: f"until [ -e '{mark('b.measures')}' ]; do sleep 0.01; done; "
                            f"sleep {APART}"},
            during={self.a: f"touch '{mark('a.measures')}'; "
                            f"until [ -e '{mark('b.done')}' ]; do sleep 0.01; done; "
                            f"sleep {APART}",
                    self.b: f"touch '{mark('b.measures')}'; "
                            f"until [ -e '{mark('a.measures')}' ]; do sleep 0.01; done"},
            after={self.b: f"touch '{mark('b.done')}'"})
        status, _, err = run_tool(TOOL, "run", "-n", "1", "--cpus", f"{self.a},{self.b}",
                                  "--json", self.file("s.json"), stand_in.path)
        self.assertEqual(status, 0, err)
        run = read_json(self.file("s.json"))["runs"][0]
        first, second = run["copies"]
        self.assertEqual((first["cpu"], second["cpu"]), (self.a, self.b))
        moments = [second["wall_start"], first["wall_start"], second["wall_end"],
                   first["wall_end"]]
        self.assertLess(moments[0], moments[1], moments)
        self.assertLessEqual(moments[1], moments[2], moments)
        self.assertLess(moments[2], moments[3], moments)
        self.assertLessEqual(moments[3], run["wall_seconds"])
        # All at once from a's header to b's end, of the span from b's header to a's end.
        self.assertAlmostEqual(run["overlap"], max(0.0, (moments[2] - moments[1])
                                                   / (moments[3] - moments[0])), places=12)
        self.assertLess(run["overlap"], aggregate.OVERLAP_LIMIT)
        self.assertIn("warning: the copies all measured at once for less than 90% of 1 of 1 run",
                      err)


class FailedCopy(Scratch):
    """A copy that fails ends the others at once: its run fails with its
    output, and no process of any copy is left."""

    CASES = [("exit status", {"during": "exit 3"}, "exit status 3", 3),
             ("wrong check value", {"reports": [report(5.0, check=" " * 24)]},
              "wrong check value", 0),
             ("standard error", {"after": "echo trouble >&2"}, "standard error is not empty", 0),
             ("a signal", {"during": "kill -SEGV $$"}, "ended by SIGSEGV", -signal.SIGSEGV)]

    def test_each_failure(self):
        for what, fault, message, returncode in self.CASES:
            with self.subTest(what):
                place = os.path.join(self.dir, what.replace(" ", "_"))
                os.mkdir(place)
                reports = {"*": [at(4.0)], self.a: fault.get("reports", [at(4.0)])}
                stand_in = CopyStandIn(place, "matbench", reports,
                                       during={self.a: fault.get("during", ":"), self.b: HANG},
                                       after={self.a: fault.get("after", ":")})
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
                run = read_json(os.path.join(place, "s.json"))["runs"][0]
                self.assertEqual((run["ok"], run["returncode"]), (False, returncode))
                failed, ended = run["copies"]
                self.assertIn(message, failed["failure"])
                self.assertEqual((ended["cpu"], ended["ok"], ended["failure"], ended["returncode"]),
                                 (self.b, False, f"ended when the copy on CPU {self.a} failed",
                                  -signal.SIGTERM))

    def test_late_copy(self):
        # One copy outlasts --timeout: it fails the run; the other's record
        # stays good. The limit is long enough for the other to end on any load.
        stand_in = self.copies({"*": [at(4.0)]}, during={self.b: HANG})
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
        self.assertEqual((first["ok"], first["gflops"]), (True, 4.0))
        self.assertEqual((late["ok"], late["failure"], late["returncode"]),
                         (False, f"timed out after {LATE} s", -signal.SIGTERM))
        self.assertEqual(late["stdout"], report(5.0).split("  ravoxi")[0])


class Signals(Scratch):
    """SIGTERM while copies run: they are ended with their groups, the runs
    before are written, and the tool ends with 143."""

    def test_sigterm(self):
        stand_in = self.copies({"*": [at(4.0)]},
                               during={"*": f'if [ "$count" -eq 1 ]; then '
                                            f'{self.watched_hang()}; fi'})
        files = [self.file("s.json"), self.file("s.csv"), self.file("s.md")]
        tool = self.start("run", "-n", "3", "--cpus", f"{self.a},{self.b}", "--json", files[0],
                          "--csv", files[1], "--markdown", files[2], stand_in.path)
        self.wait_for([self.a, self.b], tool)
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


def bound_program(directory, name, body=None, copies_log=None):
    """A stand-in for the memory bound: by default a line of the step it
    is given, 3 GFLOPS on one processor and 9 on two, each call logged
    with the number of copies that `copies_log` shows started by then."""
    path = os.path.join(directory, name)
    body = body or textwrap.dedent(f"""\
        echo "$(cat '{copies_log}' 2>/dev/null | wc -l) bound $# $*" >>'{path}.log'
        list=$(IFS=,; echo "$*")
        rate=$([ $# -eq 1 ] && echo 3.0 || echo 9.0)
        echo "{{\\"copies\\": $#, \\"cpus\\": [$list], \\"passes\\": 2, \\"seconds\\": 0.5, "\\
          "\\"gb_per_s\\": 24.5, \\"gflops\\": $rate, \\"ran_on\\": [$list]}}"
        """)
    with open(path, "w", encoding="ascii") as stream:
        stream.write("#!/bin/bash\n" + body)
    os.chmod(path, 0o755)
    return path


class Scale(Scratch):
    """Steps of 1 and 2 copies in three rounds after a warm-up round."""

    def stand_in(self):
        # a: 4 GFLOPS always; b, in its calls: 3, 2, 6, 3 (the first the
        # warm-up's). Two copies: aggregates 6, 10 and 7 in rounds 1 to 3.
        # Each copy records the run it belongs to.
        return self.copies({self.a: [at(4.0)], self.b: [at(3.0), at(2.0), at(6.0)]}, runs=True)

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
        runs = stand_in.runs()
        self.assertEqual([len(run) for run in runs], [1, 2, 1, 2, 2, 1, 1, 2])
        # Every run has a copy on a, in its calls in turn; b's calls go to
        # the runs of two copies in turn.
        self.assertEqual([[(entry.cpu, entry.count) for entry in run if entry.cpu == self.a]
                          for run in runs], [[(self.a, count)] for count in range(8)])
        self.assertEqual([entry.count for run in runs for entry in run if entry.cpu == self.b],
                         [0, 1, 2, 3])
        # The bound once a step, before the first copy started.
        with open(program + ".log", encoding="ascii") as stream:
            calls = stream.read().splitlines()
        self.assertEqual(calls, [f"0 bound 1 {self.a}", f"0 bound 2 {self.a} {self.b}"])
        document = read_json(paths["json"])
        self.assertEqual((document["kind"], document["status"], document["knee"]),
                         ("scale", "complete", 2))
        self.assertEqual(document["rounds"], [{"round": 1, "order": [1, 2]},
                                              {"round": 2, "order": [2, 1]},
                                              {"round": 3, "order": [1, 2]}])
        one, two = document["steps"]
        self.assertEqual((one["cpus"], two["cpus"]), ([self.a], [self.a, self.b]))
        self.assertEqual([run["gflops"] for run in two["runs"]], [6.0, 10.0, 7.0])
        self.assertEqual((two["summary"]["gflops"]["median"], two["share_of_ideal"]), (7.0, 0.875))
        self.assertEqual((one["bound"]["gflops"], two["bound"]["gb_per_s"]), (3.0, 24.5))
        self.assertEqual([one["share_of_ceiling"], two["share_of_ceiling"]], [4 / 3, 7 / 8])
        self.assertEqual(document["context"]["bound_program"], program)
        with open(paths["csv"], encoding="utf-8") as stream:
            rows = list(csv.DictReader(stream))
        self.assertEqual([(r["copies"], r["round"], r["gflops"]) for r in rows],
                         [("1", "1", "4.0"), ("2", "1", "6.0"), ("2", "2", "10.0"),
                          ("1", "2", "4.0"), ("1", "3", "4.0"), ("2", "3", "7.0")])
        self.assertEqual([r["per_copy_median"] for r in rows[1:3]], ["3.0", "5.0"])
        table = ["| copies | aggregate GFLOPS | per copy | efficiency | of ideal | bound GFLOPS | "
                 "of ceiling | overlap |", "|---:|---:|---:|---:|---:|---:|---:|---:|",
                 "| 1 | 4.000 | 4.000 | 100.0% | 100.0% | 3.000 | 133.3% | 100.0% |"]
        with open(paths["md"], encoding="utf-8") as stream:
            lines = stream.read().splitlines()
        self.assertEqual(lines[2], "3 rounds of 2 steps, every report well formed.")
        self.assertEqual(lines[4:7], table)
        self.assertTrue(lines[7].startswith("| 2 | 7.000 | 4.000 | 100.0% | 87.5% | 9.000 | "
                                            "87.5% | "), lines[7])
        self.assertEqual(lines[9], "knee: none up to 2 copies, where every step raised the "
                                   "aggregate by at least 5% of the step before per copy added.")
        self.assertIn("copies  aggregate GFLOPS  per copy  efficiency  of ideal  bound GFLOPS  "
                      "of ceiling  overlap\n", out)

    def test_bad_bound(self):
        # Refused before any round: nothing of matbench runs, no file is written.
        good = {"copies": 1, "cpus": [self.a], "passes": 2, "seconds": 0.5, "gb_per_s": 24.5,
                "gflops": 3.0, "ran_on": [self.a]}
        cases = [("not JSON", "echo fast\n", "printed a line that is not JSON"),
                 ("NaN", f"echo '{json.dumps(good).replace('3.0', 'NaN')}'\n",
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
        # The second step's first run hangs: the first step's run is written.
        stand_in = self.copies({"*": [at(4.0)]},
                               during={self.b: f'if [ "$count" -eq 0 ]; then '
                                               f'{self.watched_hang()}; fi'})
        tool = self.start("scale", "-n", "2", "--cpus", f"{self.a},{self.b}", "--json",
                          self.file("c.json"), stand_in.path)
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
                # Run once on the step's processor, before any copy.
                self.assertTrue(os.path.exists(program + ".log"), "the memory bound never ran")
                with open(program + ".log", encoding="ascii") as stream:
                    self.assertEqual(stream.read().splitlines(), [f"{before} bound 1 {self.a}"])
                self.assertEqual(len(stand_in.entries()), before + 1)
                document = read_json(path)
                self.assertEqual(document["context"]["bound_program"], program)
                (step,) = document["steps"]
                self.assertEqual((step["bound"]["gflops"], step["bound"]["gb_per_s"]),
                                 (3.0, 24.5))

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
