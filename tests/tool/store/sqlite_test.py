#!/usr/bin/python3
"""The results store in SQLite files: the cases every backend passes
(store_cases.py), and the file's own: the default file under XDG_DATA_HOME,
readable by its user alone, in WAL mode; URLs relative and absolute; a
disk that fills up during an import; a store that breaks while a series
runs. The full disk is a small tmpfs in namespaces of the test's own;
skipped (77) where they cannot be made. Which store each command opens, and
a password masked in every spelling of the address. The processes that read
an import's files: in the order of one, one killed, and a file that grows
past the limit as it is read (its reads watched through fanotify; that
case skipped where the kernel or the user cannot). The arguments name the
classes to run (all by default).

Environment: MATBENCH_RUNS (the command).
"""
import ctypes
import importlib.util
import itertools
import json
import os
import re
import select
import shutil
import signal
import socket
import sqlite3
import stat
import struct
import subprocess
import sys
import tempfile
import threading
import time
import unittest
import unittest.mock

sys.dont_write_bytecode = True
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), os.pardir, "support"))
import store_cases  # noqa: E402
from stand_in import (CopyStandIn, StandIn, at_rate, read_json, reaped,  # noqa: E402
                      report, run_tool)
from store_cases import (NODES, OK, SECONDS, TOOL, USAGE, Cases, Scratch,  # noqa: E402
                         database, expected_id, store_url)
from matbench_runs.files import received  # noqa: E402
from matbench_runs.store import imports, readers  # noqa: E402

SKIPPED = 77
NAMESPACE = ["unshare", "--user", "--map-root-user", "--mount"]
# In the namespace: mount a tmpfs of 512 KiB on $1, store the file $3 in a
# store there, then the directory $4, whose series take more room than is
# left; leave in $2 the second import's status and output, and a copy of
# the store.
FULL_DISK = """
dir=$1 out=$2
mount -t tmpfs -o size=512k tmpfs "$dir"
"$TOOL" store --db "sqlite:///$dir/results.sqlite" "$3" >"$out/first" 2>&1
status=0
"$TOOL" store --db "sqlite:///$dir/results.sqlite" "$4" >"$out/stdout" 2>"$out/stderr" \
  || status=$?
echo "$status" >"$out/status"
cp "$dir"/results.sqlite* "$out/"
"""
# Runs of a series whose reports make a file of about 100 KiB.
LARGE_RUNS = 400
POLL_SECONDS = 0.01
# The system calls of a sleep (clock_nanosleep, nanosleep) by machine.
SLEEPS = {"x86_64": ("230", "35"), "aarch64": ("115", "101")}
# Where a process's system call cannot be read, how long a writer holds a
# new store once the tool has opened it.
HELD_SECONDS = 0.3
# How long the test holds the write lock once every writer has the store
# open: longer than SQLite's own wait (5 s) where a connection sets none.
HELD_LONG_SECONDS = 6
# Each spelling of a store's address with a password, as messages show it,
# and the password's text that must not be seen (HOST, an address where
# nothing listens, filled in).
MASKED = (
    ("postgresql://user:s3cr3t@HOST/results", "postgresql://user:***@HOST/results", "s3cr3t"),
    ("postgres://user:s3cr3t@HOST/results", "postgres://user:***@HOST/results", "s3cr3t"),
    ("postgresql://:s3cr3t@HOST/results", "postgresql://:***@HOST/results", "s3cr3t"),
    ("postgresql://user:s3%40cr3t@HOST/results", "postgresql://user:***@HOST/results", "cr3t"),
    ("postgresql://user:s3@cr3t@HOST/results", "postgresql://user:***@HOST/results", "cr3t"),
    ("postgresql://user:s3?cr#3t@HOST/results", "postgresql://user:***@HOST/results", "cr#3t"),
    ("postgresql://HOST/results?password=s3cr3t", "postgresql://HOST/results?password=***",
     "s3cr3t"),
    ("postgresql://HOST/results?sslmode=disable&password=s3cr3t&user=u",
     "postgresql://HOST/results?sslmode=disable&password=***&user=u", "s3cr3t"),
    ("postgresql://HOST/results?PASSWORD=s3cr3t", "postgresql://HOST/results?PASSWORD=***",
     "s3cr3t"),
    ("postgresql://HOST/results?Password=s3 cr3t#x", "postgresql://HOST/results?Password=***",
     "cr3t"),
    ("postgresql://HOST/results?pass%77ord=s3cr3t", "postgresql://HOST/results?pass%77ord=***",
     "s3cr3t"),
    ("postgresql://HOST/results?password=%73%33cr3t", "postgresql://HOST/results?password=***",
     "cr3t"),
    ("password=s3cr3t", "password=***", "s3cr3t"),
    ("host=HOST password=s3cr3t dbname=results", "host=HOST password=*** dbname=results",
     "s3cr3t"),
    ("host=HOST PASSWORD=s3cr3t", "host=HOST PASSWORD=***", "s3cr3t"),
    ("host=HOST password = 'x s3cr3t y' dbname=results", "host=HOST password = *** "
     "dbname=results", "s3cr3t"),
    ("host=HOST password='it\\'s s3cr3t' dbname=results", "host=HOST password=*** "
     "dbname=results", "s3cr3t"),
    ("host=HOST password=a\\ s3cr3t dbname=results", "host=HOST password=*** dbname=results",
     "s3cr3t"),
    ("host=HOST\tpassword=a&s3cr3t dbname=results", "host=HOST\tpassword=*** dbname=results",
     "s3cr3t"),
)
# Addresses without a password, shown as given.
UNMASKED = ("postgresql://user@HOST/results?sslmode=disable&user=password",
            "postgresql://HOST/results?application_name=a@b",
            "host=HOST passfile=/etc/password=x dbname=results",
            "sqlite:///password=here.sqlite")


