#!/usr/bin/python3
"""matbench-runs plot of a fleet report: a row per group, a small group's
runs as points in its colour, a large group's nodes' medians as a histogram
with its flagged nodes as points; each group's median and, where it judges
its nodes, the tolerance band over them; the worst flagged nodes named, at
most 20 and no name over another at 1,000 and 10,000 nodes, the rest
counted; the missing ones in the title, the rate axis from 0; text from the
files drawn as text; PNG and SVG the same bytes twice; what it refuses.
Skipped (77) without Matplotlib."""
import importlib.util
import itertools
import json
import os
import random
import statistics
import sys
import tempfile
import unittest

sys.dont_write_bytecode = True
sys.path[:0] = [os.path.join(os.path.dirname(os.path.abspath(__file__)), os.pardir, folder)
                for folder in ("support", "fleet")]
from fleet_test import series  # noqa: E402
from series_plot_test import PLOT_SIZE, png_size, read_bytes, svg_texts  # noqa: E402
from stand_in import read_json, run_tool  # noqa: E402

TOOL = os.environ.get("MATBENCH_RUNS", "")
sys.path.insert(0, os.path.dirname(TOOL))
from matbench_runs.fleet import fleet_report  # noqa: E402
from matbench_runs.plots import fleet_picture  # noqa: E402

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


# A site's groups for generated reports: processor and its median GFLOPS.
MODELS = (("AMD EPYC 7763 64-Core Processor", 4.4),
          ("Intel(R) Xeon(R) Gold 6338 CPU @ 2.00GHz", 3.1),
          ("AMD EPYC 7543 32-Core Processor", 4.1), ("Ampere(R) Altra(R) Q80-30", 2.6))
SITE_BUILD = {"compiler": "GNU 12.2.0", "flags": "-O3 -DNDEBUG", "revision": "4e1c2d9"}
SITE_DATE = "2026-12-22T03:00:00+00:00"
TOLERANCE = 5.0


def site_node(name, group, state, rates, group_median):
    """A node's record as the fleet command writes it."""
    median = statistics.median(rates) if rates else None
    ratio = None if median is None else median / group_median
    if state in ("ok", "flagged"):
        state = "flagged" if ratio < 1 - TOLERANCE / 100 else "ok"
    reason = {"failed": "its series failed: run 3: exit status 1",
              "shared": "wall time 1.41 times its processor time (median of its runs): its "
                        "processor was shared",
              "flagged": f"{100 * (1 - (ratio or 0)):.1f}% below its group's median "
                         "(p = 1e-06)"}.get(state)
    path = f"results/matbench-81234-{name}.json"
    return {"node": name, "group": group, "state": state, "median": median, "ratio": ratio,
            "p_value": 1e-06 if state == "flagged" else None, "wall_ratio": 1.01,
            "steal_seconds": None, "flagged": state not in ("ok", "unusual"), "reason": reason,
            "unusual": False, "runs": rates, "warnings": [], "file": path, "files": [path],
            "status": "failed" if state == "failed" else "complete", "date": SITE_DATE}


