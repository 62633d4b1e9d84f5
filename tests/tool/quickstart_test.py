#!/usr/bin/python3
"""The quick start's commands run as the page writes them: every `sh`
block of docs/quickstart.md, in order, in one shell, from the root of a
clean copy of the source tree (its files that git tracks), with a home
directory of its own, so that `~/.local` is a prefix under the scratch
directory and PATH is what the page makes it.

What is asserted holds under any load: each step ends well, the lines have
the shapes the page explains (the installed tool runs the installed
program; a series of 5 runs; two builds told apart by their compilers
alone; a comparison of 6 rounds with a verdict), and the gate's status is
one the page documents. The builds run two jobs at once
(CMAKE_BUILD_PARALLEL_LEVEL), as on a machine of two busy processors.

Skipped (77) where the machine lacks what the page needs: git and the
tree's history, cmake, g++ and clang++, SciPy, or processor 0 to pin to.
"""
import importlib.util
import os
import re
import shutil
import signal
import subprocess
import sys
import tempfile
import unittest

SKIPPED = 77
ROOT = os.path.normpath(os.path.join(os.path.dirname(os.path.abspath(__file__)),
                                     os.pardir, os.pardir))
PAGE = os.path.join("docs", "quickstart.md")
# The whole page: two builds of the tree and 17 runs of about 4 s, each as
# long again on a machine of two busy processors.
PAGE_SECONDS = 800
GIT_SECONDS = 120
# How long the page's commands have to end once told to (SIGTERM).
ENDING_SECONDS = 60
BUILD_JOBS = "2"
MARK = "@@step"
# The script's status where a line of the page failed.
FAILED = 99
BLOCK = re.compile(r"^```sh\n(.*?)^```$", re.MULTILINE | re.DOTALL)
NUMBER = r"\d+\.\d{3}"
TABLE_ROW = rf"\s+{NUMBER}" * 5 + r"\s+\d+\.\d"
# The gate's statuses the page documents: not slower, slower, undecided.
GATE_STATUSES = {"0", "3", "4"}


def missing():
    """What the page needs that the machine lacks, in words; None."""
    for tool in ("git", "cmake", "c++", "clang++", "make"):
        if shutil.which(tool) is None:
            return f"{tool} is missing"
    if importlib.util.find_spec("scipy") is None:
        return "SciPy is missing (Debian: python3-scipy)"
    if 0 not in os.sched_getaffinity(0):
        return "processor 0, which the page pins the runs to, is not allowed here"
    if not os.path.isdir(os.path.join(ROOT, ".git")) and not os.path.isfile(
            os.path.join(ROOT, ".git")):
        return f"{ROOT} is no git tree"
    return None


def copy_tree(destination):
    """The tracked files of the source tree, as they are now, copied."""
    listed = subprocess.run(["git", "-C", ROOT, "ls-files", "-z"], capture_output=True,
                            check=True, timeout=GIT_SECONDS).stdout
    for name in listed.decode().split("\0"):
        source = os.path.join(ROOT, name)
        if not name or not os.path.lexists(source):
            continue
        target = os.path.join(destination, name)
        os.makedirs(os.path.dirname(target), exist_ok=True)
        shutil.copy2(source, target, follow_symlinks=False)


def page_script(text):
    """The page's sh blocks as one script, each after a line that marks
    its step; it stops at the first line that fails, as a reader would (a
    line's status is its last command's, as a shell's prompt takes it)."""
    blocks = BLOCK.findall(text)
    lines = []
    for number, block in enumerate(blocks, 1):
        lines.append(f"echo '{MARK} {number}'")
        lines += [f"{line} || exit {FAILED}" for line in block.splitlines()
                  if line.strip() and not line.lstrip().startswith("#")]
    return "\n".join(lines) + "\n", len(blocks)


def steps_of(out):
    """{step number: its lines of standard output}."""
    steps, current = {}, None
    for line in out.splitlines():
        if line.startswith(MARK + " "):
            current = int(line.split()[1])
            steps[current] = []
        elif current is not None:
            steps[current].append(line)
    return steps