def in_namespace(script, *arguments):
    """Run the shell script in namespaces of its own; (status, stderr).
    Whatever it started is ended with it."""
    process = subprocess.Popen([*NAMESPACE, "sh", "-ec", script, "sh", *arguments],
                               env=dict(os.environ, TOOL=TOOL), stdin=subprocess.DEVNULL,
                               stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True,
                               start_new_session=True)
    try:
        _, err = process.communicate(timeout=SECONDS)
    except subprocess.TimeoutExpired:
        os.killpg(process.pid, signal.SIGKILL)
        reaped(process, "the script in namespaces of its own")
        raise
    return process.returncode, err


def open_files(pid):
    """The paths of the files a process has open."""
    found = set()
    try:
        for descriptor in os.listdir(f"/proc/{pid}/fd"):
            found.add(os.readlink(f"/proc/{pid}/fd/{descriptor}"))
    except OSError:
        pass
    return found


def asleep(pid):
    """Whether the process sleeps now; None where that cannot be told."""
    try:
        with open(f"/proc/{pid}/syscall", encoding="ascii") as stream:
            number = stream.read().split()[0]
    except (OSError, IndexError):
        return None
    return number in SLEEPS.get(os.uname().machine, ())


def can_mount():
    """Whether a tmpfs can be mounted in namespaces of one's own here."""
    with tempfile.TemporaryDirectory() as directory:
        try:
            return in_namespace('mount -t tmpfs tmpfs "$1"', directory)[0] == 0
        except OSError:
            return False


