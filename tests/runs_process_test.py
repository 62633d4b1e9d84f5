#!/usr/bin/python3
"""matbench-runs ends every run it starts with all that the run started, and
writes what it measured, whichever way the series ends: a run that takes too
long, Ctrl-C, SIGTERM, SIGHUP, a signal while the files are written, a
reader of its output that goes away.

Each stand-in that hangs records its process group and leaves a `sleep` in
it, as a run that started a child would; once the tool has ended, nothing
of that group may be left, not even unreaped.

Environment: MATBENCH_RUNS (the command).
"""
import os
import signal
import subprocess
import sys
import tempfile
import time
import unittest

sys.dont_write_bytecode = True
from runs_stand_in import (StandIn, group_gone, read_json, reaped, report,  # noqa: E402
                           run_tool)

TOOL = os.environ.get("MATBENCH_RUNS", "")
sys.path.insert(0, os.path.dirname(TOOL))
from matbench_runs.running import one_run  # noqa: E402

# Long enough for any wait here under any load; the tests end far sooner.
DEADLINE = 120


def hang(call, group_file, first="", stays=False):
    """Shell for a stand-in whose call number `call` (from 0) writes its
    process group to `group_file`, leaves a `sleep` in that group and then
    sleeps itself, after the shell `first`; if it `stays`, the shell itself
    sleeps on, so that its traps outlast signals, which end the sleep."""
    rest = "  while :; do sleep 1; done" if stays else "  exec sleep 60"
    return (f'if [ "$count" -eq {call} ]; then {first}\n'
            f"  sleep 60 &\n"
            f"  cut -d' ' -f5 /proc/$$/stat >'{group_file}.new' && mv '{group_file}.new' "
            f"'{group_file}'\n"
            f"{rest}\nfi")


class Scratch(unittest.TestCase):
    """Each case in a directory of its own; whatever a case started is ended
    however it ends."""

    def setUp(self):
        self.scratch = tempfile.TemporaryDirectory()
        self.addCleanup(self.scratch.cleanup)
        self.dir = self.scratch.name

    def file(self, name):
        return os.path.join(self.dir, name)

    def start(self, *arguments, **options):
        """The tool started in the background in a session of its own,
        ended at the case's end."""
        tool = started(*arguments, **options)
        self.addCleanup(end_process, tool)
        return tool

    def group_of(self, group_file, tool):
        """The process group that a hanging stand-in wrote, once it has."""
        deadline = time.monotonic() + DEADLINE
        while not os.path.exists(group_file):
            self.assertIsNone(tool.poll(), "the tool ended before the run hung")
            self.assertLess(time.monotonic(), deadline, "the run never started")
            time.sleep(0.02)
        with open(group_file, encoding="ascii") as stream:
            group = int(stream.read())
        self.addCleanup(end_group, group)
        self.assertNotEqual(group, os.getpgid(tool.pid), "the run shares the tool's group")
        return group


def started(*arguments, **options):
    """The tool started in the background in a session of its own."""
    return subprocess.Popen([TOOL, *arguments], stdin=subprocess.DEVNULL,
                            stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True,
                            start_new_session=True, **options)


def end_process(process):
    """Kill and reap a process that a failed case left running."""
    reaped(process, "the tool started in the background")


def end_group(group):
    """Kill a group that a failed case left running, unless it is this
    test's own."""
    if group == os.getpgrp():
        return
    try:
        os.killpg(group, signal.SIGKILL)
    except ProcessLookupError:
        pass


