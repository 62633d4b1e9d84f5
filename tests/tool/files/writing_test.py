#!/usr/bin/python3
"""matbench-runs' files are written whole or not at all, with the
permissions that open() gives, and reach the disk before the command goes
on; outputs that would overwrite each other or an input are refused before
any run. (A full disk and a read-only one: mounts_test.py.) Skipped
(77) without strace, once the other cases have passed.

Environment: MATBENCH_RUNS (the command, beside which its package lies).
"""
import json
import os
import re
import shutil
import stat
import subprocess
import sys
import tempfile
import unittest

sys.dont_write_bytecode = True
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), os.pardir, "support"))
from stand_in import StandIn, read_json, report, run_tool, series_file  # noqa: E402

TOOL = os.environ.get("MATBENCH_RUNS", "")
sys.path.insert(0, os.path.dirname(TOOL))
from matbench_runs.files import atomic  # noqa: E402

OLD = b"the old file\n"
SKIPPED = 77
# The calls that create, write, flush and rename files, as strace names them.
TRACED = "openat,open,creat,write,writev,pwrite64,fsync,fdatasync,rename,renameat,renameat2"


class Scratch(unittest.TestCase):
    """Each case in a directory of its own."""

    def setUp(self):
        self.scratch = tempfile.TemporaryDirectory()
        self.addCleanup(self.scratch.cleanup)
        self.dir = self.scratch.name

    def file(self, name, content=None):
        """The path of `name` in the directory; written first if given content."""
        path = os.path.join(self.dir, name)
        if content is not None:
            with open(path, "wb") as stream:
                stream.write(content)
        return path

    def read(self, name):
        with open(self.file(name), "rb") as stream:
            return stream.read()


class Replacing(Scratch):
    """files.replacing and files.write_text on their own."""

    def test_permissions_as_open_gives_them(self):
        previous = os.umask(0o027)
        try:
            atomic.write_text(self.file("new"), "new\n")
            os.chmod(self.file("old", OLD), 0o604)
            atomic.write_text(self.file("old"), "new\n")
        finally:
            os.umask(previous)
        self.assertEqual(stat.S_IMODE(os.stat(self.file("new")).st_mode), 0o640)
        self.assertEqual(stat.S_IMODE(os.stat(self.file("old")).st_mode), 0o604)
        self.assertEqual(self.read("old"), b"new\n")

    def test_failed_write_keeps_the_old_file(self):
        # An error of the writer's, and Ctrl-C, halfway through.
        for error in (OSError(28, "No space left on device"), KeyboardInterrupt()):
            with self.subTest(error=repr(error)):
                path = self.file("s.json", OLD)
                with self.assertRaises(type(error)):
                    with atomic.replacing(path) as stream:
                        stream.write(b"half of the new")
                        raise error
                self.assertEqual(self.read("s.json"), OLD)
                self.assertEqual(os.listdir(self.dir), ["s.json"])

    def test_link_stays_a_link(self):
        target = self.file("target", OLD)
        os.symlink("target", self.file("link"))
        atomic.write_text(self.file("link"), "new\n")
        self.assertEqual(os.readlink(self.file("link")), "target")
        self.assertEqual(self.read("target"), b"new\n")
        self.assertEqual(sorted(os.listdir(self.dir)), ["link", "target"])
        self.assertTrue(stat.S_ISREG(os.lstat(target).st_mode))

    def test_a_link_left_while_writing_is_replaced_not_followed(self):
        path, victim = self.file("s.json"), self.file("victim", OLD)
        for before in (None, OLD):
            with self.subTest(old_file=before is not None):
                if before is not None:
                    os.remove(path)
                    self.file("s.json", before)
                with atomic.replacing(path) as stream:
                    stream.write(b"new\n")
                    os.replace(self.link_to(victim), path)
                self.assertEqual((self.read("s.json"), self.read("victim")), (b"new\n", OLD))
                self.assertTrue(stat.S_ISREG(os.lstat(path).st_mode))

    def link_to(self, target):
        """A new symbolic link to the target, under a name of its own."""
        link = self.file("planted")
        os.symlink(target, link)
        return link

    def test_pipe_written_in_place(self):
        pipe = self.file("pipe")
        os.mkfifo(pipe)
        reader = subprocess.Popen(["cat", pipe], stdout=subprocess.PIPE)
        try:
            atomic.write_text(pipe, "through the pipe\n")
        finally:
            out, _ = reader.communicate(timeout=30)
        self.assertEqual(out, b"through the pipe\n")
        self.assertTrue(stat.S_ISFIFO(os.stat(pipe).st_mode))

    def test_check_leaves_nothing(self):
        atomic.check(self.file("s.json"))
        self.assertEqual(os.listdir(self.dir), [])
        cases = [(self.file("no/such/dir.json"), FileNotFoundError),
                 (self.dir, IsADirectoryError), (self.file("s.json") + "/", IsADirectoryError),
                 ("", FileNotFoundError)]
        for path, error in cases:
            with self.subTest(path=path):
                with self.assertRaises(error):
                    atomic.check(path)
        self.assertEqual(os.listdir(self.dir), [])


