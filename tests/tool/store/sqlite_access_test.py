#!/usr/bin/python3
"""Who may use a SQLite store, and how `store` ends. The processes that read
an import's files end with the tool however it ends (killed, interrupted,
terminated, done) and hold none of its pipes: `store ... | cat` ends when
`store` does. The commands that only read open the store read-only: a
store on a read-only file system, a read-only file, and a store in WAL mode
read by another user from a directory that user cannot write, without the
file of shared memory beside it that SQLite cannot make there; the file is
left as it was. A full disk and a store one may not write are named as such.

Permission bits do not stop root, so as root the other user is nobody,
through setpriv; as any other user it is that user, the store's write
permissions taken away. The read-only and full file systems are small
tmpfs mounted in namespaces of the test's own. Skipped (77) where setpriv,
nobody or such a mount cannot be had.
The arguments name the classes to run (all by default).

Environment: MATBENCH_RUNS (the command).
"""
import os
import pwd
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
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), os.pardir, "support"))
import store_cases  # noqa: E402
from stand_in import read_json, reaped, series_file  # noqa: E402
from store_cases import (OK, SECONDS, TOOL, USAGE, ZOMBIE, children,  # noqa: E402
                         stored_count)

SKIPPED = 77
POLL_SECONDS = 0.01
# The files of an import whose readers are busy: good ones, then refused
# ones whose warnings fill a pipe left unread, then good ones again.
GOOD_FIRST, REFUSED_MIDDLE, GOOD_LAST = 10, 1500, 600
STORED_BEFORE = 8
ENV_OF_IMPORT = {"MATBENCH_STORE_BATCH": "4", store_cases.READERS_VARIABLE: "2"}
# A process's state in /proc/PID/stat once it has ended and not yet been
# waited for.
# Root reads and writes whatever the modes say: the other user, as root.
OTHER_USER, OTHER_GROUP = "nobody", "nogroup"
AS_OTHER = ["setpriv", f"--reuid={OTHER_USER}", f"--regid={OTHER_GROUP}", "--clear-groups"]
SHARED_FILE, SHARED_DIRECTORY, WRITABLE = 0o644, 0o755, 0o777
READ_ONLY_FILE, READ_ONLY_DIRECTORY, UNREADABLE = 0o444, 0o555, 0o000
NAMESPACE = ["unshare", "--user", "--map-root-user", "--mount"]
# In the namespace: mount a tmpfs of 256 KiB on $1 and copy the store $2
# into it; make it read-only (ro: the mount, which a user namespace of an
# unprivileged user may change where it may not the file system), or fill
# all of it (full); run the rest of the arguments with the store's path in $STORE; leave their status,
# output and the mount's listing in $3, which the test sees.
IN_A_MOUNT = """
dir=$1 store=$2 out=$3 mode=$4
shift 4
mount -t tmpfs -o size=256k tmpfs "$dir"
if [ -n "$store" ]; then cp "$store" "$dir/results.sqlite"; fi
if [ "$mode" = ro ]; then
  mount -o remount,bind,ro "$dir"
else
  head -c 1M /dev/zero >"$dir/fill" 2>/dev/null || true
fi
export STORE="$dir/results.sqlite"
status=0
"$@" >"$out/stdout" 2>"$out/stderr" || status=$?
echo "$status" >"$out/status"
ls -A "$dir" >"$out/listing"
"""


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
    tool waits to write its refusals to a pipe left unread; its path."""
    results = os.path.join(directory, "results")
    os.mkdir(results)
    for number in range(GOOD_FIRST + REFUSED_MIDDLE + GOOD_LAST):
        refused = GOOD_FIRST <= number < GOOD_FIRST + REFUSED_MIDDLE
        document = ({"format": "other"} if refused
                    else store_cases.node_series(f"n{number}", number % 60))
        store_cases.write(os.path.join(results, f"f{number:05d}.json"), document)
    return results


def as_another_user():
    """The command's prefix that runs it as a user whose file modes bind:
    nobody where this is root, else this user; None where setpriv or
    nobody are missing."""
    if os.geteuid() != 0:
        return []
    if shutil.which("setpriv") is None:
        return None
    try:
        pwd.getpwnam(OTHER_USER)
    except KeyError:
        return None
    return AS_OTHER


def run(prefix, *arguments, env=None):
    """(status, stdout, stderr) of the tool run with the prefix."""
    done = subprocess.run([*prefix, TOOL, *arguments], capture_output=True, text=True,
                          stdin=subprocess.DEVNULL, env=env, timeout=SECONDS, check=False)
    return done.returncode, done.stdout, done.stderr


def in_a_mount(mount, store, out, mode, *command):
    """The command run where `mount` is a small tmpfs holding a copy of the
    store (if any), read-only or full as `mode` says: {name: text} of what
    it left in `out`."""
    process = subprocess.Popen([*NAMESPACE, "sh", "-ec", IN_A_MOUNT, "sh", mount, store, out,
                                mode, *command], stdin=subprocess.DEVNULL,
                               stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True,
                               start_new_session=True)
    try:
        _, err = process.communicate(timeout=SECONDS)
    except subprocess.TimeoutExpired:
        os.killpg(process.pid, signal.SIGKILL)
        reaped(process, f"the command in a mount of its own {command}")
        raise AssertionError(f"the command in a mount of its own never ended: {command}")
    if not os.path.exists(os.path.join(out, "status")):
        raise AssertionError(f"the command in a mount of its own did not run: {err.strip()}")
    left = {}
    for name in ("status", "stdout", "stderr", "listing"):
        with open(os.path.join(out, name), encoding="utf-8") as stream:
            left[name] = stream.read()
    return left


def can_mount():
    """Whether a tmpfs can be mounted in namespaces of one's own here."""
    with tempfile.TemporaryDirectory() as directory:
        try:
            return subprocess.run([*NAMESPACE, "mount", "-t", "tmpfs", "tmpfs", directory],
                                  stdin=subprocess.DEVNULL, capture_output=True,
                                  timeout=SECONDS, check=False).returncode == 0
        except OSError:
            return False