class SQLite(Cases, unittest.TestCase):
    """The shared cases in SQLite files."""

    def new_store(self):
        """A file of its own for each store of a case."""
        number = len([name for name in os.listdir(self.dir) if name.endswith(".sqlite")])
        return "sqlite:///" + self.path(f"results{number}.sqlite")

    @staticmethod
    def file_of(url):
        return url[len("sqlite:///"):]

    def execute(self, url, statement):
        connection = sqlite3.connect(self.file_of(url))
        try:
            with connection:
                return connection.execute(statement).fetchall()
        finally:
            connection.close()

    def refuse_series(self, url, identity, table="series"):
        self.execute(url, f"CREATE TRIGGER refuse BEFORE INSERT ON {table} WHEN NEW.id = "
                          f"'{identity}' BEGIN SELECT RAISE(ABORT, '{store_cases.REFUSAL}'); END")

    def take_every_series(self, url):
        self.execute(url, "DROP TRIGGER refuse")

    def plan_problems(self, url, statement, values, streamed):
        """(what in the query's plan reads a table without an index or
        runs a subquery per row, or sorts the rows of a streamed query; the
        plan)."""
        connection = sqlite3.connect(self.file_of(url))
        try:
            plan = [detail for _, _, _, detail in
                    connection.execute("EXPLAIN QUERY PLAN " + statement, values)]
        finally:
            connection.close()
        problems = [detail for detail in plan
                    if "CORRELATED" in detail or re.match(r"SCAN (series|points)\b", detail)
                    or (streamed and "TEMP B-TREE" in detail)]
        return problems, "\n".join(plan)

    def snapshot(self, url):
        with open(self.file_of(url), "rb") as stream:
            contents = stream.read()
        tables = [name for (name,) in self.execute(url, "SELECT name FROM sqlite_master WHERE "
                                                         "type = 'table' ORDER BY name")]
        return contents, {name: sorted(self.execute(url, f"SELECT * FROM {name}"))
                          for name in tables}


# The stores of the option, the variable and the default, in a directory
# that is the data directory.
STORES = {"option": "option.sqlite", "variable": "variable.sqlite",
          "default": os.path.join("matbench", "results.sqlite")}
# How the store is named, and which one the commands that read it use.
WAYS = (("both", "option"), ("variable", "variable"), ("neither", "default"))
# Which store `run` and `scale` keep their series in.
RUN_WAYS = {"both": "option", "variable": "variable", "neither": None}


