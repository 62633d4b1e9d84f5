#!/usr/bin/python3
"""The verdicts benchmark (bench/verdicts) measures what it says: its
tables' shape from a tiny run on the recorded noise with the tool's own
detectors; its figures from planted detectors whose answers are known (one
that always says "slower" is 100% false positives, one that returns every
index finds every step and as many false ones as the counts say, judges by
sight that are right on quiet noise), how found steps are matched to
planted ones, where a planted step lies, the same seed giving the same
tables, and recorded noise files that are refused. The figures of the real
detectors are not asserted: they are what the benchmark is for. Skipped
(77) without SciPy, which the gate's detector needs."""
import contextlib
import importlib.util
import io
import json
import math
import os
import re
import shutil
import statistics
import subprocess
import sys
import tempfile
import unittest
from typing import NamedTuple

sys.dont_write_bytecode = True
SKIPPED = 77
BENCH = os.path.join(os.path.dirname(os.path.abspath(__file__)), os.pardir, os.pardir, os.pardir,
                     "bench", "verdicts")
sys.path.insert(0, BENCH)
import cells  # noqa: E402
import fleets  # noqa: E402
import goals  # noqa: E402
import histories  # noqa: E402
import noise  # noqa: E402
import pairs  # noqa: E402
import run  # noqa: E402
import sequential_pairs  # noqa: E402

# A run of the benchmark here: a few trials, within a wide limit.
TRIALS = "3"
RUN_SECONDS = 600
PASSED, TOO_FEW, SLOWER, UNDECIDED = 0, 2, 3, 4
GATE_ROWS, UNTIL_ROWS, HISTORY_ROWS, FLEET_ROWS, PENDING_ROWS, STALE_ROWS, GOALS = (
    12, 8, 22, 120, 16, 2, 23)
FLEET_COLUMNS = 9
SLOWDOWN_COLUMNS = ["A/A", "2% slower", "3% slower", "5% slower", "10% slower"]


class Decision(NamedTuple):
    status: int
    estimate: float
    interval: object


def always(status):
    """A gate that answers this status whatever the rates."""
    return lambda rates_a, rates_b, percent, paired=False: Decision(status, 1.0, None)


def state_of_all(state):
    """A fleet that gives every node this state, at any tolerance."""
    return lambda runs, **settings: {node: state for node in runs}


def by_sight_gate(seen):
    """A gate that fails B when its median is 4% below A's: right on quiet
    noise for every slowdown here; it notes the shape of what it was given."""
    def decide(rates_a, rates_b, percent, paired=False):
        seen.add((len(rates_a), len(rates_b), paired))
        ratio = statistics.median(rates_b) / statistics.median(rates_a)
        return Decision(SLOWER if ratio < 0.96 else PASSED, ratio, None)
    return decide


def by_sight_fleet(runs, **settings):
    """A fleet that flags a node 3% below the median node and calls one
    shared whose wall time is half again its processor time."""
    medians = {node: statistics.median(gflops for gflops, _, _ in found)
               for node, found in runs.items()}
    level = statistics.median(medians.values())
    states = {}
    for node, found in runs.items():
        if statistics.median(wall / seconds for _, seconds, wall in found) > 1.5:
            states[node] = "shared"
        else:
            states[node] = "flagged" if medians[node] < 0.97 * level else "ok"
    return states


def by_sight_history(medians):
    """Change points where a median lies 1% from the one before."""
    return [index for index in range(1, len(medians))
            if abs(medians[index] / medians[index - 1] - 1) > 0.01]


def every_index(medians):
    """A change point at every series but the first."""
    return list(range(1, len(medians)))


def detectors(gate=None, history=None, fleet=None, pending=None, stale=None, until=None):
    """Planted detectors; one not given is missing, named by a reason."""
    return {"gate": gate or "no gate planted", "history": history or "no history planted",
            "fleet": fleet or "no fleet planted", "pending": pending or "no pending planted",
            "stale": stale or "no stale planted", "until decided": until or "none planted"}


def stale_by_date(chosen):
    """Stale where a node's newest series is more than a day older than the
    fleet's newest."""
    newest = max(records[0].date for records in chosen.values())
    return {node: "stale" if (newest - records[0].date).total_seconds() > 86400 else "ok"
            for node, records in chosen.items()}


