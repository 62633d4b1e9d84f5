#!/usr/bin/python3
"""matbench-runs plot: a real PNG of the expected size, an SVG, and refusal
of other file types. Skipped (77) without Matplotlib."""
import importlib.util
import os
import struct
import sys
import tempfile
import unittest

sys.dont_write_bytecode = True
from runs_stand_in import StandIn, at_rate, run_tool, series_file  # noqa: E402

TOOL = os.environ.get("MATBENCH_RUNS", "")
SKIPPED = 77
PNG_SIGNATURE = b"\x89PNG\r\n\x1a\n"
PLOT_SIZE = (800, 500)


def png_size(path):
    """(width, height) from a PNG's header chunk, or None if it is no PNG."""
    with open(path, "rb") as stream:
        head = stream.read(24)
    if head[:8] != PNG_SIGNATURE or head[12:16] != b"IHDR":
        return None
    return struct.unpack(">II", head[16:24])


class Plot(unittest.TestCase):
    """Two series side by side in one picture."""

    def setUp(self):
        self.scratch = tempfile.TemporaryDirectory()
        self.dir = self.scratch.name
        self.files = [series_file(TOOL, self.dir, "a", [5.0, 5.1, 4.9]),
                      series_file(TOOL, self.dir, "b", [4.0, 4.2])]

    def tearDown(self):
        self.scratch.cleanup()

    def test_png(self):
        output = os.path.join(self.dir, "plot.png")
        status, _, err = run_tool(TOOL, "plot", *self.files, "-o", output)
        self.assertEqual(status, 0, err)
        self.assertEqual(png_size(output), PLOT_SIZE)

    def test_svg(self):
        output = os.path.join(self.dir, "plot.svg")
        status, _, err = run_tool(TOOL, "plot", *self.files, "-o", output)
        self.assertEqual(status, 0, err)
        with open(output, encoding="utf-8") as stream:
            self.assertIn("<svg", stream.read(1000))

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

    def test_other_file_type(self):
        output = os.path.join(self.dir, "plot.gif")
        status, _, err = run_tool(TOOL, "plot", *self.files, "-o", output)
        self.assertEqual(status, 2, err)
        self.assertIn("must end in .png or .svg", err)
        self.assertFalse(os.path.exists(output))


if __name__ == "__main__":
    if importlib.util.find_spec("matplotlib") is None:
        print("SKIPPED: Matplotlib is missing (Debian: python3-matplotlib)")
        sys.exit(SKIPPED)
    unittest.main()