def site_fleet(sizes, flagged, runs=5, seed=25):
    """A fleet report of a site: groups of these sizes, nodes cnNNNNN, each
    within about 1.2% of its group's level, `flagged` of them chosen at
    random (a fixed seed) to be slow by 5.5% and up (most a little, a few a
    lot), or failed without a good run (a tenth), or shared (a tenth)."""
    chance = random.Random(seed)
    slow = set(chance.sample(range(sum(sizes)), flagged))
    groups, nodes, names = [], [], (f"cn{number:05d}" for number in itertools.count(1))
    for group, size in enumerate(sizes, 1):
        model, level = MODELS[(group - 1) % len(MODELS)]
        members = []
        for name in itertools.islice(names, size):
            state, median, kind = "ok", level * chance.gauss(1, 0.012), chance.random()
            if int(name[2:]) - 1 in slow:
                state = "failed" if kind < 0.1 else "shared" if kind < 0.2 else "flagged"
            if state == "flagged":
                median *= 1 - min(0.7, 0.055 + chance.expovariate(1 / 0.07))
            rates = [] if state == "failed" else [round(median * chance.gauss(1, 0.003), 3)
                                                  for _ in range(runs)]
            members.append((name, state, rates))
        healthy = [statistics.median(rates) for _, state, rates in members
                   if state in ("ok", "flagged")]
        median = statistics.median(healthy)
        groups.append({"id": group, "cpu_model": model, "build": SITE_BUILD, "compiler": None,
                       "copies": 1, "nodes": [name for name, _, _ in members],
                       "peers": len(healthy), "median": median, "judged": True,
                       "baseline": None})
        nodes += [site_node(name, group, state, rates, median) for name, state, rates in members]
    nodes.sort(key=lambda node: (node["ratio"] is not None, node["ratio"] or 0, node["node"]))
    return {"format": "matbench-runs", "version": 2, "kind": "fleet", "tolerance": TOLERANCE,
            "alpha": 0.01, "max_wall_ratio": 1.25, "since": None, "expected": None,
            "date": SITE_DATE, "groups": groups, "nodes": nodes, "missing": [], "damaged": [],
            "warnings": []}


def run_points(axes):
    """{colour: x of every point} of the points drawn in a plain marker."""
    from matplotlib.colors import to_hex
    points = {}
    for line in axes.lines:
        if line.get_marker() == "o":
            points.setdefault(to_hex(line.get_color()), []).extend(line.get_xdata())
    return points


def median_lines(axes):
    """The groups' medians: black lines without markers across a row."""
    from matplotlib.colors import to_hex
    return [line for line in axes.lines if line.get_marker() in ("None", "", None)
            and to_hex(line.get_color()) == "#000000"]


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
        figure = fleet_picture.fleet_picture(self.document)
        self.addCleanup(fleet_picture.pyplot().close, figure)
        return figure

    def test_what_is_drawn(self):
        from matplotlib import colormaps
        from matplotlib.colors import to_hex
        figure = self.picture()
        axes = figure.axes[0]
        palette = [to_hex(colour) for colour in colormaps["tab10"].colors]
        # Groups this small show every run, on the rate axis (x).
        self.assertEqual({colour: sorted(rates) for colour, rates in run_points(axes).items()},
                         {palette[0]: sorted(rate for node in ("n1", "n2", "n10", "slow1")
                                             for rate in NODES[node][0]), palette[1]: [4.0]})
        self.assertEqual(sorted(line.get_xdata()[0] for line in median_lines(axes)), [4.0, 10.0])
        # The band of the judged group alone: 10% either side of its median.
        bands = [collection.get_paths()[0].vertices[:, 0] for collection in axes.collections]
        self.assertEqual([(round(min(xs), 9), round(max(xs), 9)) for xs in bands], [(9.0, 11.0)])
        # f1, failed without a good run, at the foot of its group's row.
        feet = [line for line in axes.lines if line.get_marker() == fleet_picture.FOOT_MARKER]
        self.assertEqual([(list(line.get_xdata()), line.get_ydata()[0] > -0.5) for line in feet],
                         [([0], True)])
        self.assertEqual({text.get_text() for text in axes.texts}, LABELS)
        self.assertEqual([tick.get_text() for tick in axes.get_yticklabels()],
                         ["group 1\n5 nodes", "group 2\n1 node"])
        self.assertEqual(axes.get_xlim()[0], 0)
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
        self.assertLessEqual(LABELS | {"group 1", "group 2", "GFLOPS (higher is better)"},
                             set(texts))
        self.assertTrue(any(ODD_MODEL in text for text in texts), texts)

    def test_baseline(self):
        # Group 1 at 10.8 before, below it now; group 2 of no baseline:
        # one dashed line, in group 1's row, past the group's median, and
        # the group's legend says it is below; the file draws as the
        # document does, and a baseline of no number is refused.
        document = json.loads(json.dumps(self.document))
        document["groups"][0].update(baseline={"median": 10.8, "date": "2026-12-20T10:00:00",
                                               "ratio": 10 / 10.8},
                                     state="below baseline", reason="7.4% below its baseline")
        self.document = document
        axes = self.picture().axes[0]
        dashed = [line for line in axes.lines if line.get_linestyle() not in ("-", "None")]
        self.assertEqual([(list(line.get_xdata()), line.get_ydata()[0] > -0.5)
                          for line in dashed], [([10.8, 10.8], True)])
        # Beyond the row above and below, where the median's line does not
        # reach: a baseline under the median shows all the same.
        self.assertGreater(abs(dashed[0].get_ydata()[1] - dashed[0].get_ydata()[0]),
                           2 * fleet_picture.ROW_HALF)
        self.assertIn("baseline 10.800", [text.get_text() for text in axes.texts])
        legend = [text.get_text() for text in axes.get_legend().get_texts()]
        self.assertEqual([text.startswith("group 1 (5 nodes, below its baseline 10.800 GFLOPS "
                                          "of 2026-12-20)") for text in legend[:2]],
                         [True, False])
        self.assertIn("a group's baseline: its median in an earlier report or the accepted "
                      "series", legend)
        path = os.path.join(self.dir, "below.json")
        for level, status in ((10.8, 0), ("10.8", 2)):
            with self.subTest(level=level):
                document["groups"][0]["baseline"]["median"] = level
                with open(path, "w", encoding="utf-8") as stream:
                    json.dump(document, stream)
                done = run_tool(TOOL, "plot", path, "-o", os.path.join(self.dir, "below.png"))
                self.assertEqual(done[0], status, done[2])
        self.assertIn("groups[0].baseline.median is a string", done[2])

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


