#!/usr/bin/python3
"""matbench-runs report of a fleet of 10,000 nodes, as an operator reads it
in headless Chromium (started as browser_test.py starts it): the summary,
the groups and the whole picture within the page's first 100 KB; the nodes
that are not ok next, the worst state first, with their drain commands;
the ok nodes folded in a closed <details> that counts them; no node's name
broken across lines, folded or not, however long; a group's baseline
labelled in the picture even where it lies under the group's median.
Skipped (77) without /usr/bin/chromium, Matplotlib or SciPy.
Environment: MATBENCH_RUNS (the command).
"""
import importlib.util
import json
import os
import re
import sys
import tempfile
import unittest
import xml.etree.ElementTree as ElementTree

sys.dont_write_bytecode = True
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from browser_test import CHROMIUM, SKIPPED, WIDTH, Chromium  # noqa: E402
from fleet_plot_test import site_fleet  # noqa: E402
from stand_in import run_tool  # noqa: E402

TOOL = os.environ.get("MATBENCH_RUNS", "")
FIRST_BYTES = 100_000
# The longest name the tool takes for a node's, in one word.
LONG_FLAGGED = "cn" + "0123456789" * 6 + "ab"
LONG_OK = "cn" + "9876543210" * 6 + "yz"
MISSING = "cn99999"
BASELINE_DATE = "2026-12-20T10:00:00+00:00"
# The states in the order the page shows them, the worst first.
WORST_FIRST = ("damaged", "missing", "stale", "failed", "interrupted", "shared", "flagged",
               "unusual")
NAME_CELL = re.compile(r'<td class="name">([^<]*)</td>')
SVG_TEXT = "{http://www.w3.org/2000/svg}text"
# Each name's text in Chromium: how many line boxes it takes and how high
# they reach, with the ok nodes folded and then unfolded.
MEASURED = """JSON.stringify((() => {
  const wanted = %s, found = {};
  const measure = () => {
    const seen = {};
    for (const cell of document.querySelectorAll('td.name')) {
      if (wanted.includes(cell.textContent)) {
        const range = document.createRange();
        range.selectNodeContents(cell);
        seen[cell.textContent] = {lines: range.getClientRects().length,
                                  height: range.getBoundingClientRect().height,
                                  shown: cell.checkVisibility()};
      }
    }
    return seen;
  };
  const folded = document.querySelectorAll('details');
  found.open = Array.from(folded).map(element => element.open);
  found.folded = measure();
  folded.forEach(element => { element.open = true; });
  found.unfolded = measure();
  found.width = document.documentElement.scrollWidth;
  return found;
})())"""


def renamed(document, old, new):
    """The node `old` named `new` in the report."""
    for node in document["nodes"]:
        if node["node"] == old:
            node["node"] = new
    for group in document["groups"]:
        group["nodes"] = [new if name == old else name for name in group["nodes"]]


def site_report():
    """A report of 10,000 nodes in 4 groups, 60 of them not ok; one flagged
    and one ok node of the longest name; one node missing and one file of
    no node damaged; group 2's
    baseline a hair above its median, where its median's line lies."""
    document = site_fleet((6000, 3000, 900, 100), 60)
    flagged = next(node for node in document["nodes"] if node["state"] == "flagged")
    ok = next(node for node in document["nodes"] if node["state"] == "ok")
    renamed(document, flagged["node"], LONG_FLAGGED)
    renamed(document, ok["node"], LONG_OK)
    document["missing"] = [MISSING]
    document["damaged"] = [{"file": "results/broken.json", "reason": "not JSON"}]
    level = document["groups"][1]["median"] * 1.001
    document["groups"][1]["baseline"] = {"median": level, "date": BASELINE_DATE,
                                         "ratio": 1 / 1.001}
    return document, level


def measured(path, profile, names):
    """What MEASURED finds of the page at `path` for these names."""
    browser = Chromium(profile)
    try:
        target = browser.call("Target.createTarget", url="about:blank")["targetId"]
        session = browser.call("Target.attachToTarget", targetId=target, flatten=True)["sessionId"]
        browser.call("Page.enable", session)
        browser.events.clear()
        browser.call("Page.navigate", session, url="file://" + os.path.abspath(path))
        browser.until("Page.loadEventFired")
        return json.loads(browser.call("Runtime.evaluate", session,
                                       expression=MEASURED % json.dumps(names),
                                       returnByValue=True)["result"]["value"])
    finally:
        browser.end()


