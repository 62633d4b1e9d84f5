#!/usr/bin/python3
"""Who may use a SQLite store, and how `store` ends. The processes that read
an import's files end with the tool however it ends (killed, interrupted,
terminated, done) and hold none of its pipes: `store ... | cat` ends when
`store` does. The commands that only read open the store read-only: a
store on a read-only file system, a read-only file, and a store in WAL mode
read by another user from a directory that user cannot write, without the
file of shared memory beside it that SQLite cannot make there; the file is
left as it was. A full disk and a store one may not write are named as such.

Permission bits do not stop root, so the other user is nobody, through
setpriv; the read-only and full file systems are small tmpfs mounted in
namespaces of the test's own. Each is skipped (77) where it cannot be had.
The arguments name the classes to run (all by default).

Environment: MATBENCH_RUNS (the command).
"""
import os
import select
import shutil
import signal
import sqlite3
import subprocess
import sys
import tempfile
import time
import unittest

sys.dont_write_bytecode = True
import store_cases  # noqa: E402
from store_cases import OK, SECONDS, TOOL, USAGE  # noqa: E402

SKIPPED = 77
POLL_SECONDS = 0.01
# The files of an import whose readers are busy: good ones, then refused
# ones whose warnings fill a pipe left unread, then good ones again.
GOOD_FIRST, REFUSED_MIDDLE, GOOD_LAST = 10, 1500, 600
STORED_BEFORE = 8
ENV_OF_IMPORT = {"MATBENCH_STORE_BATCH": "4", store_cases.READERS_VARIABLE: "2"}
# A process's state in /proc/PID/stat once it has ended and not yet been
# waited for.
ZOMBIE = "Z"


def processes_of_group(group):
    """{pid: command line} of the live processes of a process group."""
    found = {}
    for name in os.listdir("/proc"):
        if not name.isdigit():
            continue
        try:
            with open(f"/proc/{name}/stat", encoding="utf-8") as stream:
                fields = stream.read().rpartition(")")[2].split()
            with open(f"/proc/{name}/cmdline", "rb") as stream:
                command = stream.read().replace(b"\0", b" ").decode(errors="replace")
        except OSError:
            continue
        if fields[0] != ZOMBIE and int(fields[3]) == group:
            found[int(name)] = command
    return found


def children(pid):
    """The live children of a process."""
    found = []
    for name in os.listdir("/proc"):
        try:
            with open(f"/proc/{name}/stat", encoding="utf-8") as stream:
                fields = stream.read().rpartition(")")[2].split()
        except OSError:
            continue
        if name.isdigit() and fields[0] != ZOMBIE and int(fields[1]) == pid:
            found.append(int(name))
    return found


def descriptors(pid):
    """{descriptor: what it is open on} of a process."""
    found = {}
    for name in os.listdir(f"/proc/{pid}/fd"):
        try:
            found[int(name)] = os.readlink(f"/proc/{pid}/fd/{name}")
        except OSError:
            continue
    return found


def read_to_end(streams, deadline):
    """Everything the pipes give until each is at its end; AssertionError
    naming the pipes still open at the deadline."""
    waiting = {stream.fileno(): stream for stream in streams}
    while waiting:
        left = deadline - time.monotonic()
        if left <= 0:
            raise AssertionError(f"the pipes {sorted(waiting)} of the killed store never ended: "
                                 "something still holds them")
        ready, _, _ = select.select(list(waiting), [], [], left)
        for descriptor in ready:
            if not os.read(descriptor, 1 << 16):
                del waiting[descriptor]


def busy_import(directory):
    """The directory of files that keep an import's readers busy while the
    tool waits to write its warnings to a pipe left unread; its path."""
    results = os.path.join(directory, "results")
    os.mkdir(results)
    for number in range(GOOD_FIRST + REFUSED_MIDDLE + GOOD_LAST):
        refused = GOOD_FIRST <= number < GOOD_FIRST + REFUSED_MIDDLE
        document = ({"format": "other"} if refused
                    else store_cases.node_series(f"n{number}", number % 60))
        store_cases.write(os.path.join(results, f"f{number:05d}.json"), document)
    return results


def stored_count(path):
    """How many series a SQLite store holds; 0 before it has its tables."""
    if not os.path.exists(path):
        return 0
    connection = sqlite3.connect(f"file:{path}?mode=ro", uri=True)
    try:
        return connection.execute("SELECT count(*) FROM series").fetchone()[0]
    except sqlite3.OperationalError:
        return 0
    finally:
        connection.close()


