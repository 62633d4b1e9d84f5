#!/usr/bin/python3
"""What runs of copies and the scaling curve are made of, against made-up
machines, records and programs: the processors copies take and the memory
they need, a run's aggregate, overlap and spread, a series' summary and
warnings, the steps and the knee, the memory bound's output, the curve's
figures, and damaged files refused.

Environment: MATBENCH_RUNS (the command, beside which its package lies).
"""
import copy
import json
import math
import os
import sys
import tempfile
import textwrap
import types
import unittest

sys.dont_write_bytecode = True
sys.path[:0] = [os.path.join(os.path.dirname(os.path.abspath(__file__)), os.pardir, folder)
                for folder in ("support", "files")]
from stand_in import (DELETE, FLOP_COUNT, at_rate, bound_line, copy_record, edit,  # noqa: E402
                      report_parts, run_tool)
from context_test import lay_out  # noqa: E402

TOOL = os.environ.get("MATBENCH_RUNS", "")
sys.path.insert(0, os.path.dirname(TOOL))
from matbench_runs import UsageError  # noqa: E402
from matbench_runs.statistics import aggregate  # noqa: E402
from matbench_runs.running import bound, copies  # noqa: E402
from matbench_runs.files import figures  # noqa: E402
from matbench_runs.running import topology  # noqa: E402
from matbench_runs.text import counted  # noqa: E402
from matbench_runs.documents import run_warnings  # noqa: E402
from matbench_runs.statistics import scaling  # noqa: E402
from matbench_runs.documents import curve_file  # noqa: E402
from matbench_runs.documents import kinds  # noqa: E402
from matbench_runs.documents import series_file  # noqa: E402
from matbench_runs.files import machine_context  # noqa: E402

CPU = "sys/devices/system/cpu"
# A time limit that a program which ends at once never reaches, however
# loaded the machine is.
WIDE = 60
NODE = "sys/devices/system/node"


def threads(cpu, package, core, siblings):
    """The topology files of a processor; None leaves a file out."""
    files = {"physical_package_id": package, "core_id": core, "thread_siblings_list": siblings}
    return {f"{CPU}/cpu{cpu}/topology/{name}": f"{text}\n" for name, text in files.items()
            if text is not None}


def nodes(*lists):
    """NUMA nodes 0, 1, ... of these processor lists."""
    return {f"{NODE}/node{number}/cpulist": f"{text}\n" for number, text in enumerate(lists)}


# Two packages of two cores of two threads, a core's threads numbered side
# by side: 0 and 1 are core 0 of package 0, 2 and 3 its core 1, 4 to 7
# those of package 1.
TWO_PACKAGES = {key: text for cpu in range(8)
                for key, text in threads(cpu, cpu // 4, cpu // 2 % 2,
                                         f"{cpu - cpu % 2}-{cpu - cpu % 2 + 1}").items()}
# One package without a second thread on a core, in two NUMA nodes.
TWO_NODES = {**{key: text for cpu in range(8) for key, text in threads(cpu, 0, cpu, cpu).items()},
             **nodes("0-3", "4-7")}
