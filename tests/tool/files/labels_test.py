#!/usr/bin/python3
"""Labels that tell programs apart: program_label on build descriptions that
differ only in build type, only in flags (words added, changed, reordered;
warning options, which change no program, left out), only in the kernel's
flags or revision, or not at all; unknown builds.

The tables and legends that name series by them, and warnings of one kind
printed once for the series they concern.

Environment: MATBENCH_RUNS (the command).
"""
import json
import os
import sys
import tempfile
import unittest

sys.dont_write_bytecode = True
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), os.pardir, "support"))
from stand_in import read_json, run_tool, series_file  # noqa: E402

TOOL = os.environ.get("MATBENCH_RUNS", "")
sys.path.insert(0, os.path.dirname(TOOL))
from matbench_runs.files.provenance import program_label  # noqa: E402

RELEASE = {"compiler": "GNU 12.2.0", "build_type": "Release", "target": "x86_64",
           "flags": "-O3 -DNDEBUG -Wall", "kernel_flags": "-O3 -DNDEBUG -Wall -fno-tree-vectorize",
           "revision": "5a5c543"}


def build(**changes):
    """RELEASE with some fields changed."""
    return {**RELEASE, **changes}


# As the build describes a clang++ build of the same flags: warning options
# of its own, and the kernel's options for it.
CLANG = build(compiler="Clang 14.0.6", flags="-O3 -DNDEBUG -Wall -Wno-overriding-t-option",
              kernel_flags="-O3 -DNDEBUG -Wall -Wno-overriding-t-option -fno-vectorize")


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
         [("a", RELEASE), ("b", flagged("-DNDEBUG -Wall -O3"))],
         ["a, Release, GNU 12.2.0, flags -O3 -DNDEBUG", "b, Release, GNU 12.2.0, flags -DNDEBUG -O3"]),
        # Warning options change no program, and the kernel's own options
        # are its compiler's: the compilers tell these apart.
        ("another compiler with its own warning and kernel options",
         [("gcc", RELEASE), ("clang", CLANG)],
         ["gcc, Release, GNU 12.2.0", "clang, Release, Clang 14.0.6"]),
        ("the kernel's flags of one compiler, beside another compiler",
         [("a", RELEASE), ("b", build(kernel_flags="-O3 -DNDEBUG -Wall")), ("clang", CLANG)],
         ["a, Release, GNU 12.2.0, kernel flags -fno-tree-vectorize",
          "b, Release, GNU 12.2.0, kernel flags without -fno-tree-vectorize",
          "clang, Release, Clang 14.0.6"]),
        ("a warning option moved", [("a", RELEASE), ("b", flagged("-Wall -O3 -DNDEBUG"))],
         ["a, Release, GNU 12.2.0", "b, Release, GNU 12.2.0"]),
        ("a level changed beside warning options",
         [("a", RELEASE), ("b", flagged("-O2 -DNDEBUG -Wall -Wextra -Werror"))],
         ["a, Release, GNU 12.2.0, flags -O3", "b, Release, GNU 12.2.0, flags -O2"]),
        ("an option passed on to the linker",
         [("a", RELEASE), ("b", flagged("-O3 -DNDEBUG -Wall -Wl,--as-needed"))],
         ["a, Release, GNU 12.2.0, flags without -Wl,--as-needed",
          "b, Release, GNU 12.2.0, flags -Wl,--as-needed"]),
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
         ["a, Release, GNU 12.2.0, flags -O3", "old, GCC 10.2.1", "older, unknown build",
          "b, Release, GNU 12.2.0, flags -O2"]),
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


# Warnings the two series were measured with: one kind with other figures,
# one alike, one of A alone.
CARRIED_A = ["the runs vary by 20.4% (coefficient of variation above 5%)",
             "the machine was busy", "run 3 is an outlier"]
CARRIED_B = ["the runs vary by 7.1% (coefficient of variation above 5%)", "the machine was busy"]


class Shown(unittest.TestCase):
    """Series files of builds that differ in one field, compared and plotted."""

    def setUp(self):
        self.scratch = tempfile.TemporaryDirectory()
        self.base = read_json(series_file(TOOL, self.scratch.name, "base", [5.0, 5.1, 4.9, 5.0]))

    def tearDown(self):
        self.scratch.cleanup()

    def written(self, name, build, warnings=()):
        """The base series as of a program of this build, with these warnings."""
        document = {**self.base, "context": {**self.base["context"], "build": build,
                                             "compiler": "GCC: (Debian 12.2.0-14) 12.2.0"},
                    "warnings": list(warnings)}
        path = os.path.join(self.scratch.name, name + ".json")
        with open(path, "w", encoding="utf-8") as stream:
            json.dump(document, stream)
        return path, document

    def test_compare_and_plot(self):
        from matbench_runs.plots import series_picture
        host = self.base["context"]["host"]
        for what, other, words in (
                ("build type", build(build_type="MinSizeRel"), ("Release", "MinSizeRel")),
                ("flags", flagged("-O2 -DNDEBUG -Wall"), ("Release, GCC 12.2.0, flags -O3",
                                                          "Release, GCC 12.2.0, flags -O2"))):
            with self.subTest(what):
                path_a, a = self.written("a", RELEASE)
                path_b, b = self.written("b", other)
                status, out, err = run_tool(TOOL, "compare", path_a, path_b)
                self.assertEqual(status, 0, err)
                lines = out.splitlines()
                expected = [f"{host}, {words[0]}" if "flags" in words[0] else
                            f"{host}, {words[0]}, GCC 12.2.0",
                            f"{host}, {words[1]}" if "flags" in words[1] else
                            f"{host}, {words[1]}, GCC 12.2.0"]
                self.assertTrue(lines[0].startswith(f"A: {path_a} ({expected[0]}): "), lines[0])
                self.assertTrue(lines[1].startswith(f"B: {path_b} ({expected[1]}): "), lines[1])
                self.assertEqual(series_picture.series_labels([path_a, path_b], [a, b]), expected)

    def test_warnings_once(self):
        path_a, _ = self.written("a", RELEASE, CARRIED_A)
        path_b, _ = self.written("b", RELEASE, CARRIED_B)
        status, _, err = run_tool(TOOL, "compare", path_a, path_b)
        self.assertEqual(status, 0, err)
        carried = [line for line in err.splitlines() if "measured with a warning" in line]
        self.assertEqual(carried, [
            "warning: A, B were measured with a warning: the runs vary by 20.4% (coefficient of "
            "variation above 5%) (as of A; B: 7.1%)",
            "warning: A, B were measured with a warning: the machine was busy",
            "warning: A was measured with a warning: run 3 is an outlier"])


if __name__ == "__main__":
    unittest.main()
