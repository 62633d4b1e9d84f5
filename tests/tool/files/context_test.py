#!/usr/bin/python3
"""The readers of matbench-runs' machine context against a made-up /proc
and /sys in a temporary directory: known values from a known machine, and
unknown (None) wherever a file is missing, unreadable or malformed.

Environment: MATBENCH_RUNS (the command, beside which its package lies).
"""
import datetime
import os
import socket
import subprocess
import sys
import tempfile
import unittest

sys.dont_write_bytecode = True
sys.path.insert(0, os.path.dirname(os.environ.get("MATBENCH_RUNS", "")))
from matbench_runs import TOOL_VERSION  # noqa: E402
from matbench_runs.files import machine_context  # noqa: E402

CPU = "sys/devices/system/cpu"
THP = "sys/kernel/mm/transparent_hugepage/enabled"
# A directory where a file is expected: reading it fails as an unreadable file does.
UNREADABLE = object()

CPUINFO = """\
processor\t: 0
vendor_id\t: ExampleVendor
model name\t: Example CPU 9000 @ 2.10GHz
cpu MHz\t\t: 2095.078
flags\t\t: fpu vme de pse hypervisor lahf_lm

processor\t: 1
model name\t: The second processor's name
cpu MHz\t\t: 3900.000
"""


def cache(cpu, index, level, kind, size, shared):
    """The files of one cache of a processor; None leaves a file out."""
    base = f"{CPU}/cpu{cpu}/cache/index{index}"
    files = {"level": level, "type": kind, "size": size, "shared_cpu_list": shared}
    return {f"{base}/{name}": text for name, text in files.items() if text is not None}


def topology(cpu, package, core, siblings=None):
    """The topology files of a processor; None leaves its siblings out."""
    files = {f"{CPU}/cpu{cpu}/topology/physical_package_id": package,
             f"{CPU}/cpu{cpu}/topology/core_id": core}
    if siblings is not None:
        files[f"{CPU}/cpu{cpu}/topology/thread_siblings_list"] = siblings
    return files


def siblings(cpu, text):
    """The list of a processor's hardware threads."""
    return {f"{CPU}/cpu{cpu}/topology/thread_siblings_list": text}


# Steal, the 8th number, apart from its neighbours and from processor 0's.
STAT = "cpu  11 12 13 14 15 16 17 81 19 20\ncpu0 1 2 3 4 5 6 7 8 9 10\nintr 5 6\n"

# Four processors: 0 and 2 share a core, 3 is core 0 of a second package.
MACHINE = {
    "proc/cpuinfo": CPUINFO,
    "proc/meminfo": "MemFree:         812344 kB\nMemTotal:       16314468 kB\n",
    "proc/loadavg": "0.52 1.58 2.59 2/345 6789\n",
    "proc/stat": STAT,
    **topology(0, "0\n", "0\n", "0,2\n"), **topology(1, "0\n", "1\n", "1\n"),
    **topology(2, "0\n", "0\n", "0,2\n"), **topology(3, "1\n", "0\n", "3\n"),
    f"{CPU}/online": "0-3\n",
    **cache(0, 0, "1\n", "Data\n", "48K\n", "0,2\n"),
    **cache(0, 1, "1\n", "Instruction\n", "32K\n", "0,2\n"),
    **cache(0, 2, "2\n", "Unified\n", "1280K\n", "0,2\n"),
    **cache(0, 3, "3\n", "Unified\n", "30720K\n", "0-3\n"),
    **cache(1, 0, "1\n", "Data\n", "32K\n", "1\n"),
    **cache(1, 1, "one\n", UNREADABLE, "lots\n", "3-1\n"),
    f"{CPU}/cpu0/cpufreq/scaling_governor": "performance\n",
    f"{CPU}/cpu1/cpufreq/scaling_governor": "powersave\n",
    f"{CPU}/cpu2/cpufreq/scaling_governor": "schedutil\n",
    f"{CPU}/cpufreq/boost": "1\n",
    THP: "always [madvise] never\n",
}