def by_ratio(document):
    """The flagged nodes with a ratio, the lowest first."""
    return sorted((node for node in document["nodes"] if node["flagged"] and node["ratio"]),
                  key=lambda node: node["ratio"])


def below(node):
    """A flagged node's label as the picture words it."""
    return f"{node['node']}: {100 * (1 - node['ratio']):.1f}% below"


def canvas_points(axes):
    """Every plain point's centre on the canvas."""
    return [tuple(point) for line in axes.lines if line.get_marker() == "o"
            for point in axes.transData.transform(line.get_xydata())]


class Site(unittest.TestCase):
    """Reports of a generated site, from 10 nodes to 10,000."""

    def picture(self, document):
        figure = fleet_picture.fleet_picture(document)
        self.addCleanup(fleet_picture.pyplot().close, figure)
        return figure.axes[0], figure.canvas.get_renderer()

    def test_names(self):
        # Hundreds flagged: the worst named, at most 20 and at least half of
        # them, none over another, a point or a median line; the count says
        # how many are left.
        for sizes, slow in (((640, 330, 30), 300), ((6200, 3100, 600, 100), 320)):
            document = site_fleet(sizes, slow)
            fleet_report.check_fleet(document)
            flagged = sum(node["flagged"] for node in document["nodes"])
            with self.subTest(nodes=sum(sizes), flagged=flagged):
                axes, renderer = self.picture(document)
                counts = [text for text in axes.texts if text.get_text().endswith("the table")]
                names = [text for text in axes.texts if text not in counts]
                self.assertTrue(10 <= len(names) <= 20, len(names))
                self.assertLessEqual({text.get_text() for text in names},
                                     {below(node) for node in by_ratio(document)[:20]})
                self.assertEqual([text.get_text() for text in counts],
                                 [f"{len(names)} flagged nodes named, and "
                                  f"{flagged - len(names):,} more: see the table"])
                boxes = [text.get_window_extent(renderer) for text in axes.texts]
                self.assertEqual([pair for pair in itertools.combinations(boxes, 2)
                                  if pair[0].overlaps(pair[1])], [])
                medians = [line.get_window_extent(renderer) for line in median_lines(axes)]
                self.assertEqual([(box, other) for box in boxes for other in medians
                                  if box.overlaps(other)], [])
                self.assertEqual([(box, point) for box in boxes for point in canvas_points(axes)
                                  if box.contains(*point)], [])

    def test_median_over_points(self):
        # Drawn in the order of depth, the medians and bands come after
        # every point and histogram.
        axes, _ = self.picture(site_fleet((640, 330, 30), 300))
        from matplotlib.patches import StepPatch
        drawn = sorted(axes.get_children(), key=lambda artist: artist.get_zorder())
        marks = [drawn.index(line) for line in axes.lines if line.get_marker() == "o"]
        marks += [drawn.index(patch) for patch in axes.patches if isinstance(patch, StepPatch)]
        over = [drawn.index(line) for line in median_lines(axes)]
        over += [drawn.index(band) for band in axes.collections]
        self.assertEqual(len(over), 3 + 3)
        self.assertGreater(min(over), max(marks))

    def test_runs_or_medians(self):
        # Up to SMALL_GROUP nodes a point per run; past it, the flagged nodes'
        # medians as points over the histogram of the others'.
        from matplotlib.patches import StepPatch
        for size in (10, fleet_picture.SMALL_GROUP, fleet_picture.SMALL_GROUP + 1):
            document = site_fleet((size,), 4, seed=size)
            with self.subTest(nodes=size):
                axes, _ = self.picture(document)
                small = size <= fleet_picture.SMALL_GROUP
                drawn = [rate for node in document["nodes"] for rate in node["runs"]] if small \
                    else [node["median"] for node in by_ratio(document)]
                self.assertEqual(sorted(sum(run_points(axes).values(), [])), sorted(drawn))
                self.assertEqual(len(drawn), 5 * size) if small else self.assertTrue(drawn)
                self.assertEqual(
                    len([patch for patch in axes.patches if isinstance(patch, StepPatch)]),
                    0 if small else 1)

    def test_names_are_text(self):
        # Names from other machines drawn as they read, cut short, never
        # read as mathematics.
        document = site_fleet((10,), 4, seed=10)
        worst, next_worst = by_ratio(document)[:2]
        long = "rack12-chassis04-blade07.ib0.cluster.example.org"
        for node, name in ((worst, "$x^2$"), (next_worst, long)):
            document["groups"][0]["nodes"].remove(node["node"])
            node["node"] = name
        output = os.path.join(self.enterContext(tempfile.TemporaryDirectory()), "fleet.svg")
        fleet_picture.draw_fleet(document, output)
        texts = svg_texts(output)
        self.assertIn(below(worst), texts)
        self.assertIn(below(dict(next_worst, node=long[:23] + "…")), texts)

    def test_plot_of_a_site(self):
        # The command draws a report of 1,000 nodes, the same bytes twice.
        directory = self.enterContext(tempfile.TemporaryDirectory())
        report = os.path.join(directory, "fleet.json")
        with open(report, "w", encoding="utf-8") as stream:
            json.dump(site_fleet((640, 330, 30), 300), stream, indent=2)
        outputs = [os.path.join(directory, name) for name in ("first.png", "again.png")]
        for output in outputs:
            status, out, err = run_tool(TOOL, "plot", report, "-o", output)
            self.assertEqual((status, out), (0, f"wrote {output}\n"), err)
        self.assertEqual(png_size(outputs[0]), PLOT_SIZE)
        self.assertEqual(read_bytes(outputs[0]), read_bytes(outputs[1]))


if __name__ == "__main__":
    if importlib.util.find_spec("matplotlib") is None:
        print("SKIPPED: Matplotlib is missing (Debian: python3-matplotlib)")
        sys.exit(SKIPPED)
    unittest.main()