def contents(directory):
    """{name: bytes} of the files of a directory, but the shared memory of
    a store in WAL mode, where each reader that may write it marks what it
    reads."""
    found = {}
    for name in sorted(os.listdir(directory)):
        if name.endswith("-shm"):
            continue
        with open(os.path.join(directory, name), "rb") as stream:
            found[name] = stream.read()
    return found


class Shared(unittest.TestCase):
    """A store of three series, filled by its owner, in a directory of its
    own that the other user can read but not write."""

    NODES = ("n1", "n2", "n3")

    def setUp(self):
        self.prefix = as_another_user()
        scratch = tempfile.TemporaryDirectory()
        self.addCleanup(scratch.cleanup)
        self.dir = scratch.name
        os.chmod(self.dir, SHARED_DIRECTORY)
        self.files = os.path.join(self.dir, "files")
        os.mkdir(self.files)
        self.ids = {}
        for day, node in enumerate(self.NODES + ("late",), 1):
            document = store_cases.summarized(node, day, [4.0, 4.2])
            store_cases.write(os.path.join(self.files, f"{node}.json"), document)
            self.ids[node] = store_cases.expected_id(document)[:12]
        tool = series_file(TOOL, self.files, "tool", [5.0, 4.0])
        self.ids["tool"] = store_cases.expected_id(read_json(tool))[:12]
        self.shared = os.path.join(self.dir, "shared")
        os.mkdir(self.shared)
        self.path = os.path.join(self.shared, "results.sqlite")
        self.url = "sqlite:///" + self.path
        status, _, err = run([], "store", "--db", self.url,
                             *(os.path.join(self.files, f"{node}.json")
                               for node in self.NODES + ("tool",)))
        self.assertEqual(status, OK, err)
        os.chmod(self.path, SHARED_FILE)
        self.out = os.path.join(self.dir, "out")
        os.mkdir(self.out)
        os.chmod(self.out, WRITABLE)
        self.env = dict(os.environ, MPLCONFIGDIR=self.out, HOME=self.out)
        self.env.pop("MATBENCH_DB", None)

    def shut(self):
        """The shared directory and its store made ones the other user
        cannot write, where that user is this one."""
        if not self.prefix:
            os.chmod(self.path, READ_ONLY_FILE)
            os.chmod(self.shared, READ_ONLY_DIRECTORY)
            self.addCleanup(os.chmod, self.shared, SHARED_DIRECTORY)

    def readers(self):
        """(name, arguments, what its output shows) of the commands that
        only read the store."""
        return (("history", ("history", "--db", self.url), self.ids["n1"]),
                # Its series are days apart: none of them is stale here.
                ("fleet --db", ("fleet", "--db", self.url, "--max-age", "1e6"), "n2"),
                ("show ID", ("show", "--db", self.url, self.ids["tool"]), "GFLOPS"),
                ("report --history", ("report", "--history", "--db", self.url, "--html",
                                      os.path.join(self.out, "page.html")), "wrote"))


