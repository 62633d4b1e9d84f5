#!/usr/bin/python3
"""matbench-runs' files of a made-up series on a made-up machine: every line
of the Markdown, every byte of the CSV, the JSON read back, and damaged
JSON refused.

Environment: MATBENCH_RUNS (the command, beside which its package lies).
"""
import copy
import json
import os
import sys
import tempfile
import unittest

sys.dont_write_bytecode = True
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), os.pardir, "support"))
from stand_in import DELETE, edit, read_json, run_tool  # noqa: E402

TOOL = os.environ.get("MATBENCH_RUNS", "")
sys.path.insert(0, os.path.dirname(TOOL))
from matbench_runs import UsageError  # noqa: E402
from matbench_runs.statistics import summary as statistics_summary  # noqa: E402
from matbench_runs.documents import kinds  # noqa: E402
from matbench_runs.documents import tables  # noqa: E402
from matbench_runs.documents import series_file  # noqa: E402

# 16314468 kB is 15.56 GiB.
MACHINE = {"host": "bench1", "cpu_model": "Example CPU 9000 @ 2.10GHz", "logical_cpus": 8,
           "physical_cores": 4, "memory_bytes": 16314468 * 1024, "kernel": "6.1.0-18-amd64",
           "governor": "performance", "boost": "off", "transparent_huge_pages": "madvise",
           "load_average_before": [0.25, 0.5, 0.75]}
MACHINE_LINE = ("bench1, Example CPU 9000 @ 2.10GHz, 8 logical / 4 physical cores, 15.6 GiB, "
                "Linux 6.1.0-18-amd64, governor performance, boost off, huge pages madvise, "
                "load average 0.25 before")
UNKNOWN_LINE = ("unknown, unknown, unknown logical / unknown physical cores, unknown, "
                "Linux unknown, governor unknown, boost unknown, huge pages unknown, "
                "load average unknown before")
CONTEXT = {**MACHINE, "date": "2024-05-06T07:08:09+00:00", "pinned_cpu": None,
           "compiler": "GCC: (Debian 12.2.0-14) 12.2.0", "runs_requested": 5}

GOOD = [{"index": 1, "ok": True, "seconds": 5.0, "gflops": 3.436, "wall_seconds": 5.021},
        {"index": 2, "ok": True, "seconds": 0.0, "gflops": None, "wall_seconds": 0.013}]
FAILED = {"index": 3, "ok": False, "failure": "exit status 3", "returncode": 3,
          "stdout": "", "stderr": "", "wall_seconds": 0.002}
# Figures chosen so that every cell differs from the others.
SUMMARY = {"runs": 2,
           "seconds": {"min": 0.0, "median": 2.5, "mean": 2.4, "max": 5.0, "stddev": 3.5356,
                       "cv": 1.41424},
           "gflops": {"min": 3.436, "median": None, "mean": None, "max": None, "stddev": None,
                      "cv": None}}
TABLE = ["| | min | median | mean | max | stddev | CV % |",
         "|---|---:|---:|---:|---:|---:|---:|",
         "| seconds | 0.000 | 2.500 | 2.400 | 5.000 | 3.536 | 141.4 |",
         "| GFLOPS | 3.436 | unknown | unknown | unknown | unknown | unknown |"]


WARNINGS = ["the runs vary by 141.4% (coefficient of variation above 5%): use an idle machine",
            "transparent huge pages are set to 'never'"]


def series(status, runs, summary=SUMMARY, warnings=(), **context):
    """A document of these runs, with the made-up context changed as given."""
    return series_file.document({**CONTEXT, **context}, runs, summary, list(warnings), status)


class MachineLine(unittest.TestCase):
    """The machine in one line, known and unknown."""

    def test_known_and_unknown(self):
        self.assertEqual(tables.machine_line(MACHINE), MACHINE_LINE)
        self.assertEqual(tables.machine_line({}), UNKNOWN_LINE)


