#!/usr/bin/python3
"""matbench-runs limits: its table, its JSON's names, the ratios within
each round and of the medians from recorded figures, the builds' cache key
and what of the cache is reused, the bounds program's output checked, what
it refuses (no source tree, a failing build), the installed case and what
it leaves out, and storing its file. Stand-ins print chosen reports and chosen CSV; nothing here depends
on the machine's speed, and nothing is built but by stand-in compilers that
fail.

Environment: MATBENCH_RUNS (the command in the source tree).
"""
import importlib.util
import json
import os
import shutil
import signal
import sqlite3
import statistics
import subprocess
import sys
import tempfile
import time
import unittest
import unittest.mock

sys.dont_write_bytecode = True
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), os.pardir, "support"))
from stand_in import StandIn, at_rate, read_json, run_tool  # noqa: E402

TOOL = os.environ.get("MATBENCH_RUNS", "")
SOURCE = os.path.dirname(os.path.dirname(os.path.abspath(TOOL)))
sys.path.insert(0, os.path.dirname(TOOL))
from matbench_runs.builds import cache, source_tree, state  # noqa: E402
from matbench_runs.limits import building, measures, tabulated  # noqa: E402
from matbench_runs.limits.building import Program  # noqa: E402
from matbench_runs.documents import limits_file  # noqa: E402

CSV_HEADER = ("name,iterations,real_time,cpu_time,time_unit,bytes_per_second,"
              "items_per_second,label,error_occurred,error_message")

# Three rounds whose bound is the memory bound in round 1 and the core bound
# in rounds 2 and 3, so that the lower of the two is taken in each round;
# the ratio of the medians (3 / min(5, 6) = 0.6) is unlike the median of
# the ratios per round (0.8).
RATES = (2.0, 3.0, 7.0)
CORE = (4.0, 8.0, 5.0)
L2 = (5.0, 5.0, 5.0)
LLC = (4.0, 5.0, 10.0)
# GFLOPS and GB/s of the scalar streams by prefetch distance; 12288 sorts
# before 1536 as text. The fastest stream in GB/s in round 1 is not the
# fastest in GFLOPS.
STREAMS = {0: ((1.0, 12.0), (2.0, 8.0), (6.0, 24.0)),
           1536: ((2.5, 10.0), (10.0, 40.0), (3.0, 12.0)),
           12288: ((2.0, 8.0), (4.0, 16.0), (5.5, 22.0))}
WIDE = (30.0, 20.0, 25.0)


def core_csv(round_):
    """The bounds program's CSV of the core bound and the ceilings."""
    return "\n".join([
        CSV_HEADER + ',"GFLOPS"',
        f'"BM_core_bound",57684,23302.1,23296.8,ns,,,,,,{CORE[round_]}',
        f'"BM_kernel_ceiling<L2_COLUMNS>/iterations:1",1,3.1e+09,3.1e+09,ns,,,,,,{L2[round_]}',
        f'"BM_kernel_ceiling<LLC_COLUMNS>/iterations:1",1,3.2e+09,3.2e+09,ns,,,,,,{LLC[round_]}',
    ]) + "\n"


def stream_csv(round_):
    """The bounds program's CSV of the scalar streams."""
    return "\n".join([CSV_HEADER + ',"GFLOPS","GBps"'] + [
        f'"BM_memory_bound_scalar<{ahead}>",10,1e8,1e8,ns,,,,,,{values[round_][0]},'
        f'{values[round_][1]}' for ahead, values in STREAMS.items()]) + "\n"


def wide_csv(round_):
    """The bounds program's CSV of the widest loads."""
    return (CSV_HEADER + ',"GBps"\n'
            f'"BM_memory_bound_wide",21,6.6e+07,6.6e+07,ns,,,,,,{WIDE[round_]}\n')


def bounds_stand_in(path, outputs):
    """A bounds program that prints, for the group its filter names, that
    group's next output (cycling): `outputs` is {group: [text]}."""
    lines = ["#!/bin/bash", 'case "$1" in', "  *core_bound*) group=core ;;",
             "  *scalar*) group=scalar ;;", "  *wide*) group=wide ;;",
             '  *) echo "unknown filter $1" >&2; exit 1 ;;', "esac",
             f"count=$(cat '{path}'.$group.calls 2>/dev/null || echo 0)",
             f"echo $((count + 1)) >'{path}'.$group.calls", 'case $group in']
    for group, texts in outputs.items():
        for index, text in enumerate(texts):
            with open(f"{path}.{group}.{index}", "w", encoding="ascii") as stream:
                stream.write(text)
        lines.append(f"  {group}) cat '{path}'.$group.$((count % {len(texts)})) ;;")
    lines.append("esac")
    with open(path, "w", encoding="ascii") as stream:
        stream.write("\n".join(lines) + "\n")
    os.chmod(path, 0o755)