class Ending(unittest.TestCase):
    """`store`'s readers end with it and hold none of its pipes."""

    def setUp(self):
        scratch = tempfile.TemporaryDirectory()
        self.addCleanup(scratch.cleanup)
        self.dir = scratch.name
        self.results = busy_import(self.dir)
        self.path = os.path.join(self.dir, "results.sqlite")

    def started(self, extra=()):
        """`store` of the busy import in a process group of its own, its
        output in pipes, the descriptors `extra` passed to it; once its
        readers are busy: (process, [reader pids])."""
        process = subprocess.Popen(
            [TOOL, "store", "--db", "sqlite:///" + self.path, self.results],
            stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
            env=dict(os.environ, **ENV_OF_IMPORT), start_new_session=True, pass_fds=extra)
        self.addCleanup(self.no_group_left, process)
        deadline = time.monotonic() + SECONDS
        while ((len(found := children(process.pid)) < 2 or stored_count(self.path) < STORED_BEFORE)
               and process.poll() is None):
            self.assertLess(time.monotonic(), deadline, "store never had two busy readers")
            time.sleep(POLL_SECONDS)
        self.assertIsNone(process.poll(), "store ended before its readers were seen")
        self.assertEqual(len(found), 2)
        return process, found

    @staticmethod
    def no_group_left(process):
        """Whatever the test left of the tool's group, killed."""
        for pid in processes_of_group(process.pid):
            os.kill(pid, signal.SIGKILL)
        if process.poll() is None:
            process.kill()
        process.communicate()

    def assert_none_left(self, process, readers_seen):
        """No process of the tool's group runs within SECONDS, the readers
        seen among them."""
        deadline = time.monotonic() + SECONDS
        while (left := processes_of_group(process.pid)) and time.monotonic() < deadline:
            time.sleep(POLL_SECONDS)
        self.assertEqual(left, {}, f"processes of store left running (its readers were "
                                   f"{readers_seen})")

    def test_killed_store_ends_its_pipes_and_readers(self):
        process, found = self.started()
        os.kill(process.pid, signal.SIGKILL)
        read_to_end([process.stdout, process.stderr], time.monotonic() + SECONDS)
        process.wait(timeout=SECONDS)
        self.assertEqual(process.returncode, -signal.SIGKILL)
        self.assert_none_left(process, found)

    def test_readers_hold_none_of_the_tools_pipes(self):
        # A pipe of the caller's beside the standard streams: a reader that
        # held it would keep its reader waiting after the tool ended.
        other, held = os.pipe()
        self.addCleanup(os.close, other)
        try:
            process, found = self.started(extra=(held,))
        finally:
            os.close(held)
        tool = descriptors(process.pid)
        theirs = {tool[number] for number in (1, 2, held)}
        self.assertTrue(all(what.startswith("pipe:") for what in theirs), theirs)
        for pid in found:
            with self.subTest(reader=pid):
                self.assertEqual(theirs & set(descriptors(pid).values()), set())

    def test_ended_otherwise(self):
        # Interrupted or terminated, the tool ends its readers before it
        # ends; its status says which signal ended it.
        for number in (signal.SIGINT, signal.SIGTERM):
            with self.subTest(signal=number.name):
                if os.path.exists(self.path):
                    os.remove(self.path)
                process, found = self.started()
                os.kill(process.pid, number)
                read_to_end([process.stdout, process.stderr], time.monotonic() + SECONDS)
                process.wait(timeout=SECONDS)
                self.assertEqual(process.returncode, 128 + number)
                self.assert_none_left(process, found)

    def test_done(self):
        process = subprocess.Popen(
            [TOOL, "store", "--db", "sqlite:///" + self.path, self.results],
            stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
            env=dict(os.environ, **ENV_OF_IMPORT), start_new_session=True)
        self.addCleanup(self.no_group_left, process)
        out, _ = process.communicate(timeout=SECONDS)
        self.assertEqual(process.returncode, OK)
        self.assertIn(b"stored 610 new series", out)
        self.assert_none_left(process, "not seen")

    def test_a_reader_whose_parent_is_gone_ends(self):
        # A reader forked by a tool that ended before the reader could ask
        # for the death signal ends at once rather than run on.
        not_its_parent = os.getppid()
        done = subprocess.run(
            [sys.executable, "-c", "import sys\nfrom matbench_runs.store import readers\n"
             f"readers.as_a_worker({not_its_parent}, [])\nprint('went on')"],
            env=dict(os.environ, PYTHONPATH=os.path.dirname(TOOL)), capture_output=True,
            text=True, timeout=SECONDS, check=False)
        self.assertEqual((done.returncode, done.stdout), (1, ""), done.stderr)


if __name__ == "__main__":
    unittest.main(argv=sys.argv[:1], defaultTest=sys.argv[1:] or None)
