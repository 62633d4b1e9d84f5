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
from matbench_runs import context  # noqa: E402

CPU = "sys/devices/system/cpu"
THP = "sys/kernel/mm/transparent_hugepage/enabled"
# A directory where a file is expected: reading it fails as an unreadable file does.
UNREADABLE = object()

CPUINFO = """\
processor\t: 0
vendor_id\t: ExampleVendor
model name\t: Example CPU 9000 @ 2.10GHz
cpu MHz\t\t: 2095.078

processor\t: 1
model name\t: The second processor's name
cpu MHz\t\t: 3900.000
"""


def cache(cpu, index, level, kind, size, shared):
    """The files of one cache of a processor; None leaves a file out."""
    base = f"{CPU}/cpu{cpu}/cache/index{index}"
    files = {"level": level, "type": kind, "size": size, "shared_cpu_list": shared}
    return {f"{base}/{name}": text for name, text in files.items() if text is not None}


def topology(cpu, package, core):
    """The topology files of a processor."""
    return {f"{CPU}/cpu{cpu}/topology/physical_package_id": package,
            f"{CPU}/cpu{cpu}/topology/core_id": core}


# Four processors: 0 and 2 share a core, 3 is core 0 of a second package.
MACHINE = {
    "proc/cpuinfo": CPUINFO,
    "proc/meminfo": "MemFree:         812344 kB\nMemTotal:       16314468 kB\n",
    "proc/loadavg": "0.52 1.58 2.59 2/345 6789\n",
    **topology(0, "0\n", "0\n"), **topology(1, "0\n", "1\n"),
    **topology(2, "0\n", "0\n"), **topology(3, "1\n", "0\n"),
    **cache(0, 0, "1\n", "Data\n", "48K\n", "0,2\n"),
    **cache(0, 1, "1\n", "Instruction\n", "32K\n", "0,2\n"),
    **cache(0, 2, "2\n", "Unified\n", "1280K\n", "0,2\n"),
    **cache(0, 3, "3\n", "Unified\n", "30720K\n", "0-3\n"),
    **cache(1, 0, "1\n", "Data\n", "32K\n", "1\n"),
    **cache(1, 1, "one\n", UNREADABLE, "lots\n", "3-1\n"),
    f"{CPU}/cpu0/cpufreq/scaling_governor": "performance\n",
    f"{CPU}/cpu1/cpufreq/scaling_governor": "powersave\n",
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
               "transparent_huge_pages", "load_average_before")


def clock_tick_seconds():
    """The clock tick as getconf tells it, apart from the tool's own reading."""
    done = subprocess.run(["getconf", "CLK_TCK"], capture_output=True, text=True, timeout=10,
                          check=True)
    return 1.0 / int(done.stdout)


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
            self.addCleanup(setattr, context, name, getattr(context, name))

    def tree(self, files):
        """A new tree of these files, where the readers now look."""
        root = tempfile.mkdtemp(dir=self.scratch)
        lay_out(root, files)
        context.PROC = os.path.join(root, "proc")
        context.SYSFS_CPU = os.path.join(root, CPU)
        context.THP_ENABLED = os.path.join(root, THP)
        return root


class KnownMachine(FixtureTree):
    """Every field of the context of the made-up machine."""

    def test_every_field(self):
        binary = os.path.join(self.tree(MACHINE), "missing")
        before = datetime.datetime.now(datetime.timezone.utc).replace(microsecond=0)
        found = context.collect(binary, None, False, 10)
        expected = {
            "host": socket.gethostname(), "cpu_model": "Example CPU 9000 @ 2.10GHz",
            "cpu_mhz": 2095.078, "logical_cpus": os.cpu_count(), "physical_cores": 3,
            "caches": CACHES_OF_CPU0, "memory_bytes": 16314468 * 1024,
            "kernel": os.uname().release, "governor": "performance", "boost": "on",
            "transparent_huge_pages": "madvise", "load_average_before": [0.52, 1.58, 2.59],
            "load_average_after": None, "clock_tick_seconds": clock_tick_seconds(),
            "binary": binary, "compiler": None,
            "binary_comment": None, "pinned_cpu": None, "warmup": False, "runs_requested": 10,
        }
        self.assertEqual(set(found), set(expected) | {"date"})
        for field, value in expected.items():
            self.assertEqual(found[field], value, field)
        date = datetime.datetime.fromisoformat(found["date"])
        self.assertEqual(date.utcoffset(), datetime.timedelta(0))
        self.assertLessEqual(before, date)
        self.assertLess(date - before, datetime.timedelta(seconds=60))

    def test_pinned_processor(self):
        found = context.collect(os.path.join(self.tree(MACHINE), "missing"), 1, True, 3)
        self.assertEqual(found["caches"], CACHES_OF_CPU1)
        self.assertEqual(found["governor"], "powersave")
        self.assertEqual((found["pinned_cpu"], found["warmup"], found["runs_requested"]),
                         (1, True, 3))


class UnknownMachine(FixtureTree):
    """Nothing to read, or nothing readable: every read field is unknown."""

    def test_missing_and_unreadable(self):
        # Unreadable files of processor 0's four caches still tell that there are four.
        unknown_cache = dict.fromkeys(CACHES_OF_CPU0[0])
        cases = [("missing", {}, None),
                 ("unreadable", dict.fromkeys(MACHINE, UNREADABLE), [unknown_cache] * 4)]
        for what, files, caches in cases:
            with self.subTest(what):
                found = context.collect(os.path.join(self.tree(files), "missing"), None, False, 1)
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
    ]
    READERS = {
        "cpu_model": lambda: context.cpuinfo_field("model name"),
        "cpu_mhz": context.cpu_mhz,
        "memory_bytes": context.memory_bytes,
        "load_average": context.load_average,
        "physical_cores": context.physical_cores,
        "governor": lambda: context.governor(0),
        "boost": context.boost,
        "thp": context.transparent_huge_pages,
    }

    def test_each_case(self):
        for what, files, reader, expected in self.CASES:
            with self.subTest(what):
                self.tree(files)
                self.assertEqual(self.READERS[reader](), expected)


class Conversions(unittest.TestCase):
    """Sizes and processor lists as sysfs writes them, and malformed ones."""

    def test_size_in_bytes(self):
        cases = [("32K", 32768), ("1280K", 1310720), ("32M", 33554432), ("1G", 1073741824),
                 ("512", 512), ("0K", 0), ("", None), (None, None), ("K", None), ("32X", None),
                 ("-1K", None), ("1.5M", None), ("32k", None), ("3_2K", None), ("32 K", None)]
        for text, expected in cases:
            with self.subTest(text=text):
                self.assertEqual(context.size_in_bytes(text), expected)

    def test_cpu_list_count(self):
        cases = [("0-3,8", 5), ("5", 1), ("0-3,8-11", 8), ("0,2,4,6", 4), ("7-7", 1),
                 ("", None), (None, None), ("3-1", None), ("0-", None), ("-1", None),
                 ("a-b", None), ("0,,1", None), ("0-3 8", None), ("0-3-5", None)]
        for text, expected in cases:
            with self.subTest(text=text):
                self.assertEqual(context.cpu_list_count(text), expected)


if __name__ == "__main__":
    unittest.main()