class File(Scratch, unittest.TestCase):
    """What only a SQLite store does."""

    def test_default_file(self):
        data = self.path("data")
        env = {key: value for key, value in os.environ.items() if key != "MATBENCH_DB"}
        env["XDG_DATA_HOME"] = data
        umask = os.umask(0o022)
        try:
            status, out, err = run_tool(TOOL, "store", self.fixtures["n1"], env=env,
                                        timeout=SECONDS)
        finally:
            os.umask(umask)
        self.assertEqual((status, err), (OK, ""))
        path = os.path.join(data, "matbench", "results.sqlite")
        self.assertEqual(out, f"stored 1 new series in sqlite:///{path}\n")
        self.assertEqual(stat.S_IMODE(os.stat(path).st_mode), 0o600)
        self.assertEqual(stat.S_IMODE(os.stat(os.path.dirname(path)).st_mode), 0o700)
        with sqlite3.connect(path) as connection:
            self.assertEqual(connection.execute("PRAGMA journal_mode").fetchone(), ("wal",))
        self.assert_holds("sqlite:///" + path, ["n1"])

    def test_relative_and_absolute(self):
        os.mkdir(self.path("here"))
        for url, where in (("sqlite:///here/relative.sqlite", self.path("here", "relative.sqlite")),
                           ("sqlite:///" + self.path("absolute.sqlite"),
                            self.path("absolute.sqlite"))):
            with self.subTest(url=url):
                done = subprocess.run([TOOL, "store", "--db", url, self.fixtures["n1"]],
                                      cwd=self.dir, capture_output=True, text=True,
                                      timeout=SECONDS, check=False)
                self.assertEqual((done.returncode, done.stderr), (OK, ""))
                self.assert_holds("sqlite:///" + where, ["n1"])

    def test_new_file_locked_meanwhile(self):
        # Another tool writes to the new file, not yet in WAL mode, as this
        # one opens it: the switch to WAL mode waits for the writer, which
        # SQLite itself does not. The writer holds on until the tool sleeps
        # between tries, however long it took to get there.
        path = self.path("results.sqlite")
        writer = sqlite3.connect(path, isolation_level=None)
        self.addCleanup(writer.close)
        writer.execute("BEGIN IMMEDIATE")
        tool = store_cases.started("store", "--db", "sqlite:///" + path, self.fixtures["n1"])
        self.addCleanup(store_cases.killed, tool)
        deadline = time.monotonic() + SECONDS
        while tool.poll() is None and path not in open_files(tool.pid):
            self.assertLess(time.monotonic(), deadline, "the tool never opened the store")
            time.sleep(POLL_SECONDS)
        while tool.poll() is None and not asleep(tool.pid):
            if asleep(tool.pid) is None:
                time.sleep(HELD_SECONDS)
                break
            self.assertLess(time.monotonic(), deadline, "the tool never waited for the store")
            time.sleep(POLL_SECONDS)
        writer.execute("COMMIT")
        (result,) = store_cases.finished([tool])
        self.assertEqual(result, (OK, f"stored 1 new series in sqlite:///{path}\n", ""))
        self.assert_holds("sqlite:///" + path, ["n1"])

    def test_disk_full(self):
        # Twelve large series, more than the disk holds once the first is there.
        big = os.path.join(self.dir, "big")
        os.mkdir(big)
        for number in range(12):
            document = store_cases.node_series(f"big{number}", number)
            document["runs"] = [dict(document["runs"][0], index=index,
                                     stdout=report(5.0) * 2) for index in range(1, LARGE_RUNS)]
            store_cases.write(os.path.join(big, f"big{number}.json"), document)
        mount, out = self.path("mount"), self.path("out")
        os.mkdir(mount)
        os.mkdir(out)
        status, err = in_namespace(FULL_DISK, mount, out, self.fixtures["n1"], big)
        self.assertEqual(status, 0, err)
        left = {}
        for name in ("first", "status", "stdout", "stderr"):
            with open(os.path.join(out, name), encoding="utf-8") as stream:
                left[name] = stream.read()
        self.assertIn("stored 1 new series", left["first"])
        self.assertEqual((left["status"], left["stdout"]), ("2\n", ""), left["stderr"])
        self.assertEqual(left["stderr"], f"matbench-runs: store {self.sqlite(mount)}: cannot "
                         f"write {os.path.join(mount, 'results.sqlite')}: the disk is full; the "
                         "failed batch of 12 series kept nothing; 0 new series were stored "
                         "before it\n")
        self.assert_holds("sqlite:///" + os.path.join(out, "results.sqlite"), ["n1"])

    @staticmethod
    def sqlite(mount):
        return "sqlite:///" + os.path.join(mount, "results.sqlite")

    def test_store_broken_during_the_series(self):
        # The store is there when the series begins and is no database when
        # it ends: the files are written, the series not kept.
        url = "sqlite:///" + self.path("results.sqlite")
        stand_in = StandIn(self.dir, "matbench", [report(5.0)],
                           after=f"echo junk >'{self.path('results.sqlite')}'")
        path = self.path("series.json")
        status, _, err = run_tool(TOOL, "run", "-n", "2", "--db", url, "--json", path,
                                  stand_in.path, timeout=SECONDS)
        self.assertEqual(status, USAGE, err)
        self.assertEqual(read_json(path)["status"], "complete")
        self.assertIn(f"matbench-runs: the series was not kept: store {url}: ", err)
        self.assertNotIn("Traceback", err)


    def test_writers_held_back(self):
        # Into a new store, in WAL mode and without tables, that the test
        # holds for writing longer than SQLite waits by itself: every import
        # and run waits its turn, and the writers that read the store as new
        # before another made its tables do not fail for it.
        path = self.path("results.sqlite")
        url = "sqlite:///" + path
        writer = sqlite3.connect(path, isolation_level=None)
        self.addCleanup(writer.close)
        self.assertEqual(writer.execute("PRAGMA journal_mode = WAL").fetchone(), ("wal",))
        writer.execute("BEGIN IMMEDIATE")
        stand_in = StandIn(self.dir, "matbench", [report(5.0), report(4.0)])
        runs = [self.path(f"run{number}.json") for number in range(2)]
        tools = [store_cases.started("store", "--db", url, self.fixtures[name])
                 for name in NODES[:4]]
        tools += [store_cases.started("run", "-n", "2", "--db", url, "--json", run,
                                      stand_in.path) for run in runs]
        for tool in tools:
            self.addCleanup(store_cases.killed, tool)
        deadline = time.monotonic() + SECONDS
        while any(tool.poll() is None and path not in open_files(tool.pid) for tool in tools):
            self.assertLess(time.monotonic(), deadline, "a tool never opened the store")
            time.sleep(POLL_SECONDS)
        time.sleep(HELD_LONG_SECONDS)
        writer.execute("COMMIT")
        for status, _, err in store_cases.finished(tools):
            self.assertEqual(status, OK, err)
        self.assert_holds(url, NODES[:4], [read_json(run) for run in runs])


