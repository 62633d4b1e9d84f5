#!/usr/bin/python3
"""matbench-runs plot: what the picture shows (labels, outliers, the rate
axis, colours) in both kinds of picture, and the files: a PNG of the
documented size, an SVG whose text is text, the same bytes from the same
input, a file of the format's first version, refusal of other file types
and of series with nothing to draw. Skipped (77) without Matplotlib."""
import importlib.util
import os
import struct
import sys
import tempfile
import unittest
import xml.etree.ElementTree as ElementTree

sys.dont_write_bytecode = True
sys.path[:0] = [os.path.join(os.path.dirname(os.path.abspath(__file__)), os.pardir, folder)
                for folder in ("support", "fleet")]
from stand_in import (StandIn, at_rate, copy_record, read_json, report, run_tool,  # noqa: E402
                      series_file, version_1_file)
from fleet_test import site_report  # noqa: E402

TOOL = os.environ.get("MATBENCH_RUNS", "")
sys.path.insert(0, os.path.dirname(TOOL))
from matbench_runs.statistics import aggregate  # noqa: E402
from matbench_runs.plots import series_picture  # noqa: E402
from matbench_runs.text import counted  # noqa: E402
from matbench_runs.documents import curve_file  # noqa: E402
from matbench_runs.documents import kinds  # noqa: E402

SKIPPED = 77
PNG_SIGNATURE = b"\x89PNG\r\n\x1a\n"
PLOT_SIZE = (800, 500)
SVG_TEXT = "{http://www.w3.org/2000/svg}text"
NO_MARKER = (None, "", " ", "None", "none")


def good_runs(pairs, first=1):
    """Good runs of these (seconds, GFLOPS), numbered from `first`."""
    return [{"index": i, "ok": True, "seconds": s, "gflops": g, "wall_seconds": s}
            for i, (s, g) in enumerate(pairs, first)]


# Seven runs numbered from 11, the sixth (16) of 6.0 s far from the others
# (score 67, 20% away): rates sorted 2.863 3.422 3.429 3.436 3.436 3.443
# 3.450, median 3.436 (mean 3.354).
OUTLYING = good_runs([(5.0, 3.436), (5.01, 3.429), (4.99, 3.443), (5.0, 3.436), (5.02, 3.422),
                      (6.0, 2.863), (4.98, 3.450)], first=11)
# As far in four runs, too few to tell: no outlier. Median (3.422 + 3.436) / 2.
FEW = good_runs([(5.0, 3.436), (5.02, 3.422), (4.99, 3.443), (6.0, 2.863)])
# Median (4.090 + 4.190) / 2 = 4.140, mean 4.003.
EVEN = good_runs([(4.0, 4.295), (4.2, 4.090), (4.1, 4.190), (5.0, 3.436)])
CAPTIONS = ["alpha\n7 runs, median 3.436", "beta\n4 runs, median 3.429",
            "gamma\n4 runs, median 4.140"]
ALL = [("alpha", OUTLYING), ("beta", FEW), ("gamma", EVEN)]


def png_size(path):
    """(width, height) from a PNG's header chunk, or None if it is no PNG."""
    with open(path, "rb") as stream:
        head = stream.read(24)
    if head[:8] != PNG_SIGNATURE or head[12:16] != b"IHDR":
        return None
    return struct.unpack(">II", head[16:24])


def svg_texts(path):
    """The text of every text element of an SVG."""
    return ["".join(element.itertext()) for element in ElementTree.parse(path).iter(SVG_TEXT)]


def colour_of(marks, runs):
    """The one colour in which exactly these runs' rates are drawn."""
    rates = {run["gflops"] for run in runs}
    found = [colour for colour in {key[0] for key in marks}
             if {y for c, _, y in marks if c == colour} == rates]
    assert len(found) == 1, found
    return found[0]


def read_bytes(path):
    with open(path, "rb") as stream:
        return stream.read()


