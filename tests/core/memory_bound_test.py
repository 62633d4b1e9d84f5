#!/usr/bin/python3
"""The many-core memory bound program at its boundary: its JSON line, that
its threads ran where they were pinned, its rates on the wall clock and on
the threads' CPU clocks, that every copy streams until the
slowest has made its passes and counts what it made meanwhile, its prefetch
distance, and the processors and arguments it refuses. Every outcome checked
holds however busy the machine's processors are.

    memory_bound_test.py CASE...   (unittest names: OneProcessor, ...)

Environment: MATBENCH_MEMORY_BOUND, the built program. Cases that need two
processors end with status 77 (skipped) where only one is allowed.
"""
import json
import math
import os
import subprocess
import sys
import unittest

PROGRAM = os.environ.get("MATBENCH_MEMORY_BOUND", "")
SKIPPED = 77
REFUSED = 2
TIMEOUT = 60
ALLOWED = sorted(os.sched_getaffinity(0))
# Bytes of B each copy reads in one pass: 2048 × 2048 elements of 8 bytes.
BYTES_PER_PASS = 2048 * 2048 * 8
FIELDS = {"copies", "cpus", "passes", "ahead_bytes", "cap_gflops", "seconds", "gb_per_s", "gflops",
          "ran_on", "copy_passes", "copy_seconds", "copy_cpu_seconds", "cpu_gb_per_s", "cpu_gflops"}
# The kernel's prefetch distance, the default.
KERNEL_AHEAD = 6144
# Printed with nine significant digits.
CLOSE = 1e-6
# A thread's CPU clock and the wall clock are read a moment apart, so its
# CPU time may pass its wall time by that much (seconds).
CLOCKS_APART = 1e-3
# A cap far below any core's stream of B (2 GB/s); a capped copy may make up
# for a late column by a few, a pass at most 64 of its 2048 columns.
CAP_GFLOPS = 0.5
CATCH_UP = 64 / 2048
TWO_PROCESSOR_CASES = ("TwoProcessors", "SlowestCopy", "CappedCopies")


def run(*arguments):
    done = subprocess.run([PROGRAM, *arguments], capture_output=True, text=True, timeout=TIMEOUT,
                          check=False)
    return done.returncode, done.stdout, done.stderr


def reject_constant(name):
    raise ValueError(f"not JSON: {name}")


def is_integer(value):
    return isinstance(value, int) and not isinstance(value, bool)


def is_number(value):
    return isinstance(value, (int, float)) and not isinstance(value, bool)


def impossible_processor():
    """A processor below the affinity mask's size that this machine lacks."""
    with open("/sys/devices/system/cpu/possible", encoding="ascii") as possible:
        last = max(int(part.split("-")[-1]) for part in possible.read().strip().split(","))
    return last + 1


class Bound(unittest.TestCase):
    """Runs the program and checks its line."""

    def measure(self, cpus, passes=1, ahead=None, cap=None, last=None):
        given = (() if ahead is None else ("--ahead", str(ahead))) + \
            (() if cap is None else ("--cap", str(cap))) + \
            (() if last is None else ("--last", str(last)))
        status, out, err = run("--passes", str(passes), *given, *map(str, cpus))
        self.assertEqual(status, 0, err)
        self.assertEqual(err, "")
        self.assertTrue(out.endswith("\n") and out.count("\n") == 1, repr(out))
        result = json.loads(out, parse_constant=reject_constant)
        self.check_fields(result, cpus, passes, KERNEL_AHEAD if ahead is None else ahead)
        self.assertEqual(result["cap_gflops"], 0 if cap is None else cap)
        self.check_rates(result)
        return result

    def check_fields(self, result, cpus, passes, ahead):
        self.assertEqual(set(result), FIELDS)
        self.assertTrue(is_integer(result["copies"]))
        self.assertEqual(result["copies"], len(cpus))
        self.assertEqual(result["cpus"], list(cpus))
        self.assertTrue(is_integer(result["passes"]))
        self.assertEqual(result["passes"], passes)
        self.assertTrue(is_integer(result["ahead_bytes"]))
        self.assertEqual(result["ahead_bytes"], ahead)
        for name in ("cpus", "ran_on", "copy_passes"):
            self.assertTrue(all(is_integer(value) for value in result[name]), result[name])
        self.assertEqual(len(result["copy_passes"]), result["copies"])
        self.assertTrue(all(made >= passes for made in result["copy_passes"]),
                        "a copy counted fewer than its passes")
        self.assertEqual(result["ran_on"], list(cpus), "a thread ran elsewhere than pinned")
        for name in ("seconds", "gb_per_s", "gflops", "cpu_gb_per_s", "cpu_gflops"):
            self.assertTrue(is_number(result[name]), result[name])
            self.assertTrue(math.isfinite(result[name]) and result[name] > 0, result[name])

    def check_rates(self, result):
        copy_seconds = result["copy_seconds"]
        self.assertEqual(len(copy_seconds), result["copies"])
        self.assertTrue(all(is_number(s) and math.isfinite(s) and s > 0 for s in copy_seconds),
                        copy_seconds)
        # The sum of the copies' own rates, each its counted passes' bytes
        # over their time.
        expected = sum(made * BYTES_PER_PASS / seconds for made, seconds in
                       zip(result["copy_passes"], copy_seconds)) * 1e-9
        self.assertAlmostEqual(result["gb_per_s"] / expected, 1, delta=CLOSE)
        # One update, two operations, per 8-byte element.
        self.assertAlmostEqual(result["gflops"] / (result["gb_per_s"] / 8 * 2), 1, delta=CLOSE)
        # The same on each thread's CPU clock, which counts no more than the
        # wall clock: a thread is never on a processor longer than it exists.
        cpu_seconds = result["copy_cpu_seconds"]
        self.assertEqual(len(cpu_seconds), result["copies"])
        self.assertTrue(all(is_number(s) and math.isfinite(s) and s > 0 for s in cpu_seconds),
                        cpu_seconds)
        for on_cpu, on_wall in zip(cpu_seconds, copy_seconds):
            self.assertLessEqual(on_cpu, on_wall + CLOCKS_APART, result)
        expected = sum(made * BYTES_PER_PASS / seconds for made, seconds in
                       zip(result["copy_passes"], cpu_seconds)) * 1e-9
        self.assertAlmostEqual(result["cpu_gb_per_s"] / expected, 1, delta=CLOSE)
        self.assertAlmostEqual(result["cpu_gflops"] / (result["cpu_gb_per_s"] / 4), 1, delta=CLOSE)
        # Each copy counts passes inside the window only, from the last
        # copy's start to the last copy's passes.
        self.assertLessEqual(max(copy_seconds), result["seconds"] * (1 + CLOSE),
                             "a copy counted time outside the window")