def gone(pid):
    """Whether the process has ended and been waited for, within SECONDS."""
    deadline = time.monotonic() + SECONDS
    while os.path.exists(f"/proc/{pid}") and time.monotonic() < deadline:
        time.sleep(POLL_SECONDS)
    return not os.path.exists(f"/proc/{pid}")


# The kill test's files: the good ones read before the refused ones, whose
# warnings fill a pipe left unread, and those after them.
GOOD_FIRST, REFUSED_MIDDLE, GOOD_LAST = 10, 1500, 600


class Readers(unittest.TestCase):
    """The processes that read an import's files: what they give back is
    what this process reads alone, in its order; one that dies fails the
    import."""

    def setUp(self):
        scratch = tempfile.TemporaryDirectory()
        self.addCleanup(scratch.cleanup)
        self.dir = scratch.name

    def events(self, readers, given):
        """What read_all gives and calls, in its order, read by `readers`
        processes."""
        found = []
        with unittest.mock.patch.dict(os.environ, {store_cases.READERS_VARIABLE: readers}):
            for ready in imports.read_all(given, lambda why: found.append(("refused", why))):
                found.append(("ready", ready))
        return found

    def test_the_order_of_one_process(self):
        results = store_cases.many_files(os.path.join(self.dir, "results"))
        os.mkdir(os.path.join(self.dir, "empty"))
        foreign = store_cases.write(os.path.join(self.dir, "foreign.json"), {"format": "x"})
        given = [results, foreign, os.path.join(self.dir, "empty"),
                 os.path.join(results, "f0001.json"), results]
        alone = self.events("1", given)
        self.assertEqual(self.events("3", given), alone)
        kinds = [kind for kind, _ in alone]
        refused = store_cases.MANY_FILES // store_cases.REFUSED_EVERY
        self.assertEqual(kinds.count("ready"), store_cases.MANY_FILES - refused)
        self.assertEqual(kinds.count("refused"), refused + 2)
        self.assertEqual(kinds[-2:], ["refused", "refused"])
        self.assertEqual(kinds.index("refused"), store_cases.REFUSED_EVERY - 1)
        self.assertIn("foreign.json is not a matbench-runs file; store takes series, interleaved runs, scaling curves and limits runs", alone[-2][1])
        self.assertIn("no series files", alone[-1][1])

    def test_reading_ahead_bounded(self):
        # When the first file's result is taken, the readers have been handed
        # AHEAD tasks each and no more, however many files there are.
        results = store_cases.many_files(os.path.join(self.dir, "results"))
        handed = []

        def items():
            for item in imports.paths_of([results]):
                handed.append(item)
                yield item
        with unittest.mock.patch.dict(os.environ, {store_cases.READERS_VARIABLE: "2"}):
            outcomes = readers.each_read(items(), imports.read_task)
            try:
                next(outcomes)
                self.assertEqual(len(handed), 2 * readers.AHEAD * readers.TASK)
            finally:
                outcomes.close()
        self.assertLess(len(handed), store_cases.MANY_FILES)

    def test_a_file_grown_while_read(self):
        # A series padded to a few bytes below the limit of a series file,
        # that grows past it between the size read and the read: refused,
        # never stored cut at the limit; one that does not grow is stored.
        document = store_cases.node_series("n1", 1)
        text = json.dumps(document)
        path = os.path.join(self.dir, "growing.json")
        for growth, readers_given in itertools.product((0, 64), ("1", "3")):
            with self.subTest(growth=growth, readers=readers_given):
                url = "sqlite:///" + os.path.join(self.dir, f"{growth}-{readers_given}.sqlite")
                with open(path, "w", encoding="ascii") as stream:
                    stream.write(text.ljust(received.MAX_SERIES_BYTES - 16))
                with Grown(path, growth) as grown:
                    status, out, err = run_tool(
                        TOOL, "store", "--db", url, path, timeout=SECONDS,
                        env=dict(os.environ, **{store_cases.READERS_VARIABLE: readers_given}))
                self.assertGreater(grown.reads, 0)
                if growth:
                    self.assertEqual((status, out), (USAGE, ""), err)
                    self.assertTrue(err.startswith(f"matbench-runs: not stored: {path} is too "
                                                   "large: "), err)
                else:
                    self.assertEqual((status, err), (OK, ""))
                with database.opened(url) as db:
                    self.assertEqual([entry.document for entry in db.entries()],
                                     [] if growth else [document])

    def test_a_reader_killed(self):
        # Once two batches are stored, the tool's warnings fill a pipe left
        # unread, so it waits with files left to read when one of its
        # readers is killed: it fails (2), saying so, the batches before
        # kept, and leaves no reader.
        results = os.path.join(self.dir, "results")
        os.mkdir(results)
        for number in range(GOOD_FIRST + REFUSED_MIDDLE + GOOD_LAST):
            document = (store_cases.node_series(f"n{number}", number % 60)
                        if not GOOD_FIRST <= number < GOOD_FIRST + REFUSED_MIDDLE
                        else {"format": "other"})
            store_cases.write(os.path.join(results, f"f{number:05d}.json"), document)
        url = "sqlite:///" + os.path.join(self.dir, "results.sqlite")
        env = dict(os.environ, MATBENCH_STORE_BATCH="4", **{store_cases.READERS_VARIABLE: "2"})
        process = store_cases.started("store", "--db", url, results, env=env)
        try:
            deadline = time.monotonic() + SECONDS
            path = url[len("sqlite:///"):]
            while ((len(readers := store_cases.children(process.pid)) < 2
                    or store_cases.stored_count(path) < 8) and time.monotonic() < deadline):
                time.sleep(POLL_SECONDS)
            self.assertEqual(len(readers), 2)
            os.kill(readers[0], signal.SIGKILL)
            out, err = process.communicate(timeout=SECONDS)
        finally:
            store_cases.killed(process)
        self.assertEqual((process.returncode, out), (USAGE, ""), err)
        self.assertEqual(err.splitlines()[-1], "matbench-runs: a process reading the files ended "
                         "before it had read them (killed?); no more files were read; 8 new "
                         "series were stored before it")
        self.assertNotIn("Traceback", err)
        self.assertTrue(all(gone(pid) for pid in readers))
        with database.opened(url) as db:
            self.assertEqual(sorted(entry.node for entry in db.entries()),
                             sorted(f"n{number}" for number in range(8)))


