#!/usr/bin/python3
"""The store benchmark (bench/store) keeps working: its clones pass every
check the tool's readers make and carry the planted slow nodes and step;
it stores one chunk of files at a time; its measurement of a command
takes the child's peak memory, status and messages, and ends one that
outlasts its limit; a tiny run (5 nodes x 4
series) fills the store and prints a table with every row of every size,
each judged, nothing failed or passed over, and leaves nothing behind,
however it ends. No time is asserted: times are what the benchmark is
for. The classes named on the command line run (all where none is);
PostgreSQL's is skipped (77) without Debian's postgresql and
python3-psycopg2.

Environment: MATBENCH_RUNS (the tool), MATBENCH_STORE_BENCH_STATE (where
the benchmark records its server for the cleanup fixture, which ends one
left running; apart from the store tests', whose server a clean-up of the
same directory would end)."""
import json
import os
import re
import signal
import subprocess
import sys
import tempfile
import time
import unittest

sys.dont_write_bytecode = True
SKIPPED = 77
HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.join(HERE, os.pardir, os.pardir, os.pardir)
BENCH = os.path.join(ROOT, "bench", "store")
sys.path.insert(0, BENCH)
sys.path.insert(0, os.path.join(ROOT, "tools"))
sys.path.insert(0, os.path.join(HERE, os.pardir, "support"))
import clones  # noqa: E402
import filling  # noqa: E402
import measure  # noqa: E402
import sites  # noqa: E402
import pg_server  # noqa: E402
from stand_in import reaped  # noqa: E402
from matbench_runs.files import received  # noqa: E402
from matbench_runs.files import figures  # noqa: E402
from matbench_runs.documents import kinds  # noqa: E402

TOOL = os.environ.get("MATBENCH_RUNS", os.path.join(ROOT, "tools", "matbench-runs"))
NODES, SERIES = 5, 4
# The sizes a tiny run measures: a tenth of the store rounded up to a
# night of every node, and all of it.
SIZES = (5, 20)
COMMANDS = ("store DIR", "fleet --db", "history --host NODE", "history", "report --site DIR")
# Within wide limits on a loaded machine.
RUN_SECONDS = 600
# Each command of a tiny run, which takes well under a second on an idle
# machine: one that hangs fails its row, naming the command, well before
# the run's limit.
COMMAND_SECONDS = 120
POLL_SECONDS = 0.05
MEGABYTE = 1_000_000


def bench(arguments, work, state, **keywords):
    """The benchmark's command at the tiny scale."""
    return ([sys.executable, os.path.join(BENCH, "run.py"), "--nodes", str(NODES), "--series",
             str(SERIES), "--work", work, "--state", state, "--tool", TOOL,
             "--limit", str(COMMAND_SECONDS)] + arguments)


def rows_of(text):
    """{(backend, series, command): the row's cells} of the table."""
    found = {}
    for line in text.splitlines():
        cells = [cell.strip() for cell in line.strip("|").split(" | ")]
        if line.startswith("| ") and len(cells) == 9 and cells[0] != "backend":
            found[(cells[0], int(cells[1].replace(",", "")), cells[2].strip("`"))] = cells
    return found


def commands_of(work):
    """The pids of processes whose command names something in `work`."""
    found = []
    for pid in filter(str.isdigit, os.listdir("/proc")):
        try:
            with open(f"/proc/{pid}/cmdline", "rb") as stream:
                if work.encode() in stream.read():
                    found.append(int(pid))
        except OSError:
            continue
    return found


def notes_of(text):
    """The notes under the table."""
    return [line[2:] for line in text.splitlines() if line.startswith("- ")]