def by_sight_until(rounds):
    """A gate run until it decides that fails B when its median is 4% below
    A's, else passes it, after `rounds` rounds of the cap's it is given."""
    def until_decided(rates_a, rates_b, percent, cap):
        decision = by_sight_gate(set())(rates_a[:cap], rates_b[:cap], percent)
        return decision, rounds
    return until_decided


def printed(arguments, planted):
    """(status, standard output) of the benchmark with planted detectors."""
    out = io.StringIO()
    with contextlib.redirect_stdout(out), contextlib.redirect_stderr(io.StringIO()):
        status = run.main(arguments, planted)
    return status, out.getvalue()


def sections(text):
    """The printed sections, split at blank lines: {first word: lines}."""
    return {block.split()[0].rstrip(":,"): block.splitlines()
            for block in text.strip().split("\n\n")}


def table(lines):
    """(header, rows) of a printed table: its title, then a header, a rule
    and rows whose columns are two or more spaces apart."""
    cells = [re.split(r"\s{2,}", line.strip()) for line in lines[1:]]
    return cells[0], cells[2:]


def rows_of(text, section, noise_name=None):
    """The rows of one section's table, {(first columns): row} where the
    first column is the noise, only those of `noise_name` when given."""
    header, rows = table(sections(text)[section])
    return header, [row for row in rows if noise_name is None or row[0] == noise_name]


class RealRun(unittest.TestCase):
    """A tiny run as a user runs it, on the recorded noise and the tool's
    detectors: every table is there with its rows and columns."""

    def test_tables_shape(self):
        done = subprocess.run([sys.executable, os.path.join(BENCH, "run.py"), "--trials", TRIALS],
                              capture_output=True, text=True, timeout=RUN_SECONDS, check=False,
                              stdin=subprocess.DEVNULL)
        self.assertEqual(done.returncode, 0, done.stderr)
        found = sections(done.stdout)
        self.assertEqual(list(found), ["Verdicts", "Gate", "Until", "History", "Fleet",
                                       "Pending", "Stale", "Goals"], done.stdout)
        self.assertIn(f"{TRIALS} trials per cell", found["Verdicts"][0])
        shapes = {"Gate": (GATE_ROWS, 9), "Until": (UNTIL_ROWS, 10), "History": (HISTORY_ROWS, 9),
                  "Fleet": (FLEET_ROWS, FLEET_COLUMNS), "Pending": (PENDING_ROWS, 7),
                  "Stale": (STALE_ROWS, 5), "Goals": (GOALS, 3)}
        for name, (count, columns) in shapes.items():
            with self.subTest(table=name):
                header, rows = table(found[name])
                self.assertEqual(len(rows), count)
                self.assertEqual({len(row) for row in rows} | {len(header)}, {columns})
        gate_header, gate_rows = table(found["Gate"])
        self.assertEqual(gate_header[3:8], SLOWDOWN_COLUMNS)
        self.assertEqual({(row[0], row[1]) for row in gate_rows},
                         {(noise_name, design) for noise_name in ("quiet", "shared")
                          for design in ("separate", "interleaved")})
        for row in gate_rows:
            for entry in row[3:8]:
                self.assertRegex(entry, r"^\d+\.\d / \d+\.\d$")
        _, goals = table(found["Goals"])
        self.assertEqual({row[2] for row in goals} - {"met", "not met"}, set(), goals)