CACHES_OF_CPU0 = [
    {"level": 1, "type": "Data", "size_bytes": 49152, "shared_by_cpus": 2},
    {"level": 1, "type": "Instruction", "size_bytes": 32768, "shared_by_cpus": 2},
    {"level": 2, "type": "Unified", "size_bytes": 1310720, "shared_by_cpus": 2},
    {"level": 3, "type": "Unified", "size_bytes": 31457280, "shared_by_cpus": 4},
]
CACHES_OF_CPU1 = [
    {"level": 1, "type": "Data", "size_bytes": 32768, "shared_by_cpus": 1},
    {"level": None, "type": None, "size_bytes": None, "shared_by_cpus": None},
]
READ_FIELDS = ("cpu_model", "cpu_mhz", "physical_cores", "memory_bytes", "governor", "boost",
               "transparent_huge_pages", "load_average_before", "virtual_machine",
               "smt_siblings_online")
# A batch scheduler's variables, which the tests' own environment may hold.
SCHEDULER_VARIABLES = ("SLURM_JOB_ID", "SLURM_ARRAY_TASK_ID", "SLURMD_NODENAME",
                       "JOB_COMPLETION_INDEX")
PROGRAM_FIELDS = {"binary", "binary_sha256", "compiler", "binary_comment", "build"}
SERIES_FIELDS = {"tool_version", "warmup", "runs_requested"}


def ticks_per_second():
    """The clock's ticks a second as getconf tells them, apart from the tool's own reading."""
    done = subprocess.run(["getconf", "CLK_TCK"], capture_output=True, text=True, timeout=60,
                          check=True)
    return int(done.stdout)


def clock_tick_seconds():
    """The clock tick as getconf tells it."""
    return 1.0 / ticks_per_second()


def lay_out(root, files):
    """Write the files, each given by its path below the root."""
    for relative, text in files.items():
        path = os.path.join(root, relative)
        if text is UNREADABLE:
            os.makedirs(path)
            continue
        os.makedirs(os.path.dirname(path), exist_ok=True)
        with open(path, "w", encoding="ascii") as stream:
            stream.write(text)


class FixtureTree(unittest.TestCase):
    """The readers pointed at trees of this case's own."""

    def setUp(self):
        scratch = tempfile.TemporaryDirectory()
        self.addCleanup(scratch.cleanup)
        self.scratch = scratch.name
        for name in ("PROC", "SYSFS_CPU", "THP_ENABLED"):
            self.addCleanup(setattr, machine_context, name, getattr(machine_context, name))
        for name in SCHEDULER_VARIABLES:
            if name in os.environ:
                self.addCleanup(os.environ.__setitem__, name, os.environ.pop(name))

    def tree(self, files):
        """A new tree of these files, where the readers now look."""
        root = tempfile.mkdtemp(dir=self.scratch)
        lay_out(root, files)
        machine_context.PROC = os.path.join(root, "proc")
        machine_context.SYSFS_CPU = os.path.join(root, CPU)
        machine_context.THP_ENABLED = os.path.join(root, THP)
        return root