class Refused(Scratch):
    """Outputs that name one file, or an input, and outputs that cannot be
    written: status 2, one line, before any run; nothing written."""

    def test_each_case(self):
        stand_in = StandIn(self.dir, "good", [report(5.0)])
        old = self.file("old.json", OLD)
        os.link(old, self.file("hard.json"))
        os.symlink("old.json", self.file("soft.json"))
        os.symlink("good", self.file("program"))
        os.mkdir(self.file("dir"))
        same = "is the same file as"
        cases = [
            (["--json", old, "--csv", old], f"--csv {old} {same} --json {old}"),
            (["--json", old, "--markdown", self.file("dir/../old.json")], same),
            (["--csv", old, "--json", self.file("hard.json")], same),
            (["--markdown", self.file("soft.json"), "--json", old], same),
            (["--json", stand_in.path], f"--json {stand_in.path} {same} the matbench to run"),
            (["--csv", self.file("program")], "the matbench to run"),
            (["--json", self.file("dir")], "cannot write"),
            (["--json", ""], "cannot write"),
            (["--json", self.file("s.json"), "--csv", self.file("no/such/dir.csv")],
             "cannot write"),
        ]
        for options, message in cases:
            with self.subTest(options=options):
                status, out, err = run_tool(TOOL, "run", *options, stand_in.path)
                self.assertEqual((status, out), (2, ""), err)
                self.assertEqual(len(err.splitlines()), 1, err)
                self.assertTrue(err.startswith("matbench-runs: "), err)
                self.assertIn(message, err)
                self.assertEqual(self.read("old.json"), OLD)
                self.assertEqual(sorted(os.listdir(self.dir)),
                                 ["dir", "good", "good.0", "hard.json", "old.json", "program",
                                  "soft.json"])
        self.assertEqual(stand_in.calls(), 0)

    def test_plot_over_its_input(self):
        first = series_file(TOOL, self.dir, "a", [5.0])
        second = series_file(TOOL, self.dir, "b", [4.0])
        kept = read_json(second)
        status, out, err = run_tool(TOOL, "plot", first, second, "-o", second)
        self.assertEqual((status, out, err), (
            2, "", f"matbench-runs: -o {second} is the same file as the series {second}\n"))
        self.assertEqual(read_json(second), kept)


# The unprivileged user that the cases of links run as.
NOBODY = "nobody"
LINK_HINT = "give the target's path to write there"