class Timeout(Scratch):
    """A run that takes longer than --timeout fails and ends the series, its
    output so far kept: SIGTERM first, SIGKILL for what outlasts the grace.
    The limit is wide, so that a stand-in under any load has begun to hang
    before it; the late runs hang until ended, and all start at once, before
    the cases, which then wait each for its own."""

    CASES = [
        ("ends on SIGTERM", "", -signal.SIGTERM),
        ("ignores SIGTERM", "trap '' TERM", -signal.SIGKILL),
    ]
    LIMIT = 10

    @classmethod
    def setUpClass(cls):
        place = tempfile.TemporaryDirectory()
        cls.addClassCleanup(place.cleanup)
        cls.late = {}
        # The late run of test_signal_while_a_late_run_is_ended outlasts
        # SIGTERM and sends one to the tool when the tool's reaches it.
        kinds = cls.CASES + [("stubborn", 'trap "kill -TERM $PPID" TERM', None)]
        for what, first, returncode in kinds:
            group_file = os.path.join(place.name, f"group {what}")
            stand_in = StandIn(place.name, what.replace(" ", "_"), [report(5.0)],
                               hang(1, group_file, first, stays=returncode is None))
            json_file = os.path.join(place.name, f"{what}.json")
            tool = started("run", "-n", "3", "--timeout", f"{cls.LIMIT}", "--json", json_file,
                           stand_in.path)
            cls.addClassCleanup(end_process, tool)
            cls.late[what] = (returncode, group_file, stand_in, json_file, tool)

    def test_each_kind_of_run(self):
        for what, _, _ in self.CASES:
            with self.subTest(what):
                returncode, group_file, stand_in, json_file, tool = self.late[what]
                group = self.group_of(group_file, tool)
                _, err = tool.communicate(timeout=DEADLINE)
                self.assertEqual(tool.returncode, 1, err)
                self.assertIn(f"matbench-runs: run 2 of 3 failed: timed out after {self.LIMIT} "
                              f"s\n--- standard output:\n{report(5.0)}--- standard error:\n", err)
                self.assertTrue(group_gone(group), "the timed-out run was left running")
                self.assertEqual(stand_in.calls(), 2)
                runs = read_json(json_file)["runs"]
                self.assertEqual([run["ok"] for run in runs], [True, False])
                late = runs[1]
                self.assertEqual((late["failure"], late["returncode"], late["stdout"]),
                                 (f"timed out after {self.LIMIT} s", returncode, report(5.0)))
                # SIGKILL only after the grace, and only where SIGTERM was not
                # enough (the status says which ended it); how soon the end
                # follows SIGTERM: EndGroups.
                self.assertGreaterEqual(late["wall_seconds"], self.LIMIT)
                if returncode == -signal.SIGKILL:
                    self.assertGreaterEqual(late["wall_seconds"],
                                            self.LIMIT + one_run.GRACE_SECONDS)

    def test_signal_while_a_late_run_is_ended(self):
        # SIGTERM within the grace of a late run that outlasts SIGTERM: the
        # run is still ended with its group before the tool goes.
        _, group_file, _, json_file, tool = self.late["stubborn"]
        group = self.group_of(group_file, tool)
        _, err = tool.communicate(timeout=DEADLINE)
        self.assertEqual(tool.returncode, 128 + signal.SIGTERM, err)
        self.assertIn("matbench-runs: interrupted by SIGTERM", err)
        self.assertTrue(group_gone(group), "the late run was left running")
        document = read_json(json_file)
        self.assertEqual((document["status"], len(document["runs"])), ("interrupted", 1))

    def test_run_once(self):
        # The record that callers of run_once get, for a good run and a late
        # one (which ends with its group: test_each_kind_of_run).
        stand_in = StandIn(self.dir, "once", [report(4.0)],
                           'if [ "$count" -eq 1 ]; then exec sleep 60; fi')
        good = one_run.run_once(stand_in.path, None)
        self.assertEqual({key: good[key] for key in ("ok", "seconds", "gflops", "report")},
                         {"ok": True, "seconds": 4.0, "gflops": 4.295, "report": report(4.0)})
        late = one_run.run_once(stand_in.path, None, timeout=0.2)
        self.assertEqual((late["ok"], late["failure"]), (False, "timed out after 0.2 s"))

    def test_program_that_cannot_start(self):
        path = self.file("broken")
        with open(path, "w", encoding="ascii") as stream:
            stream.write("#!/no/such/interpreter\n")
        os.chmod(path, 0o755)
        status, _, err = run_tool(TOOL, "run", "-n", "2", "--json", self.file("s.json"), path)
        self.assertEqual(status, 1, err)
        self.assertIn("run 1 of 2 failed: could not be started: No such file or directory", err)
        self.assertNotIn("Traceback", err)
        self.assertEqual(read_json(self.file("s.json"))["runs"][0]["returncode"], None)


