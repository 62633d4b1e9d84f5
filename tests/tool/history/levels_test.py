#!/usr/bin/python3
"""The statistics behind a history's steps and a fleet's baseline, on
data chosen so that each formula's neighbours give another verdict: the
correction of a step's p-value over the positions it could have taken, the
variance of a median (not of a mean), the noise of a line from its
successive differences, and a group below its baseline flagging even its
unusually fast nodes.

Environment: MATBENCH_RUNS (the command, beside which its package lies).
"""
import datetime
import os
import random
import sys
import unittest

sys.dont_write_bytecode = True
TOOL = os.environ.get("MATBENCH_RUNS", "")
sys.path.insert(0, os.path.dirname(TOOL))
from matbench_runs.history import changes, steps  # noqa: E402
from matbench_runs.fleet import judge  # noqa: E402
from matbench_runs.store.points import Point  # noqa: E402

# Twenty series, a 3% step after the tenth, each side's noise alternating
# about its level: its p-value corrected over the 17 positions of the step
# is 0.059, not a step at 0.01; uncorrected it would be 0.0035, and with
# the variance of a mean in place of a median's 0.0088, both steps.
STEPPED = [101.816, 97.775, 101.359, 98.216, 102.276, 98.659, 100.904, 99.104, 100.451,
           99.551, 102.583, 103.51, 102.122, 103.977, 101.664, 105.39, 101.207, 104.446,
           100.753, 104.917]


class Steps(unittest.TestCase):
    """A step's test between the levels either side of it."""

    def test_corrected_median_step(self):
        step, = changes.tests(STEPPED, [10])
        self.assertEqual(step.positions, len(STEPPED) - 2 * changes.HOLD + 1)
        self.assertTrue(step.held)
        self.assertAlmostEqual(step.p, 0.0588, places=4)
        self.assertFalse(changes.holds(step, changes.ALPHA, changes.MIN_CHANGE))
        # The check merges it away.
        self.assertEqual(changes.holding_splits(STEPPED, [10], changes.ALPHA, changes.MIN_CHANGE,
                                         changes.HOLD), [])
        # Its interval over every position holds no change, as its p says.
        low, high = step.interval(changes.ALPHA)
        self.assertLess(low, 0)
        self.assertGreater(high, 0)

    def test_noise_of_differences(self):
        # Log medians of normal noise of sd 0.01 about a level with one
        # step: the successive differences' sd is 0.01 times root 2, which
        # the search's noise takes out, and a step moves one difference.
        chosen = random.Random(11)
        for sigma in (0.01, 0.002):
            logs = [chosen.gauss(0, sigma) + (0.05 if i >= 1000 else 0) for i in range(2000)]
            with self.subTest(sigma=sigma):
                found = changes.noise(logs)
                self.assertAlmostEqual(found.sigma / sigma, 1, delta=0.06)
                self.assertEqual(found.df, changes.EFFICIENCY * (len(logs) - 1))
        # A line of equal medians has the floor's noise.
        self.assertEqual(changes.noise([0.0] * 10).sigma, changes.NOISE_FLOOR)


class Baseline(unittest.TestCase):
    """A group more than the tolerance below its baseline is below it, as a
    group; its nodes keep the states their peers gave them."""

    def test_below_baseline(self):
        group = {"id": 1, "cpu_model": "X", "build": None, "compiler": "gcc", "copies": 1,
                 "median": 9.0}
        entry = {"node": "n1", "problem": None, "steal": None, "runs": [], "warnings": [],
                 "file": "n1.json", "files": ["n1.json"], "status": "complete", "date": None}
        entry["age_hours"] = 0.0
        # 9.0 against 10.0 is 10% below, against 9.4 4.3%: within 5%.
        for level, below in ((10.0, True), (9.4, False)):
            baseline = {judge.key_text(group): {"median": level, "date": "2027-01-01T00:00:00"}}
            judged = dict(group, state="ok", reason=None)
            judge.baseline_check(judged, baseline, 5.0)
            with self.subTest(level=level):
                self.assertAlmostEqual(judged["baseline"]["ratio"], 9.0 / level, places=12)
                self.assertEqual((judged["state"], judged["reason"]),
                                 ("below baseline", "10.0% below its baseline of 2027-01-01")
                                 if below else ("ok", None))
                for state in ("ok", "unusual", "flagged"):
                    assessed = judge.Assessed(state, 9.5, 1.05, 0.001, 1.0)
                    found = judge.node_record(entry, judged, assessed)
                    self.assertEqual(found["state"], state)
                    self.assertEqual(found["flagged"], state == "flagged")


# Rates at the ends of the doubles, zero, a whole number beyond them (JSON
# has them) and all alike.
EXTREMES = {"1e40": 1e40, "1e-300": 1e-300, "zero": 0.0, "alike": 5.0, "10**40": 10 ** 40,
            "10**400": 10 ** 400}


class Extremes(unittest.TestCase):
    """Extreme rates give a fleet's states and a history's levels, never an
    exception; a level is a finite rate above 0."""

    def test_fleet(self):
        for name, rate in EXTREMES.items():
            for every in (True, False):
                runs = {f"n{i}": [(rate if every or i == 0 else 5.0 + 0.01 * j, 1.0, 1.0)
                                  for j in range(5)] for i in range(5)}
                with self.subTest(name=name, every=every):
                    found = judge.assess(runs)
                    self.assertTrue(found.judged)
                    states = {assessed.state for assessed in found.nodes.values()}
                    self.assertLessEqual(states, {"ok", "flagged", "unusual"})
                    for assessed in found.nodes.values():
                        self.assertTrue(assessed.p_value is None or 0 <= assessed.p_value <= 1)

    def test_history(self):
        start = datetime.datetime(2027, 1, 1, tzinfo=datetime.timezone.utc)
        cases = [(name, 5.0, rate) for name, rate in EXTREMES.items()]
        # A ratio of levels beyond the doubles: 1e-340.
        cases.append(("1e-300", 1e40, 1e-300))
        for name, first, rate in cases:
            medians = [first] * 6 + [rate] * 6
            points = [Point(str(i), None, "series", "n1", 1, start + datetime.timedelta(days=i),
                            None, value, None, None, None, "complete", [])
                      for i, value in enumerate(medians)]
            with self.subTest(name=name, first=first):
                found = steps.history_line(steps.Key("n1", 1, None), points, set(), lambda ids: {})
                levels = sum(len(segment.series) for segment in found.segments)
                usable = name not in ("zero", "10**400")
                self.assertEqual(levels, 12 if usable else 6)
                self.assertEqual(len(found.steps), 1 if usable and rate != 5.0 else 0)


if __name__ == "__main__":
    unittest.main()