class PlantedGate(unittest.TestCase):
    """The gate's shares from gates whose answers are known."""

    def test_always_slower_is_all_false_positives(self):
        status, text = printed(["--trials", TRIALS], detectors(gate=always(SLOWER)))
        self.assertEqual(status, 0)
        _, rows = rows_of(text, "Gate")
        self.assertEqual(len(rows), GATE_ROWS)
        for row in rows:
            self.assertEqual(row[3:], ["100.0 / 0.0"] * 5 + ["0.0"], row)
        _, goals = rows_of(text, "Goals")
        self.assertEqual(goals[0][1:], ["100.0%", "not met"])
        self.assertEqual(goals[1][1:], ["100.0%", "met"])
        self.assertTrue(all(row[2].startswith("not measured: no history planted")
                            for row in goals if row[0].startswith("history")), goals)

    def test_undecided_and_too_few(self):
        """Status 4 in its own share; status 2 in the row's, here from a gate
        that cannot judge 5 runs and passes the rest."""
        _, text = printed(["--trials", TRIALS], detectors(gate=always(UNDECIDED)))
        self.assertTrue(all(row[3:] == ["0.0 / 100.0"] * 5 + ["0.0"]
                            for row in rows_of(text, "Gate")[1]))

        def judges_from_six(rates_a, rates_b, percent, paired=False):
            return Decision(TOO_FEW if len(rates_a) < 6 else PASSED, 1.0, None)
        _, text = printed(["--trials", TRIALS], detectors(gate=judges_from_six))
        for row in rows_of(text, "Gate")[1]:
            self.assertEqual(row[3:], ["0.0 / 0.0"] * 5 + ["100.0" if row[2] == "5" else "0.0"],
                             row)

    def test_slowdowns_where_they_are_named(self):
        """On quiet noise a gate by sight fails exactly the 5% and 10% slower
        B; it is given A and B of the row's runs, paired when interleaved."""
        seen = set()
        _, text = printed(["--trials", TRIALS], detectors(gate=by_sight_gate(seen)))
        for row in rows_of(text, "Gate", "quiet")[1]:
            self.assertEqual(row[3:], ["0.0 / 0.0"] * 3 + ["100.0 / 0.0"] * 2 + ["0.0"], row)
        self.assertEqual(seen, {(runs, runs, paired) for runs in (5, 7, 10)
                                for paired in (False, True)})


class PlantedUntilDecided(unittest.TestCase):
    """The table of the gate run until it decides, from detectors whose
    answers are known: the shares, the rounds and the fixed-size rounds."""

    def test_by_sight(self):
        """Right on quiet noise after 8 rounds, the line's pair failed; a
        fixed-size gate by sight needs its fewest rounds, 6."""
        _, text = printed(["--trials", TRIALS], detectors(
            gate=by_sight_gate(set()), until=by_sight_until(8)))
        header, rows = rows_of(text, "Until", "quiet")
        self.assertEqual(header[1:], ["B against A", "status 0 %", "status 3 %", "status 4 %",
                                      "mean rounds", "p90 rounds", "right in 10 %",
                                      "right in 200 %", "fixed-size rounds"])
        self.assertEqual([row[1:] for row in rows], [
            ["A/A", "100.0", "0.0", "0.0", "8.0", "8", "100.0", "100.0", "6"],
            ["5% slower (on the line)", "0.0", "100.0", "0.0", "8.0", "8", "-", "-", "-"],
            ["10% slower", "0.0", "100.0", "0.0", "8.0", "8", "100.0", "100.0", "6"],
            ["15% slower", "0.0", "100.0", "0.0", "8.0", "8", "100.0", "100.0", "6"]])
        goals = {row[0]: row[1:] for row in rows_of(text, "Goals")[1]}
        self.assertEqual(goals["until decided: at most 5% decided either way exactly on the "
                               "line, in every cell"], ["100.0%", "not met"])

    def test_undecided_to_the_cap(self):
        """Status 4 after the cap: no share right, in 10 rounds or the cap,
        and the fixed-size rounds from the gate given, which never decides."""
        def undecided(rates_a, rates_b, percent, cap):
            return Decision(UNDECIDED, 1.0, None), cap
        _, text = printed(["--trials", TRIALS], detectors(gate=always(UNDECIDED),
                                                          until=undecided))
        for row in rows_of(text, "Until")[1]:
            right = "-" if "line" in row[1] else "0.0"
            self.assertEqual(row[2:], ["0.0", "0.0", "100.0", "200.0", "200", right, right, "-"],
                             row)

    def test_p90_and_within(self):
        """The nearest-rank 90th percentile, and trials right within 10
        rounds counted apart from those right later."""
        cell = sequential_pairs.Cell("quiet", 0, 10, {PASSED: 8, UNDECIDED: 2},
                                     [6, 7, 8, 9, 10, 11, 12, 13, 200, 200], PASSED,
                                     rights=(True,) * 8 + (False,) * 2)
        self.assertEqual((cell.mean_rounds, cell.p90_rounds), (47.6, 200))
        self.assertEqual((cell.decided_within(10), cell.power), (0.5, 0.8))


