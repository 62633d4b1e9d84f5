#!/usr/bin/python3
"""matbench-runs plot of a fleet report: every node's runs in its group's
colour, each group's median and, where it judges its nodes, the tolerance
band, the flagged nodes named, the missing ones in the title, the rate axis
from 0; text from the files drawn as text; PNG and SVG the same bytes twice;
what it refuses. Skipped (77) without Matplotlib."""
import importlib.util
import json
import os
import sys
import tempfile
import unittest

sys.dont_write_bytecode = True
from runs_fleet_test import series  # noqa: E402
from runs_plot_test import PLOT_SIZE, png_size, read_bytes, svg_texts  # noqa: E402
from runs_stand_in import read_json, run_tool  # noqa: E402

TOOL = os.environ.get("MATBENCH_RUNS", "")
sys.path.insert(0, os.path.dirname(TOOL))
from matbench_runs.plots import fleet  # noqa: E402

SKIPPED = 77
# Group 1 (median 10): slow1 30% below, n10 20% above, f1 failed without a
# good run; six runs a node, enough for the differences to be significant.
# Group 2, of one node, too few to judge; `absent` never reported. The
# processor's name would be mathematics to Matplotlib, and a broken one.
ODD_MODEL = "Odd $x^{ CPU $"
NODES = {"n1": ([9.0, 9.5, 10.0, 10.0, 10.5, 11.0], {}), "n2": ([10.0] * 6, {}),
         "n10": ([12.0] * 6, {}), "slow1": ([6.5, 6.5, 7.0, 7.0, 7.5, 7.5], {}),
         "f1": ([], {"status": "failed", "failure": "exit status 1"}),
         "other1": ([4.0], {"cpu_model": ODD_MODEL, "build": None})}
LABELS = {"slow1: 30.0% below", "f1: failed"}


class Fleet(unittest.TestCase):
    """A fleet report made by the command from series files."""

    def setUp(self):
        self.scratch = tempfile.TemporaryDirectory()
        self.addCleanup(self.scratch.cleanup)
        self.dir = self.scratch.name
        results = os.path.join(self.dir, "results")
        os.mkdir(results)
        for node, (rates, options) in NODES.items():
            with open(os.path.join(results, f"{node}.json"), "w", encoding="utf-8") as stream:
                json.dump(series(node, rates, **options), stream)
        self.report = os.path.join(self.dir, "fleet.json")
        status, _, err = run_tool(TOOL, "fleet", results, "--expect", "n[1-2],absent",
                                  "--tolerance", "10", "--json", self.report)
        self.assertEqual(status, 3, err)
        self.document = read_json(self.report)

    def picture(self):
        figure = fleet.fleet_picture(self.document)
        self.addCleanup(fleet.pyplot().close, figure)
        return figure

    def test_what_is_drawn(self):
        from matplotlib import colormaps
        from matplotlib.colors import to_hex
        figure = self.picture()
        axes = figure.axes[0]
        palette = [to_hex(colour) for colour in colormaps["tab10"].colors]
        points = {}
        for line in axes.lines:
            if line.get_marker() == "o":
                points.setdefault(to_hex(line.get_color()), []).extend(line.get_ydata())
        self.assertEqual({colour: sorted(rates) for colour, rates in points.items()},
                         {palette[0]: sorted(rate for node in ("n1", "n2", "n10", "slow1")
                                             for rate in NODES[node][0]), palette[1]: [4.0]})
        medians = sorted(tuple(line.get_ydata()) for line in axes.lines
                         if line.get_marker() in ("None", "", None)
                         and to_hex(line.get_color()) == "#000000")
        self.assertEqual(medians, [(4.0, 4.0), (10.0, 10.0)])
        # The band of the judged group alone: 10% either side of its median.
        bands = [collection.get_paths()[0].vertices[:, 1] for collection in axes.collections]
        self.assertEqual([(round(min(ys), 9), round(max(ys), 9)) for ys in bands], [(9.0, 11.0)])
        self.assertEqual({text.get_text() for text in axes.texts}, LABELS)
        bold = {tick.get_text() for tick in axes.get_xticklabels()
                if tick.get_fontweight() == "bold"}
        self.assertEqual(bold, {"slow1", "f1"})
        self.assertEqual([tick.get_text() for tick in axes.get_xticklabels()],
                         ["f1", "slow1", "n1", "n2", "n10", "other1"])
        self.assertEqual(axes.get_ylim()[0], 0)
        self.assertIn("missing: absent", axes.get_title())
        legend = [text.get_text() for text in axes.get_legend().get_texts()]
        self.assertTrue(any(ODD_MODEL.replace("$", r"\$") in text for text in legend), legend)
        figure.canvas.draw()

    def draw(self, name):
        output = os.path.join(self.dir, name)
        status, out, err = run_tool(TOOL, "plot", self.report, "-o", output)
        self.assertEqual((status, out), (0, f"wrote {output}\n"), err)
        return output

    def test_files(self):
        first = self.draw("first.png")
        self.assertEqual(png_size(first), PLOT_SIZE)
        self.assertEqual(read_bytes(first), read_bytes(self.draw("again.png")))
        first = self.draw("first.svg")
        self.assertEqual(read_bytes(first), read_bytes(self.draw("again.svg")))
        texts = svg_texts(first)
        self.assertLessEqual(LABELS | {"slow1", "other1", "GFLOPS (higher is better)"},
                             set(texts))
        self.assertTrue(any(ODD_MODEL in text for text in texts), texts)

    def test_refused(self):
        output = os.path.join(self.dir, "plot.png")
        damaged = dict(self.document, nodes=[dict(self.document["nodes"][0], node="../n1")])
        damaged_path = os.path.join(self.dir, "damaged.json")
        with open(damaged_path, "w", encoding="utf-8") as stream:
            json.dump(damaged, stream)
        no_group = dict(self.document, nodes=[dict(self.document["nodes"][0], group=9)])
        no_group_path = os.path.join(self.dir, "no-group.json")
        with open(no_group_path, "w", encoding="utf-8") as stream:
            json.dump(no_group, stream)
        series_path = os.path.join(self.dir, "results", "n1.json")
        cases = [([self.report, series_path], f"{self.report} is a fleet report: plot it on "
                                              "its own"),
                 ([self.report, "--by-run"], "--by-run and --zoom draw series, not a fleet "
                                             "report"),
                 ([damaged_path], f"{damaged_path}: damaged fleet report: nodes[0].node is not "
                                  "a node name"),
                 ([no_group_path], f"{no_group_path}: damaged fleet report: nodes[0].group is "
                                   "no group's id")]
        for arguments, message in cases:
            with self.subTest(message=message):
                status, out, err = run_tool(TOOL, "plot", *arguments, "-o", output)
                self.assertEqual((status, out, err), (2, "", f"matbench-runs: {message}\n"))
                self.assertFalse(os.path.exists(output))


if __name__ == "__main__":
    if importlib.util.find_spec("matplotlib") is None:
        print("SKIPPED: Matplotlib is missing (Debian: python3-matplotlib)")
        sys.exit(SKIPPED)
    unittest.main()