class KnownMachine(FixtureTree):
    """Every field of the context of the made-up machine."""

    def test_every_field(self):
        binary = os.path.join(self.tree(MACHINE), "missing")
        before = datetime.datetime.now(datetime.timezone.utc).replace(microsecond=0)
        found = machine_context.collect(binary, None, False, 10, affinity=[3, 0, 2, 1])
        expected = {
            "host": socket.gethostname(), "cpu_model": "Example CPU 9000 @ 2.10GHz",
            "cpu_mhz": 2095.078, "logical_cpus": os.cpu_count(), "physical_cores": 3,
            "caches": CACHES_OF_CPU0, "memory_bytes": 16314468 * 1024,
            "kernel": os.uname().release, "governor": "performance", "boost": "on",
            "transparent_huge_pages": "madvise", "load_average_before": [0.52, 1.58, 2.59],
            "load_average_after": None, "clock_tick_seconds": clock_tick_seconds(),
            "binary": binary, "compiler": None,
            "binary_comment": None, "pinned_cpu": None, "warmup": False, "runs_requested": 10,
            "binary_sha256": None, "build": None, "tool_version": TOOL_VERSION,
            "allowed_cpus": [0, 1, 2, 3], "pinned": False, "smt_siblings_online": True,
            "virtual_machine": True, "steal_seconds": None, "scheduler": None,
        }
        self.assertEqual(set(found), set(expected) | {"date"})
        for field, value in expected.items():
            self.assertEqual(found[field], value, field)
        date = datetime.datetime.fromisoformat(found["date"])
        self.assertEqual(date.utcoffset(), datetime.timedelta(0))
        self.assertLessEqual(before, date)
        self.assertLess(date - before, datetime.timedelta(seconds=60))

    def test_pinned_processor(self):
        found = machine_context.collect(os.path.join(self.tree(MACHINE), "missing"), 1, True, 3)
        self.assertEqual(found["caches"], CACHES_OF_CPU1)
        self.assertEqual(found["governor"], "powersave")
        self.assertEqual((found["pinned_cpu"], found["warmup"], found["runs_requested"]),
                         (1, True, 3))
        self.assertEqual((found["allowed_cpus"], found["pinned"], found["smt_siblings_online"]),
                         ([1], True, False))

    def test_one_allowed_processor(self):
        # Pinned from outside, as by taskset: that processor's settings count.
        found = machine_context.collect(os.path.join(self.tree(MACHINE), "missing"), None, False, 3,
                                affinity={2})
        self.assertEqual((found["allowed_cpus"], found["pinned"], found["pinned_cpu"]),
                         ([2], True, None))
        self.assertEqual((found["governor"], found["smt_siblings_online"]), ("schedutil", True))

    def test_parts(self):
        # The machine's part and each program's can be had apart; the whole
        # context is both with the series' own fields.
        binary = os.path.join(self.tree(MACHINE), "missing")
        machine = machine_context.machine(None, {0, 1})
        program = machine_context.program(binary)
        whole = machine_context.collect(binary, None, False, 3, affinity={0, 1})
        self.assertEqual(set(program), PROGRAM_FIELDS)
        self.assertEqual(set(machine) & (PROGRAM_FIELDS | SERIES_FIELDS), set())
        self.assertEqual(set(whole), set(machine) | PROGRAM_FIELDS | SERIES_FIELDS)
        for field in set(machine) - {"date"}:
            self.assertEqual(whole[field], machine[field], field)

    def test_scheduler_in_the_environment(self):
        os.environ["SLURM_JOB_ID"] = "4242"
        self.addCleanup(os.environ.pop, "SLURM_JOB_ID")
        found = machine_context.machine(None, {0})
        self.assertEqual(found["scheduler"], {"SLURM_JOB_ID": "4242"})


class UnknownMachine(FixtureTree):
    """Nothing to read, or nothing readable: every read field is unknown."""

    def test_missing_and_unreadable(self):
        # Unreadable files of processor 0's four caches still tell that there are four.
        unknown_cache = dict.fromkeys(CACHES_OF_CPU0[0])
        cases = [("missing", {}, None),
                 ("unreadable", dict.fromkeys(MACHINE, UNREADABLE), [unknown_cache] * 4)]
        for what, files, caches in cases:
            with self.subTest(what):
                found = machine_context.collect(os.path.join(self.tree(files), "missing"), None,
                                                False, 1)
                for field in READ_FIELDS:
                    self.assertIsNone(found[field], field)
                self.assertEqual(found["caches"], caches)


