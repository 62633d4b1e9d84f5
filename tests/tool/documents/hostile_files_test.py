#!/usr/bin/python3
"""Hostile files through every reader: each kind of file (a series, a
series of copies, an interleaved run, a curve, a fleet report), valid, then
with each field of a wrong kind, missing, or holding what no store keeps,
read by compare, show, report, plot, store and fleet. Each reader refuses
the file in one line naming it (status 2), or handles it; none ends in a
traceback. Figures that disagree, a future date and files that are no
regular file are refused by every reader.

The readers run in this process (the real command's main, its standard
streams caught); a pipe and a device, which would hang a reader that
waited, are read by the command in a process of its own, with a deadline.

Environment: MATBENCH_RUNS (the command, beside which its package lies).
"""
import copy
import datetime
import json
import os
import sys
import tempfile
import unittest

sys.dont_write_bytecode = True
sys.path[:0] = [os.path.join(os.path.dirname(os.path.abspath(__file__)), os.pardir, folder)
                for folder in ("support", "fleet", "pages", "running")]
from stand_in import (DELETE, StandIn, at_rate, edit, run_tool,  # noqa: E402
                      series_file)
from throughput_test import copies_series, curve_document  # noqa: E402
from fleet_test import site_report  # noqa: E402
from show_test import limits_document  # noqa: E402

TOOL = os.environ.get("MATBENCH_RUNS", "")
sys.path.insert(0, os.path.dirname(TOOL))
from in_process import InProcess  # noqa: E402
from matbench_runs.statistics import summary as statistics_summary  # noqa: E402

USAGE = 2
# A whole number past 64 bits, and values of each wrong kind.
HUGE = 10 ** 40
WRONG = {"a string": "x", "a list": [1], "an object": {"a": 1}, "null": None, "true": True,
         "a huge number": HUGE, "a huge float": 1e300, "a fraction": 1.5}
# Seconds a command may take on a pipe or a device before it counts as
# waiting for it: far beyond what reading one refused file takes.
SPECIAL_SECONDS = 60
# Fields mutated in each kind, as paths into the document.
FIELDS = {
    "series": [("status",), ("context",), ("context", "date"), ("context", "host"),
               ("context", "compiler"), ("context", "memory_bytes"), ("summary",),
               ("summary", "runs"), ("summary", "gflops"), ("summary", "gflops", "mean"),
               ("summary", "seconds", "cv"), ("runs",), ("runs", 0), ("runs", 0, "index"),
               ("runs", 0, "ok"), ("runs", 0, "seconds"), ("runs", 0, "gflops"),
               ("runs", 0, "wall_seconds"), ("runs", 0, "report"), ("warnings",),
               ("stopped",)],
    "copies": [("context", "copies"), ("context", "copy_cpus"), ("summary", "per_copy"),
               ("summary", "per_copy", "median"), ("summary", "overlap"),
               ("runs", 0, "copies"), ("runs", 0, "copies", 0, "gflops"),
               ("runs", 0, "copies", 0, "seconds"), ("runs", 0, "overlap"),
               ("runs", 0, "spread")],
    "interleaved": [("programs",), ("programs", 0, "name"), ("programs", 0, "runs"),
                    ("programs", 0, "runs", 1, "gflops"), ("programs", 0, "runs", 1, "seconds"),
                    ("programs", 0, "summary"), ("programs", 0, "summary", "gflops", "median"),
                    ("programs", 0, "warnings"), ("rounds",), ("rounds", 0, "order"),
                    ("paired",), ("paired", 0, "median_ratio"), ("context", "runs_requested")],
    "curve": [("steps",), ("steps", 0, "copies"), ("steps", 0, "runs", 0, "gflops"),
              ("steps", 0, "summary"), ("steps", 1, "efficiency"), ("knee",), ("rounds",),
              ("context", "copy_cpus")],
    "fleet": [("nodes",), ("nodes", 0, "node"), ("nodes", 0, "median"), ("nodes", 0, "runs"),
              ("groups",), ("groups", 0, "median"), ("tolerance",), ("warnings",),
              ("damaged",), ("alpha",)],
    "limits": [("status",), ("context",), ("context", "date"), ("context", "compilers"),
               ("context", "allowed_cpus"), ("programs",), ("programs", 0, "name"),
               ("programs", 0, "role"), ("programs", 0, "scalar"), ("rounds",), ("figures",),
               ("figures", 0, "name"), ("figures", 0, "values"), ("figures", 0, "values", 0),
               ("ratios",), ("medians",), ("medians", 0, "value"), ("left_out",),
               ("warnings",)],
}


def good_series(directory):
    """A complete series of four runs written by the tool: an even count,
    its mean unlike its median."""
    with open(series_file(TOOL, directory, "made-series", [4.2, 4.3, 4.35, 5.0]),
              encoding="utf-8") as stream:
        return json.load(stream)


def dumped(document):
    """JSON text of a document that may hold what Python writes only so."""
    return json.dumps(document, indent=1).replace(str(HUGE) + ".0", str(HUGE))


