#!/usr/bin/python3
"""A figure measured on a machine means little without the day it was
measured: in README.md and docs/*.md, every sample of output that shows a
rate (a fenced block with GFLOPS, GB/s or GF-eq figures) and every picture
is preceded, within its section, by text that names a date (YYYY-MM-DD).
Text inside fenced blocks is no heading and no date of the section's prose.
"""
import os
import re
import sys
import unittest

sys.dont_write_bytecode = True

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
RATE = re.compile(r"\d\.\d+\s*(?:GFLOPS|\(GFlops\)|GB/s|GF-eq)")
DATE = re.compile(r"\b20\d\d-[01]\d-[0-3]\d\b")
HEADING = re.compile(r"#{1,6} ")
PICTURE = re.compile(r"!\[[^\]]*\]\([^)]+\)")
FENCE = "```"


def undated(text):
    """(line, what) of each rated sample or picture whose section's prose
    before it names no date."""
    prose, block, opened, found = [], None, 0, []
    for number, line in enumerate(text.splitlines(), 1):
        stripped = line.strip()
        if block is not None:
            if stripped.startswith(FENCE):
                if RATE.search("\n".join(block)) and not DATE.search("\n".join(prose)):
                    found.append((opened, "sample of output"))
                block = None
            else:
                block.append(line)
        elif stripped.startswith(FENCE):
            block, opened = [], number
        elif HEADING.match(line):
            prose = []
        else:
            if PICTURE.search(line) and not DATE.search("\n".join(prose)):
                found.append((number, "picture"))
            prose.append(line)
    return found


def pages():
    docs = os.path.join(ROOT, "docs")
    names = sorted(name for name in os.listdir(docs) if name.endswith(".md"))
    return [os.path.join(ROOT, "README.md")] + [os.path.join(docs, name) for name in names]


class Rule(unittest.TestCase):
    def test_cases(self):
        dated = "## Run\n\nOn a 15-processor machine, 2027-01-04:\n\n"
        cases = [
            ("a dated sample", dated + "```\n     4.338 (GFlops)\n```\n", []),
            ("an undated sample", "## Run\n\nOn a machine:\n\n```\n 4.338 (GFlops)\n```\n",
             [(5, "sample of output")]),
            ("a sample without rates needs no date", "## Gate\n\n```\ngate failed: B / A\n```\n", []),
            ("a date in the block is not the prose's",
             "## Run\n\n```\n2027-01-04\n```\n\n```\n 34.452 GB/s\n```\n",
             [(7, "sample of output")]),
            ("a date after the sample is too late",
             "## Run\n\n```\n 8.6 GF-eq\n```\n\nOn 2027-01-04.\n", [(3, "sample of output")]),
            ("a heading ends the date's section",
             dated + "## Other\n\n```\n 5.1 GFLOPS\n```\n", [(7, "sample of output")]),
            ("a heading in a block is none",
             dated + "```sh\n# not a heading\n```\n\n```\n 5.1 GFLOPS\n```\n", []),
            ("a dated picture", dated + "![rates](scale.png)\n", []),
            ("an undated picture", "## Curve\n\n![rates](scale.png)\n", [(3, "picture")]),
        ]
        for name, text, expected in cases:
            with self.subTest(name):
                self.assertEqual(undated(text), expected)


class Pages(unittest.TestCase):
    def test_every_sample_and_picture_is_dated(self):
        for path in pages():
            with open(path, encoding="utf-8") as page:
                found = undated(page.read())
            with self.subTest(os.path.relpath(path, ROOT)):
                self.assertEqual(found, [], "name the machine and the date (YYYY-MM-DD) the "
                                 "figures were measured on, in the section's text before them")


if __name__ == "__main__":
    unittest.main()