# fanotify(7): a group told of each read of a marked file before the read
# goes on, and its answer.
FAN_CLASS_CONTENT, FAN_CLOEXEC, FAN_MARK_ADD, FAN_ACCESS_PERM, FAN_ALLOW = (
    0x4, 0x1, 0x1, 0x20000, 0x1)
AT_FDCWD = -100
# struct fanotify_event_metadata: event_len, vers, reserved, metadata_len,
# mask, fd, pid; struct fanotify_response: fd, response.
EVENT = struct.Struct("=IBBHQii")
RESPONSE = struct.Struct("=iI")


class Grown(threading.Thread):
    """A file that grows by `growth` bytes when it is first read, before
    that read takes anything (fanotify's permission events: another
    machine's file still being written as the store reads it). SkipTest
    where the kernel or this user cannot watch reads so."""

    def __init__(self, path, growth):
        super().__init__(daemon=True)
        self.path, self.growth = path, growth
        self.reads = 0
        self.stopped = threading.Event()
        libc = ctypes.CDLL(None, use_errno=True)
        libc.fanotify_mark.argtypes = [ctypes.c_int, ctypes.c_uint, ctypes.c_uint64,
                                       ctypes.c_int, ctypes.c_char_p]
        self.group = libc.fanotify_init(FAN_CLASS_CONTENT | FAN_CLOEXEC, os.O_RDONLY)
        if self.group < 0:
            raise unittest.SkipTest(f"no fanotify here: {os.strerror(ctypes.get_errno())}")
        if libc.fanotify_mark(self.group, FAN_MARK_ADD, FAN_ACCESS_PERM, AT_FDCWD,
                              os.fsencode(path)) != 0:
            error = ctypes.get_errno()
            os.close(self.group)
            raise unittest.SkipTest(f"no fanotify permission events here: {os.strerror(error)}")

    def run(self):
        """Answer each read, growing the file at the first; until stopped.
        The group's end lets every read that waits go on."""
        try:
            while not self.stopped.is_set():
                if not select.select([self.group], [], [], POLL_SECONDS)[0]:
                    continue
                data = os.read(self.group, 4096)
                for offset in range(0, len(data), EVENT.size):
                    descriptor = EVENT.unpack_from(data, offset)[5]
                    if self.reads == 0:
                        with open(self.path, "ab") as stream:
                            stream.write(b" " * self.growth)
                    self.reads += 1
                    os.write(self.group, RESPONSE.pack(descriptor, FAN_ALLOW))
                    os.close(descriptor)
        finally:
            os.close(self.group)

    def __enter__(self):
        self.start()
        return self

    def __exit__(self, *_):
        self.stopped.set()
        self.join(SECONDS)
        assert not self.is_alive(), "the watch of the file's reads never ended"