class ReadOnly(Shared):
    """The commands that only read a store read one they may not write and
    leave it as it was."""

    def test_a_quiet_store(self):
        # No log and no shared memory beside it, neither of which the other
        # user can make there.
        self.shut()
        self.assertEqual(sorted(os.listdir(self.shared)), ["results.sqlite"])
        before = contents(self.shared)
        for name, arguments, shown in self.readers():
            with self.subTest(command=name):
                status, out, err = run(self.prefix, *arguments, env=self.env)
                self.assertEqual(status, OK, err)
                self.assertNotIn("matbench-runs:", err)
                self.assertIn(shown, out)
                self.assertEqual(contents(self.shared), before)
        status, out, _ = run(self.prefix, "history", "--db", self.url, env=self.env)
        for node in self.NODES:
            self.assertIn(self.ids[node], out)

    def test_a_path_of_a_uri_s_characters(self):
        # A reader names the file in a URI: a path's "?", "#" and "%" are
        # the path's, not the URI's.
        directory = os.path.join(self.dir, "a ?mode=rw#%41")
        os.mkdir(directory)
        path = os.path.join(directory, "results.sqlite")
        shutil.copy(self.path, path)
        status, out, err = run([], "history", "--db", "sqlite:///" + path.replace("%", "%25"),
                               env=self.env)
        self.assertEqual(status, OK, err)
        self.assertIn(self.ids["n1"], out)

    def test_a_store_being_written(self):
        # The owner holds the store open while a series is stored: it is in
        # the log alone, which the other user reads through the shared
        # memory the owner's connection made.
        holder = sqlite3.connect(self.path)
        self.addCleanup(holder.close)
        holder.execute("SELECT count(*) FROM series").fetchone()
        status, _, err = run([], "store", "--db", self.url, os.path.join(self.files, "late.json"))
        self.assertEqual(status, OK, err)
        self.shut()
        self.assertGreater(os.path.getsize(self.path + "-wal"), 0)
        before = contents(self.shared)
        status, out, err = run(self.prefix, "history", "--db", self.url, env=self.env)
        self.assertEqual((status, err), (OK, ""))
        self.assertIn(self.ids["late"], out)
        self.assertEqual(contents(self.shared), before)

    def test_a_log_without_shared_memory(self):
        # A log left beside the store without its shared memory: the file
        # alone is not the store, and the other user cannot make the rest.
        holder = sqlite3.connect(self.path)
        self.addCleanup(holder.close)
        holder.execute("SELECT count(*) FROM series").fetchone()
        status, _, err = run([], "store", "--db", self.url, os.path.join(self.files, "late.json"))
        self.assertEqual(status, OK, err)
        copy = os.path.join(self.dir, "copy")
        os.mkdir(copy)
        for suffix in ("", "-wal"):
            shutil.copy(self.path + suffix, copy + "/results.sqlite" + suffix)
        if not self.prefix:
            os.chmod(copy, READ_ONLY_DIRECTORY)
            self.addCleanup(os.chmod, copy, SHARED_DIRECTORY)
        before = contents(copy)
        path = os.path.join(copy, "results.sqlite")
        status, out, err = run(self.prefix, "history", "--db", "sqlite:///" + path, env=self.env)
        self.assertEqual((status, out), (USAGE, ""))
        self.assertEqual(err, f"matbench-runs: store sqlite:///{path}: cannot read {path}: "
                         f"changes not yet in it are in {path}-wal, and reading them needs "
                         f"{path}-shm, which this user can neither read nor make in {copy}: let "
                         "the store's owner run a writer (`store`, `run --db`), which puts the "
                         "changes in the file when it ends, or read a copy of both files in a "
                         "directory of one's own\n")
        self.assertEqual(contents(copy), before)

    def test_a_read_only_file_system(self):
        mount, out = os.path.join(self.dir, "mount"), os.path.join(self.dir, "left")
        os.mkdir(mount)
        os.mkdir(out)
        left = in_a_mount(mount, self.path, out, "ro", "sh", "-c",
                          f'"{TOOL}" history --db "sqlite:///$STORE"')
        self.assertEqual((left["status"], left["stderr"]), ("0\n", ""))
        self.assertIn(self.ids["n2"], left["stdout"])
        self.assertEqual(left["listing"], "results.sqlite\n")

    def test_not_of_this_version(self):
        # A reader brings no store forward, nor makes the tables of an
        # empty one: it says so and leaves the file as it was.
        connection = sqlite3.connect(self.path)
        with connection:
            (version,) = connection.execute("SELECT version FROM matbench_schema").fetchone()
            connection.execute("UPDATE matbench_schema SET version = version - 1")
        connection.close()
        empty = os.path.join(self.shared, "empty.sqlite")
        open(empty, "wb").close()
        self.shut()
        before = contents(self.shared)
        for path, said in (
                (self.path, f"has schema version {version - 1}, older than this "
                            f"matbench-runs's {version}, and a command that only reads does "
                            "not change it: a writer (`store`, `run --db`) brings it forward"),
                (empty, "holds nothing yet: `store` and `run --db` keep series in it")):
            with self.subTest(store=os.path.basename(path)):
                status, out, err = run(self.prefix, "history", "--db", "sqlite:///" + path,
                                       env=self.env)
                self.assertEqual((status, out, err),
                                 (USAGE, "", f"matbench-runs: store sqlite:///{path} {said}\n"))
                self.assertEqual(contents(self.shared), before)


