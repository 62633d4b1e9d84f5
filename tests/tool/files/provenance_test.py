#!/usr/bin/python3
"""The provenance matbench-runs records: the build description from the
built program and from small hand-made ELF images, damaged in every way it
is checked for; the program's digest; the tool's version; the processors
the runs were allowed; the steal time and a batch scheduler's ids.

Environment: MATBENCH_RUNS (the command), MATBENCH_BINARY (a built
matbench), MATBENCH_COMPILER (its compiler id and version, "GNU 12.2.0") and
MATBENCH_BUILD_TYPE (its build type).
"""
import os
import struct
import subprocess
import sys
import tempfile
import unittest

sys.dont_write_bytecode = True
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), os.pardir, "support"))
from stand_in import TOOL_SECONDS, StandIn, read_json, report, run_tool  # noqa: E402

TOOL = os.environ.get("MATBENCH_RUNS", "")
sys.path.insert(0, os.path.dirname(TOOL))
from matbench_runs.files import provenance  # noqa: E402
from matbench_runs.files import machine_context  # noqa: E402

PROGRAM_FIELDS = {"binary", "binary_sha256", "compiler", "binary_comment", "build"}
SCHEDULER_VARIABLES = ("SLURM_JOB_ID", "SLURM_ARRAY_TASK_ID", "SLURMD_NODENAME",
                       "JOB_COMPLETION_INDEX")

# As the build writes it; a value may hold '=', and the revision a suffix.
DESCRIPTION = (b"compiler=GNU 12.2.0\nbuild_type=Release\ntarget=x86_64\nflags=-O2 -DX=1\n"
               b"kernel_flags=-O2 -DX=1 -fno-tree-vectorize\nrevision=5a5c543-dirty\n\0")
FIELDS = {"compiler": "GNU 12.2.0", "build_type": "Release", "target": "x86_64",
          "flags": "-O2 -DX=1", "kernel_flags": "-O2 -DX=1 -fno-tree-vectorize",
          "revision": "5a5c543-dirty"}
# The limits: 2048 bytes a value, 8192 the whole section.
LONGEST_VALUE = 2048
LARGEST_SECTION = 8192


def with_flags(flags):
    """The description with these flags in place of its own."""
    return DESCRIPTION.replace(b"flags=-O2 -DX=1\n", b"flags=" + flags + b"\n", 1)


def elf_image(sections, wide=True, order="<", headers_first=False):
    """An ELF image of the section names and these sections (name: contents)
    in turn, each of type PROGBITS; the section headers last, as linkers lay
    them out, or first, so that the image ends in the last section."""
    names, name_offsets = b"\0", []
    for name in [".shstrtab", *sections]:
        name_offsets.append(len(names))
        names += name.encode() + b"\0"
    contents = [names, *sections.values()]
    layout = order + ("IIQQQQIIQQ" if wide else "IIIIIIIIII")
    elf_header = 64 if wide else 52
    table = struct.calcsize(layout) * (len(contents) + 1)
    offset = elf_header + (table if headers_first else 0)
    headers = [struct.pack(layout, *[0] * 10)]
    for name, body in zip(name_offsets, contents):
        headers.append(struct.pack(layout, name, 1, 0, 0, offset, len(body), 0, 0, 1, 0))
        offset += len(body)
    body, headers = b"".join(contents), b"".join(headers)
    image = bytearray(elf_header) + (headers + body if headers_first else body + headers)
    image[:7] = b"\x7fELF" + bytes([2 if wide else 1, 1 if order == "<" else 2, 1])
    # e_shoff, then e_shentsize, e_shnum and e_shstrndx.
    struct.pack_into(order + ("Q" if wide else "I"), image, 0x28 if wide else 0x20,
                     elf_header if headers_first else elf_header + len(body))
    struct.pack_into(order + "HHH", image, 0x3A if wide else 0x2E, struct.calcsize(layout),
                     len(contents) + 1, 1)
    return bytes(image)


