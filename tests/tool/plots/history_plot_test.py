#!/usr/bin/python3
"""matbench-runs plot --history: each line's complete series over time in
its colour, their spread, a shape per build, failed series at the foot,
each step as a dashed line of the line's colour between its two series,
labelled, a pending drop of the newest series as a dotted one (and in the
page's table and verdict); the rate axis from 0 unless zoomed; PNG and SVG the same bytes
twice, from a real store; what it refuses. Skipped (77) without Matplotlib."""
import contextlib
import datetime
import importlib.util
import os
import re
import sqlite3
import sys
import tempfile
import unittest

sys.dont_write_bytecode = True
sys.path[:0] = [os.path.join(os.path.dirname(os.path.abspath(__file__)), os.pardir, folder)
                for folder in ("support", "history")]
from history_test import (CLANG, GNU, STEADY, failed, lines_of, made,  # noqa: E402
                          steady, store_documents, stored, table)
from series_plot_test import (PLOT_SIZE, overlapping, png_size, read_bytes,  # noqa: E402
                              svg_texts, x_label_boxes)
from stand_in import run_tool  # noqa: E402

TOOL = os.environ.get("MATBENCH_RUNS", "")
sys.path.insert(0, os.path.dirname(TOOL))
from matbench_runs.plots import history_picture, series_picture  # noqa: E402
from matbench_runs.pages import history_page  # noqa: E402

SKIPPED = 77
NO_MARKER = (None, "", " ", "None", "none")
# n1: GNU at 10 (a failed series among them), then Clang at 8 from day 4 on:
# one step down between days 3 and 4, with its p-value. n1's 4 copies at
# 40, steady.
STEP_LABEL = re.compile(r"1: n1, 1 copy: down 20\.0% \(p = \d(\.\d)?e-\d\d\): build, flags changed")


def entries():
    found = table([10, 10, failed(9), 10])
    found += [made("n1", day, 8, build=CLANG) for day in (4, 5, 6)]
    return found + [made("n1", day, 40 + day % 2, copies=4) for day in range(7)]