def psycopg2_missing():
    """Whether psycopg2 is missing, so that a PostgreSQL store is refused
    before its address is read."""
    return importlib.util.find_spec("psycopg2") is None


class Masked(unittest.TestCase):
    """A store's password is shown in no spelling of its address."""

    def setUp(self):
        scratch = tempfile.TemporaryDirectory()
        self.addCleanup(scratch.cleanup)
        self.series = store_cases.write(os.path.join(scratch.name, "n1.json"),
                                        store_cases.node_series("n1", 1))

    def test_spellings(self):
        for given, shown, _ in MASKED:
            with self.subTest(given=given):
                self.assertEqual(store_url.masked(given), shown)
        for given in UNMASKED:
            with self.subTest(given=given):
                self.assertEqual(store_url.masked(given), given)

    def test_messages(self):
        # Through --db and MATBENCH_DB in turn: a server that is not there,
        # or no store URL at all.
        host = f"127.0.0.1:{free_port()}"
        for number, (given, shown, secret) in enumerate(MASKED):
            given, shown = given.replace("HOST", host), shown.replace("HOST", host)
            env = {key: value for key, value in os.environ.items() if key != "MATBENCH_DB"}
            options = ["--db", given]
            if number % 2:
                env["MATBENCH_DB"], options = given, []
            with self.subTest(given=given):
                status, out, err = run_tool(TOOL, "store", *options, self.series, env=env,
                                            timeout=SECONDS)
                self.assertEqual((status, out), (USAGE, ""), err)
                self.assertNotIn(secret, err)
                if "://" not in given:
                    # A control character, the tab, is shown as every one is.
                    self.assertEqual(err, f"matbench-runs: store {shown.replace(chr(9), '?')}: "
                                     "not a store URL "
                                     "(sqlite:///PATH or postgresql://[USER@]HOST[:PORT]/"
                                     "DATABASE)\n")
                elif not psycopg2_missing():
                    self.assertTrue(err.startswith(f"matbench-runs: store {shown}: cannot "
                                                   "connect: "), err)


def free_port():
    """A loopback port that nothing listens on now."""
    with socket.socket() as held:
        held.bind(("127.0.0.1", 0))
        return held.getsockname()[1]