class Scratch(unittest.TestCase):
    """Each case in a directory of its own."""

    def setUp(self):
        scratch = tempfile.TemporaryDirectory()
        self.addCleanup(scratch.cleanup)
        self.dir = scratch.name

    def file(self, name, contents=None):
        """A path in the scratch directory, written with these bytes if given."""
        path = os.path.join(self.dir, name)
        if contents is not None:
            with open(path, "wb") as stream:
                stream.write(contents)
        return path


class BuiltProgram(unittest.TestCase):
    """The program part of the context of the program this build made."""

    def test_program(self):
        binary = os.environ["MATBENCH_BINARY"]
        found = machine_context.program(binary)
        self.assertEqual(set(found), PROGRAM_FIELDS)
        build = found["build"]
        self.assertIsNotNone(build, "no build description in the built program")
        self.assertEqual(set(build), set(FIELDS))
        self.assertEqual(build["compiler"], os.environ["MATBENCH_COMPILER"])
        self.assertEqual(build["build_type"], os.environ["MATBENCH_BUILD_TYPE"])
        for field in ("target", "revision"):
            self.assertRegex(build[field], r"^[!-~]+$", field)
        done = subprocess.run(["sha256sum", binary], capture_output=True, text=True,
                              timeout=30, check=True)
        self.assertEqual(found["binary_sha256"], done.stdout.split()[0])