class EndGroups(Scratch):
    """one_run.end_groups on real groups: SIGTERM to each, done as soon as
    they are gone, however long the grace; SIGKILL to what outlasts it."""

    # Far longer than any group here takes to end on SIGTERM.
    WIDE = 60

    def group(self, first=""):
        """A shell leading a group of its own with a `sleep` in it, started
        with `first` and ready once it has written its file."""
        ready = self.file(f"ready {len(os.listdir(self.dir))}")
        script = f"{first}\nsleep 60 & echo >'{ready}'; exec sleep 60"
        child = subprocess.Popen(["sh", "-c", script], start_new_session=True)
        self.addCleanup(end_process, child)
        self.addCleanup(end_group, child.pid)
        deadline = time.monotonic() + DEADLINE
        while not os.path.exists(ready):
            self.assertLess(time.monotonic(), deadline, "the group never became ready")
            time.sleep(0.02)
        return child

    def test_term_then_kill(self):
        # This test adopts the orphaned sleeps, as the tool does, to reap them.
        one_run.adopt_orphans()
        polite, stubborn = self.group(), self.group("trap '' TERM")
        started = time.monotonic()
        one_run.end_groups([polite], grace=self.WIDE)
        self.assertLess(time.monotonic() - started, self.WIDE, "the whole grace was waited")
        self.assertEqual(polite.returncode, -signal.SIGTERM)
        self.assertTrue(group_gone(polite.pid))
        grace = 0.2
        started = time.monotonic()
        one_run.end_groups([stubborn], grace=grace)
        self.assertGreaterEqual(time.monotonic() - started, grace)
        self.assertEqual(stubborn.returncode, -signal.SIGKILL)
        self.assertTrue(group_gone(stubborn.pid))