class Readers(InProcess, unittest.TestCase):
    """The files of each kind, the readers, and how they end."""

    @classmethod
    def setUpClass(cls):
        cls.scratch = tempfile.TemporaryDirectory()
        cls.dir = cls.scratch.name
        os.environ["MATBENCH_STORE_READERS"] = "1"
        cls.good = {"series": good_series(cls.dir), "copies": copies_series(),
                    "curve": curve_document(), "interleaved": cls.interleaved(),
                    "fleet": cls.fleet_report(), "limits": limits_document()}

    @classmethod
    def tearDownClass(cls):
        cls.scratch.cleanup()

    @classmethod
    def interleaved(cls):
        """An interleaved run of two stand-ins, written by the tool."""
        names = []
        for name, rate in (("a", 4.0), ("b", 4.2)):
            names.append(StandIn(cls.dir, name, [at_rate(rate), at_rate(rate + 0.1)]).path)
        path = os.path.join(cls.dir, "made-interleaved.json")
        status, _, err = run_tool(TOOL, "run", "-n", "4", "--json", path, *names)
        if status != 0:
            raise AssertionError(f"interleaved run: {err}")
        with open(path, encoding="utf-8") as stream:
            return json.load(stream)

    @classmethod
    def fleet_report(cls):
        """A fleet report of a few nodes, judged by the tool."""
        path = os.path.join(cls.dir, "made-fleet.json")
        site_report(path, 8, groups=2)
        with open(path, encoding="utf-8") as stream:
            return json.load(stream)

    def write(self, name, text):
        path = os.path.join(self.dir, name)
        with open(path, "w", encoding="utf-8") as stream:
            stream.write(text)
        return path

    def readers(self, kind, path):
        """(reader, arguments) of each reader of a file of this kind."""
        store = "sqlite:///" + os.path.join(self.dir, "s.sqlite")
        found = [("show", ["show", path]),
                 ("report", ["report", path, "--html", os.path.join(self.dir, "p.html")]),
                 ("plot", ["plot", path, "-o", os.path.join(self.dir, "p.png")])]
        if kind in ("series", "copies"):
            found.append(("compare", ["compare", path, path]))
            found.append(("fleet", ["fleet", path]))
        if kind == "interleaved":
            found.append(("compare", ["compare", path]))
        if kind != "fleet":
            found.append(("store", ["store", path, "--db", store]))
        if kind == "limits":
            found.remove(("plot", ["plot", path, "-o", os.path.join(self.dir, "p.png")]))
        return found

    def check_ends(self, kind, path, refused=False):
        """Every reader of the file ends without a traceback, in one line
        naming the file where it refuses it (and refuses it where it must)."""
        for reader, arguments in self.readers(kind, path):
            status, _, err = self.command(*arguments)
            self.assertNotIn("Traceback", err, (reader, arguments))
            self.assertNotEqual(status, 1, (reader, err))
            if refused and reader != "fleet":
                self.assertEqual(status, USAGE, (reader, err))
            if status == USAGE:
                line = next((line for line in err.splitlines() if path in line), None)
                self.assertIsNotNone(line, (reader, err))
        return status, err

    def test_valid_files_are_read(self):
        for kind, document in self.good.items():
            with self.subTest(kind=kind):
                path = self.write(f"{kind}.json", dumped(document))
                for reader, arguments in self.readers(kind, path):
                    if reader == "compare" and kind != "interleaved":
                        continue
                    status, _, err = self.command(*arguments)
                    self.assertIn(status, (0, 3), (reader, err))

    def test_each_field_of_each_kind(self):
        for kind, fields in FIELDS.items():
            base = self.good[kind]
            for where in fields:
                for name, value in list(WRONG.items()) + [("missing", DELETE)]:
                    document = copy.deepcopy(base)
                    try:
                        edit(document, where, value)
                    except (KeyError, IndexError, TypeError):
                        continue
                    with self.subTest(kind=kind, field=where, value=name):
                        self.check_ends(kind, self.write(f"m-{kind}.json", dumped(document)))

    def test_texts_no_store_keeps(self):
        good = dumped(self.good["series"])
        cases = [("a lone surrogate", good.replace('"kernel": "', '"kernel": "\\ud800'), "surrogate"),
                 ("NaN", good.replace('"seconds": 4.2,', '"seconds": NaN,'), "NaN"),
                 ("a huge whole number", good.replace('"runs_requested": 4',
                                                      f'"runs_requested": {HUGE}'), "64 bits"),
                 ("a whole number just past 64 bits",
                  good.replace('"runs_requested": 4', f'"runs_requested": {1 << 63}'), "64 bits"),
                 ("a huge rate", good.replace('"gflops": 4.09,', '"gflops": 1e40,'),
                  "not the rate of its"),
                 ("a float past range", good.replace('"seconds": 4.2,', '"seconds": 1e999,'),
                  "range of a float")]
        for name, text, words in cases:
            with self.subTest(case=name):
                self.assertTrue(text != good, name)
                path = self.write("t.json", text)
                _, err = self.check_ends("series", path, refused=True)
                status, _, err = self.command("compare", path, path)
                self.assertIn(words, err)

    def test_the_largest_whole_number_is_kept(self):
        good = dumped(self.good["series"])
        path = self.write("largest.json", good.replace('"runs_requested": 4',
                                                       f'"runs_requested": {(1 << 63) - 1}'))
        store = "sqlite:///" + os.path.join(self.dir, "largest.sqlite")
        status, out, err = self.command("store", path, "--db", store)
        self.assertEqual((status, out.startswith("stored 1 new series")), (0, True), err)

    def test_figures_that_disagree(self):
        series = self.good["series"]
        cases = [("a rate not of its seconds", ("runs", 1, "gflops"), 4.5,
                  "run 2: 4.500 GFLOPS is not the rate of its 4.300 seconds"),
                 ("the summary's mean", ("summary", "gflops", "mean"),
                  series["summary"]["gflops"]["mean"] + 0.01, "its summary's gflops mean is"),
                 ("the summary's median", ("summary", "seconds", "median"),
                  series["summary"]["seconds"]["mean"], "its summary's seconds median is"),
                 ("the summary's min", ("summary", "gflops", "min"), 3.4, "gflops min"),
                 ("the summary's max", ("summary", "seconds", "max"), 5.001, "seconds max"),
                 ("seconds past the printed digits", ("runs", 0, "seconds"), 4.2001,
                  "run 1: 4.2001 seconds, not to the three decimals the report prints"),
                 ("a future date", ("context", "date"), "2099-01-01T00:00:00Z",
                  "dated 2099-01-01T00:00:00+00:00, later than now")]
        for name, where, value, words in cases:
            with self.subTest(case=name):
                document = copy.deepcopy(series)
                edit(document, where, value)
                path = self.write("f.json", dumped(document))
                self.check_ends("series", path, refused=True)
                status, out, err = self.command("compare", path, path, "--fail-if-slower", "5")
                self.assertEqual((status, out), (USAGE, ""), err)
                self.assertIn(words, err)
                status, out, _ = self.command("fleet", path)
                self.assertIn("damaged", out.lower())

    def test_a_huge_rate_of_tiny_seconds(self):
        # Without reports, as files of the first version: a rate of 10**40
        # GFLOPS is one that 0.0001 seconds would give, but no report
        # prints such seconds.
        document = copy.deepcopy(self.good["series"])
        for number, run in enumerate(document["runs"], 1):
            run.update(seconds=0.0001 * number, gflops=1e40 / number)
            del run["report"]
        document["summary"] = statistics_summary.summarize(document["runs"])
        path = self.write("tiny.json", dumped(document))
        self.check_ends("series", path, refused=True)
        status, out, err = self.command("compare", path, path, "--fail-if-slower", "5")
        self.assertEqual((status, out), (USAGE, ""), err)
        self.assertIn("not to the three decimals the report prints", err)

    def test_an_interleaved_run_is_judged_on_its_own_figures(self):
        document = copy.deepcopy(self.good["interleaved"])
        document["paired"][0]["verdict"] = "forged"
        path = self.write("forged.json", dumped(document))
        status, out, err = self.command("show", path)
        self.assertEqual(status, 0, err)
        self.assertNotIn("forged", out)
        edit(document, ("programs", 1, "runs", 1, "gflops"), 9.0)
        path = self.write("edited.json", dumped(document))
        status, out, err = self.command("compare", path, "--fail-if-slower", "5")
        self.assertEqual((status, out), (USAGE, ""), err)
        self.assertIn("is not the rate of its", err)

    def test_future_dates_of_every_kind(self):
        for kind in ("series", "copies", "interleaved", "curve", "limits", "fleet"):
            with self.subTest(kind=kind):
                document = copy.deepcopy(self.good[kind])
                (document if kind == "fleet" else document["context"])["date"] = \
                    "2099-01-01T00:00:00"
                path = self.write(f"future-{kind}.json", dumped(document))
                for reader, arguments in self.readers(kind, path):
                    status, out, err = self.command(*arguments)
                    if reader == "fleet":
                        self.assertIn("DAMAGED", out, err)
                    else:
                        self.assertEqual(status, USAGE, (reader, err))
                    self.assertIn("dated 2099-01-01T00:00:00+00:00, later than now", out + err,
                                  reader)

    def test_dates_within_the_clocks_skew(self):
        document = copy.deepcopy(self.good["series"])
        soon = datetime.datetime.now(datetime.timezone.utc) + datetime.timedelta(minutes=5)
        document["context"]["date"] = soon.isoformat()
        path = self.write("soon.json", dumped(document))
        status, _, err = self.command("show", path)
        self.assertEqual(status, 0, err)

    def test_no_regular_file(self):
        fifo = os.path.join(self.dir, "fifo.json")
        os.mkfifo(fifo)
        zero = os.path.join(self.dir, "zero.json")
        os.symlink("/dev/zero", zero)
        for path in (fifo, zero):
            for reader, arguments in self.readers("series", path):
                with self.subTest(path=path, reader=reader):
                    status, _, err = run_tool(TOOL, *arguments, timeout=SPECIAL_SECONDS)
                    self.assertEqual(status, USAGE, (reader, err))
                    self.assertIn("is not a regular file", err)


if __name__ == "__main__":
    unittest.main()