class QuickStart(unittest.TestCase):

    @classmethod
    def setUpClass(cls):
        cls.scratch = tempfile.TemporaryDirectory(prefix="matbench-quickstart-")
        cls.tree = os.path.join(cls.scratch.name, "matbench")
        cls.home = os.path.join(cls.scratch.name, "home")
        os.makedirs(cls.home)
        copy_tree(cls.tree)
        with open(os.path.join(cls.tree, PAGE), encoding="utf-8") as stream:
            script, cls.blocks = page_script(stream.read())
        environment = dict(os.environ, HOME=cls.home, CMAKE_BUILD_PARALLEL_LEVEL=BUILD_JOBS)
        process = subprocess.Popen(["bash", "-c", script], cwd=cls.tree, env=environment,
                                   stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                                   stderr=subprocess.PIPE, text=True, start_new_session=True)
        try:
            cls.out, cls.err = process.communicate(timeout=PAGE_SECONDS)
        except subprocess.TimeoutExpired:
            os.killpg(process.pid, signal.SIGTERM)
            try:
                out, err = process.communicate(timeout=ENDING_SECONDS)
            except subprocess.TimeoutExpired:
                os.killpg(process.pid, signal.SIGKILL)
                out, err = process.communicate(timeout=ENDING_SECONDS)
            cls.scratch.cleanup()
            steps = steps_of(out)
            raise AssertionError(f"the quick start's step {max(steps, default=0)} was still "
                                 f"running after {PAGE_SECONDS} s; its standard error ends "
                                 f"{err[-2000:]!r}") from None
        cls.status = process.returncode
        cls.steps = steps_of(cls.out)

    @classmethod
    def tearDownClass(cls):
        cls.scratch.cleanup()

    def step(self, number):
        """The lines of a step that ran."""
        self.assertIn(number, self.steps, f"step {number} never began; standard error "
                      f"ends {self.err[-2000:]!r}")
        return self.steps[number]

    def assert_lines(self, lines, patterns):
        """Each pattern matches a line, in their order."""
        position = 0
        for pattern in patterns:
            found = next((at for at in range(position, len(lines))
                          if re.fullmatch(pattern, lines[at])), None)
            self.assertIsNotNone(found, f"no line {pattern!r} in {lines[position:]!r}; "
                                 f"standard error ends {self.err[-2000:]!r}")
            position = found + 1

    def test_every_step_ends_well(self):
        self.assertEqual(self.blocks, 5)
        last = max(self.steps, default=0)
        self.assertEqual((self.status, last), (0, self.blocks),
                         f"step {last} failed; standard error ends {self.err[-3000:]!r}")

    def test_installed(self):
        bin_dir = os.path.join(self.home, ".local", "bin")
        for program in ("matbench", "matbench-runs"):
            self.assertTrue(os.access(os.path.join(bin_dir, program), os.X_OK), program)
        self.assert_lines(self.step(2), [r"matbench-runs \d+\.\d+"])

    def test_first_series(self):
        installed = re.escape(os.path.join(self.home, ".local", "bin", "matbench"))
        self.assert_lines(self.step(3), [
            rf"matbench: {installed} \(GCC [\d.]+, Release\), pinned to CPU 0",
            r"machine: .+, load average [\d.]+ before",
            r"5 runs, every report well formed\.",
            r"\s+min\s+median\s+mean\s+max\s+stddev\s+CV %",
            rf"seconds{TABLE_ROW}", rf"GFLOPS{TABLE_ROW}"])
        self.assertTrue(os.path.isfile(os.path.join(self.tree, "first.json")))

    def test_comparison_and_gate(self):
        self.assertTrue(os.access(os.path.join(self.tree, "build-clang", "matbench"), os.X_OK))
        tree = re.escape(self.tree)
        ratio = (rf"clang / gcc: median ratio {NUMBER} of 6 rounds, 95% CI \[{NUMBER}, "
                 rf"{NUMBER}\] \(coverage [\d.]+%\), Wilcoxon signed-rank W = [\d.]+, p = \S+")
        # The two builds are told apart by their compilers: no flags named.
        self.assert_lines(self.step(5), [
            r"matbench, interleaved, pinned to CPU 0:",
            rf"  gcc: {tree}/build/matbench \(Release, GCC [\d.]+\)",
            rf"  clang: {tree}/build-clang/matbench \(Release, clang [\d.]+\)",
            r"6 rounds of 2 programs, every report well formed\.",
            r"gcc:", rf"GFLOPS{TABLE_ROW}", r"clang:", rf"GFLOPS{TABLE_ROW}", ratio,
            r"verdict: .+",
            r"ab\.json: 2 programs interleaved in 6 rounds, each paired round by round with "
            r"the first",
            rf"gcc \(.+, Release, GCC [\d.]+\): median {NUMBER} GFLOPS, {NUMBER} s, 6 runs",
            ratio, r"verdict: .+", r"gate .+", r"gate status \d+"])
        status = self.step(5)[-1].split()[-1]
        self.assertIn(status, GATE_STATUSES, self.err[-2000:])


if __name__ == "__main__":
    reason = missing()
    if reason is not None:
        print(f"SKIPPED: {reason}")
        sys.exit(SKIPPED)
    unittest.main()