class Picture(unittest.TestCase):
    """What is drawn, as boxes side by side and run by run."""

    def picture(self, labelled, **options):
        """The axes of a picture, closed when the case ends."""
        figure = series_picture.picture(labelled, **options)
        self.addCleanup(series_picture.pyplot().close, figure)
        return figure.axes[0]

    def marks(self, axes):
        """{(colour, x, y): markers} of every point drawn with a marker."""
        from matplotlib.colors import to_hex
        found = {}
        for line in axes.lines:
            if line.get_marker() in NO_MARKER:
                continue
            for x, y in line.get_xydata():
                found.setdefault((to_hex(line.get_color()), x, y), set()).add(line.get_marker())
        return found

    def legend_texts(self, axes):
        legend = axes.get_legend()
        return [] if legend is None else [text.get_text() for text in legend.get_texts()]

    def test_labels(self):
        boxes = self.picture(ALL)
        self.assertEqual([tick.get_text() for tick in boxes.get_xticklabels()], CAPTIONS)
        by_run = self.picture(ALL, by_run=True)
        self.assertEqual(self.legend_texts(by_run)[:3], CAPTIONS)
        self.assertEqual(by_run.get_xlabel(), "run number")

    def test_outliers(self):
        # Only the sixth run of the seven, number 16, is an outlier: by the warnings' rule
        # the same rate in four runs is none.
        for by_run in (False, True):
            with self.subTest(by_run=by_run):
                axes = self.picture(ALL, by_run=by_run)
                marks = self.marks(axes)
                colour = colour_of(marks, OUTLYING)
                alpha = [key for key in marks if key[0] == colour and key[2] == 2.863]
                self.assertEqual(len(alpha), 1)
                if by_run:
                    self.assertEqual(alpha[0][1], 16)
                plain = set().union(*(m for key, m in marks.items() if key != alpha[0]))
                special = marks[alpha[0]] - plain
                self.assertEqual(len(special), 1, marks)
                self.assertEqual([key for key, m in marks.items() if special & m], alpha)
                outlier_entries = [text for text in self.legend_texts(axes) if "outlier" in text]
                self.assertEqual(len(outlier_entries), 1)
        for by_run in (False, True):
            with self.subTest(by_run=by_run, outliers=False):
                axes = self.picture(ALL[1:], by_run=by_run)
                self.assertEqual(len(set().union(*self.marks(axes).values())), 1)
                self.assertNotIn("outlier", " ".join(self.legend_texts(axes)))

    def test_rate_axis(self):
        # The axis fits the data, and says so with their range, unless the
        # smallest is below a third of the largest (5/3 = 1.667): then it
        # starts at 0, zoomed or not where room below the data would reach 0.
        def rates(*values):
            return [("r", good_runs([(5.0, value) for value in values]))]
        within = rates(5.0, 5.02, 4.98, 5.03, 4.99, 5.01)
        cases = [({}, ALL, True), ({"zoom": True}, ALL, True), ({}, within, True),
                 ({}, rates(1.7, 5.0), True), ({}, rates(1.6, 5.0), False),
                 ({"zoom": True}, rates(1.6, 5.0), True), ({}, rates(0.001, 5.0), False),
                 ({"zoom": True}, rates(0.001, 5.0), False), ({}, rates(5.0, 5.0), True)]
        for by_run in (False, True):
            for options, labelled, cut in cases:
                values = [run["gflops"] for _, runs in labelled for run in runs]
                with self.subTest(by_run=by_run, zoom=options, values=values):
                    axes = self.picture(labelled, by_run=by_run, **options)
                    bottom, top = axes.get_ylim()
                    self.assertGreater(top, max(values))
                    self.assertLess(bottom, min(values))
                    self.assertEqual(bottom > 0, cut)
                    if not cut:
                        self.assertEqual(bottom, 0)
                    stated = (f"axis does not start at 0; data {min(values):.3f} to "
                              f"{max(values):.3f}")
                    self.assertEqual(stated in axes.get_ylabel(), cut, axes.get_ylabel())
                    self.assertEqual(bool(self.break_marks(axes)), cut)
                    if labelled is within:
                        ticks = [t for t in axes.get_yticks() if bottom <= t <= top]
                        self.assertGreater(min(ticks), min(values) / 2)
                        self.assertGreater(min(values) - bottom, 0.02 * (top - bottom))

    def break_marks(self, axes):
        """Strokes across the foot of the rate axis, drawn outside the data."""
        found = []
        for line in axes.lines:
            if line.get_transform() is not axes.transAxes:
                continue
            xs, ys = line.get_xdata(), line.get_ydata()
            if min(xs) < 0 < max(xs) and max(ys) < 0.1:
                found.append(line)
        return found

    def test_legend_beside_the_data(self):
        # Below the axes (or, the outliers' alone, above them), never over
        # the data: not even the legend of many series, whose entries are
        # counted past the tenth.
        many = [(f"series {i}", EVEN) for i in range(14)]
        for by_run, labelled in ((False, ALL), (True, ALL), (True, many)):
            with self.subTest(by_run=by_run, count=len(labelled)):
                figure = series_picture.picture(labelled, by_run=by_run)
                self.addCleanup(series_picture.pyplot().close, figure)
                figure.canvas.draw()
                axes = figure.axes[0]
                frame, box = axes.get_window_extent(), axes.get_legend().get_window_extent()
                self.assertTrue(box.y1 <= frame.y0 or box.y0 >= frame.y1, (box, frame))
                self.assertTrue(0 <= box.x0 and box.x1 <= figure.bbox.width
                                and 0 <= box.y0 and box.y1 <= figure.bbox.height, box)
                if len(labelled) > 10:
                    texts = self.legend_texts(axes)
                    self.assertEqual((len(texts), texts[-1]), (10, "and 5 more series"))

    def test_colours(self):
        # One colour per series from a palette made for colour-blind readers;
        # boxes, whiskers, medians and marks that are no series' own in none
        # of them.
        from matplotlib import colormaps
        from matplotlib.colors import to_hex
        palette = {to_hex(colour) for colour in colormaps["tab10"].colors}
        for by_run in (False, True):
            with self.subTest(by_run=by_run):
                axes = self.picture(ALL, by_run=by_run, zoom=True)
                by_series = {}
                for colour, _, y in self.marks(axes):
                    by_series.setdefault(colour, set()).add(y)
                self.assertEqual(sorted(map(sorted, by_series.values())),
                                 sorted(sorted({run["gflops"] for run in runs})
                                        for _, runs in ALL))
                self.assertLessEqual(set(by_series), palette)
                others = {to_hex(line.get_color()) for line in axes.lines
                          if line.get_marker() in NO_MARKER}
                self.assertEqual(others & set(by_series), set())
                if not by_run:
                    self.assertTrue(others, "no boxes")