class Links(unittest.TestCase):
    """An output named by a symbolic link, as an unprivileged user and as
    root: written through (the link kept, its target replaced) only where
    the link and the regular file it leads to are the user's; otherwise
    status 2, one line that says how to write there, before any run, and
    nothing written anywhere."""

    # (who runs, the output's path in the directory, what it leads to or
    # the words of its refusal).
    CASES = [
        (NOBODY, "plain.json", "plain.json"),
        (NOBODY, "own-link", "own.json"),
        (NOBODY, "dir-link/new.json", "sub/new.json"),
        (NOBODY, "dangling", f"is a symbolic link to no file; {LINK_HINT}"),
        (NOBODY, "root-link", f"is a symbolic link to a file you do not own; {LINK_HINT}"),
        (NOBODY, "dir-link", "is a symbolic link to a directory; give the path of a file in it"),
        (NOBODY, "null-link", f"is a symbolic link to a device, a pipe or a socket; {LINK_HINT}"),
        (NOBODY, "fifo-link", f"is a symbolic link to a device, a pipe or a socket; {LINK_HINT}"),
        (NOBODY, "roots-link", f"is a symbolic link of another user's; {LINK_HINT}"),
        ("root", "nobodys-link", f"is a symbolic link of another user's; {LINK_HINT}"),
    ]

    def setUp(self):
        if os.geteuid() != 0 or shutil.which("setpriv") is None:
            self.skipTest("the cases of links need root and setpriv (Debian: util-linux)")
        import pwd
        user = pwd.getpwnam(NOBODY)
        self.ids = (user.pw_uid, user.pw_gid)

    def fixture(self):
        """A directory of the unprivileged user's with files of the user's
        and of root's and links to each kind of file, and a stand-in that
        may count its calls; the directory and the stand-in."""
        scratch = tempfile.TemporaryDirectory()
        self.addCleanup(scratch.cleanup)
        os.chmod(scratch.name, 0o755)
        home, programs = os.path.join(scratch.name, "home"), os.path.join(scratch.name, "programs")
        os.mkdir(home)
        os.mkdir(programs)
        stand_in = StandIn(programs, "good", [report(5.0)])
        os.chown(programs, *self.ids)
        os.mkdir(os.path.join(home, "sub"))
        os.mkfifo(os.path.join(home, "fifo"))
        for name in ("own.json", "root.json"):
            with open(os.path.join(home, name), "wb") as stream:
                stream.write(OLD)
        links = {"own-link": "own.json", "dangling": "missing.json", "root-link": "root.json",
                 "dir-link": "sub", "null-link": os.devnull, "fifo-link": "fifo",
                 "nobodys-link": os.path.join(scratch.name, "secret")}
        for link, target in links.items():
            os.symlink(target, os.path.join(home, link))
        for root, names, files in os.walk(home):
            for name in [root] + [os.path.join(root, entry) for entry in names + files]:
                os.lchown(name, *self.ids)
        # Root's: its file, writable by all so that only the rule refuses
        # it, its secret outside, and a link of its own to the user's file.
        os.lchown(os.path.join(home, "root.json"), 0, 0)
        os.chmod(os.path.join(home, "root.json"), 0o666)
        with open(os.path.join(scratch.name, "secret"), "wb") as stream:
            stream.write(OLD)
        os.symlink("own.json", os.path.join(home, "roots-link"))
        return home, stand_in

    def run_as(self, who, home, *arguments, piped=False):
        """(status, out, err) of the tool run as `who` in `home`; `piped`
        through a pipe of that user's."""
        command = [TOOL, *arguments]
        if piped:
            command = ["bash", "-c", 'set -o pipefail; "$@" | cat', "bash"] + command
        if who == NOBODY:
            command = ["setpriv", f"--reuid={self.ids[0]}", f"--regid={self.ids[1]}",
                       "--clear-groups"] + command
        done = subprocess.run(command, capture_output=True, text=True, cwd=home,
                              env=dict(os.environ, HOME=home), stdin=subprocess.DEVNULL,
                              timeout=240, check=False)
        return done.returncode, done.stdout, done.stderr

    def test_each_kind_of_link(self):
        for who, name, expected in self.CASES:
            with self.subTest(who=who, output=name):
                home, stand_in = self.fixture()
                before = self.snapshot(home)
                path = os.path.join(home, name)
                status, out, err = self.run_as(who, home, "run", "-n", "2", "--json", path,
                                               stand_in.path)
                if expected.endswith(".json"):
                    self.assertEqual(status, 0, err)
                    written = os.path.join(home, expected)
                    self.assertEqual(read_json(written)["kind"], "series")
                    self.assertEqual(os.stat(written).st_uid, self.ids[0])
                    after = self.snapshot(home)
                    self.assertEqual(after.pop(expected)[:2], (stat.S_IFREG, self.ids[0]))
                    before.pop(expected, None)
                    self.assertEqual(after, before)
                    continue
                self.assertEqual((status, out), (2, ""), err)
                self.assertEqual(err, f"matbench-runs: cannot write {path}: it {expected}\n")
                self.assertEqual(stand_in.calls(), 0)
                self.assertEqual(self.snapshot(home), before)
                with open(os.path.join(os.path.dirname(home), "secret"), "rb") as stream:
                    self.assertEqual(stream.read(), OLD)

    def test_the_descriptors_own_names(self):
        # Root's links to a pipe, yet what the user opened: written in place.
        home, stand_in = self.fixture()
        for name in ("/dev/stdout", "/dev/fd/1", "/proc/self/fd/1"):
            with self.subTest(output=name):
                status, out, err = self.run_as(NOBODY, home, "run", "-n", "2", "--json", name,
                                               stand_in.path, piped=True)
                self.assertEqual(status, 0, err)
                document, end = json.JSONDecoder().raw_decode(out)
                self.assertEqual((document["kind"], len(document["runs"])), ("series", 2))
                self.assertIn("GFLOPS ", out[end:])

    @staticmethod
    def snapshot(home):
        """{relative path: (kind and owner, its link's target or its bytes)}
        of every entry under the directory."""
        found = {}
        for root, names, files in os.walk(home):
            for entry in names + files:
                path = os.path.join(root, entry)
                status = os.lstat(path)
                if stat.S_ISLNK(status.st_mode):
                    content = os.readlink(path)
                elif stat.S_ISREG(status.st_mode):
                    with open(path, "rb") as stream:
                        content = stream.read()
                else:
                    content = None
                found[os.path.relpath(path, home)] = (stat.S_IFMT(status.st_mode),
                                                      status.st_uid, content)
        return found