class Named(Shared):
    """A store that cannot be written said to be full, read-only or not
    this user's to write, in one line with status 2; not a damaged one."""

    def refused(self, prefix, url, *arguments):
        """The one line of a command refused (status 2, no output)."""
        status, out, err = run(prefix, *arguments, "--db", url, env=self.env)
        self.assertEqual((status, out), (USAGE, ""), err)
        self.assertEqual(len(err.splitlines()), 1, err)
        return err

    def test_not_this_users(self):
        # The directory is not the other user's, nor the file; a file they
        # may write in that directory still needs its journal beside it.
        writable = os.path.join(self.shared, "writable.sqlite")
        shutil.copy(self.path, writable)
        os.chmod(writable, WRITABLE & ~0o111)
        self.shut()
        new = os.path.join(self.shared, "new.sqlite")
        directory = (f"permission denied: this user may not write its directory {self.shared}, "
                     "where SQLite keeps its journal beside the file")
        late = os.path.join(self.files, "late.json")
        for path, command, said in (
                (new, ("store", late), f"cannot write {new}: {directory}"),
                (self.path, ("store", late), f"cannot write {self.path}: permission denied: "
                                             "this user may not write the file"),
                (writable, ("store", late), f"cannot write {writable}: {directory}")):
            with self.subTest(store=os.path.basename(path)):
                before = contents(self.shared)
                err = self.refused(self.prefix, "sqlite:///" + path, *command)
                self.assertEqual(err, f"matbench-runs: store sqlite:///{path}: {said}\n")
                self.assertEqual(contents(self.shared), before)
        os.chmod(self.path, UNREADABLE)
        err = self.refused(self.prefix, self.url, "history")
        self.assertEqual(err, f"matbench-runs: store {self.url}: cannot read {self.path}: "
                              "permission denied\n")

    def test_full_and_read_only_file_systems(self):
        # A new store and one of three series on a full disk, and one on a
        # read-only file system: written, each is named so; read, the old
        # one is read, as no log of changes lies beside it.
        store = f'"{TOOL}" store --db "sqlite:///$STORE" "{os.path.join(self.files, "late.json")}"'
        history = f'"{TOOL}" history --db "sqlite:///$STORE"'
        for mode, copied, command, said in (
                ("full", "", store, "the disk is full"),
                ("full", self.path, store, "the disk is full"),
                ("full", self.path, history, None),
                ("ro", self.path, store, "its file system is read-only")):
            with self.subTest(file_system=mode, store=bool(copied), command=command.split()[1]):
                mount = tempfile.mkdtemp(dir=self.dir)
                out = tempfile.mkdtemp(dir=self.dir)
                left = in_a_mount(mount, copied, out, mode, "sh", "-c", command)
                path = os.path.join(mount, "results.sqlite")
                if said is None:
                    self.assertEqual(left["status"], "0\n", left["stderr"])
                    self.assertIn(self.ids["n2"], left["stdout"])
                    continue
                self.assertEqual((left["status"], left["stdout"]), ("2\n", ""), left["stderr"])
                self.assertEqual(left["stderr"], f"matbench-runs: store sqlite:///{path}: cannot "
                                                 f"write {path}: {said}\n")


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
        reaped(process, "store, its group killed")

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
        # Its refused files make the status 2, the good ones kept all the same.
        self.assertEqual(process.returncode, USAGE)
        self.assertEqual(out.decode().split(" in ")[0], "stored 610 new series")
        self.assertIn(f"; {REFUSED_MIDDLE} files were not stored", out.decode())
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


def missing(classes):
    """What the classes named need and this machine lacks; None where
    nothing is."""
    if not {"ReadOnly", "Named"} & set(classes):
        return None
    if as_another_user() is None:
        return f"as root, the tests need setpriv and the user {OTHER_USER}"
    if not can_mount():
        return f"cannot mount a tmpfs after {' '.join(NAMESPACE)} here"
    return None


if __name__ == "__main__":
    # The classes named (all where none is), each a CTest test of its own.
    LACKING = missing(sys.argv[1:] or ["ReadOnly", "Named"])
    if LACKING is not None:
        print(f"SKIPPED: {LACKING}")
        sys.exit(SKIPPED)
    unittest.main(argv=sys.argv[:1], defaultTest=sys.argv[1:] or None)