class Clones(unittest.TestCase):
    """Every clone of a small site is a series the tool takes as it is."""

    def setUp(self):
        self.found = clones.templates()
        self.plan = clones.Plan(NODES, 8, 4, clones.level(self.found))

    def series(self, number, index):
        return clones.series(self.plan, self.found, number, index)

    def test_every_check_passes(self):
        distinct = set()
        for number in range(1, NODES + 1):
            for index in range(self.plan.series):
                document = json.loads(json.dumps(self.series(number, index)))
                with self.subTest(node=number, series=index):
                    kinds.checked("clone", document)
                    received.check_fields(document)
                    self.assertEqual(figures.check(document), [])
                    self.assertEqual(received.node_of(document["context"]),
                                     self.plan.name(number))
                distinct.add(json.dumps(document, sort_keys=True))
        self.assertEqual(len(distinct), NODES * self.plan.series)

    def test_planted_slow_nodes_and_step(self):
        self.assertEqual((self.plan.slow(), self.plan.stepping()), ([2], [4]))

        def median(number, index):
            return self.series(number, index)["summary"]["gflops"]["median"]
        healthy = median(1, 6)
        self.assertAlmostEqual(median(2, 0) / healthy, 1 / clones.SLOW_FACTOR, delta=0.01)
        self.assertAlmostEqual(median(4, 3) / healthy, 1, delta=0.01)
        self.assertAlmostEqual(median(4, 4) / healthy, 1 / clones.STEP_FACTOR, delta=0.01)

    def test_clones_are_written_whole(self):
        with tempfile.TemporaryDirectory() as directory:
            self.assertEqual(clones.write(self.plan, self.found, directory, 2, 4), 2 * NODES)
            names = sorted(os.listdir(directory))
            self.assertEqual(len(names), 2 * NODES)
            _, document = received.read_document(os.path.join(directory, names[-1]))
            self.assertEqual(document, json.loads(json.dumps(self.series(NODES, 3))))


class Filling(unittest.TestCase):
    """A store is filled a chunk at a time: each chunk's files written,
    stored and deleted before the next, so that the disk holds one."""

    def test_one_chunk_at_a_time(self):
        found = clones.templates()
        plan = clones.Plan(NODES, SERIES, 2, clones.level(found))
        with tempfile.TemporaryDirectory() as work:
            seen = os.path.join(work, "seen")
            # A stand-in for the tool that notes the files of every chunk
            # of the work directory as each is stored.
            stand_in = [sys.executable, "-c", "import glob, os, sys; "
                        "print(sorted(len(os.listdir(d)) for d in glob.glob(sys.argv[1])), "
                        "file=open(sys.argv[2], 'a'))",
                        os.path.join(work, "series-*"), seen]
            site = sites.Site(plan, found, work, stand_in, dict(os.environ), RUN_SECONDS,
                              lambda text: None)
            filled = filling.fill(site, 0, SERIES, 2 * NODES)
            with open(seen, encoding="utf-8") as stream:
                self.assertEqual(stream.read().split("\n"), ["[10]", "[10]", ""])
            self.assertEqual(os.listdir(work), ["seen"])
        self.assertEqual((filled.files, filled.refused, filled.failure), (20, 0, None))


class Measuring(unittest.TestCase):
    """A command's peak memory is its own, and one that outlasts its limit
    is ended."""

    def test_peak_memory_status_and_messages(self):
        large = measure.measured([sys.executable, "-c", "import sys; block = b'x' * (200 << 20); "
                                  "print('said', file=sys.stderr); sys.exit(3)"],
                                 dict(os.environ), RUN_SECONDS)
        self.assertGreaterEqual(large.peak_bytes, 200 * (1 << 20))
        self.assertEqual((large.status, large.error), (3, ["said"]))
        small = measure.measured(["true"], dict(os.environ), RUN_SECONDS)
        self.assertLess(small.peak_bytes, 100 * MEGABYTE)
        self.assertEqual((small.status, small.error), (0, []))

    def test_limit(self):
        ended = measure.measured(["sleep", str(RUN_SECONDS)], dict(os.environ), 0.5)
        self.assertIsNone(ended.status)
        self.assertLess(ended.seconds, RUN_SECONDS / 2)


