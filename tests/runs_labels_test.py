#!/usr/bin/python3
"""Labels that tell programs apart: program_label on build descriptions that
differ only in build type, only in flags (words added, changed, reordered),
only in the kernel's flags or revision, or not at all; unknown builds.

Environment: MATBENCH_RUNS (the command).
"""
import os
import sys
import unittest

sys.dont_write_bytecode = True
TOOL = os.environ.get("MATBENCH_RUNS", "")
sys.path.insert(0, os.path.dirname(TOOL))
from matbench_runs.files.provenance import program_label  # noqa: E402

RELEASE = {"compiler": "GNU 12.2.0", "build_type": "Release", "target": "x86_64",
           "flags": "-O3 -DNDEBUG -Wall", "kernel_flags": "-O3 -DNDEBUG -Wall -fno-tree-vectorize",
           "revision": "5a5c543"}


def build(**changes):
    """RELEASE with some fields changed."""
    return {**RELEASE, **changes}


def flagged(flags):
    """RELEASE with other flags, the kernel's following them as the build does."""
    return build(flags=flags, kernel_flags=f"{flags} -fno-tree-vectorize")


class ProgramLabel(unittest.TestCase):
    """Each case: the programs shown together, and their labels."""

    CASES = (
        ("build type only",
         [("vm", RELEASE, "GCC 12.2.0"), ("vm", build(build_type="MinSizeRel"), "GCC 12.2.0")],
         ["vm, Release, GCC 12.2.0", "vm, MinSizeRel, GCC 12.2.0"]),
        ("a flag changed",
         [("vm", RELEASE), ("vm", flagged("-O2 -DNDEBUG -Wall"))],
         ["vm, Release, GNU 12.2.0, flags -O3", "vm, Release, GNU 12.2.0, flags -O2"]),
        ("a flag added",
         [("a", RELEASE), ("b", flagged("-O3 -DNDEBUG -Wall -flto"))],
         ["a, Release, GNU 12.2.0, flags without -flto", "b, Release, GNU 12.2.0, flags -flto"]),
        ("the same flags in another order",
         [("a", RELEASE), ("b", flagged("-Wall -O3 -DNDEBUG"))],
         ["a, Release, GNU 12.2.0, flags -O3 -DNDEBUG -Wall",
          "b, Release, GNU 12.2.0, flags -Wall -O3 -DNDEBUG"]),
        ("three programs, two alike",
         [("a", RELEASE), ("b", RELEASE), ("c", flagged("-O1 -DNDEBUG -Wall"))],
         ["a, Release, GNU 12.2.0, flags -O3", "b, Release, GNU 12.2.0, flags -O3",
          "c, Release, GNU 12.2.0, flags -O1"]),
        ("the kernel's flags only",
         [("a", RELEASE), ("b", build(kernel_flags="-O3 -DNDEBUG -Wall"))],
         ["a, Release, GNU 12.2.0, kernel flags -fno-tree-vectorize",
          "b, Release, GNU 12.2.0, kernel flags without -fno-tree-vectorize"]),
        ("the revision only",
         [("a", RELEASE), ("a", build(revision="77c0e1f-dirty"))],
         ["a, Release, GNU 12.2.0, revision 5a5c543", "a, Release, GNU 12.2.0, revision 77c0e1f-dirty"]),
        ("alike: no flags named",
         [("a", RELEASE), ("b", RELEASE)],
         ["a, Release, GNU 12.2.0", "b, Release, GNU 12.2.0"]),
        ("an unknown build among known ones",
         [("a", RELEASE), ("old", None, "GCC 10.2.1"), ("older", None),
          ("b", flagged("-O2 -DNDEBUG -Wall"))],
         ["a, Release, GNU 12.2.0, flags -O3", "old, unknown build, GCC 10.2.1",
          "older, unknown build", "b, Release, GNU 12.2.0, flags -O2"]),
        ("no build type",
         [("a", build(build_type=""))], ["a, no build type, GNU 12.2.0"]),
    )

    def test_labels(self):
        for what, programs, labels in self.CASES:
            with self.subTest(what):
                self.assertEqual(program_label(programs), labels)

    def test_builds_told_apart(self):
        """Programs whose builds differ in any field a label shows get labels of their own."""
        for key, value in (("build_type", "Debug"), ("flags", "-O0"), ("kernel_flags", "-O0"),
                           ("target", "aarch64"), ("revision", "0000000")):
            with self.subTest(key):
                first, second = program_label([("vm", RELEASE), ("vm", build(**{key: value}))])
                self.assertNotEqual(first, second)


if __name__ == "__main__":
    unittest.main()