def x_label_boxes(figure):
    """(text, extent in pixels) of each x label the figure draws with a
    text, measured by the renderer, in the order of the axis."""
    figure.canvas.draw()
    renderer = figure.canvas.get_renderer()
    axes = figure.axes[0]
    low, high = sorted(axes.get_xlim())
    found = []
    for tick in axes.xaxis.get_major_ticks():
        label = tick.label1
        if low <= tick.get_loc() <= high and label.get_visible() and label.get_text():
            box = label.get_window_extent(renderer)
            found.append((label.get_text(), (box.x0, box.y0, box.x1, box.y1)))
    return found


def overlapping(boxes):
    """The pairs of (text, extent) whose extents share any area."""
    return [(a[0], b[0]) for i, a in enumerate(boxes) for b in boxes[i + 1:]
            if a[1][0] < b[1][2] and b[1][0] < a[1][2] and a[1][1] < b[1][3]
            and b[1][1] < a[1][3]]


# A label as long as those that tell builds apart.
LONG_LABEL = "node-{:02d}, RelWithDebInfo, GCC 12.2.0, flags -O3 -march=native"


class XLabels(unittest.TestCase):
    """The labels along x never overlap, whatever the number of series: at
    5 every series keeps its label; at 50 some are left out, never the first
    and the last; within the figure."""

    def test_no_overlap(self):
        for count in (3, 5, 50):
            labelled = [(LONG_LABEL.format(i), EVEN) for i in range(count)]
            for by_run in (False, True):
                with self.subTest(count=count, by_run=by_run):
                    figure = series_picture.picture(labelled, by_run=by_run)
                    self.addCleanup(series_picture.pyplot().close, figure)
                    boxes = x_label_boxes(figure)
                    self.assertEqual(overlapping(boxes), [])
                    for _, (x0, y0, x1, y1) in boxes:
                        self.assertTrue(0 <= x0 and x1 <= figure.bbox.width and 0 <= y0,
                                        (x0, y0, x1, y1))
                    if by_run:
                        continue
                    ticks = figure.axes[0].get_xticklabels()
                    # Whole words, wrapped or not; across where they fit so.
                    for text, _ in boxes:
                        self.assertIn(" ".join(text.split()), [" ".join(series_picture.caption(
                            label, runs).split()) for label, runs in labelled])
                    if count <= 5:
                        self.assertEqual({tick.get_rotation() for tick in ticks}, {0})
                    self.assertEqual(len(ticks), count)
                    self.assertTrue(ticks[0].get_text().startswith("node-00"))
                    self.assertTrue(ticks[-1].get_text().startswith(f"node-{count - 1:02d}"))
                    self.assertEqual(len(boxes) == count, count <= 5)

    def test_short_labels_kept(self):
        # Labels that fit are drawn as they read, across.
        figure = series_picture.picture(ALL)
        self.addCleanup(series_picture.pyplot().close, figure)
        self.assertEqual([text for text, _ in x_label_boxes(figure)], CAPTIONS)
        self.assertEqual({label.get_rotation() for label in figure.axes[0].get_xticklabels()},
                         {0})


    def test_wrapped_across_before_upright(self):
        # Labels too wide to stand side by side as they read are wrapped
        # at words, across, where that fits, rather than turned upright.
        labelled = [(f"node-{i:02d}, Release, GCC 12.2.0", EVEN) for i in range(6)]
        figure = series_picture.picture(labelled)
        self.addCleanup(series_picture.pyplot().close, figure)
        ticks = figure.axes[0].get_xticklabels()
        self.assertEqual({tick.get_rotation() for tick in ticks}, {0})
        for tick, (label, runs) in zip(ticks, labelled):
            caption = series_picture.caption(label, runs)
            self.assertGreater(tick.get_text().count("\n"), caption.count("\n"))
            self.assertEqual(tick.get_text().split(), caption.split())


