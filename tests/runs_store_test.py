#!/usr/bin/python3
"""The results store in SQLite files: the cases every backend passes
(store_cases.py), and the file's own: the default file under XDG_DATA_HOME,
readable by its user alone, in WAL mode; URLs relative and absolute; a
disk that fills up during an import; a store that breaks while a series
runs. The full disk is a small tmpfs in namespaces of the test's own;
skipped (77) where they cannot be made.

Environment: MATBENCH_RUNS (the command).
"""
import os
import signal
import sqlite3
import stat
import subprocess
import sys
import tempfile
import time
import unittest

sys.dont_write_bytecode = True
import store_cases  # noqa: E402
from runs_stand_in import StandIn, read_json, report, run_tool  # noqa: E402
from store_cases import OK, SECONDS, TOOL, USAGE, Cases, Scratch  # noqa: E402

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
# How long a writer holds a new store once the tool has opened it.
HELD_SECONDS = 0.3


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
        process.communicate()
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
        return "sqlite:///" + self.path("results.sqlite")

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

    def snapshot(self, url):
        with open(self.file_of(url), "rb") as stream:
            contents = stream.read()
        tables = [name for (name,) in self.execute(url, "SELECT name FROM sqlite_master WHERE "
                                                         "type = 'table' ORDER BY name")]
        return contents, {name: sorted(self.execute(url, f"SELECT * FROM {name}"))
                          for name in tables}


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
        # SQLite itself does not.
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
        time.sleep(HELD_SECONDS)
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
        self.assertEqual(left["stderr"], f"matbench-runs: store {self.sqlite(mount)}: "
                         "database or disk is full\n")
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



if __name__ == "__main__":
    if not can_mount():
        print("skipped: no tmpfs in namespaces of one's own here (unshare)", file=sys.stderr)
        sys.exit(SKIPPED)
    unittest.main()
