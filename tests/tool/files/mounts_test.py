#!/usr/bin/python3
"""matbench-runs on a disk that fills up while it writes, on a read-only one,
and over a read-only file: the old file stays as it was, no temporary file
is left, and the tool says so in one line with status 2.

Permission bits do not stop root, so each case runs in a user namespace of
its own (unshare): mounting a small tmpfs as its root, or as a user without
privileges. Skipped (77) where that is not allowed, and without Matplotlib
(for the picture).

Environment: MATBENCH_RUNS (the command).
"""
import importlib.util
import os
import signal
import subprocess
import sys
import tempfile
import unittest

sys.dont_write_bytecode = True
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), os.pardir, "support"))
from stand_in import StandIn, reaped, report, series_file  # noqa: E402

TOOL = os.environ.get("MATBENCH_RUNS", "")
SKIPPED = 77
NAMESPACE = ["unshare", "--user", "--map-root-user", "--mount"]
# Nobody: the user that an unmapped user namespace runs as.
UNPRIVILEGED = ["unshare", "--user"]
OLD = "the old file\n"
RUNS = 30

# In the namespace: mount a tmpfs of 16 pages on $1, put the old file $3 in
# it, then fill all but one page of it (full) or make it read-only (ro), as
# $4 says; run the rest of the arguments; leave in $2 what the test checks,
# which sees the scratch directory but not the mount.
SCRIPT = """
dir=$1 out=$2 target=$3 mode=$4
shift 4
mount -t tmpfs -o size=64k tmpfs "$dir"
printf '%s' "$OLD" >"$dir/$target"
if [ "$mode" = full ]; then
  free=$(stat -f -c %a "$dir")
  head -c $(( (free - 1) * $(stat -f -c %S "$dir") )) /dev/zero >"$dir/fill"
  stat -f -c '%a %S' "$dir" >"$out/free"
else
  mount -o remount,ro "$dir"
fi
status=0
"$@" >"$out/stdout" 2>"$out/stderr" || status=$?
echo "$status" >"$out/status"
ls -A "$dir" >"$out/listing"
cat "$dir/$target" >"$out/after"
"""


def in_namespace(script, *arguments, namespace=NAMESPACE):
    """Run the shell script with these arguments in namespaces of its own;
    (status, standard error). Whatever it started is ended with it."""
    process = subprocess.Popen([*namespace, "sh", "-ec", script, "sh", *arguments],
                               env=dict(os.environ, OLD=OLD), stdin=subprocess.DEVNULL,
                               stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True,
                               start_new_session=True)
    try:
        _, err = process.communicate(timeout=120)
    except subprocess.TimeoutExpired:
        os.killpg(process.pid, signal.SIGKILL)
        reaped(process, "the script in namespaces of its own")
        raise
    return process.returncode, err


def can_mount():
    """Whether a tmpfs can be mounted in namespaces of one's own here, and
    one can be nobody in another."""
    with tempfile.TemporaryDirectory() as directory:
        try:
            mounted, _ = in_namespace('mount -t tmpfs tmpfs "$1"', directory)
            nobody, _ = in_namespace("true", namespace=UNPRIVILEGED)
        except OSError:
            return False
    return mounted == nobody == 0


class Mounted(unittest.TestCase):
    """Each case with its mount point and the files it leaves to check."""

    def setUp(self):
        self.scratch = tempfile.TemporaryDirectory()
        self.addCleanup(self.scratch.cleanup)
        self.dir = self.scratch.name
        self.stand_in = StandIn(self.dir, "good", [report(5.0)])

    def case(self, name, target, mode, *command):
        """Run the command on a mount point `name` that holds `target`;
        (mount point, what the script left: status, stderr, listing, ...)."""
        mount = os.path.join(self.dir, name)
        out = os.path.join(self.dir, name + ".out")
        os.mkdir(mount)
        os.mkdir(out)
        status, err = in_namespace(SCRIPT, mount, out, target, mode, *command)
        self.assertEqual(status, 0, err)
        left = {}
        for entry in os.listdir(out):
            with open(os.path.join(out, entry), encoding="utf-8") as stream:
                left[entry] = stream.read()
        return mount, left

    def check_refused(self, left, path, reason, others=()):
        """Status 2, one line of why, the old file as it was, nothing else
        left beside it."""
        self.assertEqual(left["status"], "2\n", left["stderr"])
        self.assertEqual([line for line in left["stderr"].splitlines()
                          if not line.startswith("warning: ")],
                         [f"matbench-runs: cannot write {path}: {reason}"])
        self.assertNotIn("Traceback", left["stderr"])
        self.assertEqual(left["after"], OLD)
        self.assertEqual(sorted(left["listing"].split()),
                         sorted([os.path.basename(path), *others]))