class Files(unittest.TestCase):
    """Series written by the tool, drawn by the command."""

    def setUp(self):
        self.scratch = tempfile.TemporaryDirectory()
        self.addCleanup(self.scratch.cleanup)
        self.dir = self.scratch.name
        # Rates 3.436 3.369 3.506; and 4.295 4.090 4.190 3.436.
        self.files = [series_file(TOOL, self.dir, "a", [5.0, 5.1, 4.9]),
                      series_file(TOOL, self.dir, "b", [4.0, 4.2, 4.1, 5.0])]

    def draw(self, name, *options):
        output = os.path.join(self.dir, name)
        status, out, err = run_tool(TOOL, "plot", *self.files, *options, "-o", output)
        self.assertEqual((status, out), (0, f"wrote {output}\n"), err)
        return output

    def test_png(self):
        for options in ([], ["--by-run"], ["--zoom"]):
            with self.subTest(options=options):
                first = self.draw("first.png", *options)
                self.assertEqual(png_size(first), PLOT_SIZE)
                self.assertEqual(read_bytes(first), read_bytes(self.draw("again.png", *options)))

    def test_svg(self):
        host = read_json(self.files[0])["context"]["host"]
        labels = [f"{host}, unknown compiler", "a.json", "3 runs, median 3.436",
                  f"{host}, unknown compiler", "b.json", "4 runs, median 4.140"]
        for options in ([], ["--by-run"], ["--zoom"], ["--by-run", "--zoom"]):
            with self.subTest(options=options):
                first = self.draw("first.svg", *options)
                self.assertEqual(read_bytes(first), read_bytes(self.draw("again.svg", *options)))
                texts = svg_texts(first)
                found = [text for text in texts if text in labels]
                self.assertEqual(found, labels)
                self.assertIn("GFLOPS (higher is better)", texts)
                # 3.369 is above a third of 4.295: fitted, zoomed or not.
                self.assertIn("(axis does not start at 0; data 3.369 to 4.295)", texts)
                self.assertEqual("run number" in texts, "--by-run" in options)

    def test_refused(self):
        instant = StandIn(self.dir, "instant", [report("     0.000", "  Infinity")])
        endless = os.path.join(self.dir, "endless.json")
        status, _, err = run_tool(TOOL, "run", "-n", "2", "--json", endless, instant.path)
        self.assertEqual(status, 0, err)
        cases = [([*self.files, "-o", os.path.join(self.dir, "plot.gif")],
                  "must end in .png or .svg"),
                 ([self.files[0], endless, "-o", os.path.join(self.dir, "plot.png")],
                  f"{endless}: the series has no good run to plot")]
        for arguments, message in cases:
            with self.subTest(message=message):
                status, _, err = run_tool(TOOL, "plot", *arguments)
                self.assertEqual(status, 2, err)
                self.assertIn(message, err)
                self.assertFalse(os.path.exists(arguments[-1]))

    def test_version_1(self):
        output = os.path.join(self.dir, "plot.png")
        old = version_1_file(self.dir, "old", [5.0, 5.1, 4.9])
        status, _, err = run_tool(TOOL, "plot", old, *self.files, "-o", output)
        self.assertEqual(status, 0, err)
        self.assertEqual(png_size(output), PLOT_SIZE)

    def test_interleaved_run(self):
        # Each program of an interleaved run is drawn as a series of its own.
        paths = []
        for name, rates in (("first", [4.0, 4.1]), ("second", [4.2, 4.3])):
            os.makedirs(os.path.join(self.dir, name))
            paths.append(StandIn(os.path.join(self.dir, name), "matbench",
                                 [at_rate(rate) for rate in rates]).path)
        together = os.path.join(self.dir, "together.json")
        status, _, err = run_tool(TOOL, "run", "-n", "2", "--json", together, *paths)
        self.assertEqual(status, 0, err)
        output = os.path.join(self.dir, "plot.png")
        status, _, err = run_tool(TOOL, "plot", together, self.files[0], "-o", output)
        self.assertEqual(status, 0, err)
        self.assertEqual(png_size(output), PLOT_SIZE)
        # Named as NAME=PATH, the programs are drawn by their names; two
        # runs of the same names, told apart by their files.
        named = [os.path.join(self.dir, f"{n}.json") for n in ("named", "again")]
        for path in named:
            status, _, err = run_tool(TOOL, "run", "-n", "2", "--json", path,
                                      f"gcc={paths[0]}", f"clang={paths[1]}")
            self.assertEqual(status, 0, err)
        output = os.path.join(self.dir, "plot.svg")
        cases = [(named[:1], ["gcc, unknown compiler", "clang, unknown compiler"]),
                 (named, ["gcc, unknown compiler", "named.json/gcc", "clang, unknown compiler",
                          "named.json/clang", "gcc, unknown compiler", "again.json/gcc",
                          "clang, unknown compiler", "again.json/clang"])]
        for files, labels in cases:
            with self.subTest(files=len(files)):
                status, _, err = run_tool(TOOL, "plot", *files, "-o", output)
                self.assertEqual(status, 0, err)
                self.assertEqual([text for text in svg_texts(output) if text in labels], labels)