class Picture(unittest.TestCase):
    """What is drawn, from labelled lines of made-up stored series."""

    def picture(self, zoom=False):
        figure = history_picture.picture(history_picture.labelled(lines_of(entries())), zoom)
        self.addCleanup(series_picture.pyplot().close, figure)
        return figure

    def test_what_is_drawn(self):
        from matplotlib import colormaps, dates
        from matplotlib.colors import to_hex
        palette = [to_hex(colour) for colour in colormaps["tab10"].colors]
        axes = self.picture().axes[0]
        marks = {}
        for line in axes.lines:
            if line.get_marker() not in NO_MARKER and line.get_linestyle() == "None":
                key = (to_hex(line.get_color()), line.get_marker())
                marks.setdefault(key, []).extend(zip(dates.date2num(line.get_xdata()),
                                                     line.get_ydata()))
        day = dates.date2num(datetime.datetime(2026, 1, 1, 10, tzinfo=datetime.timezone.utc))
        # Both lines' series begin at 10:00 each day: drawn side by side, the
        # first line's before its moment and the second's after it, by half
        # of SIDE_BY_SIDE of the six days shown.
        half = 6 * history_picture.SIDE_BY_SIDE / 2
        self.assertEqual({key: sorted((round(x - day, 6), y) for x, y in found)
                          for key, found in marks.items()},
                         {(palette[0], "o"): [(d - half, 10) for d in (0, 1, 3)],
                          (palette[0], "s"): [(d - half, 8) for d in (4, 5, 6)],
                          (palette[0], "x"): [(2 - half, history_picture.FOOT)],
                          (palette[1], "o"): [(d + half, 40 + d % 2) for d in range(7)]})
        steps = [line for line in axes.lines if line.get_linestyle() == "--"]
        self.assertEqual([(to_hex(line.get_color()), round(dates.date2num(line.get_xdata()[0])
                                                           - day, 6)) for line in steps],
                         [(palette[0], 3.5)])
        # The step tagged by its number, across, and named in the legend.
        self.assertEqual([(text.get_text(), text.get_rotation()) for text in axes.texts],
                         [("1", 0)])
        legend = [text.get_text() for text in axes.get_legend().get_texts()]
        self.assertEqual(len([text for text in legend if STEP_LABEL.fullmatch(text)]), 1, legend)
        self.assertEqual({text.get_rotation() for text in axes.get_legend().get_texts()}, {0})
        # The spread of each complete series, from its slowest to its fastest run.
        spans = sorted(tuple(segment[:, 1]) for collection in axes.collections
                       for segment in collection.get_segments())
        self.assertEqual(len(spans), 13)
        self.assertIn((7.2, 8.8), [tuple(round(y, 6) for y in span) for span in spans])
        self.assertEqual(legend[:-1], ["n1, 1 copy", "n1, 4 copies",
                                       "GNU 12.2.0 Release 1a2b3c4",
                                       "Clang 14.0.6 Release 5d6e7f8",
                                       history_picture.FAILED_LABEL])
        self.assertEqual(axes.get_ylim()[0], 0)

    def test_pending(self):
        """A drop of the newest series alone: a dotted line at it, labelled
        as pending, and no step; the page's table and verdict say so."""
        lines = lines_of(table(STEADY + [9.3]))
        figure = history_picture.picture(history_picture.labelled(lines))
        self.addCleanup(series_picture.pyplot().close, figure)
        axes = figure.axes[0]
        self.assertEqual([line for line in axes.lines if line.get_linestyle() == "--"], [])
        (mark,) = [line for line in axes.lines if line.get_linestyle() == ":"]
        self.assertEqual(mark.get_xdata()[0], lines[0].points[-1].date)
        self.assertEqual([text.get_text() for text in axes.texts], ["1"])
        label = axes.get_legend().get_texts()[-1].get_text()
        self.assertRegex(label, r"^1: n1, 1 copy: pending down 7\.0% \(p = \d(\.\d)?e-\d\d\), "
                                r"not yet held$")
        page = "".join(str(section) for section in history_page.sections(lines, 0.01, "x", "h"))
        self.assertIn("pending down 7.0% (10.000 -&gt; 9.300 GFLOPS; 99% interval", page)
        self.assertIn("PENDING: a pending drop of 7.0% in the newest series", page)
        self.assertIn("0 steps, a pending drop of 7.0%", page)

    def test_many_steps(self):
        # Nine steps: the first six tagged, five named and the rest counted,
        # the legend below the data.
        steps = [history_picture.StepMark(FIRST + datetime.timedelta(hours=10 * n + 5),
                                          f"n1, 1 copy: step {n}") for n in range(9)]
        figure = history_picture.picture([("n1, 1 copy", [point(10 * n, 10 + n % 2)
                                                          for n in range(10)], steps)])
        self.addCleanup(series_picture.pyplot().close, figure)
        axes = figure.axes[0]
        self.assertEqual([text.get_text() for text in axes.texts], [str(n) for n in range(1, 7)])
        legend = [text.get_text() for text in axes.get_legend().get_texts()]
        self.assertEqual(legend[-6:], [f"{n + 1}: n1, 1 copy: step {n}" for n in range(5)]
                         + ["and 4 more steps, in the history's table"])
        figure.canvas.draw()
        box, frame = axes.get_legend().get_window_extent(), axes.get_window_extent()
        self.assertLessEqual(box.y1, frame.y0)
        self.assertGreaterEqual(box.y0, 0)

    def test_zoom(self):
        axes = self.picture(zoom=True).axes[0]
        self.assertGreater(axes.get_ylim()[0], 0)
        self.assertIn(series_picture.ZOOM_NOTE, axes.get_ylabel())


FIRST = datetime.datetime(2026, 1, 1, 10, tzinfo=datetime.timezone.utc)


def point(hours, median, build="GNU 12.2.0 Release 1a2b3c4"):
    """A complete series drawn this many hours after FIRST."""
    return history_picture.Point(FIRST + datetime.timedelta(hours=hours), median, median - 1,
                         median + 1, build, True)


