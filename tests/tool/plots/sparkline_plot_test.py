#!/usr/bin/python3
"""The small pictures of a site's lines: each usable median a point of
the polyline in the order the series came (a series without a rate
leaves its place empty), the highest at the top, the newest marked; a
line whose rates barely move drawn level in the middle rather than as a
cliff; the large picture's texts the rates at its top and bottom, as SVG
text; well-formed SVG that names nothing outside it.
Environment: MATBENCH_RUNS (the command)."""
import os
import re
import sys
import unittest
import xml.etree.ElementTree as ElementTree

sys.dont_write_bytecode = True
TOOL = os.environ.get("MATBENCH_RUNS", "")
sys.path.insert(0, os.path.dirname(TOOL))
from matbench_runs.plots import sparkline_picture  # noqa: E402

POINTS = re.compile(r'points="([^"]*)"')


def drawn(svg):
    """(x, y) of the polyline's points; [] without one."""
    found = POINTS.search(svg)
    return [] if found is None else [tuple(map(float, pair.split(",")))
                                     for pair in found.group(1).split()]


class Pictures(unittest.TestCase):

    def test_points(self):
        # (medians, the points' heights from the top, in order: 0 top, 1 bottom)
        cases = (([10.0, 8.0, 9.0], [0.0, 1.0, 0.5]),
                 ([10.0, None, float("nan"), 0.0, -1.0, 8.0], [0.0, 1.0]),
                 ([8.0, 8.0, 8.0, 8.0], [0.5, 0.5, 0.5, 0.5]),
                 ([10.0, 10.001, 10.0, 9.999], None),
                 ([None, None], []),
                 ([], []))
        for large in (False, True):
            for medians, heights in cases:
                with self.subTest(medians=medians, large=large):
                    svg = sparkline_picture.svg(medians, large=large)
                    ElementTree.fromstring(svg)
                    self.assertNotRegex(svg, r"href|src=|url\(")
                    places = drawn(svg)
                    usable = [value for value in medians
                              if isinstance(value, float) and value == value and value > 0]
                    self.assertEqual(len(places), len(usable))
                    if not places:
                        continue
                    xs = [x for x, _ in places]
                    self.assertEqual(xs, sorted(xs))
                    top = min(y for _, y in drawn(sparkline_picture.svg([2.0, 1.0], large)))
                    bottom = max(y for _, y in drawn(sparkline_picture.svg([2.0, 1.0], large)))
                    shares = [(y - top) / (bottom - top) for _, y in places]
                    if heights is None:
                        # Noise of a thousandth stays within the middle.
                        self.assertTrue(all(0.4 < share < 0.6 for share in shares), shares)
                    else:
                        for share, height in zip(shares, heights):
                            self.assertAlmostEqual(share, height, places=1)
                    self.assertIn(f'cx="{places[-1][0]:.1f}" cy="{places[-1][1]:.1f}"', svg)

    def test_places_kept(self):
        # A series without a rate keeps its place: 9 is the third of four.
        places = drawn(sparkline_picture.svg([10.0, None, 9.0, 8.0]))
        first, last = places[0][0], places[-1][0]
        self.assertEqual([round((x - first) / (last - first), 3) for x, _ in places],
                         [0.0, 0.667, 1.0])

    def test_labels(self):
        cases = (([10.0, 8.0], ["10.000 GFLOPS", "8.000 GFLOPS"]),
                 ([10.0, 10.0], ["10.100 GFLOPS", "9.900 GFLOPS"]),
                 ([None], ["no complete series with a rate"]))
        for medians, texts in cases:
            with self.subTest(medians=medians):
                tree = ElementTree.fromstring(sparkline_picture.svg(medians, large=True))
                self.assertEqual([found.text for found in tree.iter("text")], texts)
                small = ElementTree.fromstring(sparkline_picture.svg(medians))
                self.assertEqual(list(small.iter("text")), [])


if __name__ == "__main__":
    unittest.main()