class PlantedHistory(unittest.TestCase):
    """History's counts, recall, precision and false steps from detectors
    whose answers are known."""

    def counts(self, row):
        lines, series, planted, found = (int(entry) for entry in row[2:6])
        return lines, series, planted, found

    def test_none_found(self):
        _, text = printed(["--trials", TRIALS], detectors(history=lambda medians: []))
        for row in rows_of(text, "History")[1]:
            lines, _, planted, found = self.counts(row)
            self.assertEqual((planted, found), (0 if row[1] == "none" else lines, 0))
            self.assertEqual(row[6:], ["-" if row[1] == "none" else "0.0", "-", "0.00"], row)

    def test_every_index(self):
        """Every planted step found, once; every other index a false step."""
        _, text = printed(["--trials", TRIALS], detectors(history=every_index))
        for row in rows_of(text, "History")[1]:
            lines, series, planted, found = self.counts(row)
            self.assertEqual(found, series - lines)
            self.assertEqual(row[6], "-" if row[1] == "none" else "100.0")
            self.assertEqual(row[7], f"{100 * planted / found:.1f}")
            self.assertEqual(row[8], f"{100 * (found - planted) / series:.2f}")

    def test_by_sight_on_quiet_noise(self):
        _, text = printed(["--trials", TRIALS], detectors(history=by_sight_history))
        for row in rows_of(text, "History", "quiet")[1]:
            self.assertEqual(row[6:], ["-" if row[1] == "none" else "100.0",
                                       "-" if row[1] == "none" else "100.0", "0.00"], row)

    def test_planted_step_begins_at_its_index(self):
        """The level changes from the planted index on, by the step, down or
        up: 10% on quiet noise stands clear of it."""
        generator = cells.generator(1, "test")
        directions = set()
        for _ in range(20):
            medians, planted = histories.line(noise.Quiet(), 4.0, 10, generator)
            self.assertEqual(len(planted), 1)
            index = planted[0]
            self.assertTrue(histories.MARGIN <= index <= len(medians) - histories.MARGIN)
            self.assertTrue(all(abs(median / 4.0 - 1) < 0.01 for median in medians[:index]))
            after = {round(median / 4.0, 1) for median in medians[index:]}
            self.assertIn(after, ({0.9}, {1.1}))
            directions |= after
        self.assertEqual(directions, {0.9, 1.1})

    def test_matching(self):
        """A found index is a planted one within 1 of it; each planted one
        claims one found index, the nearest."""
        cases = [([10], [], 0), ([10], [10], 1), ([10], [9], 1), ([10], [11], 1),
                 ([10], [8], 0), ([10], [12], 0), ([10], [9, 10, 11], 1), ([], [5], 0),
                 ([10, 12], [11], 1), ([10, 12], [11, 12], 2), ([10, 11], [10], 1),
                 ([10, 20], [21, 9], 2)]
        for planted, found, expected in cases:
            with self.subTest(planted=planted, found=found):
                self.assertEqual(histories.matched(planted, found), expected)


class Change(NamedTuple):
    """A planted pending change: its relative change."""
    change: float


def by_sight_pending(medians):
    """A pending drop where the newest median lies 4% below the median of
    the others."""
    change = medians[-1] / statistics.median(medians[:-1]) - 1
    return Change(change) if change < -0.04 else None