def copies_run(index, rates):
    """A good run of copies of these rates, its figures the tool's."""
    copies = [copy_record(cpu, rate) for cpu, rate in enumerate(rates)]
    return {"index": index, "wall_seconds": 5.1, "ok": True, **aggregate.run_figures(copies),
            "overlap": 1.0, "copies": copies}


# Steps of 1, 2 and 4 copies in three rounds: aggregate medians 4, 6.5 and
# 6.9 (means 4, 7.83, 6.87), per-copy medians 4, 3.75 and 1.7 (means 4,
# 3.92, 1.72); bounds below the ideal at one and four copies.
STEPS = {1: [[4.0], [3.0], [5.0]], 2: [[3.5, 3.0], [4.0, 2.0], [4.0, 7.0]],
         4: [[1.8, 1.7, 1.7, 1.7], [1.9, 1.7, 1.7, 1.7], [1.6, 1.7, 1.7, 1.7]]}
BOUNDS = {1: 3.0, 2: 9.0, 4: 10.0}
# The bounds with streams capped at one copy: none drawn where it is not a
# number above 0.
CAPPED = {1: 2.5, 2: 0, 4: 6.0}
CURVE_CONTEXT = {"host": "bench1", "compiler": "GCC: (Debian 12.2.0-14) 12.2.0",
                 "runs_requested": 3, "copies": 4, "copy_cpus": [0, 1, 2, 3]}