class Signals(Scratch):
    """SIGINT, SIGTERM and SIGHUP during a run: the run and its group are
    ended, the runs before are written, marked with the signal, and the
    tool ends with 128 + its number."""

    def test_each_signal(self):
        for number in (signal.SIGINT, signal.SIGTERM, signal.SIGHUP):
            name = signal.Signals(number).name
            with self.subTest(name):
                group_file = self.file(f"group {name}")
                stand_in = StandIn(self.dir, name, [report(5.0)], hang(2, group_file))
                files = [self.file(f"{name}.json"), self.file(f"{name}.md")]
                tool = self.start("run", "-n", "5", "--json", files[0], "--markdown", files[1],
                                  stand_in.path)
                group = self.group_of(group_file, tool)
                tool.send_signal(number)
                out, err = tool.communicate(timeout=DEADLINE)
                self.assertEqual(tool.returncode, 128 + number, err)
                self.assertTrue(group_gone(group), "the interrupted run was left running")
                self.assertIn(f"matbench-runs: interrupted by {name}; ", err)
                self.assertIn(f"Incomplete: interrupted after 2 of 5 runs, by {name}.\n", out)
                document = read_json(files[0])
                self.assertEqual((document["status"], document["interrupted_by"]),
                                 ("interrupted", name))
                self.assertEqual([run["ok"] for run in document["runs"]], [True, True])
                with open(files[1], encoding="utf-8") as stream:
                    self.assertIn(f"interrupted after 2 of 5 runs, by {name}.", stream.read())

    def test_ignored_from_the_start(self):
        # Started under nohup: the hang-up is not the tool's to act on. The
        # first run sends it, so that it comes while the series goes on.
        stand_in = StandIn(self.dir, "steady", [report(5.0)],
                           'if [ "$count" -eq 0 ]; then kill -HUP $PPID; fi')
        tool = self.start("run", "-n", "3", "--json", self.file("s.json"), stand_in.path,
                          preexec_fn=lambda: signal.signal(signal.SIGHUP, signal.SIG_IGN))
        _, err = tool.communicate(timeout=DEADLINE)
        self.assertEqual(tool.returncode, 0, err)
        self.assertEqual(stand_in.calls(), 3)
        self.assertEqual(read_json(self.file("s.json"))["status"], "complete")

    def test_signal_while_the_files_are_written(self):
        # The CSV goes to a pipe that is read only after the signal: the tool
        # waits there, between the JSON and the Markdown. A signal during a
        # complete series' files ends the tool once they are written; after
        # a signal that interrupted the series, a second one changes nothing.
        cases = [("complete", None, signal.SIGTERM, "complete", 143),
                 ("interrupted", signal.SIGTERM, signal.SIGINT, "interrupted", 143),
                 ("interrupted twice", signal.SIGHUP, signal.SIGHUP, "interrupted", 129)]
        for what, first, second, status, returncode in cases:
            with self.subTest(what):
                place = os.path.join(self.dir, what.replace(" ", "_"))
                os.mkdir(place)
                pipe = os.path.join(place, "s.csv")
                os.mkfifo(pipe)
                group_file = os.path.join(place, "group")
                after = "" if first is None else hang(1, group_file)
                stand_in = StandIn(place, "matbench", [report(5.0)], after)
                tool = self.start("run", "-n", "2", "--json", os.path.join(place, "s.json"),
                                  "--csv", pipe, "--markdown", os.path.join(place, "s.md"),
                                  stand_in.path)
                if first is not None:
                    group = self.group_of(group_file, tool)
                    tool.send_signal(first)
                deadline = time.monotonic() + DEADLINE
                while not os.path.exists(os.path.join(place, "s.json")):
                    self.assertLess(time.monotonic(), deadline, "the JSON was never written")
                    time.sleep(0.02)
                # The signal is pending before the pipe has a reader, so it
                # comes while the tool waits there or writes to it.
                tool.send_signal(second)
                table = subprocess.run(["cat", pipe], capture_output=True, timeout=DEADLINE,
                                       check=True).stdout.decode()
                _, err = tool.communicate(timeout=DEADLINE)
                self.assertEqual(tool.returncode, returncode, err)
                runs = 2 if first is None else 1
                self.assertEqual(len(table.splitlines()), 1 + runs, table)
                self.assertTrue(table.endswith(f",{status}\r\n"), table)
                self.assertEqual(read_json(os.path.join(place, "s.json"))["status"], status)
                with open(os.path.join(place, "s.md"), encoding="utf-8") as stream:
                    self.assertIn("| GFLOPS | 3.436 |", stream.read())
                if first is not None:
                    self.assertTrue(group_gone(group))


class ReaderGone(Scratch):
    """A reader of standard output that has gone before the tool writes to
    it: the files are written, nothing is said, and the status is that of a
    program ended by SIGPIPE."""

    def test_closed_pipe(self):
        stand_in = StandIn(self.dir, "good", [report(5.0)])
        cases = [(["run", "-n", "2", "--json", self.file("s.json"), stand_in.path],
                  self.file("s.json")),
                 (["--help"], None)]
        for arguments, written in cases:
            with self.subTest(arguments=arguments):
                reading, writing = os.pipe()
                os.close(reading)
                try:
                    done = subprocess.run([TOOL, *arguments], stdin=subprocess.DEVNULL,
                                          stdout=writing, stderr=subprocess.PIPE, text=True,
                                          timeout=DEADLINE, check=False)
                finally:
                    os.close(writing)
                self.assertEqual(done.returncode, 128 + signal.SIGPIPE, done.stderr)
                # The warnings about this machine belong on standard error.
                self.assertEqual([line for line in done.stderr.splitlines()
                                  if not line.startswith("warning: ")], [])
                if written is not None:
                    self.assertEqual(read_json(written)["status"], "complete")


if __name__ == "__main__":
    unittest.main()