class PlantedPending(unittest.TestCase):
    """Pending changes' counts, recall and false ones per 100 newest series
    from detectors whose answers are known, and the lines they judge."""

    def test_always_pending(self):
        _, text = printed(["--trials", TRIALS], detectors(pending=lambda medians: Change(-0.1)))
        header, body = rows_of(text, "Pending")
        self.assertEqual(header[0], "noise")
        self.assertEqual(len(body), PENDING_ROWS)
        for row in body:
            lines, planted, found = (int(entry) for entry in row[2:5])
            self.assertEqual((found, planted), (lines, 0 if row[1] == "none" else lines))
            self.assertEqual(row[5:], ["-", "100.00"] if row[1] == "none" else ["100.0", "0.00"])

    def test_by_sight_on_quiet_noise(self):
        _, text = printed(["--trials", TRIALS], detectors(pending=by_sight_pending))
        for row in rows_of(text, "Pending", "quiet")[1]:
            self.assertEqual(row[4:], ["0", "-", "0.00"] if row[1] == "none"
                             else [row[2], "100.0", "0.00"], row)

    def test_lines(self):
        """The newest series alone drops; a wandering level walks 0.5 to 1%
        a night; correlated runs follow each other by about RHO."""
        generator = cells.generator(2, "test")
        for _ in range(20):
            medians, planted = histories.line(noise.Quiet(), 4.0, 0, generator, drop=10)
            self.assertEqual(planted, [])
            self.assertTrue(all(abs(median / 4.0 - 1) < 0.01 for median in medians[:-1]))
            self.assertAlmostEqual(medians[-1] / 4.0, 0.9, delta=0.01)
        differences = []
        for _ in range(200):
            medians, _ = histories.line(noise.Quiet(), 4.0, 0, generator, histories.WANDER)
            differences += [math.log(later / earlier)
                            for earlier, later in zip(medians, medians[1:])]
        # A walk of 0.5 to 1% a night beside a quiet series' own 0.2%.
        self.assertTrue(0.007 < statistics.pstdev(differences) < 0.009,
                        statistics.pstdev(differences))
        factors = histories.correlated([generator.gauss(1, 0.01) for _ in range(20000)])
        deviations = [factor - 1 for factor in factors]
        lagged = statistics.correlation(deviations[:-1], deviations[1:])
        self.assertAlmostEqual(lagged, histories.RHO, delta=0.03)
        self.assertAlmostEqual(statistics.pstdev(deviations), 0.01, delta=0.0005)


class PlantedFleet(unittest.TestCase):
    """The fleet's hit rates and false flags from fleets whose answers are
    known."""

    def fleet_rows(self, fleet, noise_name=None):
        """The fleet's rows (of one noise when named) and its goals' rows."""
        _, text = printed(["--trials", TRIALS], detectors(fleet=fleet))
        header, rows = rows_of(text, "Fleet", noise_name)
        self.assertEqual(header[5:], ["hit % 1 node", "hit % 10%", "hit % 30%",
                                      "false flags/100 healthy"])
        return rows, [goal for goal in rows_of(text, "Goals")[1] if goal[0].startswith("fleet:")]

    def test_one_state_for_all(self):
        """Flagging every node hits the slow and misses the shared, and is
        100 false flags per 100 healthy nodes; calling every node shared
        the other way round; ok everywhere hits none and flags none."""
        low = fleets.LOW_TOLERANCE_KIND.name
        cases = [("flagged", {"slow 5%": "100.0", "slow 10%": "100.0", "shared": "0.0",
                              low: "100.0"}, "100.00"),
                 ("shared", {"slow 5%": "0.0", "slow 10%": "0.0", "shared": "100.0", low: "0.0"},
                  "100.00"),
                 ("ok", {"slow 5%": "0.0", "slow 10%": "0.0", "shared": "0.0", low: "0.0"},
                  "0.00")]
        for state, hits, false_flags in cases:
            with self.subTest(state=state):
                rows, goals = self.fleet_rows(state_of_all(state))
                self.assertEqual(len(rows), FLEET_ROWS)
                for row in rows:
                    self.assertEqual(row[5:], [hits.get(row[1], "-")] * 3 + [false_flags], row)
                self.assertEqual([goal[1] for goal in goals],
                                 [f"{hits['slow 5%']}%", false_flags, f"{hits['slow 10%']}%",
                                  f"{hits['slow 10%']}%", f"{hits[low]}%", false_flags])

    def test_tolerance(self):
        """--tolerance reaches the fleet; without it the fleet keeps its own;
        the cells of the low tolerance have theirs either way."""
        low = fleets.LOW_TOLERANCE
        for arguments, expected in (([], {"default", low}), (["--tolerance", "4"], {4.0, low})):
            seen = set()

            def fleet(runs, tolerance="default"):
                seen.add(tolerance)
                return state_of_all("ok")(runs)
            _, text = printed(["--trials", "1"] + arguments, detectors(fleet=fleet))
            with self.subTest(arguments=arguments):
                self.assertEqual(seen, expected)
                self.assertEqual("--tolerance 4" in sections(text)["Fleet"][0], bool(arguments))

    def test_by_sight_on_quiet_noise(self):
        """Each odd node is where the fleet's states put it, with its kind."""
        for row in self.fleet_rows(by_sight_fleet, "quiet")[0]:
            self.assertEqual(row[5:], ["-" if row[1] == "none" else "100.0"] * 3 + ["0.00"], row)