class HandMadeImages(Scratch):
    """Build descriptions in small ELF images: as written, and damaged."""

    CASES = [
        ("as the build writes it", DESCRIPTION, FIELDS),
        ("padded with NULs by the linker", DESCRIPTION + b"\0" * 6, FIELDS),
        ("in another order", b"\n".join(reversed(DESCRIPTION[:-2].split(b"\n"))) + b"\n\0",
         FIELDS),
        ("no build type", DESCRIPTION.replace(b"=Release", b"="), {**FIELDS, "build_type": ""}),
        ("a value at the limit", with_flags(b"x" * LONGEST_VALUE),
         {**FIELDS, "flags": "x" * LONGEST_VALUE}),
        ("the section at the limit",
         DESCRIPTION + b"\0" * (LARGEST_SECTION - len(DESCRIPTION)), FIELDS),
        ("a value above the limit", with_flags(b"x" * (LONGEST_VALUE + 1)), None),
        ("the section above the limit",
         DESCRIPTION + b"\0" * (LARGEST_SECTION + 1 - len(DESCRIPTION)), None),
        ("values under the limit, too many in all",
         b"".join(f"{key}={'x' * 1700}\n".encode() for key in FIELDS) + b"\0", None),
        ("no NUL", DESCRIPTION[:-1], None),
        ("bytes after the NUL", DESCRIPTION + b"x", None),
        ("a NUL inside", DESCRIPTION.replace(b"Release", b"Rel\0ase"), None),
        ("a byte above ASCII", DESCRIPTION.replace(b"Release", b"Rel\xe9ase"), None),
        ("an escape sequence", with_flags(b"\x1b[2J"), None),
        ("a tab", with_flags(b"-O2\t-g"), None),
        ("carriage returns", DESCRIPTION.replace(b"\n", b"\r\n"), None),
        ("an unknown key", DESCRIPTION[:-1] + b"colour=red\n\0", None),
        ("a key in capitals", DESCRIPTION.replace(b"compiler=", b"Compiler="), None),
        ("a key with a space", DESCRIPTION.replace(b"target=", b"target ="), None),
        ("a duplicate key", b"compiler=GNU 12.2.0\n" + DESCRIPTION, None),
        ("a key missing", DESCRIPTION.replace(b"revision=5a5c543-dirty\n", b""), None),
        ("a line without '='", DESCRIPTION[:-1] + b"junk\n\0", None),
        ("an empty line", DESCRIPTION[:-1] + b"\n\0", None),
        ("no line feed at the end", DESCRIPTION[:-2] + b"\0", None),
        ("empty", b"", None),
        ("only a NUL", b"\0", None),
    ]

    def test_each_section(self):
        for what, contents, expected in self.CASES:
            with self.subTest(what):
                path = self.file("program", elf_image({".matbench.build": contents}))
                self.assertEqual(provenance.build_description(path), expected)

    def test_layouts(self):
        cases = [("32-bit, big-endian", elf_image({".matbench.build": DESCRIPTION}, False, ">"),
                  FIELDS),
                 ("no such section", elf_image({".comment": b"GCC: (X) 1.2.3\0"}), None),
                 ("a section of the name's prefix", elf_image({".matbench": DESCRIPTION}), None),
                 ("not an ELF image", DESCRIPTION, None)]
        for what, image, expected in cases:
            with self.subTest(what):
                self.assertEqual(provenance.build_description(self.file("program", image)),
                                 expected)

    def test_truncated_file(self):
        # With the headers first the image ends in the description's padding:
        # a cut after its NUL leaves the text whole, and the section cut short.
        sections = {".comment": b"GCC: (X) 1.2.3\0", ".matbench.build": DESCRIPTION + b"\0" * 8}
        for headers_first in (False, True):
            image = elf_image(sections, headers_first=headers_first)
            self.assertEqual(provenance.build_description(self.file("whole", image)), FIELDS)
            for length in range(len(image)):
                with self.subTest(headers_first=headers_first, length=length):
                    path = self.file("cut", image[:length])
                    self.assertIsNone(provenance.build_description(path))

    def test_missing_program(self):
        missing = self.file("missing")
        self.assertEqual(machine_context.program(missing),
                         dict.fromkeys(PROGRAM_FIELDS) | {"binary": missing})

    def test_digest_of_a_long_file(self):
        # Longer than the blocks a file is read in: every block counts.
        path = self.file("long", bytes(range(256)) * (3 * 4096 + 1))
        done = subprocess.run(["sha256sum", path], capture_output=True, text=True, timeout=30,
                              check=True)
        self.assertEqual(machine_context.sha256(path), done.stdout.split()[0])

    def test_program_part(self):
        image = elf_image({".comment": b"GCC: (X) 1.2.3\0", ".matbench.build": DESCRIPTION})
        path = self.file("program", image)
        done = subprocess.run(["sha256sum", path], capture_output=True, text=True, timeout=30,
                              check=True)
        self.assertEqual(machine_context.program(path), {
            "binary": path, "binary_sha256": done.stdout.split()[0],
            "compiler": "GCC: (X) 1.2.3", "binary_comment": ["GCC: (X) 1.2.3"],
            "build": FIELDS})


class Scheduler(unittest.TestCase):
    """A batch scheduler's ids: only those present, each short and printable."""

    CASES = [
        ({}, None),
        ({"PATH": "/usr/bin", "SLURM_NTASKS": "4"}, None),
        ({"SLURM_JOB_ID": "4242"}, {"SLURM_JOB_ID": "4242"}),
        ({"SLURM_JOB_ID": "4242", "SLURM_ARRAY_TASK_ID": "7", "SLURMD_NODENAME": "n3",
          "JOB_COMPLETION_INDEX": "0", "SLURM_NTASKS": "4"},
         {"SLURM_JOB_ID": "4242", "SLURM_ARRAY_TASK_ID": "7", "SLURMD_NODENAME": "n3",
          "JOB_COMPLETION_INDEX": "0"}),
        ({"SLURMD_NODENAME": "n" * 64}, {"SLURMD_NODENAME": "n" * 64}),
        ({"SLURMD_NODENAME": "n" * 65}, {"SLURMD_NODENAME": None}),
        ({"SLURM_JOB_ID": ""}, {"SLURM_JOB_ID": None}),
        ({"SLURM_JOB_ID": "42 43"}, {"SLURM_JOB_ID": None}),
        ({"SLURM_JOB_ID": "42\n"}, {"SLURM_JOB_ID": None}),
        ({"SLURMD_NODENAME": "\x1b[2Jn3"}, {"SLURMD_NODENAME": None}),
        ({"SLURMD_NODENAME": "n\u00f6de", "SLURM_JOB_ID": "9"},
         {"SLURMD_NODENAME": None, "SLURM_JOB_ID": "9"}),
    ]

    def test_each_environment(self):
        for environ, expected in self.CASES:
            with self.subTest(environ=environ):
                self.assertEqual(machine_context.scheduler(environ), expected)