class Markdown(unittest.TestCase):
    """The whole summary, line by line, for each way a series ends, with
    warnings and without."""

    HEAD = f"matbench (GCC 12.2.0) on {MACHINE_LINE}; 2024-05-06T07:08:09+00:00."

    CASES = [
        ("complete", series("complete", GOOD), [HEAD, "", "2 runs, every report well formed.",
                                                "", *TABLE]),
        ("pinned", series("complete", GOOD[:1], pinned_cpu=3),
         [HEAD.replace("(GCC 12.2.0)", "(GCC 12.2.0, pinned to CPU 3)"), "",
          "1 run, every report well formed.", "", *TABLE]),
        ("no compiler", series("complete", GOOD, compiler=None),
         [HEAD.replace("GCC 12.2.0", "unknown compiler"), "", "2 runs, every report well formed.",
          "", *TABLE]),
        ("interrupted", series("interrupted", GOOD),
         [HEAD, "", "**Incomplete:** interrupted after 2 of 5 runs.", "", *TABLE]),
        ("interrupted, one run asked for", series("interrupted", [], None, runs_requested=1),
         [HEAD, "", "**Incomplete:** interrupted after 0 of 1 run.", ""]),
        ("interrupted by a signal",
         series_file.document(CONTEXT, GOOD, SUMMARY, [], "interrupted", interrupted_by="SIGTERM"),
         [HEAD, "", "**Incomplete:** interrupted after 2 of 5 runs, by SIGTERM.", "", *TABLE]),
        ("failed", series("failed", [*GOOD, FAILED]),
         [HEAD, "", "**Incomplete:** run 3 failed (exit status 3) after 2 runs that were good.",
          "", *TABLE]),
        ("failed warm-up", series("failed", [dict(FAILED, index=0)], None),
         [HEAD, "", "**Incomplete:** the warm-up run failed (exit status 3) after 0 runs that "
          "were good.", ""]),
        ("warnings after the table", series("complete", GOOD, warnings=WARNINGS),
         [HEAD, "", "2 runs, every report well formed.", "", *TABLE, "", "Warnings:", "",
          *[f"- {warning}" for warning in WARNINGS]]),
        ("a warning and no table", series("failed", [dict(FAILED, index=0)], None,
                                          warnings=WARNINGS[1:]),
         [HEAD, "", "**Incomplete:** the warm-up run failed (exit status 3) after 0 runs that "
          "were good.", "", "Warnings:", "", f"- {WARNINGS[1]}"]),
    ]

    def test_each_ending(self):
        for what, document, lines in self.CASES:
            with self.subTest(what):
                self.assertEqual(kinds.markdown(document), "\n".join(lines) + "\n")


class Files(unittest.TestCase):
    """The CSV and JSON files as written."""

    def setUp(self):
        self.scratch = tempfile.TemporaryDirectory()
        self.addCleanup(self.scratch.cleanup)

    def file(self, name):
        return os.path.join(self.scratch.name, name)

    def test_csv(self):
        kinds.write_csv(self.file("s.csv"), series("failed", [*GOOD, FAILED]))
        with open(self.file("s.csv"), encoding="utf-8", newline="") as stream:
            self.assertEqual(stream.read(),
                             "run,ok,seconds,gflops,wall_seconds,failure,series_status\r\n"
                             "1,yes,5.0,3.436,5.021,,failed\r\n"
                             "2,yes,0.0,inf,0.013,,failed\r\n"
                             "3,no,,,0.002,exit status 3,failed\r\n")

    def test_json(self):
        document = series("failed", [*GOOD, FAILED],
                          summary=statistics_summary.summarize([*GOOD, FAILED]))
        kinds.write_json(self.file("s.json"), document)
        self.assertEqual(read_json(self.file("s.json")), document)
        self.assertEqual(kinds.load(self.file("s.json")), document)


# Literals that Python writes and reads but JSON has not.
NON_JSON = {"NaN": float("nan"), "Infinity": float("inf"), "-Infinity": float("-inf")}