def curve(bounds=True, context=None, rates=None, capped=False):
    """A scaling curve's document as the tool forms it."""
    rates = STEPS if rates is None else rates
    plan = [(count, list(range(count))) for count in rates]
    runs = [[copies_run(number, own) for number, own in enumerate(rates[count], 1)]
            for count, _ in plan]
    names = [counted.step_name(count) for count, _ in plan]
    orders = [{"round": r, "order": names[r - 1:] + names[:r - 1]} for r in range(1, 4)]
    measured = {count: {"gflops": gflops, "gb_per_s": 8 * gflops, "seconds": 1.0, "passes": 2}
                for count, gflops in BOUNDS.items()} if bounds else {}
    for count in measured if capped else ():
        measured[count]["capped_gflops"] = CAPPED[count]
    return curve_file.document({**CURVE_CONTEXT, **(context or {})}, plan, runs, orders, measured,
                          "complete")


class Curve(unittest.TestCase):
    """A scaling curve: the aggregate and per-copy medians, the ideal and the
    bound against the copies, each line in a colour of its own (each curve,
    of several), from 0 where they span most of the axis."""

    def picture(self, documents):
        labelled = series_picture.labelled_curves([f"c{i}.json" for i in range(len(documents))],
                                        documents)
        figure = series_picture.curve_picture(labelled)
        self.addCleanup(series_picture.pyplot().close, figure)
        return figure.axes[0]

    def legend_texts(self, axes):
        return [text.get_text() for text in axes.get_legend().get_texts()]

    def test_lines(self):
        from matplotlib import colormaps
        from matplotlib.colors import to_hex
        palette = [to_hex(colour) for colour in colormaps["tab10"].colors]
        axes = self.picture([curve(capped=True), curve(bounds=False, context={"host": "bench2"})])
        lines = [(line.get_label(), to_hex(line.get_color()), [tuple(xy) for xy in
                                                               line.get_xydata()])
                 for line in axes.lines]
        copies = [1, 2, 4]
        kinds = ["aggregate", "per copy", "ideal: copies × one copy", "memory bound",
                 "memory bound, streams capped at one copy"]
        expected = [("aggregate", [4.0, 6.5, 6.9]), ("per copy", [4.0, 3.75, 1.7]),
                    ("ideal: copies × one copy", [4.0, 8.0, 16.0]),
                    ("memory bound", [3.0, 9.0, 10.0]),
                    ("memory bound, streams capped at one copy", [2.5, None, 6.0]),
                    # One copy's 4 lies above its bound of 3, four copies'
                    # 6.9 more than 2% above their capped 6.
                    ("aggregate above a bound: that bound is no bound", [4.0, None, 6.9]),
                    ("aggregate", [4.0, 6.5, 6.9]), ("per copy", [4.0, 3.75, 1.7]),
                    ("ideal: copies × one copy", [4.0, 8.0, 16.0])]
        self.assertEqual([(text, points) for text, _, points in lines],
                         [(text, [(x, y) for x, y in zip(copies, ys) if y is not None])
                          for text, ys in expected])
        # Several curves: each in its colour, each kind of line in a style
        # and marker of its own; the legend names the curves and the kinds,
        # each entry on one line.
        self.assertEqual([colour for _, colour, _ in lines], [palette[0]] * 6 + [palette[1]] * 3)
        styles = {(line.get_linestyle(), line.get_marker()) for line in axes.lines}
        self.assertEqual(len(styles), 6)
        self.assertEqual(self.legend_texts(axes), ["bench1, GCC 12.2.0; knee: 2 copies",
                                                   "bench2, GCC 12.2.0; knee: 2 copies"] + kinds
                         + ["aggregate above a bound: that bound is no bound"])
        self.assertEqual((axes.get_xlim()[0], axes.get_ylim()[0]), (0, 0))
        self.assertEqual(axes.get_xlabel(), "copies at once")
        # One curve: a colour per line; its name and knee in the title.
        alone = self.picture([curve(bounds=False)])
        self.assertEqual([to_hex(line.get_color()) for line in alone.lines], palette[:3])
        self.assertEqual(self.legend_texts(alone), kinds[:3])
        self.assertTrue(alone.get_title().endswith("\nbench1, GCC 12.2.0; knee: 2 copies"))
        # A curve that gains to its last step has no knee within it.
        cases = [(4, "no knee up to 4 copies"), (1, "knee: 1 copy"), (None, None)]
        for knee, words in cases:
            with self.subTest(knee=knee):
                document = dict(curve(), knee=knee)
                text = series_picture.labelled_curves(["c.json"], [document])[0][0]
                self.assertEqual(text, "bench1, GCC 12.2.0" + ("" if words is None
                                                                 else f"; {words}"))

    def test_files(self):
        with tempfile.TemporaryDirectory() as directory:
            path = os.path.join(directory, "c.json")
            kinds.write_json(path, curve())
            texts = ["bench1, GCC 12.2.0; knee: 2 copies", "aggregate", "per copy",
                     "ideal: copies × one copy", "memory bound"]
            for name in ("c.png", "c.svg"):
                with self.subTest(name):
                    outputs = [os.path.join(directory, f"{n}{name}") for n in ("first", "again")]
                    for output in outputs:
                        status, out, err = run_tool(TOOL, "plot", path, "-o", output)
                        self.assertEqual((status, out), (0, f"wrote {output}\n"), err)
                    self.assertEqual(read_bytes(outputs[0]), read_bytes(outputs[1]))
                    if name.endswith(".png"):
                        self.assertEqual(png_size(outputs[0]), PLOT_SIZE)
                    else:
                        found = svg_texts(outputs[0])
                        self.assertEqual([text for text in found if text in texts], texts)
                        self.assertIn("copies at once", found)
                        self.assertIn("GFLOPS (higher is better)", found)

    def test_refused(self):
        with tempfile.TemporaryDirectory() as directory:
            path, empty = os.path.join(directory, "c.json"), os.path.join(directory, "e.json")
            kinds.write_json(path, curve())
            nothing = curve(rates={1: [], 2: []})
            kinds.write_json(empty, dict(nothing, status="interrupted", rounds=[]))
            series = series_file(TOOL, directory, "s", [5.0, 5.1])
            output = os.path.join(directory, "p.png")
            cases = [([path, series], "a scaling curve is drawn with other scaling curves only"),
                     ([series, path], "a scaling curve is drawn with other scaling curves only"),
                     ([path, "--by-run"], "--by-run and --zoom draw series, not scaling curves"),
                     ([path, "--zoom"], "--by-run and --zoom draw series, not scaling curves"),
                     ([empty], f"{empty}: the scaling curve has no good run to plot")]
            for arguments, message in cases:
                with self.subTest(arguments=arguments):
                    status, _, err = run_tool(TOOL, "plot", *arguments, "-o", output)
                    self.assertEqual((status, err), (2, f"matbench-runs: {message}\n"))
                    self.assertFalse(os.path.exists(output))