class MalformedFiles(FixtureTree):
    """One reader at a time on files of every form it may meet."""

    CASES = [
        ("model name", {"proc/cpuinfo": "processor\t: 0\n"}, "cpu_model", None),
        ("empty model name", {"proc/cpuinfo": "model name\t:\n"}, "cpu_model", None),
        ("whole MHz", {"proc/cpuinfo": "cpu MHz\t: 2400\n"}, "cpu_mhz", 2400.0),
        ("MHz in words", {"proc/cpuinfo": "cpu MHz\t: fast\n"}, "cpu_mhz", None),
        ("MHz of two points", {"proc/cpuinfo": "cpu MHz\t: 2.4.0\n"}, "cpu_mhz", None),
        ("no MHz", {"proc/cpuinfo": "model name\t: X\n"}, "cpu_mhz", None),
        ("MemTotal in words", {"proc/meminfo": "MemTotal: lots kB\n"}, "memory_bytes", None),
        ("no MemTotal", {"proc/meminfo": "MemFree: 1 kB\n"}, "memory_bytes", None),
        ("two load averages", {"proc/loadavg": "0.50 0.60\n"}, "load_average", None),
        ("load in words", {"proc/loadavg": "0.50 high 0.70 1/2 3\n"}, "load_average", None),
        ("load not a number", {"proc/loadavg": "nan 0.60 0.70 1/2 3\n"}, "load_average", None),
        ("no core id", {**topology(0, "0", "0"), f"{CPU}/cpu1/topology/physical_package_id": "0"},
         "physical_cores", None),
        ("unreadable core id", {**topology(0, "0", "0"), **topology(1, "0", UNREADABLE)},
         "physical_cores", None),
        ("empty core id", {**topology(0, "0", "0"), **topology(1, "0", "\n")},
         "physical_cores", None),
        ("one core", {**topology(0, "0", "0"), **topology(1, "0", "0")}, "physical_cores", 1),
        ("empty governor", {f"{CPU}/cpu0/cpufreq/scaling_governor": "\n"}, "governor", None),
        ("boost off", {f"{CPU}/cpufreq/boost": "0\n"}, "boost", "off"),
        ("turbo", {f"{CPU}/intel_pstate/no_turbo": "0\n"}, "boost", "on"),
        ("no turbo", {f"{CPU}/intel_pstate/no_turbo": "1\n"}, "boost", "off"),
        ("boost of 2", {f"{CPU}/cpufreq/boost": "2\n"}, "boost", None),
        ("boost unreadable, no turbo", {f"{CPU}/cpufreq/boost": UNREADABLE,
                                        f"{CPU}/intel_pstate/no_turbo": "1\n"}, "boost", "off"),
        ("no_turbo of yes", {f"{CPU}/intel_pstate/no_turbo": "yes\n"}, "boost", None),
        ("huge pages always", {THP: "[always] madvise never\n"}, "thp", "always"),
        ("huge pages never", {THP: "always madvise [never]\n"}, "thp", "never"),
        ("no mode chosen", {THP: "always madvise never\n"}, "thp", None),
        ("empty mode", {THP: "always [] never\n"}, "thp", None),
        ("brackets reversed", {THP: "always ]madvise[ never\n"}, "thp", None),
        ("steal", {"proc/stat": STAT}, "steal", 81),
        ("steal of a processor only", {"proc/stat": "cpu0 1 2 3 4 5 6 7 8 9 10\n"}, "steal", None),
        ("a kernel without steal", {"proc/stat": "cpu  1 2 3 4 5 6 7\n"}, "steal", None),
        ("steal in words", {"proc/stat": "cpu  1 2 3 4 5 6 7 x 9 10\n"}, "steal", None),
        ("steal below zero", {"proc/stat": "cpu  1 2 3 4 5 6 7 -8 9 10\n"}, "steal", None),
        ("hypervisor", {"proc/cpuinfo": "flags\t: fpu hypervisor\n"}, "vm", True),
        ("no hypervisor", {"proc/cpuinfo": "flags\t: fpu vme\n"}, "vm", False),
        ("a flag that holds the word", {"proc/cpuinfo": "flags\t: fpu xhypervisor\n"}, "vm", False),
        ("no flags", {"proc/cpuinfo": "Features\t: fp asimd\n"}, "vm", None),
        ("empty flags", {"proc/cpuinfo": "flags\t:\n"}, "vm", None),
        ("a sibling online", MACHINE, "smt 0", True),
        ("no sibling", MACHINE, "smt 1", False),
        ("siblings neither", MACHINE, "smt 1 3", False),
        ("one with a sibling", MACHINE, "smt 1 2", True),
        ("a sibling offline", {**MACHINE, f"{CPU}/online": "0-1,3\n"}, "smt 0", False),
        ("online unknown", {**MACHINE, f"{CPU}/online": UNREADABLE}, "smt 0", None),
        ("online unknown, no sibling", {**MACHINE, f"{CPU}/online": "\n"}, "smt 1", False),
        ("siblings unknown", {**MACHINE, **siblings(1, UNREADABLE)}, "smt 1", None),
        ("siblings unknown, one known", {**MACHINE, **siblings(1, "")}, "smt 0 1", True),
        ("siblings of one unknown", {**MACHINE, **siblings(3, "3-")}, "smt 1 3", None),
        ("a processor not there", MACHINE, "smt 1 5", None),
        ("siblings at the limit", {**MACHINE, **siblings(1, "0-65535")}, "smt 1", True),
        ("too many siblings", {**MACHINE, **siblings(1, "0-65536")}, "smt 1", None),
        ("no processors", MACHINE, "smt", None),
    ]
    READERS = {
        "cpu_model": lambda: machine_context.cpuinfo_field("model name"),
        "cpu_mhz": machine_context.cpu_mhz,
        "memory_bytes": machine_context.memory_bytes,
        "load_average": machine_context.load_average,
        "physical_cores": machine_context.physical_cores,
        "governor": lambda: machine_context.governor(0),
        "boost": machine_context.boost,
        "thp": machine_context.transparent_huge_pages,
        "steal": machine_context.steal_ticks,
        "vm": machine_context.virtual_machine,
    }

    def read(self, reader):
        """What the named reader finds; 'smt 1 3' asks about processors 1 and 3."""
        name, *cpus = reader.split()
        if name == "smt":
            return machine_context.smt_siblings_online([int(cpu) for cpu in cpus])
        return self.READERS[reader]()

    def test_each_case(self):
        for what, files, reader, expected in self.CASES:
            with self.subTest(what):
                self.tree(files)
                self.assertEqual(self.read(reader), expected)


