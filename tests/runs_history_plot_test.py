#!/usr/bin/python3
"""matbench-runs plot --history: each line's complete series over time in
its colour, their spread, a shape per build, failed series at the foot,
each step as a dashed line of the line's colour between its two series,
labelled; the rate axis from 0 unless zoomed; PNG and SVG the same bytes
twice, from a real store; what it refuses. Skipped (77) without Matplotlib."""
import contextlib
import datetime
import importlib.util
import json
import os
import re
import sqlite3
import sys
import tempfile
import unittest

sys.dont_write_bytecode = True
from runs_history_test import (CLANG, GNU, failed, lines_of, made, steady,  # noqa: E402
                               stored, table)
from runs_plot_test import PLOT_SIZE, png_size, read_bytes, svg_texts  # noqa: E402
from runs_stand_in import run_tool  # noqa: E402

TOOL = os.environ.get("MATBENCH_RUNS", "")
sys.path.insert(0, os.path.dirname(TOOL))
from matbench_runs.plots import history, series  # noqa: E402

SKIPPED = 77
NO_MARKER = (None, "", " ", "None", "none")
# n1: GNU at 10 (a failed series among them), then Clang at 8 from day 4 on:
# one step down between days 3 and 4, with its p-value. n1's 4 copies at
# 40, steady.
STEP_LABEL = re.compile(r"n1, 1 copy: down 20\.0% \(p = \d(\.\d)?e-\d\d\): build, flags changed")


def entries():
    found = table([10, 10, failed(9), 10])
    found += [made("n1", day, 8, build=CLANG) for day in (4, 5, 6)]
    return found + [made("n1", day, 40 + day % 2, copies=4) for day in range(7)]


class Picture(unittest.TestCase):
    """What is drawn, from labelled lines of made-up stored series."""

    def picture(self, zoom=False):
        figure = history.picture(history.labelled(lines_of(entries())), zoom)
        self.addCleanup(series.pyplot().close, figure)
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
        half = 6 * history.SIDE_BY_SIDE / 2
        self.assertEqual({key: sorted((round(x - day, 6), y) for x, y in found)
                          for key, found in marks.items()},
                         {(palette[0], "o"): [(d - half, 10) for d in (0, 1, 3)],
                          (palette[0], "s"): [(d - half, 8) for d in (4, 5, 6)],
                          (palette[0], "x"): [(2 - half, history.FOOT)],
                          (palette[1], "o"): [(d + half, 40 + d % 2) for d in range(7)]})
        steps = [line for line in axes.lines if line.get_linestyle() == "--"]
        self.assertEqual([(to_hex(line.get_color()), round(dates.date2num(line.get_xdata()[0])
                                                           - day, 6)) for line in steps],
                         [(palette[0], 3.5)])
        (label,) = [text.get_text() for text in axes.texts]
        self.assertTrue(STEP_LABEL.fullmatch(label), label)
        # The spread of each complete series, from its slowest to its fastest run.
        spans = sorted(tuple(segment[:, 1]) for collection in axes.collections
                       for segment in collection.get_segments())
        self.assertEqual(len(spans), 13)
        self.assertIn((7.2, 8.8), [tuple(round(y, 6) for y in span) for span in spans])
        legend = [text.get_text() for text in axes.get_legend().get_texts()]
        self.assertEqual(legend, ["n1, 1 copy", "n1, 4 copies", "GNU 12.2.0 Release 1a2b3c4",
                                  "Clang 14.0.6 Release 5d6e7f8", history.FAILED_LABEL])
        self.assertEqual(axes.get_ylim()[0], 0)

    def test_zoom(self):
        axes = self.picture(zoom=True).axes[0]
        self.assertGreater(axes.get_ylim()[0], 0)
        self.assertIn(series.ZOOM_NOTE, axes.get_ylabel())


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
        for position, document in enumerate(documents):
            with open(os.path.join(results, f"{position}.json"), "w", encoding="utf-8") as stream:
                json.dump(document, stream)
        self.url = "sqlite:///" + os.path.join(self.dir, "x.sqlite")
        status, _, err = run_tool(TOOL, "store", "--db", self.url, results)
        self.assertEqual(status, 0, err)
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