class Reports(unittest.TestCase):
    """The tool's own files read back with the limit for a report, not a
    series file's: a fleet report of a site is drawn; a file over the limit
    is refused with its size and the limit, whatever it holds."""

    def setUp(self):
        self.scratch = tempfile.TemporaryDirectory()
        self.addCleanup(self.scratch.cleanup)
        self.dir = self.scratch.name

    def test_a_site(self):
        # 10,000 nodes: 7 MB, over the 4 MiB of a series file.
        path, output = (os.path.join(self.dir, name) for name in ("site.json", "site.png"))
        site_report(path, 10000)
        self.assertGreater(os.path.getsize(path), 4 << 20)
        status, out, err = run_tool(TOOL, "plot", path, "-o", output)
        self.assertEqual((status, out), (0, f"wrote {output}\n"), err)
        self.assertEqual(png_size(output), PLOT_SIZE)

    def test_too_large(self):
        # A file of 70 MB (as ls -l --si shows it), 66.8 MiB; a series among them.
        huge = os.path.join(self.dir, "huge.json")
        with open(huge, "wb") as stream:
            stream.truncate(70_000_000)
        output = os.path.join(self.dir, "plot.png")
        for files in ([huge], [series_file(TOOL, self.dir, "a", [5.0]), huge]):
            with self.subTest(files=len(files)):
                status, out, err = run_tool(TOOL, "plot", *files, "-o", output)
                self.assertEqual((status, out, err), (2, "", f"matbench-runs: {huge} is too "
                                                      "large: 70.0 MB, the limit for a report "
                                                      "is 64 MiB\n"))
                self.assertFalse(os.path.exists(output))