class StealTime(unittest.TestCase):
    """Seconds stolen between two readings of the counter, in its clock's ticks."""

    def test_readings(self):
        hertz = ticks_per_second()
        cases = [((100, 100 + 3 * hertz), 3.0), ((100, 100 + hertz // 2), 0.5), ((7, 7), 0.0),
                 ((150, 100), None), ((None, 100), None), ((100, None), None)]
        for readings, seconds in cases:
            with self.subTest(readings=readings):
                self.assertEqual(machine_context.steal_seconds(*readings), seconds)


class Conversions(unittest.TestCase):
    """Sizes and processor lists as sysfs writes them, and malformed ones."""

    def test_size_in_bytes(self):
        cases = [("32K", 32768), ("1280K", 1310720), ("32M", 33554432), ("1G", 1073741824),
                 ("512", 512), ("0K", 0), ("", None), (None, None), ("K", None), ("32X", None),
                 ("-1K", None), ("1.5M", None), ("32k", None), ("3_2K", None), ("32 K", None)]
        for text, expected in cases:
            with self.subTest(text=text):
                self.assertEqual(machine_context.size_in_bytes(text), expected)

    def test_cpu_list_count(self):
        cases = [("0-3,8", 5), ("5", 1), ("0-3,8-11", 8), ("0,2,4,6", 4), ("7-7", 1),
                 ("", None), (None, None), ("3-1", None), ("0-", None), ("-1", None),
                 ("a-b", None), ("0,,1", None), ("0-3 8", None), ("0-3-5", None)]
        for text, expected in cases:
            with self.subTest(text=text):
                self.assertEqual(machine_context.cpu_list_count(text), expected)


if __name__ == "__main__":
    unittest.main()
