#!/usr/bin/python3
"""The bounds program's benchmarks, listed, not run: each name once, in the
forms that `matbench-runs limits` reads, and a scalar stream at the kernel's
own prefetch distance (read from the kernel's source) and beyond it.

Environment: MATBENCH_BOUNDS, the built program.
"""
import os
import re
import subprocess
import sys
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
SOURCE = os.path.dirname(os.path.dirname(HERE))
sys.path.insert(0, os.path.join(SOURCE, "tools"))
from matbench_runs.limits import measures  # noqa: E402

PROGRAM = os.environ.get("MATBENCH_BOUNDS", "")
KERNEL = os.path.join(SOURCE, "src", "benchmark", "kernel.hpp")
TIMEOUT = 60


def kernel_distance():
    with open(KERNEL, encoding="ascii") as source:
        found = re.findall(r"PREFETCH_AHEAD_BYTES = ([0-9]+);", source.read())
    if len(found) != 1:
        raise AssertionError(f"{KERNEL}: {len(found)} definitions of PREFETCH_AHEAD_BYTES")
    return int(found[0])


def listed():
    """The benchmarks' names as the tool reads them (without /iterations:N)."""
    done = subprocess.run([PROGRAM, "--benchmark_list_tests"], capture_output=True, text=True,
                          timeout=TIMEOUT, check=False)
    if done.returncode != 0:
        raise AssertionError(f"{PROGRAM} --benchmark_list_tests: status {done.returncode}: {done.stderr}")
    return [line.split("/")[0] for line in done.stdout.splitlines()]


class Names(unittest.TestCase):
    def test_each_once_in_a_form_the_tool_reads(self):
        names = listed()
        self.assertEqual(len(names), len(set(names)), names)
        for name in names:
            with self.subTest(name=name):
                self.assertTrue(name in measures.FIXED or measures.STREAM.fullmatch(name), name)
        self.assertLessEqual(set(measures.FIXED), set(names))

    def test_streams_at_the_kernels_distance_and_beyond(self):
        distances = [int(match.group(1)) for match in map(measures.STREAM.fullmatch, listed()) if match]
        ahead = kernel_distance()
        self.assertIn(ahead, distances)
        self.assertIn(0, distances)
        self.assertTrue(any(distance > ahead for distance in distances), distances)
        self.assertTrue(any(0 < distance < ahead for distance in distances), distances)


if __name__ == "__main__":
    unittest.main()