class Labels(unittest.TestCase):
    """Series that read alike are told apart by the shortest trailing part
    of their file's path or program's name."""

    def test_alike(self):
        series = {"context": {"host": "node", "compiler": "GCC: (Debian 12.2.0-14) 12.2.0"},
                  "status": "complete"}
        cases = [(["gcc/matbench", "clang/matbench"], ["gcc/matbench", "clang/matbench"]),
                 (["/runs/a.json", "/runs/b.json"], ["a.json", "b.json"]),
                 (["/old/a.json", "/new/a.json"], ["old/a.json", "new/a.json"])]
        for paths, names in cases:
            with self.subTest(paths=paths):
                self.assertEqual(series_picture.series_labels(paths, [series] * len(paths)),
                                 [f"node, GCC 12.2.0\n{name}" for name in names])
        self.assertEqual(series_picture.series_labels(["a.json"], [series]), ["node, GCC 12.2.0"])

    def test_names_given(self):
        # A program goes by the name it was given in its run, in place of
        # its host; a series file beside it, by its host.
        series = {"context": {"host": "node", "compiler": "GCC: (Debian 12.2.0-14) 12.2.0"},
                  "status": "complete"}
        found = series_picture.series_labels(["r.json/gcc", "r.json/clang", "s.json"],
                                             [series] * 3, ["gcc", "clang", None])
        self.assertEqual(found, ["gcc, GCC 12.2.0", "clang, GCC 12.2.0", "node, GCC 12.2.0"])

if __name__ == "__main__":
    if importlib.util.find_spec("matplotlib") is None:
        print("SKIPPED: Matplotlib is missing (Debian: python3-matplotlib)")
        sys.exit(SKIPPED)
    unittest.main()
