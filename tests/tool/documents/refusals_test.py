#!/usr/bin/python3
"""Files of the wrong kind, cut short or no JSON at all, given to every
reader: each refusal is one line that names the kind of file it got (a
series, an interleaved run, a scaling curve, a fleet report, a limits run,
a history report, one of a kind it does not know, or not a matbench-runs
file) and what the command takes; JSON that ends early is told from text
that is no JSON.

The readers run in this process (the real command's main, its standard
streams caught), on files the tool wrote.

Environment: MATBENCH_RUNS (the command, beside which its package lies).
"""
import json
import os
import sys
import tempfile
import unittest

sys.dont_write_bytecode = True
sys.path[:0] = [os.path.join(os.path.dirname(os.path.abspath(__file__)), os.pardir, folder)
                for folder in ("support", "fleet", "pages", "running", "documents")]
from stand_in import StandIn, at_rate, run_tool  # noqa: E402
from throughput_test import curve_document  # noqa: E402
from fleet_test import site_report  # noqa: E402
from show_test import limits_document  # noqa: E402
from hostile_files_test import good_series  # noqa: E402

TOOL = os.environ.get("MATBENCH_RUNS", "")
sys.path.insert(0, os.path.dirname(TOOL))
from in_process import InProcess  # noqa: E402
from matbench_runs.files import decoding  # noqa: E402

USAGE = 2
# Each kind of file as a refusal names it.
NAMED = {"series": "a series", "interleaved": "an interleaved run", "curve": "a scaling curve",
         "fleet": "a fleet report", "limits": "a limits run", "history": "a history report",
         "unknown": "a matbench-runs file of an unknown kind",
         "foreign": "not a matbench-runs file", "list": "not a matbench-runs file"}
# Each reader: the kinds it refuses and what it says it takes.
TAKES = {
    "compare": (("curve", "fleet", "limits", "history", "unknown", "foreign", "list"),
                "two series or an interleaved run"),
    "plot": (("limits", "history", "unknown", "foreign", "list"),
             "series, interleaved runs, scaling curves or a fleet report"),
    "show": (("history", "unknown", "foreign", "list"),
             "a series, an interleaved run, a scaling curve, a fleet report or a limits run"),
    "report": (("history", "unknown", "foreign", "list"),
               "series, interleaved runs, scaling curves, fleet reports and limits runs"),
    "store": (("fleet", "history", "unknown", "foreign", "list"),
              "series, interleaved runs, scaling curves and limits runs"),
    "fleet --baseline": (("series", "interleaved", "curve", "limits", "history", "unknown",
                          "foreign", "list"), "a fleet report"),
    "fleet": (("interleaved", "curve", "limits", "fleet", "history", "unknown", "foreign",
               "list"), "one node's series"),
}
# What a refusal adds where there is something else to do with the file.
HINTS = {("compare", "curve"): " (a curve is plotted: matbench-runs plot {} -o FILE.png)"}
CUT = "is cut short: its JSON ends early"
NOT_JSON = "is not a JSON file"
# Texts that are no JSON, whatever their end; and an empty file.
NO_JSON = {"words": "not JSON at all", "page": "<html><body>series</body></html>",
           "two documents": '{"format": "matbench-runs"} {"format": "matbench-runs"}',
           "a word after a number": '{"runs": [1, 2 e]}',
           "a literal misspelt": '{"ok": tru}', "an escape misspelt": '{"a": "\\u12zz"}'}