class FleetPage(unittest.TestCase):
    """One page of 10,000 nodes, made once."""

    @classmethod
    def setUpClass(cls):
        cls.scratch = tempfile.TemporaryDirectory()
        cls.document, cls.level = site_report()
        report = os.path.join(cls.scratch.name, "fleet.json")
        with open(report, "w", encoding="utf-8") as stream:
            json.dump(cls.document, stream)
        cls.path = os.path.join(cls.scratch.name, "fleet.html")
        status, _, err = run_tool(TOOL, "report", report, "--html", cls.path)
        assert status == 0, err
        with open(cls.path, encoding="utf-8") as stream:
            cls.page = stream.read()

    @classmethod
    def tearDownClass(cls):
        cls.scratch.cleanup()

    def test_summary_and_picture_first(self):
        page = self.page.encode()
        places = [page.find(text.encode()) for text in (
            "fleet: 10000 nodes in 4 groups", "group 4: 100 nodes", "<svg", "</svg>")]
        self.assertEqual(sorted(places), places)
        self.assertLess(places[0], places[-1])
        self.assertGreater(places[0], 0)
        self.assertLess(places[-1], FIRST_BYTES)

    def test_nodes_not_ok_worst_first_then_the_ok_folded(self):
        self.assertEqual(self.page.count("<details"), 1)
        before, folded = self.page.split("<details>")
        states = {node["node"]: node["state"] for node in self.document["nodes"]}
        states[MISSING] = "missing"
        order = {name: (WORST_FIRST.index(state), position)
                 for position, (name, state) in enumerate(states.items()) if state != "ok"}
        # A damaged file of no node has no name: "-", and it comes first.
        self.assertEqual(NAME_CELL.findall(before), ["-"] + sorted(order, key=order.get))
        self.assertIn(f"<h3>{len(order)} nodes not ok, and 1 damaged file of no node, the worst "
                      "first</h3>", before)
        self.assertEqual({state for state in states.values() if state != "ok"},
                         {"missing", "failed", "shared", "flagged"})
        ok = [name for name, state in states.items() if state == "ok"]
        self.assertEqual(sorted(NAME_CELL.findall(folded)), sorted(ok))
        self.assertIn(f"<summary>{len(ok):,} nodes ok</summary>", folded)
        # The drains as `fleet --drain-commands` writes them, before the fold.
        self.assertIn(f"scontrol update NodeName=&#x27;{MISSING}&#x27; State=DRAIN", before)

    def test_baseline_labelled_in_the_picture(self):
        svg = self.page[self.page.index("<svg"):self.page.index("</svg>") + len("</svg>")]
        texts = ["".join(element.itertext())
                 for element in ElementTree.fromstring(svg).iter(SVG_TEXT)]
        self.assertIn(f"baseline {self.level:.3f}", texts)
        self.assertTrue(any(text.startswith(f"group 2 (3,000 nodes, baseline {self.level:.3f} "
                                            f"GFLOPS of {BASELINE_DATE[:10]})")
                            for text in texts), texts)

    def test_names_on_one_line_in_chromium(self):
        short = next(node["node"] for node in self.document["nodes"] if node["state"] == "flagged"
                     and node["node"] != LONG_FLAGGED)
        with tempfile.TemporaryDirectory() as profile:
            seen = measured(self.path, profile, [LONG_FLAGGED, short, LONG_OK])
        self.assertEqual(seen["open"], [False])
        # Folded, the ok node is not shown; the others are.
        self.assertEqual({name: found["shown"] for name, found in seen["folded"].items()},
                         {LONG_FLAGGED: True, short: True, LONG_OK: False})
        line = seen["unfolded"][short]["height"]
        self.assertGreater(line, 0)
        for name in (LONG_FLAGGED, short, LONG_OK):
            with self.subTest(name=name):
                self.assertEqual((seen["unfolded"][name]["shown"], seen["unfolded"][name]["lines"]),
                                 (True, 1), seen)
                self.assertLess(seen["unfolded"][name]["height"], 1.5 * line, seen)
        self.assertLessEqual(seen["width"], WIDTH)


if __name__ == "__main__":
    if not os.access(CHROMIUM, os.X_OK):
        print(f"skipped: {CHROMIUM} is needed (Debian's chromium)")
        sys.exit(SKIPPED)
    if not all(importlib.util.find_spec(name) for name in ("matplotlib", "scipy")):
        print("skipped: Matplotlib and SciPy are needed")
        sys.exit(SKIPPED)
    unittest.main()