class OneProcessor(Bound):
    def test_the_first_allowed_processor(self):
        result = self.measure(ALLOWED[:1], passes=3)
        self.assertEqual(result["copy_passes"], [3], "a single copy streams its passes only")

    def test_prefetch_distances(self):
        for ahead in (0, 1536, 24576):
            with self.subTest(ahead=ahead):
                self.measure(ALLOWED[:1], ahead=ahead)


class TwoProcessors(Bound):
    def test_the_first_two_allowed_processors(self):
        self.measure(ALLOWED[:2])

    def test_in_the_order_given(self):
        self.measure(ALLOWED[1::-1])


class CappedCopies(Bound):
    """With --cap, no copy streams faster than the cap allows (in GFLOPS, a
    quarter of its GB/s), however fast the memory."""

    def test_no_copy_beyond_its_cap(self):
        for ahead in (None, 0):
            with self.subTest(ahead=ahead):
                result = self.measure(ALLOWED[:2], passes=2, ahead=ahead, cap=CAP_GFLOPS)
                for made, seconds in zip(result["copy_passes"], result["copy_seconds"]):
                    rate = made * BYTES_PER_PASS / seconds * 1e-9 / 4
                    self.assertLessEqual(rate, CAP_GFLOPS * (1 + CATCH_UP), result)


class SlowestCopy(Bound):
    """The copy held back by --last makes its passes last, whatever else the
    machine runs: the window must be its time, and every other copy must go
    on streaming until then, counting more passes than its own."""

    PASSES = 3

    def test_the_window_is_the_slowest_copy_passes(self):
        for held in (1, 0):
            with self.subTest(held=held):
                cpus = ALLOWED[:2]
                result = self.measure(cpus, self.PASSES, last=cpus[held])
                slowed = result["copy_passes"][held]
                free = result["copy_passes"][1 - held]
                self.assertEqual(slowed, self.PASSES, result)
                self.assertGreater(free, self.PASSES, "the other copy stopped streaming early")


class Refusals(unittest.TestCase):
    """Status 2, a line on standard error and nothing on standard output."""

    def assertRefused(self, *arguments, says):
        status, out, err = run(*arguments)
        self.assertEqual(status, REFUSED, err)
        self.assertEqual(out, "")
        self.assertIn(says, err)

    def test_a_processor_beyond_any_affinity_mask(self):
        self.assertRefused("--passes", "1", "100000", says="100000")

    def test_a_processor_the_machine_lacks(self):
        cpu = str(impossible_processor())
        self.assertRefused("--passes", "1", str(ALLOWED[0]), cpu, says=f"processor {cpu}:")

    def test_a_processor_given_twice(self):
        cpu = str(ALLOWED[0])
        self.assertRefused("--passes", "1", cpu, cpu, says="twice")

    def test_no_processor(self):
        self.assertRefused("--passes", "1", says="no processor")

    def test_a_held_processor_not_given(self):
        first, other = str(ALLOWED[0]), str(ALLOWED[0] + 1)
        for last in (other, "x", "-1", ""):
            with self.subTest(last=last):
                self.assertRefused("--passes", "1", "--last", last, first, says="processor")
        self.assertRefused("--passes", "1", "--last", other, first, says=f"among those given: {other}")
        self.assertRefused(first, "--last", says="--last")

    def test_bad_passes(self):
        for passes in ("0", "-1", "x", "1.5", ""):
            with self.subTest(passes=passes):
                self.assertRefused("--passes", passes, str(ALLOWED[0]), says="passes")
        self.assertRefused(str(ALLOWED[0]), "--passes", says="--passes")

    def test_bad_distances(self):
        for ahead in ("-1", "x", "1.5", "", "1048577"):
            with self.subTest(ahead=ahead):
                self.assertRefused("--ahead", ahead, str(ALLOWED[0]), says="ahead")
        self.assertRefused(str(ALLOWED[0]), "--ahead", says="--ahead")

    def test_bad_caps(self):
        for cap in ("0", "-1", "x", "", "1001", "nan", "inf", "1e999", "2x"):
            with self.subTest(cap=cap):
                self.assertRefused("--cap", cap, str(ALLOWED[0]), says="cap")
        self.assertRefused(str(ALLOWED[0]), "--cap", says="--cap")

    def test_not_a_processor(self):
        for cpu in ("-1", "x", "1x", " 1", "+1"):
            with self.subTest(cpu=cpu):
                self.assertRefused("--passes", "1", cpu, says="processor")


if __name__ == "__main__":
    two_needed = any(case.split(".")[0] in TWO_PROCESSOR_CASES for case in sys.argv[1:])
    if two_needed and len(ALLOWED) < 2:
        print("SKIPPED: one processor allowed")
        sys.exit(SKIPPED)
    unittest.main()