class Moments(unittest.TestCase):
    """Labels along x apart at any number of lines; series begun at the
    same moment drawn side by side, each visible."""

    def picture(self, labelled_lines):
        figure = history_picture.picture(labelled_lines)
        self.addCleanup(series_picture.pyplot().close, figure)
        return figure

    def test_x_labels(self):
        # A line per node over a quarter of a year, each at its own hours.
        for count in (5, 50):
            with self.subTest(count=count):
                lines = [(f"node-{n:02d}, 1 copy", [point(day * 24 + n, 10 + n % 7)
                                                     for day in range(0, 90, 9)], [])
                         for n in range(count)]
                figure = self.picture(lines)
                boxes = x_label_boxes(figure)
                self.assertGreater(len(boxes), 2)
                self.assertEqual(overlapping(boxes), [])
                shown = [label.get_text() for label in figure.axes[0].get_xticklabels()]
                self.assertTrue(shown[0] and shown[-1], shown)

    def test_side_by_side(self):
        # Two nodes' series begun at one moment at the same rate: apart by
        # more than a marker's width, each drawn in its own colour. Alone,
        # or among series of other days.
        from matplotlib.colors import to_rgb
        import numpy
        cases = {"alone": ([], []), "among others": ([point(-48, 12)], [point(72, 9)])}
        for case, (before, after) in cases.items():
            with self.subTest(case):
                figure = self.picture([("n1, 1 copy", before + [point(0, 10)], []),
                                       ("n2, 1 copy", [point(0, 10)] + after, [])])
                axes = figure.axes[0]
                figure.canvas.draw()
                pixels = numpy.asarray(figure.canvas.buffer_rgba())[:, :, :3] / 255
                marks = {}
                for line in axes.lines:
                    if line.get_marker() in NO_MARKER or line.get_linestyle() != "None":
                        continue
                    for xy in line.get_xydata():
                        if xy[1] == 10:
                            marks[to_rgb(line.get_color())] = (
                                line.get_transform().transform(xy), line.get_markersize())
                self.assertEqual(len(marks), 2, marks)
                (first, size), (second, _) = marks.values()
                self.assertEqual(first[1], second[1])
                self.assertGreater(abs(first[0] - second[0]), size * figure.dpi / 72)
                inside = axes.get_window_extent()
                for colour, ((x, y), _) in marks.items():
                    self.assertTrue(inside.contains(x, y), (x, y))
                    row, column = int(round(figure.bbox.height - y)), int(round(x))
                    patch = pixels[row - 1:row + 2, column - 1:column + 2].reshape(-1, 3)
                    self.assertTrue(numpy.any(numpy.all(numpy.abs(patch - colour) < 0.05,
                                                        axis=1)), (case, colour))


class Command(unittest.TestCase):
    """`plot --history` on a SQLite store."""

    def setUp(self):
        scratch = tempfile.TemporaryDirectory()
        self.addCleanup(scratch.cleanup)
        self.dir = scratch.name
        results = os.path.join(self.dir, "results")
        os.mkdir(results)
        documents = [stored("n1", day, steady(10)) for day in range(3)]
        documents += [stored("n1", day, steady(8), build=CLANG) for day in range(3, 6)]
        documents.append(stored("n2", 1, steady(12), build=dict(GNU, compiler="$GNU$ {")))
        self.url = "sqlite:///" + os.path.join(self.dir, "x.sqlite")
        store_documents(self, self.url, results, documents)
        self.series_file = os.path.join(results, "0.json")

    def draw(self, name, *arguments):
        output = os.path.join(self.dir, name)
        status, out, err = run_tool(TOOL, "plot", "--history", "--db", self.url, "-o", output,
                                    *arguments)
        self.assertEqual((status, out), (0, f"wrote {output}\n"), err)
        return output

    def test_files(self):
        first = self.draw("first.png")
        self.assertEqual(png_size(first), PLOT_SIZE)
        self.assertEqual(read_bytes(first), read_bytes(self.draw("again.png")))
        first = self.draw("first.svg")
        self.assertEqual(read_bytes(first), read_bytes(self.draw("again.svg")))
        texts = svg_texts(first)
        self.assertLessEqual({"n1, 1 copy", "n2, 1 copy", "$GNU$ { Release 1a2b3c4"}, set(texts))
        self.assertEqual(len([text for text in texts if STEP_LABEL.fullmatch(text)]), 1, texts)
        texts = svg_texts(self.draw("n2.svg", "--host", "n2"))
        self.assertNotIn("n1, 1 copy", texts)
        self.assertIn("n2, 1 copy", texts)

    def test_documents_unread(self):
        # The picture is drawn from the store's Points and the documents of
        # its step's two sides: damaging every other document changes nothing.
        before = read_bytes(self.draw("before.svg"))
        with contextlib.closing(sqlite3.connect(self.url[len("sqlite:///"):])) as connection:
            with connection:
                sides = [found for (found,) in connection.execute(
                    "SELECT id FROM series WHERE node = 'n1' AND (began LIKE '2026-01-03%' "
                    "OR began LIKE '2026-01-04%') ORDER BY began")]
                self.assertEqual(len(sides), 2)
                damaged = connection.execute("UPDATE series SET document = 'unreadable' "
                                             "WHERE id NOT IN (?, ?)", sides).rowcount
        self.assertEqual(damaged, 5)
        self.assertEqual(read_bytes(self.draw("after.svg")), before)

    def test_refused(self):
        output = os.path.join(self.dir, "plot.png")
        cases = [(["--history", "--db", self.url, self.series_file],
                  "plot --history draws the store's series, not FILE.json arguments"),
                 (["--history", "--db", self.url, "--by-run"],
                  "--by-run draws series files, not a history"),
                 (["--history", "--db", self.url, "--host", "absent"],
                  f"no series in store {self.url} of host absent"),
                 ([], "plot draws FILE.json arguments, or the store's history with --history"),
                 ([self.series_file, "--host", "n1"], "--db, --host and --since go with "
                                                      "--history")]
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