def row(label, values):
    """A line of the table: the label, then min, median and max."""
    return f"{label:<52} " + " ".join(f"{value:10.3f}" for value in
                                      (min(values), statistics.median(values), max(values)))


class Scratch(unittest.TestCase):
    """Each case in a directory of its own, with a cache of its own."""

    def setUp(self):
        self.scratch = tempfile.TemporaryDirectory()
        self.dir = self.scratch.name
        self.env = dict(os.environ, XDG_CACHE_HOME=os.path.join(self.dir, "cache"))

    def tearDown(self):
        self.scratch.cleanup()

    def file(self, name):
        return os.path.join(self.dir, name)

    def installed(self, with_bounds=True, bounds_outputs=None, after=""):
        """An installed matbench in a prefix of the scratch directory: the
        tool, a stand-in for the program (running `after`, shell, on every
        call) and one for the bounds program."""
        prefix = self.file("prefix")
        for part in ("bin", "share/matbench", "libexec/matbench"):
            os.makedirs(os.path.join(prefix, part))
        os.symlink(os.path.abspath(TOOL), os.path.join(prefix, "bin", "matbench-runs"))
        os.symlink(os.path.join(os.path.dirname(os.path.abspath(TOOL)), "matbench_runs"),
                   os.path.join(prefix, "share", "matbench", "matbench_runs"))
        StandIn(os.path.join(prefix, "bin"), "matbench", [at_rate(rate) for rate in RATES],
                after)
        if with_bounds:
            bounds_stand_in(os.path.join(prefix, "libexec", "matbench", "bounds"),
                            bounds_outputs or {
                                "core": [core_csv(r) for r in range(3)],
                                "scalar": [stream_csv(r) for r in range(3)],
                                "wide": [wide_csv(r) for r in range(3)]})
        return os.path.join(prefix, "bin", "matbench-runs")

    def failing_compilers(self):
        """Put stand-ins for both compilers, which fail, first on the PATH."""
        compilers = self.file("compilers")
        os.makedirs(compilers)
        for name in ("g++", "clang++"):
            path = os.path.join(compilers, name)
            with open(path, "w", encoding="ascii") as stream:
                stream.write("#!/bin/sh\necho 'stand-in compiler refuses' >&2\nexit 1\n")
            os.chmod(path, 0o755)
        self.env["PATH"] = compilers + os.pathsep + os.environ.get("PATH", "")

    def limits(self, tool, *arguments):
        """Run `limits` in the scratch directory, which is no source tree."""
        done = subprocess.run([tool, "limits", *arguments], capture_output=True, text=True,
                              cwd=self.dir, env=self.env, stdin=subprocess.DEVNULL,
                              timeout=120, check=False)
        return done.returncode, done.stdout, done.stderr