class Refusals(InProcess, unittest.TestCase):
    """Each reader given each kind of file it does not take."""

    @classmethod
    def setUpClass(cls):
        cls.scratch = tempfile.TemporaryDirectory()
        cls.dir = cls.scratch.name
        fleet_path = os.path.join(cls.dir, "made-fleet.json")
        site_report(fleet_path, 8, groups=2)
        header = {"format": "matbench-runs", "version": 2}
        documents = {"series": good_series(cls.dir), "interleaved": cls.interleaved(),
                     "curve": curve_document(), "fleet": cls.read(fleet_path),
                     "limits": limits_document(), "history": dict(header, kind="history"),
                     "unknown": dict(header, kind="other"), "foreign": {"benchmarks": []},
                     "list": [1, 2]}
        cls.paths = {}
        for kind, document in documents.items():
            cls.paths[kind] = os.path.join(cls.dir, f"{kind}.json")
            with open(cls.paths[kind], "w", encoding="utf-8") as stream:
                json.dump(document, stream)
        cls.text = json.dumps(documents["series"], indent=1)

    @classmethod
    def tearDownClass(cls):
        cls.scratch.cleanup()

    @classmethod
    def read(cls, path):
        with open(path, encoding="utf-8") as stream:
            return json.load(stream)

    @classmethod
    def interleaved(cls):
        """An interleaved run of two stand-ins, written by the tool."""
        names = [StandIn(cls.dir, name, [at_rate(rate), at_rate(rate + 0.1)]).path
                 for name, rate in (("a", 4.0), ("b", 4.2))]
        path = os.path.join(cls.dir, "made-interleaved.json")
        status, _, err = run_tool(TOOL, "run", "-n", "4", "--json", path, *names)
        if status != 0:
            raise AssertionError(f"interleaved run: {err}")
        return cls.read(path)

    def given(self, reader, path):
        """(status, what the reader said of the file) of the reader given it;
        the fleet reads it from a directory of its own beside a good series."""
        if reader == "fleet":
            directory = tempfile.mkdtemp(dir=self.dir)
            os.link(path, os.path.join(directory, os.path.basename(path)))
            os.link(self.paths["series"], os.path.join(directory, "good.json"))
            status, out, err = self.command("fleet", directory)
            return status, out + err, os.path.join(directory, os.path.basename(path))
        arguments = {"compare": ["compare", path],
                     "plot": ["plot", path, "-o", os.path.join(self.dir, "p.png")],
                     "show": ["show", path],
                     "report": ["report", path, "--html", os.path.join(self.dir, "p.html")],
                     "store": ["store", path, "--db",
                               "sqlite:///" + os.path.join(self.dir, "s.sqlite")],
                     "fleet --baseline": ["fleet", self.dir, "--baseline", path]}[reader]
        status, out, err = self.command(*arguments)
        return status, out + err, path

    def test_each_kind_to_each_reader_that_refuses_it(self):
        for reader, (refused, takes) in TAKES.items():
            for kind in refused:
                with self.subTest(reader=reader, kind=kind):
                    status, said, shown = self.given(reader, self.paths[kind])
                    why = (f"{shown} is {NAMED[kind]}; {reader} takes {takes}"
                           + HINTS.get((reader, kind), "").format(shown))
                    if reader == "fleet":
                        # A file among the nodes' is left out with its reason.
                        self.assertIn(why, said)
                        continue
                    prefix = "not stored: " if reader == "store" else f"{reader}: "
                    self.assertEqual(status, USAGE, said)
                    self.assertEqual(said.splitlines()[0], f"matbench-runs: {prefix}{why}")

    def test_json_cut_short_at_every_point(self):
        """Every proper start of a series file the tool wrote is JSON cut
        short, never text that is no JSON."""
        data = self.text.encode("utf-8")
        found = {}
        for end in range(1, len(data)):
            try:
                decoding.decode(data[:end])
            except decoding.NotJson as error:
                found.setdefault(str(error), end)
        self.assertEqual(list(found), [CUT])

    def test_cut_short_or_no_json_through_the_readers(self):
        cut_file = os.path.join(self.dir, "cut.json")
        with open(cut_file, "w", encoding="utf-8") as stream:
            stream.write(self.text[:len(self.text) // 2])
        files = {"cut": (cut_file, CUT), "empty": (self.write("empty", ""),
                                                    "is empty, not a JSON file")}
        files.update({what: (self.write(what, text), NOT_JSON) for what, text in NO_JSON.items()})
        for what, (path, words) in files.items():
            for reader in ("compare", "show", "plot", "store", "fleet --baseline"):
                with self.subTest(what=what, reader=reader):
                    status, said, _ = self.given(reader, path)
                    self.assertEqual(status, USAGE, said)
                    self.assertIn(f"{path} {words}", said.splitlines()[0])
            with self.subTest(what=what, reader="fleet"):
                _, said, shown = self.given("fleet", path)
                self.assertIn(f"DAMAGED: {shown} {words}", said)

    def write(self, name, text):
        path = os.path.join(self.dir, name.replace(" ", "-") + ".json")
        with open(path, "w", encoding="utf-8") as stream:
            stream.write(text)
        return path


if __name__ == "__main__":
    unittest.main()