class Goals(unittest.TestCase):
    """Each goal reads its own cells and holds them to its bound, the bound
    itself meeting it: cells of every other noise, design, size or kind
    carry values that would break the goal."""

    @staticmethod
    def gate_cells():
        special = {("shared", "separate", 7, 0): 4, ("shared", "interleaved", 10, 5): 92,
                   ("quiet", "interleaved", 10, 5): 70}
        return [pairs.Cell(noise_name, design, runs, slowdown, 100,
                           {SLOWER: special.get((noise_name, design, runs, slowdown),
                                                1 if slowdown == 0 else 99)})
                for noise_name in ("quiet", "shared") for design in pairs.DESIGNS
                for runs in pairs.RUNS for slowdown in pairs.SLOWDOWNS]

    @staticmethod
    def history_cells():
        made = []
        for step in histories.STEPS:
            made.append(histories.Cell("quiet", step, 100, 100, 100 if step else 0,
                                       *((100, 99) if step >= 3 else (50, 0))))
            made.append(histories.Cell("shared", step, 100, 1000, 100 if step else 0, 60, 50))
        # Wandering lines: 30 false steps in 3000 series at quiet noise, 15
        # at shared.
        for step in (0, 3, 5):
            for name, false in (("quiet, wander", 30), ("shared, wander", 15)):
                made.append(histories.Cell(name, step, 100, 1000, 100 if step else 0,
                                           *((false, 0) if step == 0 else (80, 80))))
        return made

    @staticmethod
    def pending_cells():
        made = []
        for drop in histories.DROPS:
            planted = 100 if drop else 0
            made.append(histories.PendingCell("quiet", drop, 100, 2500, planted,
                                              *((90, 90) if drop else (50, 0))))
            made.append(histories.PendingCell("shared", drop, 100, 2500, planted,
                                              *((10, 10) if drop else (1, 0))))
            made.append(histories.PendingCell("quiet, wander", drop, 100, 2500, planted,
                                              *((0, 0) if drop else (50, 0))))
        return made

    @staticmethod
    def fleet_hits(noise_name, kind, batch, nodes, runs):
        """(hits, of how many) of a cell: each goal's cells at its bound
        at one size, above it at the others; every other cell at none."""
        low = fleets.LOW_TOLERANCE_KIND.name
        if noise_name != "quiet":
            return 0, 20
        if kind == "slow 5%":
            return 18, 20
        if (kind, runs, batch) == ("slow 10%", 3, "1 node"):
            return (19 if nodes == 10 else 20), 20
        if kind == "slow 10%" and runs == 3:
            return (19 if (nodes, batch) == (10_000, "30%") else 20), 20
        if kind == low and runs == 3:
            return (18 if (nodes, batch) == (100, "10%") else 20), 20
        return 0, 20

    @classmethod
    def fleet_cells(cls):
        """Cells of every noise, kind, batch, size and count of runs; the
        shared noise's false flags 1 per 100 at the smallest size, fewer
        at the others, the quiet noise's far more."""
        made = []
        for noise_name in ("quiet", "shared"):
            for kind in fleets.KINDS:
                for batch, _ in fleets.BATCHES:
                    for nodes in fleets.SIZES:
                        for runs in fleets.RUNS:
                            hits, bad = cls.fleet_hits(noise_name, kind.name, batch, nodes, runs)
                            false = (500 if noise_name == "quiet" else 10 if nodes == 10 else 2)
                            made.append(fleets.Cell(noise_name, kind.name, 1, 20, bad, hits,
                                                    1000, false, nodes, runs, batch))
        return made

    @staticmethod
    def stale_cells():
        # 300 stale nodes and 1,300 healthy ones in each noise.
        return [fleets.StaleCell(noise_name, 100, 300, 300, 1300, 0)
                for noise_name in ("quiet", "shared")]

    @staticmethod
    def until_cells():
        """Cells at the bounds where each goal reads them; those it must not
        read beyond them."""
        def made(noise_name, slowdown, answers, rounds, right, fixed=None, rights=None):
            return sequential_pairs.Cell(noise_name, slowdown, 100, answers, rounds, right,
                                         fixed, rights=rights or (True,) * 100)
        quick = [10] * 95 + [11] * 5
        return [made("quiet", 0, {PASSED: 100}, quick, PASSED),
                made("quiet", 5, {UNDECIDED: 96, PASSED: 2, SLOWER: 2}, [200] * 100, None),
                made("quiet", 10, {SLOWER: 100}, quick, SLOWER),
                made("quiet", 15, {SLOWER: 100}, [30] * 100, SLOWER, fixed=10),
                made("shared", 0, {PASSED: 95, SLOWER: 5}, [60] * 100, PASSED, fixed=40),
                made("shared", 5, {UNDECIDED: 95, SLOWER: 5}, [200] * 100, None),
                made("shared", 10, {SLOWER: 100}, [30] * 100, SLOWER, fixed=30),
                made("shared", 15, {SLOWER: 100}, [3] * 100, SLOWER, fixed=1)]

    def test_each_goal_reads_its_cells(self):
        judged = goals.judged({"gate": self.gate_cells(), "history": self.history_cells(),
                               "fleet": self.fleet_cells(), "pending": self.pending_cells(),
                               "stale": self.stale_cells(), "until decided": self.until_cells()})
        self.assertEqual([(round(value, 6), verdict) for _, value, verdict in judged],
                         [(0.04, "met"), (0.92, "met"), (0.7, "not met"),
                          (0.05, "met"), (0.05, "met"), (0.95, "met"), (3.0, "not met"),
                          (0.99, "met"), (0.99, "met"), (1.0, "met"),
                          (1.0, "met"), (0.5, "met"), (0.99, "met"),
                          (0.9, "met"), (1.0, "met"),
                          (0.9, "met"), (0.4, "met"), (0.95, "met"), (0.95, "met"),
                          (0.9, "met"), (1.0, "met"),
                          (1.0, "met"), (0.0, "met")])
        cells = self.until_cells()
        cells[-1] = cells[-1]._replace(fixed=2)
        judged = goals.judged({"gate": self.gate_cells(), "history": self.history_cells(),
                               "fleet": self.fleet_cells(), "pending": self.pending_cells(),
                               "stale": self.stale_cells(), "until decided": cells})
        self.assertEqual([(round(value, 6), verdict) for _, value, verdict in judged[3:7]],
                         [(0.05, "met"), (0.05, "met"), (0.95, "met"), (1.5, "met")])

    def test_beyond_the_bounds(self):
        gate = self.gate_cells()
        gate[0] = gate[0]._replace(answers={SLOWER: 6})
        history = [cell._replace(found=cell.found + 1)
                   if cell.noise in ("shared", "quiet, wander") and cell.step == 0
                   else cell._replace(true=cell.true - 10)
                   if (cell.noise, cell.step) == ("quiet", 3) else cell
                   for cell in self.history_cells()]
        pending = [cell._replace(found=cell.found + 1) if (cell.noise, cell.drop) == ("shared", 0)
                   else cell._replace(true=cell.true - 1)
                   if (cell.noise, cell.drop) == ("quiet", 5) else cell
                   for cell in self.pending_cells()]
        fleet = [cell._replace(hits=max(0, cell.hits - 1),
                               false_flags=cell.false_flags + 7 * (cell.noise == "shared"))
                 for cell in self.fleet_cells()]
        stale = [cell._replace(found=cell.found - 1, false_stale=1) if cell.noise == "shared"
                 else cell for cell in self.stale_cells()]
        until = self.until_cells()
        until[4] = until[4]._replace(answers={PASSED: 94, SLOWER: 6})
        until[5] = until[5]._replace(answers={UNDECIDED: 94, PASSED: 6})
        until[2] = until[2]._replace(rounds=[10] * 94 + [11] * 6)
        until[-1] = until[-1]._replace(fixed=2, rounds=[3.02] * 100)
        judged = goals.judged({"gate": gate, "history": history, "fleet": fleet,
                               "pending": pending, "stale": stale, "until decided": until})
        self.assertEqual([verdict for _, _, verdict in judged],
                         ["not met", "met", "not met", "not met", "not met", "not met",
                          "not met", "met", "met", "not met", "not met", "met", "not met",
                          "not met", "not met", "not met", "not met", "not met", "not met",
                          "not met", "not met", "not met", "not met"])