class Installed(Scratch):
    """Without a source tree: the installed program and bounds program, the
    table, the files, and what was left out."""

    def test_table_names_and_files(self):
        tool = self.installed()
        status, out, err = self.limits(tool, "-n", "3", "--json", self.file("l.json"),
                                       "--csv", self.file("l.csv"),
                                       "--markdown", self.file("l.md"))
        self.assertEqual(status, 0, err)
        lines = out.splitlines()
        start = next(n for n, line in enumerate(lines) if line.startswith("figure "))
        table = [line for line in lines[start + 1:lines.index("", start)]
                 if not line.startswith(("outside share", "peak RSS"))]
        memory = [max(values[r][0] for values in STREAMS.values()) for r in range(3)]
        memory_bytes = [max(values[r][1] for values in STREAMS.values()) for r in range(3)]
        self.assertEqual(table, [
            row("matbench GFLOPS", RATES), row("core bound GFLOPS", CORE),
            row("memory bound GFLOPS", memory), row("memory bound GB/s", memory_bytes),
            row("  memory bound, no prefetch GFLOPS", [v[0] for v in STREAMS[0]]),
            row("  memory bound, prefetch 1536 B ahead GFLOPS", [v[0] for v in STREAMS[1536]]),
            row("  memory bound, prefetch 12288 B ahead GFLOPS",
                [v[0] for v in STREAMS[12288]]),
            row("memory bound, widest loads GB/s", WIDE), row("ceiling in L2 GFLOPS", L2),
            row("ceiling in LLC GFLOPS", LLC),
            row("matbench / min(core bound, memory bound), per round exceeded",
                (0.8, 0.375, 1.4)),
            row("matbench / ceiling in LLC, per round", (0.5, 0.6, 0.7))],
            out)
        self.assertRegex(out, r"\noutside share % \(matbench\) ")
        self.assertRegex(out, r"\npeak RSS MB \(matbench\) ")
        self.assertIn("\nmedians: matbench / min(core bound, memory bound): 0.600\n", out)
        # Round 3's figure is 40% above its bound: that round's bound is none.
        self.assertIn("warning: matbench is more than 2% above min(core bound, memory bound) in "
                      "1 of 3 rounds (up to 1.400 times it): that bound is no bound here; "
                      "measure it again on an idle machine\n", err)
        self.assertIn("rounds: 3, interleaved", out)
        left = [line for line in out.splitlines() if line.startswith("left out: ")]
        self.assertEqual(len(left), 3, out)
        self.assertTrue(any("plain -O2 and -O3 builds" in line for line in left), left)
        for name in ("g++", "clang++"):
            self.assertTrue(any(f"shipped build by {name}" in line for line in left), left)

        found = read_json(self.file("l.json"))
        self.assertEqual((found["format"], found["version"], found["kind"], found["status"]),
                         ("matbench-runs", 2, "limits", "complete"))
        names = {(entry["name"], entry["unit"], entry["of"]) for entry in found["figures"]}
        self.assertEqual(names, {
            ("matbench", "GFLOPS", None), ("outside share", "%", "matbench"),
            ("peak RSS", "MB", "matbench"), ("core bound", "GFLOPS", None),
            ("ceiling in L2", "GFLOPS", None), ("ceiling in LLC", "GFLOPS", None),
            ("memory bound", "GFLOPS", None), ("memory bound", "GB/s", None),
            ("memory bound, no prefetch", "GFLOPS", None),
            ("memory bound, prefetch 1536 B ahead", "GFLOPS", None),
            ("memory bound, prefetch 12288 B ahead", "GFLOPS", None),
            ("memory bound, widest loads", "GB/s", None)})
        by_name = {(e["name"], e["unit"]): e["values"] for e in found["figures"]}
        self.assertEqual(by_name[("matbench", "GFLOPS")], list(RATES))
        self.assertEqual(by_name[("memory bound", "GFLOPS")], memory)
        self.assertEqual(len(found["left_out"]), 3)
        self.assertEqual([entry["order"] for entry in found["rounds"]][0],
                         ["matbench", "core bound and ceilings", "scalar streams",
                          "widest loads"])
        with open(self.file("l.csv"), encoding="utf-8") as stream:
            rows = stream.read().splitlines()
        self.assertEqual(rows[0], "figure,unit,of,round,value,limits_status,exceeded")
        self.assertIn("core bound,GFLOPS,,2,8.0,complete,", rows)
        self.assertIn("matbench / ceiling in LLC,ratio,,3,0.7,complete,", rows)
        self.assertIn('"matbench / min(core bound, memory bound)",ratio,,3,1.4,complete,yes', rows)
        self.assertIn('"matbench / min(core bound, memory bound)",ratio,,1,0.8,complete,', rows)
        self.assertEqual(found["exceeded"], ["matbench / min(core bound, memory bound)"])
        with open(self.file("l.md"), encoding="utf-8") as stream:
            text = stream.read()
        self.assertIn("| ceiling in LLC GFLOPS | 4.000 | 5.000 | 10.000 |", text)

    def test_without_bounds_program(self):
        """No bounds program installed: the rates alone, the bounds named
        as left out, no ratio against them."""
        status, out, err = self.limits(self.installed(with_bounds=False), "-n", "2")
        self.assertEqual(status, 0, err)
        self.assertRegex(out, r"left out: the core bound, the memory bound and the ceilings: "
                         r"no bounds program in .*/libexec/matbench\n")
        self.assertNotIn("core bound GFLOPS", out)
        self.assertNotIn("medians:", out)

    def test_bad_bounds_output_fails_the_run(self):
        """CSV that is not what the bounds program prints: the run fails
        (status 1) naming the group, its round and what is wrong; the file
        is written, marked failed."""
        cases = (("NaN", core_csv(0).replace(str(CORE[0]), "nan"), "not a finite number"),
                 ("no ceiling", core_csv(0).rsplit("\n", 2)[0] + "\n", "no ceiling in LLC"),
                 ("short row", core_csv(0).replace(",,,,,,4.0", ",4.0"), "a row of"))
        for name, text, words in cases:
            with self.subTest(name):
                self.tearDown()
                self.setUp()
                tool = self.installed(bounds_outputs={"core": [text], "scalar": [stream_csv(0)],
                                                      "wide": [wide_csv(0)]})
                status, _, err = self.limits(tool, "-n", "1", "--json", self.file("l.json"))
                self.assertEqual(status, 1, err)
                self.assertIn("the run of core bound and ceilings in round 1 of 1 failed: "
                              "printed ", err)
                self.assertIn(words, err)
                self.assertEqual(read_json(self.file("l.json"))["status"], "failed")