class FullDisk(Mounted):
    """The disk fills up part of the way through the file."""

    def test_series(self):
        # The same series on a roomy disk: larger than the one page left.
        roomy = os.path.join(self.dir, "roomy.json")
        done = subprocess.run([TOOL, "run", "-n", str(RUNS), "--json", roomy,
                               self.stand_in.path], capture_output=True, timeout=120, check=True)
        self.assertEqual(done.returncode, 0)
        csv = os.path.join(self.dir, "s.csv")
        mount, left = self.case("full", "s.json", "full", TOOL, "run", "-n", str(RUNS),
                                "--json", os.path.join(self.dir, "full", "s.json"),
                                "--csv", csv, self.stand_in.path)
        free, block = map(int, left["free"].split())
        self.assertEqual(free, 1)
        self.assertGreater(os.path.getsize(roomy), block)
        self.check_refused(left, os.path.join(mount, "s.json"), "No space left on device",
                           ["fill"])
        # The other file and the summary are still written.
        with open(csv, encoding="utf-8") as stream:
            self.assertEqual(len(stream.read().splitlines()), 1 + RUNS)
        self.assertIn(f"{RUNS} runs, every report well formed.", left["stdout"])

    def test_picture(self):
        series = series_file(TOOL, self.dir, "a", [5.0, 4.0])
        mount, left = self.case("full", "p.png", "full", TOOL, "plot", series, "-o",
                                os.path.join(self.dir, "full", "p.png"))
        self.assertEqual(int(left["free"].split()[0]), 1)
        self.check_refused(left, os.path.join(mount, "p.png"), "No space left on device",
                           ["fill"])


class ReadOnlyDisk(Mounted):
    """A read-only disk: refused before the series or the drawing."""

    def test_series(self):
        mount, left = self.case("ro", "s.json", "ro", TOOL, "run", "--json",
                                os.path.join(self.dir, "ro", "s.json"), self.stand_in.path)
        self.check_refused(left, os.path.join(mount, "s.json"), "Read-only file system")
        self.assertEqual(self.stand_in.calls(), 0)

    def test_picture(self):
        series = series_file(TOOL, self.dir, "a", [5.0, 4.0])
        mount, left = self.case("ro", "p.png", "ro", TOOL, "plot", series, "-o",
                                os.path.join(self.dir, "ro", "p.png"))
        self.check_refused(left, os.path.join(mount, "p.png"), "Read-only file system")


class ReadOnlyFile(unittest.TestCase):
    """A file made read-only, in a directory anyone may write, for a user
    without privileges: refused as open() would refuse it, though it could
    be replaced."""

    def test_series(self):
        scratch = tempfile.TemporaryDirectory()
        self.addCleanup(scratch.cleanup)
        os.chmod(scratch.name, 0o755)
        place = os.path.join(scratch.name, "open")
        os.mkdir(place)
        os.chmod(place, 0o777)
        stand_in = StandIn(place, "good", [report(5.0)])
        old = os.path.join(place, "s.json")
        with open(old, "w", encoding="utf-8") as stream:
            stream.write(OLD)
        os.chmod(old, 0o444)
        status, err = in_namespace('"$@"', TOOL, "run", "--json", old, stand_in.path,
                                   namespace=UNPRIVILEGED)
        self.assertEqual((status, err), (2, f"matbench-runs: cannot write {old}: "
                                            "Permission denied\n"))
        with open(old, encoding="utf-8") as stream:
            self.assertEqual(stream.read(), OLD)
        self.assertEqual(sorted(os.listdir(place)), ["good", "good.0", "s.json"])


if __name__ == "__main__":
    if not can_mount():
        print(f"SKIPPED: cannot mount a tmpfs after {' '.join(NAMESPACE)}, or run "
              f"{' '.join(UNPRIVILEGED)}, here")
        sys.exit(SKIPPED)
    if importlib.util.find_spec("matplotlib") is None:
        print("SKIPPED: Matplotlib is missing (Debian: python3-matplotlib)")
        sys.exit(SKIPPED)
    unittest.main()