class Damaged(unittest.TestCase):
    """Series files of the right format and version with a field of a wrong
    kind, a missing one, or runs that do not fit the status: the loader and
    every command that reads files say so in one line with status 2."""

    RUN = "runs[0]."
    CASES = [
        (("status",), "finished", 'status is "finished", not one of complete, interrupted, failed'),
        (("status",), 1, "status is a number, not a string"),
        (("status",), DELETE, "status is missing"),
        (("context",), [], "context is a list, not an object"),
        (("context",), DELETE, "context is missing"),
        (("context", "compiler"), 12, "context.compiler is a number, not a string or null"),
        (("context", "host"), {}, "context.host is an object, not a string or null"),
        (("summary",), "fast", "summary is a string, not an object or null"),
        (("summary",), [], "summary is a list, not an object or null"),
        (("runs",), DELETE, "runs is missing"),
        (("runs",), {"0": GOOD[0]}, "runs is an object, not a list"),
        (("runs",), [], "a complete series without runs"),
        (("runs",), [GOOD[0], FAILED], "a complete series with a failed run"),
        (("runs", 0), 5.0, "runs[0] is a number, not an object"),
        (("runs", 0, "ok"), DELETE, RUN + "ok is missing"),
        (("runs", 0, "ok"), "yes", RUN + "ok is a string, not true or false"),
        (("runs", 0, "ok"), 1, RUN + "ok is a number, not true or false"),
        (("runs", 0, "seconds"), "5.0", RUN + "seconds is a string, not a number"),
        (("runs", 0, "seconds"), True, RUN + "seconds is true or false, not a number"),
        (("runs", 0, "seconds"), None, RUN + "seconds is null, not a number"),
        (("runs", 0, "seconds"), DELETE, RUN + "seconds is missing"),
        (("runs", 0, "seconds"), -0.001, RUN + "seconds is -0.001, not a finite number of at "
                                          "least 0"),
        (("runs", 1, "gflops"), "fast", "runs[1].gflops is a string, not a number or null"),
        (("runs", 1, "gflops"), False, "runs[1].gflops is true or false, not a number or null"),
        (("runs", 1, "gflops"), [], "runs[1].gflops is a list, not a number or null"),
        (("runs", 1, "gflops"), DELETE, "runs[1].gflops is missing"),
        (("runs", 0, "seconds"), NON_JSON["NaN"], "NaN is not a number JSON allows"),
        (("runs", 0, "gflops"), NON_JSON["Infinity"], "Infinity is not a number JSON allows"),
        (("runs", 0, "gflops"), NON_JSON["-Infinity"], "-Infinity is not a number JSON allows"),
    ]
    # Damage that Python's JSON writer cannot make: numbers beyond a float.
    TEXTS = [('"seconds": 5.0', '"seconds": 1e999', "the number 1e999 is past the range of a float"),
             ('"seconds": 5.0', '"seconds": 1' + "0" * 400,
              "the whole number 1" + "0" * 23 + "... is past 64 bits")]
    # Series that are not damaged, though unlike the usual.
    SOUND = [(("status",), "interrupted", ("runs",), []),
             (("status",), "failed", ("runs",), [GOOD[0], FAILED]),
             (("summary",), None, ("runs", 0, "seconds"), 5),
             (("context", "compiler"), None, ("runs", 0, "seconds"), 0.0, ("runs", 0, "gflops"),
              None)]

    def setUp(self):
        self.scratch = tempfile.TemporaryDirectory()
        self.addCleanup(self.scratch.cleanup)
        self.good = series("complete", GOOD, summary=statistics_summary.summarize(GOOD))

    def write(self, text):
        path = os.path.join(self.scratch.name, "damaged.json")
        with open(path, "w", encoding="utf-8") as stream:
            stream.write(text)
        return path

    def changed(self, *changes):
        """The good series as JSON text with (path, value) pairs applied."""
        document = copy.deepcopy(self.good)
        for where, value in zip(changes[::2], changes[1::2]):
            edit(document, where, value)
        return json.dumps(document, indent=2)

    def check_refused(self, path, message):
        line = f"{path}: {message}" if message.endswith(("JSON allows", "float", "bits")) else \
            f"{path}: damaged series: {message}"
        with self.assertRaises(UsageError) as raised:
            kinds.load(path)
        self.assertEqual(str(raised.exception), line)
        other = os.path.join(self.scratch.name, "good.json")
        kinds.write_json(other, self.good)
        for arguments in (["compare", other, path], ["compare", path, other],
                          ["plot", other, path, "-o", os.path.join(self.scratch.name, "p.png")]):
            status, out, err = run_tool(TOOL, *arguments)
            self.assertEqual((status, out, err), (2, "", f"matbench-runs: {line}\n"), arguments)

    def test_each_damage(self):
        for where, value, message in self.CASES:
            with self.subTest(message):
                self.check_refused(self.write(self.changed(where, value)), message)
        for old, new, message in self.TEXTS:
            with self.subTest(message[:40]):
                text = self.changed()
                self.assertIn(old, text)
                self.check_refused(self.write(text.replace(old, new, 1)), message)

    def test_sound_series(self):
        for case in self.SOUND:
            with self.subTest(case=case):
                found = json.loads(self.changed(*case))
                if found["summary"] is not None:
                    found["summary"] = statistics_summary.summarize(found["runs"])
                path = self.write(json.dumps(found))
                self.assertEqual(kinds.load(path), read_json(path))

    def test_too_deep(self):
        path = self.write('{"format": "matbench-runs", "runs": ' + "[" * 100000)
        status, _, err = run_tool(TOOL, "compare", path, path)
        self.assertEqual((status, err), (2, f"matbench-runs: {path} is nested too deeply to be "
                                            "a series\n"))


if __name__ == "__main__":
    unittest.main()