class Interrupted(Scratch):
    """Ctrl-C in the second round: the rounds so far are written and kept
    in the store, marked interrupted, and the run in progress is ended."""

    def test_interrupt_keeps_what_was_measured(self):
        pid_file = self.file("pid")
        # The program's second call, in round 2, blocks as a long run would.
        tool = self.installed(after=f'if [ "$count" -eq 1 ]; then echo $$ >"{pid_file}.new"; '
                                    f'mv "{pid_file}.new" "{pid_file}"; exec sleep 60; fi')
        store = self.file("store.db")
        started = subprocess.Popen([tool, "limits", "-n", "3", "--json", self.file("l.json"),
                                    "--markdown", self.file("l.md"), "--db",
                                    f"sqlite:///{store}"], cwd=self.dir, env=self.env,
                                   stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                                   stderr=subprocess.PIPE, text=True)
        try:
            deadline = time.monotonic() + 60
            while not os.path.exists(pid_file):
                self.assertIsNone(started.poll(), "limits ended before the second round's run")
                self.assertLess(time.monotonic(), deadline, "the second round's run never started")
                time.sleep(0.02)
            started.send_signal(signal.SIGINT)
            out, err = started.communicate(timeout=60)
        finally:
            if started.poll() is None:
                started.kill()
                started.communicate(timeout=60)
        self.assertEqual(started.returncode, 130, err)
        self.assertIn("matbench-runs: interrupted by SIGINT; the table and the files hold the "
                      "rounds so far, marked incomplete", err)
        self.assertIn("figure ", out)
        found = read_json(self.file("l.json"))
        self.assertEqual((found["status"], found["interrupted_by"]), ("interrupted", "SIGINT"))
        by_name = {(e["name"], e["unit"]): e["values"] for e in found["figures"]}
        # Its second round was cut short: no value there.
        self.assertEqual(by_name[("matbench", "GFLOPS")], [RATES[0], None])
        with open(self.file("l.md"), encoding="utf-8") as stream:
            self.assertIn("interrupted", stream.read())
        with sqlite3.connect(store) as db:
            kept = [(kind, json.loads(text)) for kind, text
                    in db.execute("SELECT kind, document FROM series")]
        self.assertEqual(kept, [("limits", found)])
        with open(pid_file, encoding="ascii") as stream:
            self.assertFalse(os.path.exists(f"/proc/{stream.read().strip()}"),
                             "the interrupted run was left running")


