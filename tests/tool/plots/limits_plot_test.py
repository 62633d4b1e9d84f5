#!/usr/bin/python3
"""The picture of a limits run: a panel per unit (GFLOPS, GB/s, ratios,
shares, memory), each holding the figures of that unit alone, in the
table's order, every figure of the table in one of them; ratios beside
the line where two programs are alike. Skipped (77) without Matplotlib.
Environment: MATBENCH_RUNS (the command)."""
import importlib.util
import os
import sys
import unittest

sys.dont_write_bytecode = True
sys.path[:0] = [os.path.join(os.path.dirname(os.path.abspath(__file__)), os.pardir, folder)
                for folder in ("support", "pages")]

TOOL = os.environ.get("MATBENCH_RUNS", "")
sys.path.insert(0, os.path.dirname(TOOL))
SKIPPED = 77


def full_document():
    """A limits run of four rounds with a figure of every unit: its builds,
    the bounds in GFLOPS and GB/s, their ratios, a share and a size."""
    from show_test import limits_document
    document = limits_document()
    for name, unit, of, values in (("core bound", "GFLOPS", None, [20.0, 21.0, 20.5, 20.8]),
                                   ("memory bound", "GB/s", None, [72.0, 76.0, 73.6, 72.8]),
                                   ("outside share", "%", "g++", [1.2, 1.5, 1.1, 1.3]),
                                   ("peak RSS", "MB", "g++", [84.1, 84.1, 84.2, 84.1])):
        document["figures"].append({"name": name, "unit": unit, "of": of, "values": values})
    return document


class Panels(unittest.TestCase):

    def test_a_panel_per_unit(self):
        from matbench_runs.limits import tabulated
        from matbench_runs.plots import limits_picture, series_picture
        document = full_document()
        figure = limits_picture.picture(document)
        self.addCleanup(series_picture.pyplot().close, figure)
        shown = [([tick.get_text() for tick in axes.get_yticklabels()], axes.get_xlabel())
                 for axes in figure.axes]
        self.assertEqual([label.split(":")[0] for _, label in shown],
                         ["GFLOPS", "GB/s", "ratio of the two", "% of the time", "MB"])
        table = [label.strip() for label, _ in tabulated.ordered(document)]
        self.assertEqual(sorted(label for labels, _ in shown for label in labels), sorted(table))
        self.assertEqual(shown[0][0], ["g++ GFLOPS", "clang++ GFLOPS", "g++ -O2 GFLOPS",
                                       "core bound GFLOPS"])
        self.assertEqual(shown[2][0], ["clang++ / g++, per round",
                                       "g++ / best plain build, per round"])
        # Each bar is its figure's median; only the ratios' panel has the
        # line at 1.
        medians = {label.strip(): tabulated.spread(values)[1]
                   for label, values in tabulated.ordered(document)}
        for axes, (labels, _) in zip(figure.axes, shown):
            self.assertEqual([patch.get_width() for patch in axes.patches],
                             [medians[label] for label in labels])
            self.assertEqual(len(axes.lines), 1 if "per round" in labels[0] else 0)

    def test_one_unit(self):
        from matbench_runs.plots import limits_picture, series_picture
        from show_test import limits_document
        document = limits_document()
        document["ratios"] = []
        figure = limits_picture.picture(document)
        self.addCleanup(series_picture.pyplot().close, figure)
        self.assertEqual(len(figure.axes), 1)


if __name__ == "__main__":
    if importlib.util.find_spec("matplotlib") is None:
        print("SKIPPED: Matplotlib is missing (Debian: python3-matplotlib)")
        sys.exit(SKIPPED)
    unittest.main()