# Two packages of two nodes of two cores each.
FOUR_NODES = {**{key: text for cpu in range(8)
                 for key, text in threads(cpu, cpu // 4, cpu % 4, cpu).items()},
              **nodes("0-1", "2-3", "4-5", "6-7")}


class FixtureTree(unittest.TestCase):
    """The readers pointed at trees of this case's own."""

    def setUp(self):
        scratch = tempfile.TemporaryDirectory()
        self.addCleanup(scratch.cleanup)
        self.scratch = scratch.name
        for name in ("PROC", "SYSFS_CPU", "SYSFS_NODE"):
            self.addCleanup(setattr, machine_context, name, getattr(machine_context, name))

    def tree(self, files):
        """A new tree of these files, where the readers now look."""
        root = tempfile.mkdtemp(dir=self.scratch)
        lay_out(root, files)
        machine_context.PROC = os.path.join(root, "proc")
        machine_context.SYSFS_CPU = os.path.join(root, CPU)
        machine_context.SYSFS_NODE = os.path.join(root, NODE)
        return root


class Processors(FixtureTree):
    """By default one thread of each physical core, packages in turn and a
    package's nodes in turn, within the affinity."""

    CASES = [
        ("two packages", TWO_PACKAGES, range(8), [0, 4, 2, 6]),
        ("the second threads only", TWO_PACKAGES, [1, 3, 5, 7], [1, 5, 3, 7]),
        ("a thread of each core", TWO_PACKAGES, [1, 2, 3, 5, 7], [1, 5, 2, 7]),
        ("one package allowed", TWO_PACKAGES, [4, 5, 6, 7], [4, 6]),
        ("two nodes", TWO_NODES, range(8), [0, 4, 1, 5, 2, 6, 3, 7]),
        ("a node short", TWO_NODES, [0, 1, 2, 3, 4], [0, 4, 1, 2, 3]),
        ("packages, then their nodes", FOUR_NODES, range(8), [0, 4, 2, 6, 1, 5, 3, 7]),
        # Without core ids a core is known by its threads; without those,
        # each processor is a core of its own.
        ("threads without ids", {**threads(0, None, None, "0,2"), **threads(1, None, None, "1,3"),
                                 **threads(2, None, None, "0,2"), **threads(3, None, None, "1,3")},
         range(4), [0, 1]),
        ("nothing known", {}, [2, 0, 1], [0, 1, 2]),
        ("nothing allowed", TWO_PACKAGES, [], []),
    ]

    def test_default_spread(self):
        for what, files, allowed, expected in self.CASES:
            with self.subTest(what):
                self.tree(files)
                self.assertEqual(topology.one_per_core(set(allowed)), expected)

    def test_numa_nodes(self):
        cases = [("two nodes", nodes("0-3", "4-7"), {cpu: cpu // 4 for cpu in range(8)}),
                 ("none", {}, {}),
                 ("one unreadable", {**nodes("0-1"), f"{NODE}/node1/cpulist": "x\n"},
                  {0: 0, 1: 0}),
                 ("not a node", {**nodes("0"), f"{NODE}/node1x/cpulist": "1\n"}, {0: 0})]
        for what, files, expected in cases:
            with self.subTest(what):
                self.tree(files)
                self.assertEqual(machine_context.numa_nodes(), expected)

    def test_lists(self):
        first = min(os.sched_getaffinity(0))
        outside = max(os.sched_getaffinity(0)) + 1
        malformed = "is not a list of processors such as 0-3,8"
        cases = [(f"{first}", [first]), (f"{first}-{first}", [first]),
                 ("", malformed), ("x", malformed), (f"{first}-", malformed), ("3-1", malformed),
                 (f"{first},,{first}", malformed), (f" {first}", malformed),
                 ("0-70000", malformed), ("\u0663", malformed),
                 (f"{first},{first}", f"names processor {first} twice"),
                 (f"{first}-{first},{first}", f"names processor {first} twice"),
                 (str(outside), f"processor {outside} is not available here")]
        for text, expected in cases:
            with self.subTest(text=text):
                if isinstance(expected, list):
                    self.assertEqual(topology.parse(text), expected)
                    continue
                with self.assertRaises(UsageError) as raised:
                    topology.parse(text)
                self.assertIn(expected, str(raised.exception))
                self.assertTrue(str(raised.exception).startswith("--cpus "))

    def test_list_text(self):
        cases = [([0, 1, 2, 3, 8], "0-3,8"), ([0, 4, 2, 6], "0,4,2,6"), ([5], "5"),
                 ([3, 4, 0, 1], "3-4,0-1"), ([], "")]
        for cpus, text in cases:
            with self.subTest(cpus=cpus):
                self.assertEqual(topology.list_text(cpus), text)


class Fit(FixtureTree):
    """Copies that need more processors or memory than there are are refused."""

    def meminfo(self, available_kb):
        lines = "MemTotal:       16314468 kB\n"
        if available_kb is not None:
            lines += f"MemAvailable:   {available_kb} kB\n"
        self.tree({"proc/meminfo": lines})

    def test_memory(self):
        # 88 MB a copy: two copies need 176,000,000 bytes, 171875 kB.
        cases = [(2, 171875, None), (2, 171874, "2 copies need about 176 MB of memory, and "
                                                "175 MB are available (MemAvailable)"),
                 (3, 171875, "3 copies need about 264 MB"), (1, 85937, "1 copy need"),
                 (1, 85938, None), (2, None, None)]
        for count, available, refused in cases:
            with self.subTest(count=count, available=available):
                self.meminfo(available)
                if refused is None:
                    topology.check_fit(count, list(range(count)), None)
                    continue
                with self.assertRaises(UsageError) as raised:
                    topology.check_fit(count, list(range(count)), None)
                self.assertIn(refused, str(raised.exception))

    def test_processors(self):
        self.meminfo(None)
        cases = [(3, None, "3 copies, but this process may run on 2 physical cores (one "
                           "processor each: 0,4), one copy a core"),
                 (3, "0,4", "3 copies, but --cpus 0,4 names 2 processors")]
        for count, listed, message in cases:
            with self.subTest(listed=listed):
                with self.assertRaises(UsageError) as raised:
                    topology.check_fit(count, [0, 4], listed)
                self.assertTrue(str(raised.exception).startswith(message), raised.exception)
        topology.check_fit(2, [0, 4], None)

    def test_options_of_run(self):
        # run's --copies, --cpus and -c; the memory is checked for the copies asked.
        first = min(os.sched_getaffinity(0))
        self.meminfo(1)
        with self.assertRaises(UsageError) as raised:
            topology.for_run(1, None, None)
        self.assertIn("1 copy need about 88 MB of memory", str(raised.exception))
        self.meminfo(None)
        self.assertIsNone(topology.for_run(None, None, None))
        self.assertEqual(topology.for_run(None, str(first), None), [first])
        self.assertEqual(topology.for_run(1, str(first), None), [first])
        cases = [((1, None, first), "-c pins a single run; give the processors of copies with "
                                    "--cpus"),
                 ((None, str(first), first), "-c pins a single run"),
                 ((2, str(first), None), f"--copies 2 and --cpus {first} (1 processor) disagree")]
        for arguments, message in cases:
            with self.subTest(arguments=arguments):
                with self.assertRaises(UsageError) as raised:
                    topology.for_run(*arguments)
                self.assertIn(message, str(raised.exception))


def copies_run(index, rates, seconds=None, intervals=None, overlap=1.0):
    """A good run of copies on processors 0, 1, ... of these rates, seconds
    and measured intervals, with this overlap, its figures as the tool
    formed them before runs had windows."""
    seconds = seconds or [None] * len(rates)
    intervals = intervals or [(0.0, 5.0)] * len(rates)
    records = [copy_record(cpu, rate, s, start, end)
               for cpu, (rate, s, (start, end)) in enumerate(zip(rates, seconds, intervals))]
    return {"index": index, "wall_seconds": 5.1, "ok": True, **aggregate.run_figures(records),
            "overlap": overlap, "copies": records}


def multiplication(seconds, start, end, counted):
    """A copy's record within its slot (seconds None: one that was cut)."""
    found = {"wall_launch": max(0.0, start - 0.01), "wall_start": start, "wall_end": end,
             "counted": counted, "cut": seconds is None, "ok": seconds is not None}
    if seconds is not None:
        found.update(seconds=seconds, gflops=round(FLOP_COUNT / seconds * 1e-9, 3), report="")
    return found


def windowed_run(index, slots, window=(1.0, 9.0), overlap=0.97):
    """A good run of slots on processors 0, 1, ..., each a list of
    (seconds, start, end, counted) of its copies, as the tool forms it."""
    records = []
    for cpu, entries in enumerate(slots):
        found = [multiplication(*entry) for entry in entries]
        inside = [entry for entry in found if entry["counted"]]
        records.append({"cpu": cpu, "ok": True,
                        **aggregate.slot_figures([entry["seconds"] for entry in inside]),
                        "wall_start": inside[0]["wall_start"], "wall_end": inside[-1]["wall_end"],
                        "multiplications": found})
    return {"index": index, "wall_seconds": 10.0, "ok": True, **aggregate.run_figures(records),
            "overlap": overlap, "window": list(window), "copies": records}


# Two slots in the window (1, 9): the first had one copy before the window,
# two inside (4 and 2 s: their flops over their seconds are 5.727 GFLOPS,
# the mean of their rates 6.443, all three copies' flops over their seconds
# 3.965) and one cut at its end; the second one copy inside, of 5 s.
TWO_SLOTS = [[(7.0, 0.0, 0.99, False), (4.0, 1.0, 5.0, True), (2.0, 5.1, 7.5, True),
              (None, 7.6, 9.5, False)],
             [(5.0, 1.0, 9.0, True)]]


FAILED = {"index": 3, "wall_seconds": 0.2, "ok": False, "failure": "the copy on CPU 1: exit "
          "status 3", "returncode": 3, "stdout": "", "stderr": "", "copies": []}


class RunFigures(unittest.TestCase):
    """The window of a run, the copies counted in it, each slot's rate over
    its counted multiplications, the run's aggregate (their sum), seconds
    (the slowest slot's), overlap and spread, on recorded moments."""

    # (what, each slot's (start, end) of its copies, (opening, closing)).
    WINDOWS = [
        ("two slots", [[(0.0, 1.0), (1.1, 2.0), (2.1, None)], [(0.5, 2.5)]], (0.5, 2.5)),
        ("one slot still short", [[(0.0, 1.0), (1.1, None)], [(0.5, 1.5)]], (0.5, None)),
        ("a first start not yet seen", [[(0.0, 1.0)], [(None, None)]], (None, None)),
        ("a slot not yet started", [[(0.0, 1.0)], []], (None, None)),
        # A copy that started before the opening does not close it, though
        # it ends inside; the slot's next copy does.
        ("started before the opening", [[(0.0, 0.4), (0.45, 0.9), (0.95, 1.6)], [(0.5, 1.2)]],
         (0.5, 1.6)),
        # The last slot's first copy starts at the opening and counts.
        ("three slots", [[(0.2, 3.0), (3.0, 3.5)], [(0.1, 1.0), (1.0, 2.0)],
                         [(0.3, 4.0), (4.0, 5.0)]], (0.3, 4.0)),
        ("one slot", [[(0.2, 1.0)]], (0.2, 1.0)),
    ]
    # (what, each slot's (launch, end) of its copies, window, overlap).
    OVERLAPS = [
        ("all busy", [[(0, 3)], [(0, 3)]], (1, 2), 1.0),
        ("a gap of one slot", [[(0, 1.0), (1.1, 3)], [(0, 3)]], (0.5, 2.5), 0.95),
        ("gaps apart", [[(0, 1.0), (1.1, 3)], [(0, 1.5), (1.7, 3)]], (0.5, 2.5), 0.85),
        # Gaps that overlap count once: not 0.8.
        ("gaps at once", [[(0, 1.0), (1.2, 3)], [(0, 1.1), (1.3, 3)]], (0.5, 2.5), 0.85),
        ("a slot late to start", [[(0, 3)], [(0.8, 3)]], (0.5, 2.5), 0.85),
        ("a copy cut after the window", [[(0, 1.0), (1.05, 4.0)], [(0, 2.0)]], (0.5, 2.0),
         1.45 / 1.5),
        ("three slots", [[(0, 4)], [(0, 2), (2.5, 4)], [(0, 3)]], (1, 3), 0.75),
        ("no time", [[(0, 1)], [(0, 1)]], (1, 1), 1.0),
    ]

    def test_window(self):
        for what, slots, expected in self.WINDOWS:
            with self.subTest(what):
                self.assertEqual(aggregate.window(slots), expected)

    def test_counted(self):
        cases = [((1.0, 2.0), True), ((0.5, 2.0), True), ((1.0, 3.0), True),
                 ((0.49, 2.0), False), ((1.0, 3.01), False), ((1.0, None), False),
                 ((None, 2.0), False)]
        for (start, end), expected in cases:
            with self.subTest(start=start, end=end):
                self.assertIs(aggregate.inside_window(start, end, 0.5, 3.0), expected)

    def test_overlap(self):
        for what, busy, (opening, closing), expected in self.OVERLAPS:
            with self.subTest(what):
                self.assertAlmostEqual(aggregate.overlap(busy, opening, closing), expected,
                                       places=12)

    def test_spread(self):
        cases = [([3.0, 5.0], 0.6), ([5.0, 3.0, 4.0], 0.6), ([2.0, math.inf], None),
                 ([0.0, 0.0], None), ([0.0, 2.0], 0.0), ([4.0], 1.0)]
        for rates, expected in cases:
            with self.subTest(rates=rates):
                self.assertEqual(aggregate.spread(rates), expected)

    def test_slot(self):
        # Flops over seconds: 4 and 8 s give 2.863, not the mean of the
        # rates (3.221); a copy of no time adds flops and no seconds.
        cases = [([4.0, 8.0], 6.0, 2.863), ([5.0], 5.0, 3.436), ([4.0, 8.0, 0.0], 4.0, 4.295),
                 ([0.0], 0.0, None), ([1.0, 1.0, 2.0], 4 / 3, 12.885)]
        for seconds, mean, gflops in cases:
            with self.subTest(seconds=seconds):
                found = aggregate.slot_figures(seconds)
                self.assertAlmostEqual(found["seconds"], mean, places=6)
                self.assertEqual(found["gflops"], gflops)

    def test_run(self):
        # Only the counted copies make a slot's rate; the slots' sum is the run's.
        run = windowed_run(1, TWO_SLOTS)
        first, second = run["copies"]
        self.assertEqual((first["gflops"], first["seconds"]), (5.727, 3.0))
        self.assertEqual((first["wall_start"], first["wall_end"]), (1.0, 7.5))
        self.assertEqual((second["gflops"], run["gflops"], run["seconds"]), (3.436, 9.163, 5.0))
        self.assertEqual(aggregate.counted_counts(run), [2, 1])
        self.assertAlmostEqual(run["spread"], 3.436 / 5.727, places=12)
        self.assertIsNone(aggregate.counted_counts(copies_run(1, [3.0, 4.0])))
        # Rates whose sum, mean and median differ; seconds whose slowest is
        # neither the first nor the mean.
        found = copies_run(1, [3.436, 3.429, 1.5], seconds=[5.0, 11.45, 5.01])
        self.assertEqual((found["gflops"], found["seconds"]), (8.365, 11.45))
        self.assertAlmostEqual(found["spread"], 1.5 / 3.436, places=12)
        # The sum keeps the reports' three decimals; an infinite copy makes it infinite.
        self.assertEqual(copies_run(1, [0.1, 0.2])["gflops"], 0.3)
        infinite = copies_run(1, [None, 2.0], seconds=[0.0, 5.0])
        self.assertEqual((infinite["gflops"], infinite["spread"]), (None, None))


class CopyMoments(unittest.TestCase):
    """A copy's measurement starts when its header record has arrived,
    however its output is cut into reads, and ends when its process ends:
    at the moments the copy is given."""

    SIZE, HEAD, TAIL = report_parts(at_rate(4.0))
    END = 2.0
    # (what, [(moment, bytes that arrive then)], the start); the size record
    # alone does not start the measurement, the header does.
    CASES = [("record by record", [(0.25, SIZE), (0.5, HEAD), (0.75, TAIL)], 0.5),
             ("the header cut", [(0.25, SIZE + HEAD[:9]), (0.5, HEAD[9:] + TAIL[:3]),
                                 (0.75, TAIL[3:])], 0.5),
             ("two records at once", [(0.25, SIZE + HEAD), (0.75, TAIL)], 0.25),
             ("all read at the end", [], END)]

    def copy_of(self):
        """A copy of a process that has ended well, its pipes' other ends."""
        ends = [os.pipe(), os.pipe()]
        child = types.SimpleNamespace(stdout=os.fdopen(ends[0][0], "rb"),
                                      stderr=os.fdopen(ends[1][0], "rb"), returncode=0)
        for stream in (child.stdout, child.stderr):
            self.addCleanup(stream.close)
        return copies.Copy(3, child), ends[0][1], ends[1][1]

    def test_moments(self):
        for what, arrivals, start in self.CASES:
            with self.subTest(what):
                copy, out, err = self.copy_of()
                for moment, chunk in arrivals:
                    os.write(out, chunk.encode("ascii"))
                    copy.read(copy.child.stdout.fileno(), moment)
                if not arrivals:
                    os.write(out, (self.SIZE + self.HEAD + self.TAIL).encode("ascii"))
                os.close(out)
                os.close(err)
                copy.ended(self.END)
                record = copy.record()
                self.assertEqual((record["ok"], record["gflops"]), (True, 4.0), record)
                self.assertEqual((record["wall_start"], record["wall_end"]), (start, self.END))


class Summary(unittest.TestCase):
    """The summary of a series of copies: the aggregate's, every copy's
    rate, the runs' spread and overlap."""

    def test_figures(self):
        runs = [copies_run(1, [3.0, 5.0], overlap=0.8), copies_run(2, [4.0, 9.0]), FAILED]
        found = aggregate.summarize(runs)
        self.assertEqual(set(found), {"runs", "seconds", "gflops", "per_copy", "spread",
                                      "overlap"})
        self.assertEqual(found["runs"], 2)
        self.assertEqual(found["gflops"]["median"], 10.5)
        # Four copies' rates: the median of an even count, unlike the mean.
        self.assertEqual((found["per_copy"]["median"], found["per_copy"]["mean"]), (4.5, 5.25))
        self.assertEqual((found["per_copy"]["min"], found["per_copy"]["max"]), (3.0, 9.0))
        self.assertAlmostEqual(found["spread"]["median"], (0.6 + 4 / 9) / 2, places=12)
        self.assertEqual((found["overlap"]["min"], found["overlap"]["max"]), (0.8, 1.0))
        self.assertIsNone(aggregate.summarize([FAILED]))
        # Runs written before windows have no counts of counted multiplications.
        self.assertNotIn("counted", found)
        self.assertIsNone(aggregate.summarize([copies_run(1, [None, 2.0])])["spread"])


    def test_counted(self):
        # Each slot's counted multiplications, not all it ran: 2 and 1 in
        # the first run, 3 and 1 in the second (median of four counts 1.5).
        second = [[(2.0, 0.5, 1.0, False)] + [(2.0, 1.0 + k, 2.0 + k, True) for k in range(3)],
                  [(6.0, 1.0, 8.0, True), (None, 8.0, 9.5, False)]]
        runs = [windowed_run(1, TWO_SLOTS), windowed_run(2, second), FAILED]
        found = aggregate.summarize(runs)
        self.assertEqual((found["counted"]["min"], found["counted"]["median"],
                          found["counted"]["max"]), (1, 1.5, 3))
        self.assertAlmostEqual(found["gflops"]["median"], (9.163 + 11.453) / 2, places=9)
        # A run written before windows among them: no counts at all.
        self.assertNotIn("counted", aggregate.summarize(runs + [copies_run(4, [3.0, 4.0])]))


class Warnings(unittest.TestCase):
    """Runs whose copies did not measure at once or alike, at the limits."""

    OVERLAP = ("every slot had a copy running for less than 95% of the window in 1 of 2 runs "
               "(lowest 94.9%): a slot was idle between its copies")
    SPREAD = "the slowest copy's rate was below 90% of the fastest's in 1 of 2 runs (lowest 0.899)"

    def runs(self, overlaps, spreads):
        return [{"ok": True, "overlap": o, "spread": s} for o, s in zip(overlaps, spreads)]

    def test_limits(self):
        cases = [([0.96, 0.95], [1.0, 0.9], []),
                 ([0.96, 0.949], [1.0, 0.9], [self.OVERLAP]),
                 ([0.95, 1.0], [0.899, 0.95], [self.SPREAD]),
                 ([0.949, 0.96], [0.95, 0.899], [self.OVERLAP, self.SPREAD]),
                 ([1.0, 1.0], [None, 0.899], [self.SPREAD.replace("1 of 2 runs", "1 of 1 run")])]
        for overlaps, spreads, expected in cases:
            with self.subTest(overlaps=overlaps, spreads=spreads):
                found = run_warnings.copies_warnings(self.runs(overlaps, spreads))
                self.assertEqual([text[:len(start)] for text, start in zip(found, expected)],
                                 expected)
                self.assertEqual(len(found), len(expected))

    def test_few_counted(self):
        # Each run's slots' counted multiplications; a slot's uncounted
        # copies (two each here) are not among them. Runs without a window
        # are passed over.
        def run(counts):
            return {"ok": True, "overlap": 1.0, "spread": 1.0, "window": [0.0, 1.0],
                    "copies": [{"multiplications": [{"counted": False}] * 2
                                + [{"counted": True}] * count} for count in counts]}
        old = {"ok": True, "overlap": 1.0, "spread": 1.0, "copies": []}
        cases = [([[1, 2]], None), ([[1, 1, 1]], None), ([[1, 3]], "1 of 1 run (at worst 1 "
                                                                  "against 3)"),
                 ([[2, 5]], None), ([[6, 2]], "1 of 1 run (at worst 2 against 6)"),
                 ([[1, 3], [7, 2], [1, 2]], "2 of 3 runs (at worst 2 against 7)"),
                 ([[1, 5], [5, 1]], "2 of 2 runs (at worst 1 against 5)")]
        for counts, expected in cases:
            windowed = [run(found) for found in counts]
            for runs in (windowed, [old] + windowed):
                with self.subTest(counts=counts, old=len(runs) > len(counts)):
                    found = run_warnings.copies_warnings(runs)
                    if expected is None:
                        self.assertEqual(found, [])
                        continue
                    self.assertEqual(len(found), 1, found)
                    self.assertEqual(found[0], "a slot had at most a third of the counted "
                                     f"multiplications of another in {expected}: the window "
                                     "held too few of the slowest slot's multiplications to "
                                     "trust its rate; use an idle machine and one copy a "
                                     "physical core")

    def test_series(self):
        # The runs' spread advises an idle machine, not -c: every copy is pinned.
        runs = [copies_run(1, [3.0, 3.0]), copies_run(2, [4.0, 4.0])]
        found = run_warnings.copies_series_warnings({"warmup": True}, aggregate.summarize(runs), runs)
        self.assertEqual(len(found), 1)
        self.assertIn("the runs vary by", found[0])
        self.assertNotIn("-c CPU", found[0])

    def test_load_of_the_copies(self):
        # After the runs the load holds one for each copy that ran at once.
        cases = [({"load_average_after": [4.99, 0, 0], "copies": 4}, False),
                 ({"load_average_after": [5.01, 0, 0], "copies": 4}, True),
                 ({"load_average_after": [2.01, 0, 0]}, True)]
        for machine, busy in cases:
            with self.subTest(machine=machine):
                self.assertEqual(bool(run_warnings.machine_warnings(machine)), busy)


class Knee(unittest.TestCase):
    """The last step that raised the aggregate over the step before by at
    least 5% of it per copy added."""

    CASES = [
        ("linear", [(1, 1.0), (2, 2.0), (4, 4.0), (8, 8.0)], 8),
        ("flat after 4", [(1, 1.0), (2, 2.0), (4, 4.0), (8, 4.1)], 4),
        ("a dip", [(1, 1.0), (2, 1.9), (4, 3.6), (6, 3.4), (8, 3.5)], 4),
        # A later step that gains again is the knee: beyond it none gained.
        ("a dip and a rise", [(1, 1.0), (2, 2.0), (4, 1.5), (8, 3.0)], 8),
        ("just above", [(1, 10.0), (2, 10.51)], 2), ("just below", [(1, 10.0), (2, 10.49)], 1),
        ("at the limit", [(1, 20.0), (2, 21.0)], 2),
        # Two copies added need 10% of the step before: not 5%, nor 10% of one copy.
        ("two added, above", [(1, 10.0), (2, 20.0), (4, 22.1)], 4),
        ("two added, below", [(1, 10.0), (2, 20.0), (4, 21.9)], 2),
        ("none gained", [(1, 4.0), (2, 4.1), (4, 4.2)], 1),
        ("one step", [(1, 5.0)], 1), ("no steps", [], None),
    ]

    def test_curves(self):
        for what, points, expected in self.CASES:
            with self.subTest(what):
                self.assertEqual(scaling.knee(points), expected)

    def test_points_without_a_figure(self):
        # Steps without a median are passed over; without one copy's there is no knee.
        cases = [([(1, 1.0), (2, None), (4, 4.0)], 4), ([(1, None), (2, 2.0)], None),
                 ([(1, 1.0), (2, 0.0), (4, 4.0)], 4)]
        for points, expected in cases:
            with self.subTest(points=points):
                self.assertEqual(scaling.knee_of([{"copies": c, "aggregate": a} for c, a in points]),
                                 expected)


class Steps(unittest.TestCase):
    """The copy counts of the curve: by default powers of two and the most."""

    def test_default(self):
        cases = [(1, [1]), (2, [1, 2]), (3, [1, 2, 3]), (8, [1, 2, 4, 8]), (15, [1, 2, 4, 8, 15]),
                 (16, [1, 2, 4, 8, 16])]
        for count, expected in cases:
            with self.subTest(count=count):
                self.assertEqual(scaling.default_steps(count), expected)

    def test_given(self):
        malformed = "is not a list of copy counts of at least 1"
        cases = [("1,2,4,6,8", [1, 2, 4, 6, 8]), ("8,2", [1, 2, 8]), ("1", [1]),
                 ("2,2", "names 2 twice"), ("0,1", malformed), ("", malformed), ("a", malformed),
                 ("1,,2", malformed), ("1.5", malformed), ("-1", malformed),
                 ("\u0663", malformed), (" 2", malformed)]
        for text, expected in cases:
            with self.subTest(text=text):
                if isinstance(expected, list):
                    self.assertEqual(curve_file.parse_steps(text), expected)
                    continue
                with self.assertRaises(UsageError) as raised:
                    curve_file.parse_steps(text)
                self.assertIn(expected, str(raised.exception))


# The memory bound's line for processors 3 and 5: threads at 1.5 and 1.25
# GFLOPS on their CPU clocks, on them 80% of the time; the same line as a
# program that times the wall clock only prints it.
BOUND_LINE = bound_line([3, 5], [1.5, 1.25], passes=4, wall_share=0.8)
WALL_LINE = {key: value for key, value in BOUND_LINE.items()
             if key not in ("copy_cpu_seconds", "cpu_gb_per_s", "cpu_gflops")}


class BoundOutput(unittest.TestCase):
    """The memory bound's output: one JSON line of the step, else refused."""

    def line(self, base=BOUND_LINE, **changes):
        found = dict(base)
        for key, value in changes.items():
            if value is DELETE:
                del found[key]
            else:
                found[key] = value
        return (json.dumps(found) + "\n").encode()

    def test_good(self):
        # The CPU clocks' rates where the line has them, else the wall's;
        # each thread's rate on the same clock.
        for base, clock, share in ((BOUND_LINE, "cpu", 1.0), (WALL_LINE, "wall", 0.8)):
            with self.subTest(clock):
                found = bound.parse(self.line(base), [3, 5])
                self.assertEqual(found["clock"], clock)
                self.assertAlmostEqual(found["gflops"], 2.75 * share, places=9)
                self.assertAlmostEqual(found["gb_per_s"], 11.0 * share, places=9)
                self.assertAlmostEqual(found["wall_gflops"], 2.2, places=9)
                for thread, rate in zip(found["threads"], (1.5, 1.25)):
                    self.assertAlmostEqual(thread, rate * share, places=9)
                self.assertEqual((found["seconds"], found["passes"], found["ahead_bytes"]),
                                 (BOUND_LINE["seconds"], 4, 24576))
        # Fields it does not know are let be.
        self.assertAlmostEqual(bound.parse(self.line(threads="pinned"), [3, 5])["gflops"], 2.75)

    def test_refused(self):
        good = self.line()
        cases = [
            ("no line feed", good[:-1], "0 lines, not one"),
            ("two lines", good + good, "2 lines, not one"),
            ("a blank line first", b"\n" + good, "2 lines, not one"),
            ("nothing", b"", "0 lines, not one"),
            ("not JSON", b"copies=2\n", "a line that is not JSON"),
            ("a list", b"[2]\n", "JSON that is not an object"),
            ("not ASCII", good.replace(b'"passes"', '"p\u00e4sses"'.encode()),
             "output that is not ASCII"),
            ("too long", good[:-2] + b', "x": "' + b"y" * 5000 + b'"}\n', "not one short line"),
            ("NaN", good.replace(b"8.8", b"NaN"), "NaN, which is no JSON number"),
            ("Infinity", good.replace(b"2.2", b"Infinity"), "Infinity, which is no JSON number"),
            ("beyond a float", good.replace(b"8.8", b"1e999"), "gb_per_s Infinity, not a finite"),
            ("a huge integer", good.replace(b"8.8", b"1" + b"0" * 400), "gb_per_s 1000"),
            ("zero seconds", self.line(seconds=0), "seconds 0, not a finite number above 0"),
            ("negative rate", self.line(gflops=-1.0), "gflops -1.0, not a finite number above 0"),
            ("rate as text", self.line(gb_per_s="21.5"), 'gb_per_s "21.5", not a finite'),
            ("rate true", self.line(gflops=True), "gflops true, not a finite number above 0"),
            ("missing rate", self.line(gb_per_s=DELETE), "no gb_per_s"),
            ("missing processors", self.line(ran_on=DELETE), "no ran_on"),
            ("copies of another step", self.line(copies=3), "copies 3, not 2"),
            ("copies true", self.line(copies=True), "copies true, not 2"),
            ("copies as text", self.line(copies="2"), 'copies "2", not 2'),
            ("other processors", self.line(cpus=[3, 4]), "cpus [3, 4], not [3, 5]"),
            ("ran elsewhere", self.line(ran_on=[5, 3]), "ran_on [5, 3], not [3, 5]"),
            ("processors true", self.line(ran_on=[3, True]), "ran_on [3, true], not [3, 5]"),
            ("no passes", self.line(passes=0), "passes 0, not a whole number above 0"),
            ("passes of a half", self.line(passes=1.5), "passes 1.5, not a whole number"),
            ("no distance", self.line(ahead_bytes=DELETE), "no ahead_bytes"),
            ("a negative distance", self.line(ahead_bytes=-1), "ahead_bytes -1, not a whole"),
            ("a thread short", self.line(copy_passes=[4]), "copy_passes [4], not 2 numbers"),
            ("no thread's seconds", self.line(copy_seconds=DELETE), "no copy_seconds"),
            ("a thread of no time", self.line(copy_cpu_seconds=[0, 1.0]),
             "copy_cpu_seconds [0, 1.0], not 2 numbers above 0"),
            ("CPU clocks in part", self.line(cpu_gflops=DELETE),
             "copy_cpu_seconds, cpu_gb_per_s without cpu_gflops"),
            # The threads' rates must sum to the aggregate on their clock.
            ("a wall sum apart", self.line(gb_per_s=8.9), "gb_per_s 8.9, not the 8.8"),
            ("a CPU sum apart", self.line(cpu_gb_per_s=11.1), "cpu_gb_per_s 11.1, not the 11"),
            ("passes apart", self.line(copy_passes=[4, 5]), "not the 9.8"),
        ]
        for what, output, message in cases:
            with self.subTest(what):
                with self.assertRaises(bound.BadOutput) as raised:
                    bound.parse(output, [3, 5])
                self.assertIn(message, str(raised.exception))

    def test_program(self):
        # The program is run with the step's processors as its arguments.
        first = min(os.sched_getaffinity(0))
        with tempfile.TemporaryDirectory() as directory:
            def program(name, body):
                path = os.path.join(directory, name)
                with open(path, "w", encoding="ascii") as stream:
                    stream.write("#!/bin/bash\n" + textwrap.dedent(body))
                os.chmod(path, 0o755)
                return path
            echo = program("echo", f"""\
                echo '{json.dumps(bound_line([first], [7.5], wall_share=1.0))}'
                """)
            self.assertAlmostEqual(bound.measure(echo, [first], WIDE)["gb_per_s"], 30.0, places=9)
            # Only the program that outlasts any limit is given a short one.
            cases = [(program("refuses", "echo 'cannot pin to CPU 99' >&2\nexit 2\n"), WIDE,
                      "ended with exit status 2: cannot pin to CPU 99"),
                     (program("slow", "exec sleep 600\n"), 0.3, "timed out after 0.3 s"),
                     (program("silent", "exit 0\n"), WIDE, "printed 0 lines, not one"),
                     (os.path.join(directory, "missing"), WIDE, "no executable bound program at")]
            for path, timeout, message in cases:
                with self.subTest(path=path):
                    with self.assertRaises(UsageError) as raised:
                        bound.measure(bound.check_program(path), [first], timeout)
                    self.assertIn(message, str(raised.exception))
                    if "missing" not in path:
                        self.assertTrue(str(raised.exception).startswith(
                            f"the bound program {path} on CPU {first} "), raised.exception)


# A curve of steps 1, 2 and 4 in three rounds, medians unlike means. The
# one-copy aggregate median is 4.0; two copies: aggregates 6.5, 6, 11
# (median 6.5), copies 3.5, 3, 4, 2, 4, 7 (median 3.75); four copies:
# aggregates 6.9, 7.0, 6.7 (median 6.9, 6% above 6.5: more than 5%, not the
# 10% that two added copies need), copies' median 1.7.
ONE = [[4.0], [3.0], [5.0]]
TWO = [[3.5, 3.0], [4.0, 2.0], [4.0, 7.0]]
FOUR = [[1.8, 1.7, 1.7, 1.7], [1.9, 1.7, 1.7, 1.7], [1.6, 1.7, 1.7, 1.7]]


def measured(bounds, capped, threads):
    """A step's bounds as measured beside its runs: in each round the bound
    of `bounds`, 10% above it at the best distance, `capped`, and its
    threads' rates of `threads` (each round's the same share of it)."""
    return {"clock": "cpu", "ahead_bytes": 24576, "best_ahead_bytes": 49152,
            "sweep": [{"ahead_bytes": 24576, "gflops": 3.0}, {"ahead_bytes": 49152, "gflops": 3.3}],
            "rounds": [{"round": number, "gflops": gflops, "wall_gflops": 0.9 * gflops,
                        "gb_per_s": 4 * gflops, "seconds": 1.0, "passes": 2,
                        "best_gflops": 1.1 * gflops, "capped_gflops": cap,
                        "threads": [share * gflops for share in threads]}
                       for number, gflops, cap in zip((1, 2, 3), bounds, capped)]}


# Bounds below the ideal at one and four copies, above it at two, their
# medians 3, 9 and 10 and each round's apart. One copy's aggregates (4, 3
# and 5) exceed their bound (paired shares 1.333, 1.5, 1.429: median 1.429,
# not the 1.333 of the medians) and that at the best distance (3.3). A bound
# is exceeded by its paired share, not by the medians: two copies' paired
# share of their capped bound is 6.5 / 6.37, just beyond 2%, though their
# median 6.5 equals its median; four copies' is 6.9 / 6.8, within 2%,
# though their median 6.9 lies beyond 2% of its median 6.75.
BOUNDS = {1: measured((3.0, 2.0, 3.5), (4.1, 4.0, 4.2), [1.0]),
          2: measured((9.0, 8.0, 10.0), (6.37, 6.5, 6.5), [0.6, 0.4]),
          4: measured((10.0, 9.0, 11.0), (6.8, 6.7, 6.75), [0.25] * 4)}
EXCEEDED = [["gflops", "best_gflops"], ["capped_gflops"], []]
PLAN = [(1, [0]), (2, [0, 1]), (4, [0, 1, 2, 3])]
CURVE_CONTEXT = {"host": "bench1", "compiler": "GCC: (Debian 12.2.0-14) 12.2.0",
                 "runs_requested": 3, "date": "2024-05-06T07:08:09+00:00", "copies": 4,
                 "copy_cpus": [0, 1, 2, 3], "binary": "/opt/matbench", "warmup": False}


def curve_document(bounds=None, status="complete"):
    """The curve's document as the tool forms it."""
    runs = [[copies_run(number, rates) for number, rates in enumerate(step, 1)]
            for step in (ONE, TWO, FOUR)]
    orders = [{"round": number, "order": [counted.step_name(PLAN[p][0])
                                          for p in ((number - 1 + k) % 3 for k in range(3))]}
              for number in (1, 2, 3)]
    return curve_file.document(dict(CURVE_CONTEXT), PLAN, runs, orders, bounds or {}, status)


class CurveFigures(unittest.TestCase):
    """Each step against the one-copy figure and the bound; the knee."""

    def test_steps(self):
        document = curve_document(BOUNDS)
        self.assertEqual((document["kind"], document["version"], document["knee"]),
                         ("scale", 2, 2))
        self.assertEqual(document["rounds"][1], {"round": 2, "order": [2, 4, 1]})
        steps = document["steps"]
        self.assertEqual([(s["copies"], s["cpus"]) for s in steps], PLAN)
        self.assertEqual([s["summary"]["gflops"]["median"] for s in steps], [4.0, 6.5, 6.9])
        self.assertEqual([s["summary"]["per_copy"]["median"] for s in steps], [4.0, 3.75, 1.7])
        # Efficiency: per-copy median over one copy's; share: the aggregate
        # over copies times one copy's; ceiling: the lower of that and the bound.
        for key, expected in (("efficiency", [1.0, 0.9375, 0.425]),
                              ("share_of_ideal", [1.0, 0.8125, 6.9 / 16]),
                              ("share_of_ceiling", [4.0 / 3.0, 0.8125, 0.69])):
            for part, value in zip(steps, expected):
                self.assertAlmostEqual(part[key], value, places=12, msg=key)
        bounds = [s["bound"] for s in steps]
        self.assertEqual([b["rounds"] for b in bounds], [BOUNDS[1]["rounds"], BOUNDS[2]["rounds"],
                                                        BOUNDS[4]["rounds"]])
        self.assertEqual([b["gflops"] for b in bounds], [3.0, 9.0, 10.0])
        self.assertEqual([b["capped_gflops"] for b in bounds], [4.1, 6.5, 6.75])
        self.assertEqual([b["best_ahead_bytes"] for b in bounds], [49152] * 3)
        # The shares: the median of each round's aggregate over its bound.
        self.assertAlmostEqual(bounds[0]["shares"]["gflops"], 5.0 / 3.5, places=12)
        self.assertAlmostEqual(bounds[1]["shares"]["capped_gflops"], 6.5 / 6.37, places=12)
        self.assertAlmostEqual(bounds[2]["shares"]["capped_gflops"], 6.9 / 6.8, places=12)
        self.assertEqual([b["exceeded"] for b in bounds], EXCEEDED)
        # Each slot's copy against its thread of the bound in the same
        # round: two copies' first slot ran 3.5, 4 and 4 against streams
        # of 5.4, 4.8 and 6.
        self.assertEqual([slot["cpu"] for slot in bounds[1]["slots"]], [0, 1])
        first = bounds[1]["slots"][0]
        self.assertEqual(first["copy_gflops"], 4.0)
        self.assertAlmostEqual(first["stream_gflops"], 5.4, places=12)
        self.assertAlmostEqual(first["share"], 4.0 / 6.0, places=12)
        # Each exceeded bound is a warning that names both figures.
        self.assertEqual([w for w in document["warnings"] if "no bound here" in w], [
            "1 copy: the aggregate was 43% above the memory bound measured beside it in the "
            "median round (medians 4.0 and 3.0 GFLOPS): that bound is no bound here",
            "1 copy: the aggregate was 30% above the memory bound at the best prefetch distance "
            "measured beside it in the median round (medians 4.0 and 3.3 GFLOPS): that bound "
            "is no bound here",
            "2 copies: the aggregate was 2% above the capped memory bound measured beside it in "
            "the median round (medians 6.5 and 6.5 GFLOPS): that bound is no bound here"])
        without = curve_document()["steps"]
        self.assertEqual([set(s) for s in without], [{"copies", "cpus", "runs", "summary",
                                                      "efficiency", "share_of_ideal"}] * 3)

    def test_lines(self):
        document = curve_document()
        self.assertEqual(curve_file.status_line(document),
                         "3 rounds of 3 steps, every report well formed.")
        self.assertEqual(curve_file.knee_line(document), "knee: 2 copies, the last step that raised "
                         "the aggregate by at least 5% of the step before per copy added")
        document["knee"] = 4
        self.assertEqual(curve_file.knee_line(document), "knee: none up to 4 copies, where every step "
                         "raised the aggregate by at least 5% of the step before per copy added")
        self.assertEqual(curve_file.scale_rows(curve_document()), [
            ["copies", "aggregate GFLOPS", "per copy", "efficiency", "of ideal", "overlap"],
            ["1", "4.000", "4.000", "100.0%", "100.0%", "100.0%"],
            ["2", "6.500", "3.750", "93.8%", "81.2%", "100.0%"],
            ["4", "6.900", "1.700", "42.5%", "43.1%", "100.0%"]])


# A second run of two slots: the first counted three copies of 2 s, the
# second one of 6 s, its next cut at the window's end.
THREE_AND_ONE = [[(2.0, 0.5, 1.0, False)] + [(2.0, 1.0 + k, 2.0 + k, True) for k in range(3)],
                 [(6.0, 1.0, 8.0, True), (None, 8.0, 9.5, False)]]


def copies_series(older=False):
    """A complete series of two copies on processors 0 and 1, in two runs;
    as the tool wrote it before runs had windows, where `older`."""
    runs = ([copies_run(1, [3.0, 5.0], intervals=[(0.0, 5.0), (0.5, 5.2)], overlap=0.9),
             copies_run(2, [4.0, 9.0])] if older else
            [windowed_run(1, TWO_SLOTS), windowed_run(2, THREE_AND_ONE, overlap=0.99)])
    context_of = {**CURVE_CONTEXT, "copies": 2, "copy_cpus": [0, 1], "pinned_cpu": None}
    return series_file.document(context_of, runs, aggregate.summarize(runs), [], "complete")


class OlderFiles(unittest.TestCase):
    """A series of copies written before runs had windows is read, shown
    and checked as before; one with windows says what its figures are of."""

    OLDER = ["aggregate: GFLOPS the sum of the 2 copies' rates, seconds the slowest copy's",
             "per copy: median 4.500 GFLOPS (min 3.000, max 9.000); slowest / fastest copy "
             "0.522, all measuring at once 95.0% of a run (medians of the runs)"]
    NEWER = ["aggregate: GFLOPS the sum of the 2 copies' rates, each over its multiplications "
             "wholly inside the window in which all ran; seconds the slowest copy's a "
             "multiplication",
             "per copy: median 4.582 GFLOPS (min 2.863, max 8.590); slowest / fastest copy "
             "0.467, every copy running 98.0% of the window (medians of the runs); "
             "multiplications counted a copy: 1 to 3"]

    def test_read_and_shown(self):
        with tempfile.TemporaryDirectory() as directory:
            for older, lines in ((True, self.OLDER), (False, self.NEWER)):
                with self.subTest(older=older):
                    document = copies_series(older)
                    path = os.path.join(directory, f"{older}.json")
                    kinds.write_json(path, document)
                    loaded = kinds.load(path)
                    self.assertEqual(loaded, json.loads(json.dumps(document)))
                    self.assertEqual(series_file.copies_lines(loaded["context"], loaded["summary"]),
                                     lines)
                    self.assertIn("\n\n".join(lines), kinds.markdown(loaded))
                    if not older:
                        # A node's figures follow from each other: a slot's
                        # rate from its seconds, the run's from the slots'.
                        self.assertEqual(figures.check(loaded), [])
                    self.assertEqual("counted" in loaded["summary"], not older)


class Damaged(unittest.TestCase):
    """A series of copies or a curve from elsewhere is checked before use:
    status 2 and one line for each fault."""

    SERIES = [
        (("context", "copies"), "2", 'context.copies is "2", not a whole number of at least 1'),
        (("context", "copies"), 0, "context.copies is 0, not a whole number"),
        (("context", "copies"), 3, "runs[0] does not hold its 3 copies"),
        (("runs", 0, "copies"), DELETE, "runs[0] does not hold its 2 copies"),
        (("runs", 0, "overlap"), 1.5, "runs[0] has no overlap from 0 to 1"),
        (("runs", 0, "overlap"), DELETE, "runs[0] has no overlap from 0 to 1"),
        (("runs", 1, "copies", 1, "ok"), False, "runs[1] copy 2 is not a good copy"),
        (("runs", 1, "copies", 1), [], "runs[1] copy 2 is not a good copy"),
        (("runs", 1, "copies", 0, "cpu"), -1, "runs[1] copy 1 has no processor"),
        (("runs", 1, "copies", 0, "cpu"), True, "runs[1] copy 1 has no processor"),
        (("runs", 1, "copies", 0, "cpu"), 1, "runs[1] has two copies on one processor"),
        (("runs", 1, "copies", 0, "seconds"), "5", "runs[1] copy 1 has no seconds"),
        (("runs", 1, "copies", 0, "gflops"), -2.0, "runs[1] copy 1 has a rate that is not a"),
        (("runs", 1, "copies", 0, "wall_end"), None, "runs[1] copy 1 has no moments"),
        (("runs", 0, "window"), [1.0], "runs[0] has no window [start, end]"),
        (("runs", 0, "window"), [9.0, 1.0], "runs[0] has no window [start, end]"),
        (("runs", 0, "window", 1), "9", "runs[0] has no window [start, end]"),
        (("runs", 0, "window"), None, "runs[0] has no window [start, end]"),
        (("runs", 0, "copies", 1, "multiplications"), DELETE,
         "runs[0] copy 2 has no multiplications, each counted or not"),
        (("runs", 0, "copies", 0, "multiplications", 1, "counted"), 1,
         "runs[0] copy 1 has no multiplications, each counted or not"),
        (("runs", 0, "copies", 0, "multiplications", 3), "cut",
         "runs[0] copy 1 has no multiplications, each counted or not"),
        (("runs", 0, "copies", 1, "multiplications", 0, "counted"), False,
         "runs[0] copy 2 has no multiplication counted"),
        (("runs", 0, "copies", 0, "multiplications", 0, "counted"), True,
         "runs[0] copy 1 has a counted multiplication outside the window"),
        (("runs", 0, "copies", 0, "multiplications", 2, "wall_end"), 9.01,
         "runs[0] copy 1 has a counted multiplication outside the window"),
        (("runs", 0, "copies", 0, "multiplications", 2, "wall_start"), None,
         "runs[0] copy 1 has a counted multiplication outside the window"),
        (("runs", 1, "copies", 0, "multiplications", 2, "seconds"), DELETE,
         "runs[1] copy 1 has a counted multiplication without seconds"),
    ]
    CURVE = [
        (("steps",), [], "no steps"),
        (("steps", 0), DELETE, "steps that do not rise from 1 copy"),
        (("steps", 1, "copies"), 1, "step 2 does not name a processor for each copy"),
        (("steps", 2, "copies"), "4", "step 3 is not a step of copies"),
        (("steps", 1, "cpus"), [0, 0], "step 2 does not name a processor for each copy"),
        (("steps", 1, "cpus"), [0, True], "step 2 does not name a processor for each copy"),
        (("steps", 1, "runs"), None, "step 2 has no runs"),
        (("steps", 1, "runs", 0, "gflops"), "7", "step 2 run 1 has a rate that is not a number"),
        (("steps", 1, "runs", 0, "index"), 4, "step 2 run 1 has no round of the run"),
        (("steps", 1, "runs", 1, "index"), 1, "step 2 has two runs in one round"),
        (("steps", 1, "runs", 0, "copies"), [], "step 2 run 1 does not hold its 2 copies"),
        (("steps", 2, "runs", 2, "copies", 3, "seconds"), None,
         "step 3 run 3 copy 4 has no seconds"),
        (("steps", 0, "runs", 0, "ok"), False, "step 1 run 1 failed without a reason"),
        (("steps", 0, "bound"), {"gflops": 3.0}, "step 1 has a bound without its rates"),
        (("steps", 0, "bound", "gb_per_s"), 0, "step 1 has a bound without its rates"),
        (("steps", 0, "bound", "exceeded"), "gflops",
         "step 1 has a bound whose exceeded is not a list of its figures"),
        (("steps", 0, "bound", "exceeded"), ["ceiling"],
         "step 1 has a bound whose exceeded is not a list of its figures"),
        (("steps", 1, "bound", "rounds"), [], "step 2 has a bound without its rounds"),
        (("steps", 1, "bound", "rounds", 0, "threads"), [1.0],
         "step 2 has a bound round that is not one of its figures"),
        (("steps", 1, "bound", "rounds", 1, "capped_gflops"), -1,
         "step 2 has a bound round that is not one of its figures"),
        (("steps", 1, "bound", "rounds", 2, "round"), 1, "step 2 has bound rounds out of order"),
        (("steps", 1, "bound", "slots", 1, "cpu"), 3, "step 2 has a bound whose slots are not"),
        (("steps", 1, "bound", "slots"), DELETE, "step 2 has a bound whose slots are not"),
        (("steps", 1, "bound", "best_gflops"), "9", "step 2 has a bound whose figures are not"),
        (("steps", 2, "runs"), [], "a complete curve without a run of every step"),
        (("rounds",), {}, "no rounds"),
        (("rounds", 1, "order"), [2, 2, 1], "round 2 is not an order of the steps"),
        (("rounds", 1, "order"), ["2 copies", "4 copies", "1 copy"], "round 2 is not an order"),
        (("rounds", 2, "round"), 2, "round 3 is not an order of the steps"),
        (("knee",), 3, "a knee that is not one of the steps"),
        (("knee",), True, "a knee that is not one of the steps"),
        (("status",), "failed", "a failed run unlike its status"),
        (("status",), "done", "no status"),
        (("context", "runs_requested"), "3", "no context"),
        (("context", "compiler"), 12, "no context"),
    ]

    def setUp(self):
        scratch = tempfile.TemporaryDirectory()
        self.addCleanup(scratch.cleanup)
        self.dir = scratch.name

    def damaged(self, document, where, value):
        """The document with the value at `where`, written to a file."""
        changed = copy.deepcopy(document)
        edit(changed, where, value)
        path = os.path.join(self.dir, "damaged.json")
        kinds.write_json(path, changed)
        return path

    def test_sound(self):
        for document in (copies_series(), copies_series(older=True), curve_document(BOUNDS),
                         curve_document(status="interrupted")):
            path = os.path.join(self.dir, "sound.json")
            kinds.write_json(path, document)
            self.assertEqual(kinds.load(path), json.loads(json.dumps(document)))

    def test_series_of_copies(self):
        for where, value, message in self.SERIES:
            with self.subTest(message):
                path = self.damaged(copies_series(), where, value)
                with self.assertRaises(UsageError) as raised:
                    kinds.load(path)
                self.assertTrue(str(raised.exception).startswith(
                    f"{path}: damaged series: {message}"), raised.exception)

    def test_curve(self):
        for where, value, message in self.CURVE:
            with self.subTest(message):
                path = self.damaged(curve_document(BOUNDS), where, value)
                with self.assertRaises(UsageError) as raised:
                    kinds.load(path)
                self.assertIn(f"{path} is a damaged matbench-runs scaling curve: {message}",
                              str(raised.exception))

    # A bound whose figures disagree with its rounds, its runs or the
    # aggregate they are held against.
    BOUND = [
        (("steps", 1, "bound", "exceeded"), [],
         '2 copies, its bound\'s exceeded [] disagrees with its figures, which exceed '
         '["capped_gflops"]'),
        (("steps", 2, "bound", "exceeded"), ["capped_gflops"],
         '4 copies, its bound\'s exceeded ["capped_gflops"] disagrees with its figures, '
         'which exceed []'),
        (("steps", 2, "bound", "capped_gflops"), 6.9,
         "4 copies, its bound's capped_gflops disagrees with its rounds and runs"),
        (("steps", 0, "bound", "shares", "gflops"), 4.0 / 3.0,
         "1 copy, its bound's shares disagrees with its rounds and runs"),
        (("steps", 1, "bound", "slots", 0, "stream_gflops"), 5.0,
         "2 copies, its bound's slots disagrees with its rounds and runs"),
    ]

    def test_bound_disagrees(self):
        for where, value, message in self.BOUND:
            with self.subTest(message):
                path = self.damaged(curve_document(BOUNDS), where, value)
                with self.assertRaises(UsageError) as raised:
                    kinds.load(path)
                self.assertEqual(str(raised.exception),
                                 f"{path}: damaged matbench-runs scaling curve: {message}")

    def test_older_bound(self):
        # A bound without rounds, as the tool wrote it before, reads with
        # the bounds its aggregate exceeds made from its figures.
        document = curve_document(BOUNDS)
        for part in document["steps"]:
            part["bound"] = {key: part["bound"][key] for key in
                             ("gflops", "gb_per_s", "seconds", "passes", "capped_gflops")}
        path = os.path.join(self.dir, "older.json")
        kinds.write_json(path, document)
        self.assertEqual([part["bound"]["exceeded"] for part in kinds.load(path)["steps"]],
                         [["gflops"], [], ["capped_gflops"]])

    def test_commands(self):
        # Every command that reads files says so in one line: plot, which
        # takes curves, what is damaged; compare that it takes no curve,
        # damaged or not, and what to do with one.
        path = self.damaged(curve_document(), ("knee",), 3)
        series = os.path.join(self.dir, "series.json")
        kinds.write_json(series, copies_series())
        sound = os.path.join(self.dir, "curve.json")
        kinds.write_json(sound, curve_document())
        refused = ("matbench-runs: compare: {0} is a scaling curve; compare takes two series or "
                   "an interleaved run (a curve is plotted: matbench-runs plot {0} -o FILE.png)\n")
        damaged = (f"matbench-runs: {path} is a damaged matbench-runs scaling curve: a knee that "
                   "is not one of the steps\n")
        for arguments, said in (
                (["plot", path, "-o", os.path.join(self.dir, "p.png")], damaged),
                (["compare", path], refused.format(path)),
                (["compare", series, path], refused.format(path)),
                (["compare", series, sound], refused.format(sound))):
            with self.subTest(arguments=arguments):
                status, out, err = run_tool(TOOL, *arguments)
                self.assertEqual((status, out), (2, ""), err)
                self.assertEqual(err, said)


if __name__ == "__main__":
    unittest.main()