class AboveCeiling(Scratch):
    """A figure more than 2% above a ceiling or a bound is a warning in the
    output and the files, and the ratio is marked in each; within 2% it
    is none."""

    def test_low_ceiling(self):
        # 2, 3 and 7 GFLOPS against a ceiling in LLC of 1.97, 2.8 and 6:
        # 1.5% above it (no warning), 7% and 17% (warned); the bound as
        # before, exceeded in round 3 only.
        low = {0: "1.97", 1: "2.8", 2: "6.0"}
        core = [core_csv(r).replace(f",{LLC[r]}\n", f",{low[r]}\n") for r in range(3)]
        tool = self.installed(bounds_outputs={"core": core,
                                              "scalar": [stream_csv(r) for r in range(3)],
                                              "wide": [wide_csv(r) for r in range(3)]})
        status, out, err = self.limits(tool, "-n", "3", "--json", self.file("l.json"),
                                       "--markdown", self.file("l.md"))
        self.assertEqual(status, 0, err)
        warned = [line for line in err.splitlines() if "no ceiling here" in line
                  or "no bound here" in line]
        self.assertEqual(warned, [
            "warning: matbench is more than 2% above min(core bound, memory bound) in 1 of 3 "
            "rounds (up to 1.400 times it): that bound is no bound here; measure it again on an "
            "idle machine",
            "warning: matbench is more than 2% above ceiling in LLC in 2 of 3 rounds (up to "
            "1.167 times it): that ceiling is no ceiling here; measure it again on an idle "
            "machine"])
        self.assertIn(row("matbench / ceiling in LLC, per round exceeded",
                          (2 / 1.97, 3 / 2.8, 7 / 6)), out)
        found = read_json(self.file("l.json"))
        self.assertEqual(found["exceeded"], ["matbench / min(core bound, memory bound)",
                                             "matbench / ceiling in LLC"])
        self.assertEqual([line[len("warning: "):] for line in warned], found["warnings"][:2])
        with open(self.file("l.md"), encoding="utf-8") as stream:
            text = stream.read()
        self.assertIn("| matbench / ceiling in LLC, per round exceeded | 1.015 | 1.071 | 1.167 |",
                      text)
        self.assertIn(f"\n- {found['warnings'][1]}\n", text)
        # The page's picture marks the ratio too.
        if importlib.util.find_spec("matplotlib"):
            from matbench_runs.plots import limits_picture
            figure = limits_picture.picture(found)
            labels = [label.get_text() for axes in figure.axes
                      for label in axes.get_yticklabels()]
            self.assertIn("matbench / ceiling in LLC, per round exceeded", labels)
        # A file whose list of exceeded ratios disagrees with its ratios is
        # refused in one line; one without the list (an earlier tool's)
        # has it made from them.
        for exceeded, refused in (([], True), (["matbench / ceiling in LLC"], True),
                                  (None, False)):
            with self.subTest(exceeded=exceeded):
                changed = dict(found)
                if exceeded is None:
                    del changed["exceeded"]
                else:
                    changed["exceeded"] = exceeded
                path = self.file("changed.json")
                with open(path, "w", encoding="utf-8") as stream:
                    json.dump(changed, stream)
                if not refused:
                    self.assertEqual(limits_file.checked(path, changed)["exceeded"],
                                     found["exceeded"])
                    continue
                status, out, err = run_tool(TOOL, "store", path, "--db",
                                            f"sqlite:///{self.file('store.db')}")
                self.assertEqual((status, out), (2, ""), err)
                self.assertIn(f"matbench-runs: not stored: {path} is a damaged matbench-runs "
                              f"limits file: exceeded {json.dumps(exceeded)} disagrees with its "
                              f"ratios, which exceed {json.dumps(found['exceeded'])}\n", err)


class Stored(Scratch):
    """A limits file is kept in the store, once; a damaged one is refused."""

    def test_store_and_db(self):
        tool = self.installed()
        url = f"sqlite:///{self.file('store.db')}"
        status, _, err = self.limits(tool, "-n", "1", "--json", self.file("l.json"),
                                     "--db", url)
        self.assertEqual(status, 0, err)
        status, out, err = run_tool(TOOL, "store", self.file("l.json"), "--db", url)
        self.assertEqual(status, 0, err)
        self.assertIn("stored 0 new series", out)
        self.assertIn("1 was there already", out)
        with sqlite3.connect(self.file("store.db")) as db:
            kinds = db.execute("SELECT kind, document FROM series").fetchall()
        self.assertEqual([kind for kind, _ in kinds], ["limits"])
        self.assertEqual(json.loads(kinds[0][1]), read_json(self.file("l.json")))

        # Each damage refused naming the file and what is wrong, nothing kept.
        cases = (("values", ("figures", 0, "values"), "fast",
                  "figures[0] has values that are not one per round"),
                 ("a role of no program", ("programs", 0, "role"), "reference", "no programs"),
                 ("no role", ("programs", 0, "role"), None, "no programs"))
        for name, (key, position, field), value, words in cases:
            with self.subTest(name):
                damaged = read_json(self.file("l.json"))
                if value is None:
                    del damaged[key][position][field]
                else:
                    damaged[key][position][field] = value
                path = self.file(f"{name}.json")
                with open(path, "w", encoding="utf-8") as stream:
                    json.dump(damaged, stream)
                status, _, err = run_tool(TOOL, "store", path, "--db", url)
                self.assertEqual(status, 2, err)
                self.assertIn(f"{path} is a damaged matbench-runs limits file: {words}", err)
        with sqlite3.connect(self.file("store.db")) as db:
            self.assertEqual(db.execute("SELECT count(*) FROM series").fetchone(), (1,))