class SeriesProvenance(Scratch):
    """What a series records of its own provenance, from the command."""

    def series(self, *options, affinity=None, env=None):
        """The context of a one-run series of a stand-in."""
        stand_in = StandIn(self.dir, "stand-in", [report(5.0)])
        path = self.file("s.json")
        clean = {k: v for k, v in os.environ.items() if k not in SCHEDULER_VARIABLES}
        done = subprocess.run(
            [TOOL, "run", "-n", "1", *options, "--json", path, stand_in.path],
            env={**clean, **(env or {})}, capture_output=True, text=True, timeout=TOOL_SECONDS,
            stdin=subprocess.DEVNULL, check=False,
            preexec_fn=None if affinity is None else lambda: os.sched_setaffinity(0, affinity))
        self.assertEqual(done.returncode, 0, done.stderr)
        return read_json(path)["context"], stand_in.path

    def test_program_and_tool(self):
        found, stand_in = self.series()
        with open(stand_in, "rb") as stream:
            script = stream.read()
        done = subprocess.run(["sha256sum"], input=script, capture_output=True, timeout=30,
                              check=True)
        self.assertEqual(found["binary_sha256"], done.stdout.split()[0].decode())
        self.assertIsNone(found["build"])
        self.assertIsNone(found["scheduler"])
        status, out, err = run_tool(TOOL, "--version")
        self.assertEqual((status, err), (0, ""))
        self.assertRegex(out, r"^matbench-runs [0-9]+\.[0-9]+\n$")
        self.assertEqual(out, f"matbench-runs {found['tool_version']}\n")

    def test_steal_time(self):
        # Steal is counted on a virtual machine only, and over one short run
        # mostly nothing; the reading before and after the series must give
        # a number wherever /proc/stat tells it, as it does here.
        found, _ = self.series()
        self.assertIsInstance(found["steal_seconds"], float)
        self.assertGreaterEqual(found["steal_seconds"], 0.0)

    def test_allowed_processors(self):
        allowed = sorted(os.sched_getaffinity(0))
        cpu = allowed[-1]
        cases = [
            ("free", [], None, {"allowed_cpus": allowed, "pinned": len(allowed) == 1,
                                "pinned_cpu": None}),
            ("pinned with -c", ["-c", str(cpu)], None,
             {"allowed_cpus": [cpu], "pinned": True, "pinned_cpu": cpu}),
            ("started on one processor", [], {cpu},
             {"allowed_cpus": [cpu], "pinned": True, "pinned_cpu": None}),
        ]
        for what, options, affinity, expected in cases:
            with self.subTest(what):
                found, _ = self.series(*options, affinity=affinity)
                self.assertEqual({field: found[field] for field in expected}, expected)
                self.assertIn(found["smt_siblings_online"], (True, False, None))

    def test_scheduler_ids(self):
        env = {"SLURM_JOB_ID": "4242", "SLURMD_NODENAME": "n3", "SLURM_ARRAY_TASK_ID": "1\n2"}
        found, _ = self.series(env=env)
        self.assertEqual(found["scheduler"], {"SLURM_JOB_ID": "4242", "SLURMD_NODENAME": "n3",
                                              "SLURM_ARRAY_TASK_ID": None})


if __name__ == "__main__":
    unittest.main()