class Where(Scratch, unittest.TestCase):
    """Which store each command opens: the one of --db before that of
    MATBENCH_DB, that before the default file; `run` and `scale` none where
    neither names one, `fleet` with files no store but that of --db."""

    # Each store holds one node's series.
    nodes = dict(zip(STORES, NODES))

    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        cls.stores = os.path.join(cls.fixture_dir, "stores")
        os.makedirs(os.path.join(cls.stores, os.path.dirname(STORES["default"])))
        for which, node in cls.nodes.items():
            status, _, err = run_tool(TOOL, "store", "--db",
                                      "sqlite:///" + os.path.join(cls.stores, STORES[which]),
                                      cls.fixtures[node], timeout=SECONDS)
            assert status == OK, err

    def setUp(self):
        super().setUp()
        shutil.copytree(self.stores, self.path("stores"))
        self.urls = {which: "sqlite:///" + self.path("stores", name)
                     for which, name in STORES.items()}

    def env(self, way):
        """The environment of a way of naming the store."""
        env = {key: value for key, value in os.environ.items() if key != "MATBENCH_DB"}
        env["XDG_DATA_HOME"] = self.path("stores")
        if way != "neither":
            env["MATBENCH_DB"] = self.urls["variable"]
        return env

    def tool(self, way, *arguments):
        """The tool run with the store named one way: (status, stdout, stderr)."""
        options = ["--db", self.urls["option"]] if way == "both" else []
        return run_tool(TOOL, *arguments, *options, env=self.env(way), timeout=SECONDS)

    def contents(self):
        """{store: the ids it holds}."""
        return {which: set(self.stored(url)) for which, url in self.urls.items()}

    def test_readers(self):
        results = self.directory_of("results", [NODES[3]])
        for way, which in WAYS:
            node = self.nodes[which]
            identity = expected_id(self.document(node))
            with self.subTest(way=way, command="history"):
                status, _, err = self.tool(way, "history", "--json", self.path("history.json"))
                self.assertEqual(status, OK, err)
                self.assertEqual([line["node"] for line in
                                  read_json(self.path("history.json"))["lines"]], [node])
            with self.subTest(way=way, command="fleet"):
                status, _, err = self.tool(way, "fleet", "--json", self.path("fleet.json"))
                self.assertEqual(status, OK, err)
                self.assertEqual(self.fleet_nodes(), [node])
            with self.subTest(way=way, command="fleet with files"):
                status, _, err = self.tool(way, "fleet", results, "--json",
                                           self.path("fleet.json"))
                self.assertEqual(status, OK, err)
                self.assertEqual(sorted(self.fleet_nodes()),
                                 sorted([NODES[3]] + ([node] if way == "both" else [])))
            with self.subTest(way=way, command="compare"):
                status, out, err = self.tool(way, "compare", identity[:8], identity)
                self.assertEqual(status, OK, err)
                self.assertIn(f"stored:{identity[:12]}", out)

    def fleet_nodes(self):
        return [entry["node"] for entry in read_json(self.path("fleet.json"))["nodes"]]

    def test_plot_history(self):
        if importlib.util.find_spec("matplotlib") is None:
            self.skipTest("matplotlib missing (Debian: python3-matplotlib)")
        # The node's series is in that store alone.
        for way, which in WAYS:
            with self.subTest(way=way):
                status, _, err = self.tool(way, "plot", "--history", "--host", self.nodes[which],
                                           "-o", self.path("history.png"))
                self.assertEqual(status, OK, err)

    def test_writers(self):
        stand_in = StandIn(self.dir, "matbench", [report(5.0)])
        copies = CopyStandIn(self.dir, "copies", {"*": [at_rate(3.0)]})
        cpu = str(min(os.sched_getaffinity(0)))
        for number, (way, which) in enumerate(WAYS):
            name = NODES[4 + number]
            for command, arguments, uses in (
                    ("store", ["store", self.fixtures[name]], which),
                    ("run", ["run", "-n", "1", stand_in.path], RUN_WAYS[way]),
                    ("scale", ["scale", "-n", "1", "--cpus", cpu, copies.path], RUN_WAYS[way])):
                with self.subTest(way=way, command=command):
                    before = self.contents()
                    status, _, err = self.tool(way, *arguments)
                    self.assertEqual(status, OK, err)
                    after = self.contents()
                    self.assertEqual({which for which in after if after[which] != before[which]},
                                     set() if uses is None else {uses})
                    if uses is not None:
                        self.assertEqual(len(after[uses] - before[uses]), 1)
                    if command == "store":
                        self.assertIn(expected_id(self.document(name)), after[uses])



if __name__ == "__main__":
    # The classes named (all where none is), each a CTest test of its own;
    # only File needs the namespaces.
    if (len(sys.argv) == 1 or "File" in sys.argv[1:]) and not can_mount():
        print("skipped: no tmpfs in namespaces of one's own here (unshare)", file=sys.stderr)
        sys.exit(SKIPPED)
    unittest.main()