class Refusals(Scratch):
    """What `limits --source` refuses, with status 2 and words naming it."""

    def test_not_a_source_tree(self):
        os.makedirs(self.file("tree/src"))
        for given, words in ((self.file("none"), "no such directory"),
                             (self.file("tree"), "it has no CMakeLists.txt")):
            with self.subTest(given):
                status, out, err = self.limits(TOOL, "--source", given)
                self.assertEqual(status, 2, err)
                self.assertIn(f"{given} is not a matbench source tree: {words}", err)
                self.assertEqual(out, "")

    def test_failing_build(self):
        """Compilers that fail: the first build is named with its log, which
        holds the compiler's words, and nothing is measured."""
        self.failing_compilers()
        status, out, err = self.limits(TOOL, "--source", SOURCE, "-n", "1")
        self.assertEqual(status, 2, err)
        self.assertIn("matbench-runs: the build of the shipped program by g++ failed with exit "
                      "status 1; its log: ", err)
        log = err.rsplit("its log: ", 1)[1].strip()
        self.assertTrue(log.startswith(os.path.join(self.dir, "cache", "matbench", "limits")),
                        log)
        with open(log, encoding="utf-8", errors="replace") as stream:
            self.assertIn("stand-in compiler refuses", stream.read())
        self.assertEqual(out, "")


class KeptBuilds(Scratch):
    """What lies in the cache at the key of the builds is reused only where
    it is a finished build of that key; a directory an earlier version kept
    there, or any other, is built anew (here by compilers that fail, so
    that a build shows as its failure)."""

    def tree(self):
        """The least source tree of matbench, no git checkout."""
        tree = self.file("tree")
        for part in source_tree.REQUIRED:
            os.makedirs(os.path.dirname(os.path.join(tree, part)), exist_ok=True)
            with open(os.path.join(tree, part), "w", encoding="utf-8") as stream:
                stream.write("project(matbench VERSION 0.1)\n" if part == "CMakeLists.txt" else "")
        return tree

    def test_only_a_finished_build_of_its_key_is_reused(self):
        self.failing_compilers()
        tree = self.tree()
        with unittest.mock.patch.dict(os.environ, PATH=self.env["PATH"]):
            directory = building.plan_builds(tree, self.env).directory
        key = os.path.basename(directory)
        shipped = {"name": "g++", "role": "shipped", "path": "g++/matbench", "scalar": None}
        outside = self.file("outside")
        cases = [
            ("an earlier version's builds", "programs.json",
             {"programs": [shipped], "left_out": []}),
            ("a record without its key", "build.json", {"programs": [shipped], "left_out": []}),
            ("a record of another key", "build.json",
             {"key": "0" * 64, "programs": [shipped], "left_out": []}),
            ("a program that is not there", "build.json",
             {"key": key, "programs": [dict(shipped, path="g++/none")], "left_out": []}),
            ("a program outside the build", "build.json",
             {"key": key, "programs": [dict(shipped, path=os.path.relpath(
                 os.path.join(outside, "matbench"), directory))], "left_out": []}),
            ("no programs", "build.json", {"key": key, "programs": [], "left_out": []}),
            ("a record unlike these builds'", "build.json",
             {"key": key, "programs": [{"path": "g++/matbench"}]}),
            ("a finished build", "build.json",
             {"key": key, "programs": [shipped], "left_out": []}),
        ]
        for what, name, record in cases:
            with self.subTest(what):
                shutil.rmtree(os.path.dirname(directory), ignore_errors=True)
                shutil.rmtree(outside, ignore_errors=True)
                for place in (os.path.join(directory, "g++"), outside):
                    os.makedirs(place)
                    StandIn(place, "matbench", [at_rate(4.0)])
                with open(os.path.join(directory, name), "w", encoding="utf-8") as stream:
                    json.dump(record, stream)
                status, out, err = self.limits(TOOL, "--source", tree, "-n", "1")
                if what == "a finished build":
                    self.assertEqual(status, 0, err)
                    self.assertIn(f"builds reused from {directory}\n", err)
                    self.assertIn(row("g++ GFLOPS", [4.0]), out)
                else:
                    self.assertEqual((status, out), (2, ""), err)
                    self.assertIn("the build of the shipped program by g++ failed", err)