class PlantedStale(unittest.TestCase):
    """The stale nodes' shares from judges whose answers are known."""

    def test_planted(self):
        cases = [(state_of_all_dated("stale"), ["100.0", "100.00"], ["met", "not met"]),
                 (state_of_all_dated("ok"), ["0.0", "0.00"], ["not met", "met"]),
                 (stale_by_date, ["100.0", "0.00"], ["met", "met"])]
        for planted, figures, verdicts in cases:
            with self.subTest(planted=planted):
                _, text = printed(["--trials", TRIALS], detectors(stale=planted))
                header, rows = rows_of(text, "Stale")
                self.assertEqual(header[3:], ["called stale %", "healthy called stale/100"])
                self.assertEqual([row[:3] + row[3:] for row in rows],
                                 [[noise_name, TRIALS, str(3 * int(TRIALS))] + figures
                                  for noise_name in ("quiet", "shared")])
                self.assertEqual([row[2] for row in rows_of(text, "Goals")[1][-2:]], verdicts)


def state_of_all_dated(state):
    """A fleet of dated series that gives every node this state."""
    return lambda chosen: {node: state for node in chosen}


class RecordedNoise(unittest.TestCase):
    """The recorded noise is repeatable and checked before use."""

    def test_same_seed_same_tables(self):
        planted = detectors(gate=by_sight_gate(set()), history=every_index,
                            fleet=by_sight_fleet)
        first, second, other = (printed(["--trials", TRIALS, "--seed", seed], planted)[1]
                                for seed in ("7", "7", "8"))
        self.assertEqual(first, second)
        self.assertNotEqual(rows_of(first, "History")[1], rows_of(other, "History")[1])

    def test_refused_files(self):
        """A failed run, a run of no rate, a file of another kind, a missing
        file: each refused by name, status 2."""
        with open(os.path.join(BENCH, "data", noise.SERIES_FILE), encoding="utf-8") as stream:
            series = json.load(stream)
        failed = dict(series, runs=[dict(series["runs"][0], ok=False)] + series["runs"][1:])
        no_rate = dict(series, runs=series["runs"][:-1] + [dict(series["runs"][-1], gflops=None)])
        cases = [("a failed run", noise.SERIES_FILE, failed),
                 ("a run of no rate", noise.SERIES_FILE, no_rate),
                 ("another kind", noise.SERIES_FILE, dict(series, kind="interleaved")),
                 ("no rounds", noise.ROUNDS_FILE, None)]
        for name, damaged, document in cases:
            with self.subTest(name), tempfile.TemporaryDirectory() as data:
                for each in (noise.SERIES_FILE, noise.ROUNDS_FILE):
                    shutil.copy(os.path.join(BENCH, "data", each), data)
                target = os.path.join(data, damaged)
                if document is None:
                    os.remove(target)
                else:
                    with open(target, "w", encoding="utf-8") as stream:
                        json.dump(document, stream)
                errors = io.StringIO()
                with contextlib.redirect_stdout(io.StringIO()), contextlib.redirect_stderr(errors):
                    status = run.main(["--trials", "1", "--data", data], detectors())
                self.assertEqual(status, 2)
                self.assertIn(damaged, errors.getvalue())


if __name__ == "__main__":
    if importlib.util.find_spec("scipy") is None:
        print("SKIPPED: SciPy is missing (Debian: python3-scipy)")
        sys.exit(SKIPPED)
    unittest.main()