class TinyRun:
    """A tiny run of the benchmark on one backend."""
    BACKEND = None

    def setUp(self):
        scratch = tempfile.TemporaryDirectory()
        self.addCleanup(scratch.cleanup)
        self.work = os.path.join(scratch.name, "work")
        os.mkdir(self.work)
        self.out = os.path.join(scratch.name, "table.md")
        self.state = os.path.join(scratch.name, "state")

    def test_table_has_every_row(self):
        done = subprocess.run(bench(["--backend", self.BACKEND, "--out", self.out], self.work,
                                    self.state), capture_output=True, text=True,
                              timeout=RUN_SECONDS, stdin=subprocess.DEVNULL)
        self.assertEqual(done.returncode, 0, done.stderr)
        with open(self.out, encoding="utf-8") as stream:
            self.assertEqual(stream.read(), done.stdout)
        rows = rows_of(done.stdout)
        wanted = {(self.BACKEND, size, command) for size in SIZES
                  for command in COMMANDS + ("fleet DIR",)}
        self.assertEqual(set(rows), wanted)
        for key, cells in rows.items():
            with self.subTest(row=key):
                self.assertNotIn("failed", cells[3])
                self.assertIn(cells[5], ("-",) if key[2] == "fleet DIR" else ("PASS", "MISS"))
                self.assertRegex(cells[6], r"^[0-9,]+ MB$")
                self.assertIn(cells[8], ("PASS", "MISS"))
        notes = notes_of(done.stdout)
        self.assertEqual([note for note in notes
                          if re.search("failed|passed over|damaged|not measured", note)], [])
        self.assertEqual(len([note for note in notes if "`history --host n0004` showed" in note]),
                         len(SIZES))
        self.assertEqual(os.listdir(self.work), [])
        self.assert_nothing_left()

    def test_ended_by_a_signal(self):
        process = subprocess.Popen(bench(["--backend", self.BACKEND, "--series", "400"],
                                         self.work, self.state),
                                   stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                                   stderr=subprocess.PIPE, text=True)
        try:
            self.wait_for_files(process)
            process.send_signal(signal.SIGTERM)
            _, error = process.communicate(timeout=RUN_SECONDS)
        finally:
            reaped(process, "the store benchmark")
        self.assertEqual(process.returncode, 128 + signal.SIGTERM, error)
        self.assertEqual(os.listdir(self.work), [])
        self.assertEqual(commands_of(self.work), [])
        self.assert_nothing_left()

    def wait_for_files(self, process):
        """Until the benchmark writes its first chunk of files, and so its
        store is open."""
        deadline = time.monotonic() + RUN_SECONDS
        while not self.writing():
            self.assertIsNone(process.poll(), "the benchmark ended before it wrote files")
            self.assertLess(time.monotonic(), deadline, "the benchmark wrote no files")
            time.sleep(POLL_SECONDS)

    def writing(self):
        """Whether a chunk of files is in the benchmark's work directory."""
        for folder in os.listdir(self.work):
            try:
                if any(name.startswith("series-")
                       for name in os.listdir(os.path.join(self.work, folder))):
                    return True
            except FileNotFoundError:
                continue
        return False

    def assert_nothing_left(self):
        """No server of the benchmark's left running or recorded."""
        self.assertFalse(os.path.exists(os.path.join(self.state, pg_server.RECORD)))


class SQLite(TinyRun, unittest.TestCase):
    BACKEND = "sqlite"


@unittest.skipIf(pg_server.missing(), pg_server.missing())
class PostgreSQL(TinyRun, unittest.TestCase):
    BACKEND = "postgresql"

    def setUp(self):
        super().setUp()
        self.state = os.environ.get("MATBENCH_STORE_BENCH_STATE", self.state)
        self.addCleanup(pg_server.clean_up, self.state)
        self.server = None

    def wait_for_files(self, process):
        """Until the files are written, with the server they go to."""
        super().wait_for_files(process)
        with open(os.path.join(self.state, pg_server.RECORD), encoding="utf-8") as stream:
            self.server = json.load(stream)

    def assert_nothing_left(self):
        super().assert_nothing_left()
        if self.server is not None:
            self.assertFalse(pg_server.slurm_cluster.alive(self.server["pid"],
                                                           self.server["start"]))
            self.assertFalse(os.path.exists(self.server["directory"]))


if __name__ == "__main__":
    if sys.argv[1:] == ["PostgreSQL"] and pg_server.missing() is not None:
        print(f"skipped: {pg_server.missing()}", file=sys.stderr)
        sys.exit(SKIPPED)
    unittest.main()