class Ratios(unittest.TestCase):
    """The ratios from a fixture of recorded figures of four rounds."""

    FIGURES = {("g++", "GFLOPS", None): [2.0, 4.0, 3.0, 6.0],
               ("clang++", "GFLOPS", None): [3.0, 2.0, 6.0, 4.0],
               ("g++ -O2", "GFLOPS", None): [1.0, 5.0, 2.0, 3.0],
               ("g++ -O3", "GFLOPS", None): [4.0, 2.0, None, 2.0],
               ("core bound", "GFLOPS", None): [4.0, 8.0, 6.0, 10.0],
               ("memory bound", "GFLOPS", None): [5.0, 5.0, 3.0, 12.0],
               ("ceiling in LLC", "GFLOPS", None): [8.0, 8.0, 6.0, 4.0]}

    def test_per_round(self):
        found = dict(limits_file.per_round(self.FIGURES, ["g++", "clang++"], ["g++ -O2", "g++ -O3"],
                                      4))
        self.assertEqual(list(found), [
            "g++ / min(core bound, memory bound)", "g++ / ceiling in LLC",
            "clang++ / min(core bound, memory bound)", "clang++ / ceiling in LLC",
            "clang++ / g++", "g++ / best plain build"])
        self.assertEqual(found["g++ / min(core bound, memory bound)"], [0.5, 0.8, 1.0, 0.6])
        self.assertEqual(found["clang++ / ceiling in LLC"], [0.375, 0.25, 1.0, 1.0])
        self.assertEqual(found["clang++ / g++"], [1.5, 0.5, 2.0, 4.0 / 6.0])
        # A round without one plain build's figure takes the other's.
        self.assertEqual(found["g++ / best plain build"], [0.5, 0.8, 1.5, 2.0])

    def test_plain_build_out_of_scalar_form_is_not_compared(self):
        found = dict(limits_file.per_round(self.FIGURES, ["g++"], ["g++ -O2"], 4))
        self.assertEqual(found["g++ / best plain build"], [2.0, 0.8, 1.5, 2.0])

    def test_of_medians(self):
        # Medians of four: g++ 3.5, clang++ 3.5, core 7, memory 5.
        found = dict(limits_file.of_medians(self.FIGURES, ["g++", "clang++"]))
        self.assertEqual(found, {"g++ / min(core bound, memory bound)": 0.7,
                                 "clang++ / min(core bound, memory bound)": 0.7,
                                 "clang++ / g++": 1.0})

    def test_in_the_document_and_the_table(self):
        """A document of recorded runs: non-scalar plain builds are marked
        in the table and left out of the best plain build."""
        programs = [(Program("g++", "shipped", "/g"), {}), (Program("clang++", "shipped", "/c"), {}),
                    (Program("g++ -O2", "plain", "/2", True), {}),
                    (Program("g++ -O3", "plain", "/3", False), {})]
        runs = {name: [{"index": r + 1, "ok": True, "figures": [
            {"name": name, "unit": "GFLOPS", "of": None, "value": values[r]}]}
            for r in range(4)] for (name, _, _), values in self.FIGURES.items()
            if name in ("g++", "clang++", "g++ -O2", "g++ -O3")}
        context = {"date": "2026-12-22T10:00:00+00:00", "host": "bench1", "runs_requested": 4,
                   "compilers": {"g++": "g++ 12", "clang++": "clang 14"}, "allowed_cpus": [0],
                   "cpu_model": "Example CPU", "pinned_cpu": None, "load_average_before": None,
                   "load_average_after": None}
        rounds = [{"round": r, "order": []} for r in range(1, 5)]
        found = limits_file.document(context, programs, [], (list(runs), runs, rounds), "complete")
        self.assertIsNone(limits_file.problem(found))
        by_name = {entry["name"]: entry["values"] for entry in found["ratios"]}
        self.assertEqual(by_name["g++ / best plain build"], [2.0, 0.8, 1.5, 2.0])
        lines = tabulated.table(found)
        self.assertIn(row("g++ -O3 (not scalar form) GFLOPS", [4.0, 2.0, 2.0]), lines)
        self.assertIn(row("clang++ / g++, per round", [1.5, 0.5, 2.0, 4.0 / 6.0]), lines)
        # Without bounds among the figures, only the compilers' ratio.
        self.assertEqual(lines[-2:], ["", "medians: clang++ / g++: 1.000"])