def named_paths(call, arguments):
    """The paths that a call's arguments name: its descriptors' (given as
    <path>) and its strings, a name relative to a directory's descriptor
    (the calls ending in "at") joined to the directory's path."""
    named = re.findall(r'(?:\d+|AT_FDCWD)<([^>]*)>|"([^"]*)"', arguments)
    relative = call.endswith("at") or call == "renameat2"
    paths = []
    for position, (descriptor, string) in enumerate(named):
        if descriptor and relative and position + 1 < len(named) and named[position + 1][1]:
            continue
        if string and relative and position > 0 and named[position - 1][0]:
            string = os.path.join(named[position - 1][0], string)
        paths.append(descriptor or string)
    return paths


def traced_calls(log):
    """(call, paths) of each call that strace -y logged and that succeeded:
    the paths it names, those of its descriptors given as <path>, and of the
    descriptor an open returned."""
    found = []
    with open(log, encoding="utf-8") as stream:
        for line in stream:
            match = re.fullmatch(r"(\w+)\((.*)\)\s+= (\d+)(?:<(.*)>)?\n?", line)
            if match is None:
                continue
            call, arguments, _, opened = match.groups()
            paths = named_paths(call, arguments)
            if call in ("openat", "open", "creat"):
                paths = [opened, arguments]
            found.append((call, paths))
    return found


class Durable(Scratch):
    """Each file of a series reaches the disk under a temporary name, is
    renamed over the old one, and the directory with the rename reaches the
    disk, before the next file is begun: the command's own calls, as strace
    sees them."""

    def test_order_of_the_calls(self):
        strace = shutil.which("strace")
        if strace is None:
            self.skipTest("strace is missing (Debian: strace)")
        stand_in = StandIn(self.dir, "good", [report(5.0)])
        targets = [self.file("s.json", OLD), self.file("s.csv"), self.file("s.md", OLD)]
        log = self.file("trace")
        done = subprocess.run([strace, "-qq", "-y", "-s", "0", "-e", f"trace={TRACED}", "-o", log,
                               TOOL, "run", "-n", "2", "--json", targets[0], "--csv", targets[1],
                               "--markdown", targets[2], stand_in.path],
                              capture_output=True, text=True, timeout=120, check=False)
        if done.returncode != 0 and "ptrace" in done.stderr:
            self.skipTest(f"strace may not trace here: {done.stderr.strip()}")
        self.assertEqual(done.returncode, 0, done.stderr)
        calls = traced_calls(log)
        directory = os.path.realpath(self.dir)
        begun = [index for index, (call, paths) in enumerate(calls)
                 if call in ("openat", "open", "creat") and paths[0].endswith(".part")]
        self.assertEqual(len(begun), len(targets), calls)
        for target, start, end in zip(targets, begun, begun[1:] + [len(calls)]):
            with self.subTest(target=os.path.basename(target)):
                target = os.path.realpath(target)
                temporary = calls[start][1][0]
                self.assertEqual(os.path.dirname(temporary), directory)
                own = calls[start:end]
                # Never opened or written under its own name.
                self.assertEqual([(call, paths) for call, paths in calls
                                  if paths and paths[0] == target], [])
                writes = [i for i, (call, paths) in enumerate(own)
                          if call in ("write", "writev", "pwrite64") and paths[0] == temporary]
                syncs = [i for i, (call, paths) in enumerate(own)
                         if call in ("fsync", "fdatasync") and paths[0] == temporary]
                renames = [i for i, (call, paths) in enumerate(own)
                           if call.startswith("rename") and paths[-2:] == [temporary, target]]
                self.assertTrue(writes, own)
                self.assertEqual(len(renames), 1, own)
                self.assertTrue([i for i in syncs if writes[-1] < i < renames[0]],
                                f"the file is not flushed between its last write and its "
                                f"rename: {own}")
                self.assertTrue([i for i, (call, paths) in enumerate(own)
                                 if i > renames[0] and call in ("fsync", "fdatasync")
                                 and paths[0] == directory],
                                f"the directory is not flushed after the rename: {own}")
        with open(targets[0], encoding="utf-8") as stream:
            self.assertIn('"status": "complete"', stream.read())
        self.assertEqual(sorted(os.listdir(self.dir)),
                         ["good", "good.0", "good.calls", "s.csv", "s.json", "s.md", "trace"])


if __name__ == "__main__":
    result = unittest.main(exit=False).result
    if not result.wasSuccessful():
        sys.exit(1)
    if result.skipped:
        print("SKIPPED: " + "; ".join(reason for _, reason in result.skipped))
        sys.exit(SKIPPED)