class Bounds(unittest.TestCase):
    """The bounds program's CSV read into figures."""

    def test_memory_bound_is_the_fastest_stream_in_each_unit(self):
        found = measures.group_figures(measures.parse_csv(stream_csv(0).encode()))
        values = {(entry["name"], entry["unit"]): entry["value"] for entry in found}
        self.assertEqual(values[("memory bound", "GFLOPS")], 2.5)
        self.assertEqual(values[("memory bound", "GB/s")], 12.0)
        self.assertNotIn(("memory bound, no prefetch", "GB/s"), values)

    def test_refused(self):
        for name, text in (("not CSV of benchmarks", "hello\n"),
                           ("not ASCII", core_csv(0).replace("ns", "ñs")),
                           ("infinite", core_csv(0).replace("4.0\n", "inf\n", 1)),
                           ("negative", core_csv(0).replace("4.0\n", "-4.0\n", 1)),
                           ("too long", core_csv(0) * 2000)):
            with self.subTest(name), self.assertRaises(measures.BadOutput):
                measures.parse_csv(text.encode("utf-8"))


def limits_key(tree, settings):
    """The key of the builds of `limits` from a tree, with these settings."""
    return cache.key(state.of(tree, building.BUILT_FROM), settings, {})


class CacheKey(unittest.TestCase):
    """The digest that names the builds changes with what they are made of
    and their settings, and with nothing else."""

    def test_digest(self):
        with tempfile.TemporaryDirectory() as tree:
            for part, text in (("CMakeLists.txt", "project(matbench VERSION 0.1)\n"),
                               ("src/benchmark/kernel.cpp", "int k;\n"),
                               ("bench/bounds.cpp", ""), ("bench/memory_bound.cpp", ""),
                               ("tests/core/scalar_kernel_check.sh", ""), ("README.md", "a\n"),
                               ("tests/other_test.py", "")):
                os.makedirs(os.path.dirname(os.path.join(tree, part)), exist_ok=True)
                with open(os.path.join(tree, part), "w", encoding="utf-8") as stream:
                    stream.write(text)
            self.assertTrue(source_tree.is_source_tree(tree))
            first = limits_key(tree, {"cxx": "g++ 12"})
            self.assertEqual(first, limits_key(tree, {"cxx": "g++ 12"}))
            self.assertNotEqual(first, limits_key(tree, {"cxx": "g++ 13"}))
            for part in ("README.md", "tests/other_test.py"):
                with open(os.path.join(tree, part), "a", encoding="utf-8") as stream:
                    stream.write("b\n")
            self.assertEqual(first, limits_key(tree, {"cxx": "g++ 12"}))
            # A change of one byte, the size the same.
            with open(os.path.join(tree, "src/benchmark/kernel.cpp"), "w",
                      encoding="utf-8") as stream:
                stream.write("int j;\n")
            self.assertNotEqual(first, limits_key(tree, {"cxx": "g++ 12"}))

    def test_cache_root(self):
        self.assertEqual(cache.root({"XDG_CACHE_HOME": "/c"}, building.CACHE_KIND),
                         "/c/matbench/limits")
        self.assertEqual(cache.root({"XDG_CACHE_HOME": "relative"}, building.CACHE_KIND),
                         os.path.join(os.path.expanduser("~"), ".cache", "matbench", "limits"))


if __name__ == "__main__":
    if not os.path.isfile(TOOL):
        print("MATBENCH_RUNS names no matbench-runs", file=sys.stderr)
        sys.exit(1)
    unittest.main()
