#!/usr/bin/python3
"""matbench-runs history: the steps of a line's level on tables of made-up
stored series (levels either side of the minimum change and on it,
measured from the level and not from the series, one noisy series, steps
held by exactly HOLD series and one not yet held, up-steps, failed series
between, segments of an even count whose median is neither middle nor the
mean), steps by significance on seeded noise (none on a shared machine's
noise, a 3% step on a quiet one found where it is, a significant change
below the minimum left out, each step's interval and p-value agreeing),
what changed at a step, the baseline and --accept, lines of one host's
copy counts kept apart and an interleaved run's programs as lines of their
own; then the command end to end on a SQLite store filled by
`matbench-runs store`: the tables, the gate's status, --accept, the
filters, the files, every stored file shown, and what it refuses; a level
that wanders 1% a night without a step and with a 3% one, and a drop of
the newest series pending (its table, JSON, Markdown and statuses). (The
picture: plots/history_plot_test.py.)

Environment: MATBENCH_RUNS (the command, beside which its package lies).
"""
import contextlib
import datetime
import hashlib
import json
import importlib.util
import math
import os
import random
import re
import sqlite3
import sys
import tempfile
import unittest

sys.dont_write_bytecode = True
sys.path[:0] = [os.path.join(os.path.dirname(os.path.abspath(__file__)), os.pardir, folder)
                for folder in ("support", "fleet")]
from fleet_test import series  # noqa: E402
from stand_in import StandIn, at_rate, read_json, run_tool  # noqa: E402

TOOL = os.environ.get("MATBENCH_RUNS", "")
sys.path.insert(0, os.path.dirname(TOOL))
from matbench_runs.history import changes, ordered, student  # noqa: E402
from matbench_runs.history import history_report, steps  # noqa: E402
from matbench_runs.statistics import summary  # noqa: E402
from matbench_runs.store import database, points  # noqa: E402
from matbench_runs.documents import interleaved_file  # noqa: E402

OK, USAGE, REGRESSED, UNDECIDED = 0, 2, 3, 4
FIRST_DAY = datetime.datetime(2026, 1, 1, 10, 0, tzinfo=datetime.timezone.utc)
GNU = {"compiler": "GNU 12.2.0", "build_type": "Release", "target": "x86_64", "flags": "-O2",
       "kernel_flags": "-O2", "revision": "1a2b3c4"}
CLANG = dict(GNU, compiler="Clang 14.0.6", revision="5d6e7f8", flags="-O3")
KERNEL = "6.1.0-18-amd64"


def failed(median=None):
    """A failed series in a table of medians, with the median of its good
    runs, if any."""
    return ("failed", median)


def made(node, day, median, status="complete", copies=1, build=GNU, **context):
    """A stored series of this median on the given day, its context as
    changed by `context`."""
    fields = {"kernel": KERNEL, "governor": "performance", "transparent_huge_pages": "madvise",
              "cpu_model": "Example CPU", "build": build, **context}
    summary = None if median is None else {"gflops": {"median": median, "cv": 0.01,
                                                      "min": 0.9 * median, "max": 1.1 * median}}
    document = {"context": {key: value for key, value in fields.items() if value is not None},
                "status": status, "summary": summary, "warnings": []}
    identity = hashlib.sha256(repr((node, day, median, status, copies)).encode()).hexdigest()
    return database.Entry(identity, "series", node, FIRST_DAY + datetime.timedelta(days=day),
                       database.build_line(build), copies, median, status, document)


def table(medians, node="n1", copies=1):
    """A day's series for each median of the table, a failed one for each
    failed()."""
    return [made(node, day, value[1], status=value[0]) if isinstance(value, tuple) else
            made(node, day, value) for day, value in enumerate(medians)]


def figure(document, key):
    """summary.gflops[key] of a document as a float where it is a finite
    number, else None."""
    gflops = (document.get("summary") or {}).get("gflops") or {}
    value = gflops.get(key)
    number = isinstance(value, (int, float)) and not isinstance(value, bool)
    return float(value) if number and math.isfinite(value) else None


def points_of(entries):
    """The Points of stored entries read from their whole documents, in the
    store's order: a series' own, one per program of an interleaved run,
    none of other kinds."""
    found = []
    for entry in entries:
        parts = ([(None, entry.document)] if entry.kind == "series" else
                 interleaved_file.program_series(entry.document) if entry.kind == "interleaved"
                 else [])
        for program, document in parts:
            found.append(points.Point(
                entry.id, program, "series" if program is None else "program", entry.node,
                entry.copies, entry.date, database.build_line(document["context"].get("build")),
                *(figure(document, key) for key in ("median", "cv", "min", "max")),
                document["status"], [text for text in document.get("warnings", [])
                                     if isinstance(text, str)]))
    return sorted(found, key=lambda point: (point.node, point.copies, point.program or "",
                                            point.date, point.id))


def documents_of(entries):
    """documents(ids) of the entries' documents, which counts the ids asked
    for in `asked`."""
    kept = {entry.id: entry.document for entry in entries}

    def documents(ids):
        documents.asked += list(ids)
        return {identity: kept[identity] for identity in ids if identity in kept}
    documents.asked = []
    return documents


def lines_of(entries, accepted=(), **rule):
    """The lines of stored entries, through Points and the documents of
    their steps' sides."""
    return list(steps.judged_lines(points_of(entries), set(accepted), documents_of(entries),
                                   **rule))


def only_line(entries, accepted=(), **rule):
    found = lines_of(entries, accepted, **rule)
    assert len(found) == 1, found
    return found[0]


def ids(found):
    return [point.id for point in found]


def steps_of(line, entries):
    """(position of the first series after it, direction) of each step."""
    return [(ids(entries).index(step.after.id), step.direction) for step in line.steps]


# (what, medians, hold, minimum change, steps as (position, direction),
# regressed). Levels without noise: the line's noise is then its least,
# and each case turns on the size and the hold alone.
DOWN, UP = steps.DOWN, steps.UP
FLAT = [10] * 4
STEPS = [
    ("10.1% down, held", FLAT + [8.99] * 2, 2, 10, [(4, DOWN)], True),
    ("9.9% down", FLAT + [9.01] * 2, 2, 10, [], False),
    # 25% is exact in binary, where 10% is not.
    ("exactly 25% down is at least 25%", [8] * 4 + [6] * 2, 2, 25, [(4, DOWN)], True),
    ("just short of 25% down", [8] * 4 + [6.01] * 2, 2, 25, [], False),
    ("exactly 25% up is at least 25%", [8] * 4 + [10] * 2, 2, 25, [(4, UP)], False),
    ("just short of 25% up", [8] * 4 + [9.99] * 2, 2, 25, [], False),
    # 9.5% below the level, 10.5% of the series' own median.
    ("down by the level, not by the series", FLAT + [9.05] * 2, 2, 10, [], False),
    # 10.5% above the level, 9.5% of the series' own median.
    ("up by the level, not by the series", FLAT + [11.05] * 2, 2, 10, [(4, UP)], False),
    ("one low series, then back", [10, 10, 10, 8, 10, 10, 10], 2, 2, [], False),
    ("one high series, then back", [10, 10, 10, 12, 10, 10, 10], 2, 2, [], False),
    ("a low series at the end, not yet held", FLAT + [10, 8], 2, 2, [], False),
    ("held by two", FLAT + [10, 8, 8], 2, 2, [(5, DOWN)], True),
    ("held by exactly three", FLAT + [10, 8, 8, 8], 3, 2, [(5, DOWN)], True),
    ("two are not three", FLAT + [10, 8, 8], 3, 2, [], False),
    ("a hold of one takes a single series", FLAT + [10, 8], 1, 2, [(5, DOWN)], True),
    ("down, then recovered", FLAT + [8] * 3 + [10] * 3, 2, 2, [(4, DOWN), (7, UP)], False),
    ("failed series between do not break the hold",
     FLAT + [failed(5), 8, failed(), 8], 2, 2, [(5, DOWN)], True),
    ("failed series never move the level", FLAT + [failed(5), failed(5), 10, 10], 2, 2, [],
     False),
    # The level of 9.9, 10.0, 10.2, 10.9 is 10.1, the mean of the middle
    # two: 9.05 is 10.4% below it (9.5% below the lower middle one) and 9.15
    # 9.4% (10.3% below the upper one); both are more than 10% below the
    # mean, 10.25.
    ("even count: the mean of the middle two", [9.9, 10.0, 10.2, 10.9] + [9.05] * 4, 2, 10,
     [(4, DOWN)], True),
    ("even count: not the upper middle, nor the mean", [9.9, 10.0, 10.2, 10.9] + [9.15] * 4, 2,
     10, [], False),
]


class Steps(unittest.TestCase):
    """Steps of a line's level, and the line's verdict, on tables of medians."""

    def test_steps(self):
        for what, medians, hold, min_change, expected, regressed in STEPS:
            with self.subTest(what):
                entries = table(medians)
                line = only_line(entries, hold=hold, min_change=min_change)
                self.assertEqual(steps_of(line, entries), expected)
                self.assertEqual(line.regressed, regressed)
                self.assertEqual(ids(line.points), ids(entries))
                counted = [value for value in medians if not isinstance(value, tuple)]
                self.assertEqual(steps.change_points(counted, min_change=min_change,
                                                       hold=hold),
                                 [sum(not isinstance(value, tuple) for value in medians[:at])
                                  for at, _ in expected])

    def test_levels_and_change(self):
        entries = table([9.9, 10.0, 10.2, 10.9, 9.05, 9.05, 9.0])
        line = only_line(entries)
        (step,) = line.steps
        self.assertEqual((step.before.id, step.after.id), (entries[3].id, entries[4].id))
        self.assertAlmostEqual(step.level_before, 10.1)
        self.assertAlmostEqual(step.level_after, 9.05)
        self.assertAlmostEqual(step.change, 9.05 / 10.1 - 1)
        self.assertEqual([len(segment.series) for segment in line.segments], [4, 3])
        self.assertEqual((line.level, line.baseline), (line.segments[1].level, line.segments[0]))

    def test_what_changed(self):
        entries = [made("n1", day, 10) for day in range(3)]
        entries += [made("n1", 3, 8, build=CLANG, governor="powersave", cpu_model=None),
                    made("n1", 4, 8, build=CLANG)]
        (step,) = only_line(entries).steps
        self.assertEqual(step.changes, [("build", "GNU 12.2.0 Release 1a2b3c4",
                                         "Clang 14.0.6 Release 5d6e7f8"),
                                        ("revision", "1a2b3c4", "5d6e7f8"),
                                        ("compiler", "GNU 12.2.0", "Clang 14.0.6"),
                                        ("flags", "-O2", "-O3"),
                                        ("governor", "performance", "powersave")])
        self.assertEqual(step.unchanged, ["kernel", "transparent_huge_pages"])
        self.assertRegex(history_report.step_line(step, 0.01), "^" + re.escape(
            "-- step down 20.0% (10.000 -> 8.000 GFLOPS; 99% interval -20.") + r"\d%" + re.escape(
            " to -19.") + r"\d%; p = \d\.?\d?e-\d+" + re.escape(
            "): build GNU 12.2.0 Release 1a2b3c4 -> Clang 14.0.6 Release 5d6e7f8; flags -O2 -> "
            "-O3; Linux kernel unchanged; governor performance -> powersave") + "$")
        kernel = [made("n1", 0, 10, build=None), made("n1", 1, 10, build=None),
                  made("n1", 2, 8, kernel="6.5.0", build=None), made("n1", 3, 8, build=None)]
        (step,) = only_line(kernel).steps
        self.assertEqual(history_report.changed_words(step),
                         f"build unknown; Linux kernel {KERNEL} -> 6.5.0")


# Relative sds of a series' median: a machine shared with other work, whose
# runs this suite's machine measured at 6.9%, and a quiet one.
SHARED, QUIET = 0.07, 0.003


def noisy(levels, noise, seed):
    """Medians about the levels (one per series), each off by a seeded
    normal relative error of sd `noise`."""
    draw = random.Random(seed)
    return [level * (1 + draw.gauss(0, noise)) for level in levels]


class Significance(unittest.TestCase):
    """Steps by significance against the line's own noise, on seeded lines
    of 30 series."""

    def test_no_step_on_shared_noise(self):
        # Here a change of 2% is well within the noise: only the test keeps
        # its largest differences from being steps.
        for seed in range(20):
            with self.subTest(seed=seed):
                medians = noisy([10] * 30, SHARED, seed)
                self.assertEqual(steps.change_points(medians), [])
                self.assertEqual(only_line(table(medians)).steps, [])

    def test_steps_on_quiet_noise(self):
        # (levels, where the steps begin) at the defaults, then with a
        # minimum change of 1%.
        cases = [([10] * 17 + [9.7] * 13, [17], [17]),
                 ([10] * 9 + [10.3] * 21, [9], [9]),
                 ([10] * 27 + [9.7] * 3, [27], [27]),
                 ([10] * 10 + [9.5] * 10 + [10] * 10, [10, 20], [10, 20]),
                 # Significant, but less than the minimum change.
                 ([10] * 15 + [9.82] * 15, [], [15])]
        for levels, expected, at_one in cases:
            for seed in range(5):
                with self.subTest(levels=levels, seed=seed):
                    medians = noisy(levels, QUIET, seed)
                    self.assertEqual(steps.change_points(medians), expected)
                    self.assertEqual(steps.change_points(medians, min_change=1), at_one)

    def test_noise_from_the_line(self):
        # The 3% step of the quiet line is lost in a shared machine's noise;
        # on that noise a step must be larger, here 40%.
        for seed in range(5):
            with self.subTest(seed=seed):
                self.assertEqual(steps.change_points(noisy([10] * 17 + [9.7] * 13, SHARED,
                                                             seed)), [])
                self.assertEqual(steps.change_points(noisy([10] * 15 + [6] * 15, SHARED,
                                                             seed)), [15])

    def test_interval_and_significance(self):
        medians = noisy([10] * 17 + [9.7] * 13, QUIET, 1)
        entries = table(medians)
        (step,) = only_line(entries).steps
        low, high = step.interval
        self.assertLess(step.p, 0.01)
        self.assertTrue(low < step.change < high < 0, step)
        (wider,) = only_line(entries, alpha=0.0001).steps
        self.assertTrue(wider.interval[0] < low and high < wider.interval[1], wider)
        # Anywhere in either line, the interval at alpha holds 0 exactly
        # when the step is not significant at alpha.
        for line in (medians, noisy([10] * 30, SHARED, 3)):
            for position in range(2, 29):
                (test,) = changes.tests(line, [position])
                for alpha in (0.01, 0.05):
                    with self.subTest(position=position, alpha=alpha):
                        low, high = test.interval(alpha)
                        self.assertEqual(test.p < alpha, not low <= 0 <= high, test)

    def test_student(self):
        if importlib.util.find_spec("scipy") is None:
            self.skipTest("SciPy is missing (Debian: python3-scipy)")
        from scipy.stats import t
        for df in (1, 1.75, 4, 6.5, 28):
            for value in (0, 0.5, 2, 5, 30):
                with self.subTest(df=df, value=value):
                    self.assertAlmostEqual(student.tail(value, df) / t.sf(value, df), 1,
                                           places=7)
            for probability in (0.25, 0.005, 1e-7):
                with self.subTest(df=df, probability=probability):
                    self.assertAlmostEqual(student.quantile(probability, df)
                                           / t.isf(probability, df), 1, places=7)


def exact_passes(medians, splits, alpha, min_change, hold):
    """The positions the check merges, in their order, by passes over the
    whole line, each testing every step and merging the weakest failing
    one (the largest p-value, then the smallest change, then the latest)."""
    splits, merged = list(splits), []
    while splits:
        found = changes.tests(medians, splits, hold)
        failing = [(test.p, -abs(test.change), at) for at, test in enumerate(found)
                   if not changes.holds(test, alpha, min_change)]
        if not failing:
            break
        merged.append(splits.pop(max(failing)[2]))
    return merged


def merges(medians, splits, rule):
    """The positions Merging merges, in their order."""
    merging, merged = changes.Merging(medians, splits, rule), []
    while (position := merging.weakest()) is not None:
        merging.merge(position)
        merged.append(position)
    return merged


def stepped(size, seed, every=50):
    """A quiet line with a step of 3% to 10% every `every` series and an odd
    series 8% low in about one of 40, whose lenient search splits beside
    the odd ones too."""
    draw = random.Random(seed)
    level, medians = 10.0, []
    for position in range(size):
        if position and position % every == 0:
            level *= 1 + draw.choice((-1, 1)) * draw.uniform(0.03, 0.10)
        medians.append(level * (1 + draw.gauss(0, QUIET)) * (0.92 if draw.random() < 0.025 else 1))
    return medians


class Merges(unittest.TestCase):
    """The check's merges, each costing what it changes, take the splits
    that passes over the whole line take; the residuals kept in order."""

    def test_as_whole_passes(self):
        lines = [stepped(600, seed) for seed in range(3)] + [stepped(200, 3, every=7)]
        lines += [noisy([10] * 120, SHARED, seed) for seed in range(3)]
        rules = [(0.01, 2.0, 2), (0.01, 1.0, 1), (0.05, 5.0, 3), (1e-6, 2.0, 2)]
        counts = []
        for number, medians in enumerate(lines):
            logs = changes.logs_of(medians)
            for rule in rules:
                # The search's splits, and those of a more lenient one.
                for lenient in (changes.SEARCH_ALPHA, 0.5):
                    splits = changes.search(logs, changes.noise(logs), lenient, rule[2])
                    with self.subTest(line=number, rule=rule, lenient=lenient):
                        merged = exact_passes(medians, splits, *rule)
                        self.assertEqual(merges(medians, splits, rule), merged)
                        self.assertEqual(changes.Merging(medians, splits, rule).splits(),
                                         sorted(set(splits) - set(merged)))
                        counts.append(len(merged))
        # Many merges on the lines with steps, a few on the noisy ones.
        self.assertGreater(sum(counts[:32]), 500)
        self.assertGreater(sum(counts[32:]), 0)

    def test_ties(self):
        # Levels without noise: p-values of exactly 1 (changes too small to
        # tell) and exactly 0 (too small to count, beyond doubt), where the
        # smaller change is merged first. Merging 10 -> 10.15 first leaves
        # 10.33 2.5% above the merged level; 10.15 -> 10.33 first, 10 2.4%
        # below it.
        blocks = [10, 10.001, 10.003, 10.003, 13, 9, 10.5, 10.501, 12, 12.002, 9]
        cases = [([10.0] * 200 + [10.15] * 200 + [10.33] * 200, [200, 400], 2, [200])]
        cases += [([level for level in blocks for _ in range(hold)],
                   list(range(hold, len(blocks) * hold, hold)), hold, None) for hold in (1, 2, 3)]
        for medians, splits, hold, first in cases:
            rule = (0.01, 2.0, hold)
            with self.subTest(hold=hold, splits=len(splits)):
                expected = exact_passes(medians, splits, *rule)
                self.assertEqual(merges(medians, splits, rule), expected)
                if first is not None:
                    self.assertEqual(expected[:1], first)

    def test_ordered(self):
        draw = random.Random(7)
        kept, values = ordered.Ordered(), []
        for turn in range(3000):
            if values and draw.random() < 0.4:
                value = values.pop(draw.randrange(len(values)))
                kept.remove(value)
            else:
                value = round(draw.expovariate(1), 2)
                values.append(value)
                kept.add(value)
            if turn % 97 == 0:
                with self.subTest(turn=turn):
                    self.assertEqual(len(kept), len(values))
                    self.assertEqual([kept.kth(k) for k in range(len(values))], sorted(values))
                    self.assertEqual(kept.median(), summary.median(values))
                    for limit in (0.1, 1.0, 2.5, 100):
                        self.assertAlmostEqual(kept.clipped_squares(limit),
                                               sum(min(value, limit) ** 2 for value in values))
        with self.assertRaises(ValueError):
            kept.remove(-1.0)


class Baseline(unittest.TestCase):
    """The baseline: the segment of the newest accepted series, else the first."""

    def test_baseline(self):
        low = table([10, 10, 8, 8])
        recovered = table([10, 10, 8, 8, 10, 10])
        higher = table([10, 10, 12, 12, 10.5, 10.5])
        with_failed = table([10, 10, failed(8), 8, 8])
        cases = [("no series accepted", low, [], True),
                 ("the low level accepted", low, [low[3]], False),
                 ("an early series accepted", low, [low[0]], True),
                 ("the newest accepted counts", low, [low[1], low[2]], False),
                 ("recovered above the accepted level", recovered, [recovered[3]], False),
                 ("below the accepted level, above the first", higher, [higher[2]], True),
                 ("above the first level", higher, [], False),
                 ("a failed series is no baseline", with_failed, [with_failed[2]], True)]
        for what, entries, accepted, regressed in cases:
            with self.subTest(what):
                line = only_line(entries, [entry.id for entry in accepted])
                self.assertEqual(line.regressed, regressed)

    def test_newest_complete(self):
        entries = table([10, 10, 8, failed(8)])
        line = only_line(entries)
        self.assertEqual(steps.newest_complete(line.points).id, entries[2].id)
        self.assertIsNone(steps.newest_complete(only_line(table([failed()])).points))


class Lines(unittest.TestCase):
    """A line per node and copy count; other kinds of run are no line."""

    def test_copies_apart(self):
        entries = []
        for day in range(6):
            entries += [made("n1", day, 10 + 0.1 * (day % 2)),
                        made("n1", day, 40 - 0.2 * (day % 2), copies=4),
                        made("n2", day, 9.0)]
        entries.append(made("n1", 7, 10)._replace(kind="scale"))
        found = lines_of(entries)
        self.assertEqual([(line.node, line.copies) for line in found],
                         [("n1", 1), ("n1", 4), ("n2", 1)])
        self.assertEqual([line.steps for line in found], [[], [], []])
        self.assertEqual([len(line.points) for line in found], [6, 6, 6])
        self.assertEqual([round(line.level, 3) for line in found], [10.05, 39.9, 9.0])
        self.assertEqual({point.copies for point in found[1].points}, {4})

    def test_interleaved_programs(self):
        # n1's series at 10, and its interleaved runs of A (GNU) at 10.2 and
        # B (Clang) at 8, then 7.6 from day 3: a line of each program, B's
        # with a step of its own.
        entries = [made("n1", day, 10) for day in range(6)]
        entries += [pair("n1", day, 10.2, 8 if day < 3 else 7.6) for day in range(6)]
        found = lines_of(entries)
        self.assertEqual([(line.node, line.copies, line.program) for line in found],
                         [("n1", 1, None), ("n1", 1, "A"), ("n1", 1, "B")])
        self.assertEqual([history_report.line_name(line) for line in found],
                         ["n1, 1 copy", "n1, 1 copy, interleaved A",
                          "n1, 1 copy, interleaved B"])
        self.assertEqual([[point.median for point in line.points] for line in found],
                         [[10] * 6, [10.2] * 6, [8] * 3 + [7.6] * 3])
        self.assertEqual([len(line.steps) for line in found], [0, 0, 1])
        self.assertEqual(ids(found[2].points), ids(entries[6:]))
        self.assertEqual({point.build for point in found[2].points},
                         {"Clang 14.0.6 Release 5d6e7f8"})
        (step,) = found[2].steps
        self.assertEqual((step.changes, step.direction), ([], DOWN))

    def test_documents_of_the_sides_only(self):
        # Of the documents, history reads only those of each step's two
        # sides: none for a line without a step.
        entries = table([10] * 4 + [8] * 4) + table([10] * 6, node="n2")
        documents = documents_of(entries)
        found = list(steps.judged_lines(points_of(entries), set(), documents))
        self.assertEqual([len(line.steps) for line in found], [1, 0])
        self.assertEqual(sorted(documents.asked), sorted(ids(entries[3:5])))


def pair(node, day, first, second):
    """An interleaved run's entry of programs A (GNU) and B (Clang) whose
    medians are `first` and `second`."""
    parts = [made(node, day, median, build=build).document
             for median, build in ((first, GNU), (second, CLANG))]
    shared = {key: value for key, value in parts[0]["context"].items() if key != "build"}
    document = {"format": "matbench-runs", "version": 2, "kind": "interleaved",
                "status": "complete", "context": shared, "stopped": None,
                "programs": [{"name": name, "context": {"build": part["context"]["build"]},
                              "runs": [], "summary": part["summary"], "warnings": []}
                             for name, part in zip("AB", parts)]}
    identity = hashlib.sha256(repr((node, day, first, second)).encode()).hexdigest()
    return database.Entry(identity, "interleaved", node, FIRST_DAY + datetime.timedelta(days=day),
                       database.build_line(GNU), 1, None, "complete", document)


def store_documents(test, url, results, documents):
    """Each document as a file in `results`, then all of them stored at
    `url` by `matbench-runs store`."""
    for position, document in enumerate(documents):
        with open(os.path.join(results, f"{position}.json"), "w", encoding="utf-8") as stream:
            json.dump(document, stream)
    status, _, err = run_tool(TOOL, "store", "--db", url, results)
    test.assertEqual(status, OK, err)


def stored(node, day, rates, build=GNU, **options):
    """A series file's document as `run --json` writes it, summary
    included, begun on the given day at 10:00 UTC."""
    date = (FIRST_DAY + datetime.timedelta(days=day)).isoformat()
    document = series(node, rates, date=date, build=build, kernel=KERNEL, **options)
    document["summary"] = summary.summarize(document["runs"])
    return document


def steady(median):
    """Four rates of this median whose mean (0.0625 lower) is not it."""
    return [median - 0.3, median - 0.01, median + 0.01, median + 0.05]


def stored_document(entry):
    """The document of a made-up entry as the store takes it: its time,
    node and copy count in its context."""
    document = json.loads(json.dumps(entry.document))
    document["context"].update(date=entry.date.isoformat(), host=entry.node, copies=entry.copies)
    return document


class ThroughPoints(unittest.TestCase):
    """Lines read from the store's Points, with the documents of their
    steps' sides only, are those of its whole documents; the command reads
    no other document."""

    def setUp(self):
        scratch = tempfile.TemporaryDirectory()
        self.addCleanup(scratch.cleanup)
        self.dir = scratch.name
        self.url = "sqlite:///" + os.path.join(self.dir, "x.sqlite")
        # n1: GNU at 10, a failed series, Clang at 8, then a new kernel at
        # 6.5; its 4 copies steady; its interleaved runs, B with a step of
        # its own; n2 steady.
        entries = [made("n1", day, 10) for day in range(4)]
        entries.append(made("n1", 4, 9, status="failed"))
        entries += [made("n1", day, 8, build=CLANG) for day in range(5, 9)]
        entries += [made("n1", day, 6.5, build=CLANG, kernel="6.5.0") for day in range(9, 13)]
        entries += [made("n1", day, 40 + 0.1 * (day % 2), copies=4) for day in range(6)]
        entries += [pair("n1", day, 10.2, 8 if day < 3 else 7.6) for day in range(6)]
        entries += [made("n2", day, 9 + 0.05 * (day % 3)) for day in range(5)]
        with database.opened(self.url) as db:
            self.assertEqual(db.add(stored_document(entry) for entry in entries),
                             (len(entries), 0))

    def test_same_lines(self):
        # (rule, each line's steps)
        cases = [({}, [[DOWN, DOWN], [], [DOWN], [], []]),
                 ({"hold": 3, "min_change": 15}, [[DOWN, DOWN], [], [], [], []])]
        for rule, directions in cases:
            with self.subTest(rule=rule), database.opened(self.url) as db:
                accepted = db.accepted()
                expected = lines_of(db.entries(kinds=("series", "interleaved")), accepted,
                                    **rule)
                found = list(steps.judged_lines(db.points(), accepted, db.documents, **rule))
                self.assertEqual(found, expected)
                self.assertEqual([(line.node, line.copies, line.program, len(line.points))
                                  for line in found],
                                 [("n1", 1, None, 13), ("n1", 1, "A", 6), ("n1", 1, "B", 6),
                                  ("n1", 4, None, 6), ("n2", 1, None, 5)])
                self.assertEqual([[step.direction for step in line.steps] for line in found],
                                 directions)

    def test_build_filter(self):
        # The series, and the interleaved runs' programs, of a build.
        status, out, err = run_tool(TOOL, "history", "--db", self.url, "--build", "Clang")
        self.assertEqual((status, err), (OK, ""))
        self.assertEqual([text for text in out.splitlines() if text.endswith(("step", "steps"))],
                         ["n1, 1 copy: 8 series, 1 step", "n1, 1 copy, interleaved B: 6 series, "
                                                          "1 step"])

    def history(self, report):
        status, out, err = run_tool(TOOL, "history", "--db", self.url, "--json", report)
        self.assertEqual((status, err), (OK, ""))
        with open(report, encoding="utf-8") as stream:
            return out, stream.read()

    def test_other_documents_unread(self):
        out, report = self.history(os.path.join(self.dir, "before.json"))
        self.assertIn("-- step down 20.0% (10.000 -> 8.000 GFLOPS", out)
        self.assertIn("build GNU 12.2.0 Release 1a2b3c4 -> Clang 14.0.6 Release 5d6e7f8; flags "
                      "-O2 -> -O3; Linux kernel unchanged", out)
        self.assertIn("(8.000 -> 6.500 GFLOPS", out)
        self.assertIn(f"build unchanged; Linux kernel {KERNEL} -> 6.5.0", out)
        sides = {step[side]["id"] for line in json.loads(report)["lines"]
                 for step in line["steps"] for side in ("before", "after")}
        self.assertEqual(len(sides), 6)
        # Every other document is damaged beyond reading.
        with contextlib.closing(sqlite3.connect(self.url[len("sqlite:///"):])) as connection:
            with connection:
                damaged = connection.execute(
                    f"UPDATE series SET document = 'unreadable' WHERE id NOT IN "
                    f"({', '.join('?' for _ in sides)})", sorted(sides)).rowcount
        self.assertEqual(damaged, 30 - 6)
        self.assertEqual(self.history(os.path.join(self.dir, "after.json")), (out, report))


class Command(unittest.TestCase):
    """`history` on a SQLite store filled from series files."""

    def setUp(self):
        scratch = tempfile.TemporaryDirectory()
        self.addCleanup(scratch.cleanup)
        self.dir = scratch.name
        self.results = os.path.join(self.dir, "results")
        os.mkdir(self.results)
        self.db = os.path.join(self.dir, "x.sqlite")
        self.url = "sqlite:///" + self.db
        # slow: GNU at 10, a failed series, then Clang at 8 for good; its
        # runs of 4 copies stay at 40. noisy: one low series among steady ones.
        documents = [stored("slow", day, steady(10)) for day in range(3)]
        documents.append(stored("slow", 3, [10.0], status="failed", failure="exit status 1"))
        documents += [stored("slow", day, steady(8), build=CLANG) for day in range(4, 7)]
        documents += [stored("slow", day, steady(40), copies=4) for day in range(7)]
        documents += [stored("noisy", day, steady(rate))
                      for day, rate in enumerate([10, 10.2, 8, 9.9, 10.1, 9.8])]
        store_documents(self, self.url, self.results, documents)

    def history(self, *arguments):
        return run_tool(TOOL, "history", "--db", self.url, *arguments)

    def test_table(self):
        status, out, err = self.history("--host", "slow")
        self.assertEqual((status, err), (OK, ""))
        lines = out.splitlines()
        self.assertEqual(lines[0], "slow, 1 copy: 7 series, 1 step")
        self.assertEqual(lines[1].split(), ["date", "(UTC)", "id", "build", "median", "GFLOPS",
                                            "CV", "%", "status", "warnings"])
        first = lines[2].split()
        self.assertEqual(first[:2], ["2026-01-01", "10:00"])
        self.assertEqual(len(first[2]), 12)
        self.assertEqual(first[3:], ["GNU", "12.2.0", "Release", "1a2b3c4", "10.000", "1.6",
                                     "complete", "0"])
        self.assertEqual(lines[5].split()[-4:], ["10.000", "unknown", "failed", "0"])
        self.assertRegex(lines[6], "^" + re.escape(
            "-- step down 20.0% (10.000 -> 8.000 GFLOPS; 99% interval -2") + r"\d\.\d%" +
            re.escape(" to -1") + r"\d\.\d%; p = \d(\.\d)?e-\d\d" + re.escape(
                "): build GNU 12.2.0 Release 1a2b3c4 -> Clang 14.0.6 Release 5d6e7f8; flags "
                "-O2 -> -O3; Linux kernel unchanged") + "$")
        self.assertEqual(lines[7].split()[:2], ["2026-01-05", "10:00"])
        self.assertEqual(lines[-2:], [
            "slow, 1 copy: level 8.000 GFLOPS against the baseline's 10.000 (-20.0%): REGRESSED",
            "slow, 4 copies: level 40.000 GFLOPS against the baseline's 40.000 (+0.0%): "
            "not regressed"])

    def test_gate_and_accept(self):
        cases = [(["--host", "noisy", "--fail-on-regression"], OK),
                 (["--fail-on-regression"], REGRESSED),
                 (["--host", "slow", "--fail-on-regression"], REGRESSED),
                 (["--host", "slow"], OK)]
        for arguments, expected in cases:
            with self.subTest(arguments=arguments):
                self.assertEqual(self.history(*arguments)[0], expected)
        status, out, err = self.history("--host", "slow", "--accept")
        self.assertEqual((status, err), (OK, ""))
        said = [line for line in out.splitlines() if line.startswith("accepted ")]
        self.assertEqual(len(said), 2, out)
        self.assertRegex(said[0], r"^accepted [0-9a-f]{12} \(2026-01-07 10:00, median 8\.000 "
                                  r"GFLOPS\) as the baseline of slow, 1 copy$")
        self.assertIn("slow, 1 copy: level 8.000 GFLOPS against the baseline's 8.000 (+0.0%): "
                      "not regressed", out)
        self.assertEqual(self.history("--fail-on-regression")[0], OK)

    def test_files(self):
        report, tables = os.path.join(self.dir, "h.json"), os.path.join(self.dir, "h.md")
        status, _, err = self.history("--threshold", "15", "--hold", "3", "--json", report,
                                      "--markdown", tables)
        self.assertEqual(status, OK, err)
        document = read_json(report)
        # Written a line at a time, laid out as the whole document would be.
        with open(report, encoding="utf-8") as stream:
            self.assertEqual(stream.read(), json.dumps(document, indent=2) + "\n")
        self.assertEqual({key: document[key] for key in ("format", "version", "kind", "alpha",
                                                         "min_change", "threshold", "hold",
                                                         "host", "since")},
                         {"format": "matbench-runs", "version": 2, "kind": "history",
                          "alpha": 0.01, "min_change": 15.0, "threshold": 15.0, "hold": 3,
                          "host": None, "since": None})
        self.assertEqual([(line["node"], line["copies"], line["regressed"])
                          for line in document["lines"]],
                         [("noisy", 1, False), ("slow", 1, True), ("slow", 4, False)])
        self.assertEqual(document["regressed"], [{"node": "slow", "copies": 1,
                                                  "program": None}])
        slow = document["lines"][1]
        self.assertEqual([entry["status"] for entry in slow["entries"]],
                         ["complete"] * 3 + ["failed"] + ["complete"] * 3)
        self.assertEqual(slow["entries"][0]["date"], "2026-01-01T10:00:00+00:00")
        self.assertEqual(slow["entries"][0]["build"], "GNU 12.2.0 Release 1a2b3c4")
        self.assertAlmostEqual(slow["entries"][0]["cv"], 0.016129, places=6)
        (step,) = slow["steps"]
        self.assertEqual((step["direction"], step["before"]["id"], step["after"]["id"]),
                         ("down", slow["entries"][2]["id"], slow["entries"][4]["id"]))
        self.assertAlmostEqual(step["change"], -0.2)
        low, high = step["interval"]
        self.assertTrue(low < -0.2 < high < 0 and step["p"] < 0.01, step)
        self.assertEqual([change["field"] for change in step["changes"]],
                         ["build", "revision", "compiler", "flags"])
        self.assertEqual((slow["level"], slow["baseline"]["level"]), (8.0, 10.0))
        with open(tables, encoding="utf-8") as stream:
            markdown = stream.read()
        self.assertIn("### slow, 1 copy\n\n| date (UTC) | id | build | median GFLOPS | CV % | "
                      "status | warnings |\n", markdown)
        self.assertRegex(markdown, re.escape(
            "|  |  | **step down 20.0% (10.000 -&gt; 8.000 GFLOPS; 99% interval -2") + r"\d\.\d%" +
            re.escape(" to -1") + r"\d\.\d%; p = [0-9.e-]+" + re.escape(
                "): build GNU 12.2.0 Release 1a2b3c4 -&gt; Clang 14.0.6 Release 5d6e7f8; flags -O2 "
                "-&gt; -O3; Linux kernel unchanged** |  |  |  |  |\n"))
        self.assertIn("- slow, 1 copy: level 8.000 GFLOPS against the baseline's 10.000 "
                      "(-20.0%): REGRESSED\n", markdown)

    def test_unwritable(self):
        # A file that fails as it is written is named; the other file, the
        # tables and the verdicts are whole.
        if not os.path.exists("/dev/full"):
            self.skipTest("no /dev/full")
        tables = os.path.join(self.dir, "h.md")
        status, out, err = self.history("--json", "/dev/full", "--markdown", tables)
        self.assertEqual((status, err), (USAGE, "matbench-runs: cannot write /dev/full: No space "
                                                "left on device\n"))
        self.assertEqual(out, self.history()[1])
        with open(tables, encoding="utf-8") as stream:
            self.assertTrue(stream.read().endswith(" (+0.0%): not regressed\n"))

    def test_filters(self):
        status, out, _ = self.history("--build", "Clang")
        self.assertEqual(status, OK)
        self.assertEqual(out.splitlines()[0], "slow, 1 copy: 3 series, 0 steps")
        status, out, _ = self.history("--since", "2026-01-05", "--host", "noisy")
        self.assertEqual(out.splitlines()[0], "noisy, 1 copy: 2 series, 0 steps")

    def test_refused(self):
        empty = "sqlite:///" + os.path.join(self.dir, "empty.sqlite")
        cases = [(["--host", "absent"], f"no series in store {self.url} of host absent"),
                 (["--build", "ICC", "--since", "2026-01-02"],
                  f"no series in store {self.url} of a build with ICC since "
                  "2026-01-02T00:00:00+00:00"),
                 (["--json", self.db], f"--json {self.db} is the same file as the store "
                                       f"{self.db}")]
        for arguments, message in cases:
            with self.subTest(arguments=arguments):
                self.assertEqual(self.history(*arguments), (USAGE, "",
                                                            f"matbench-runs: {message}\n"))
        # A store that is not there is not made by a reader, empty.
        status, out, err = run_tool(TOOL, "history", "--db", empty)
        self.assertEqual((status, out, err), (USAGE, "", f"matbench-runs: store {empty}: no "
                                              f"store at {empty[len('sqlite:///'):]}; `run --db` "
                                              "and `store` make one\n"))
        self.assertFalse(os.path.exists(empty[len("sqlite:///"):]))
        with database.opened(empty):
            pass
        status, out, err = run_tool(TOOL, "history", "--db", empty)
        self.assertEqual((status, out, err), (USAGE, "", f"matbench-runs: no series in store "
                                                         f"{empty}\n"))

    def test_foreign_text(self):
        hostile = dict(GNU, compiler="GNU \x1b[31m12" + "x" * 300)
        path = os.path.join(self.results, "hostile.json")
        with open(path, "w", encoding="utf-8") as stream:
            json.dump(stored("odd", 0, steady(10), build=hostile), stream)
        self.assertEqual(run_tool(TOOL, "store", "--db", self.url, path)[0], OK)
        status, out, _ = self.history("--host", "odd")
        self.assertEqual(status, OK)
        row = out.splitlines()[2]
        self.assertTrue(row.isascii() and row.isprintable(), row)
        self.assertIn("GNU ?[31m12xxx", row)
        self.assertIn("... ", row)
        self.assertLess(len(row), 130)



def walked(seed, wander, quiet=QUIET, count=30):
    """Medians of a level that walks by a seeded normal relative step of sd
    `wander` a night, each off by quiet noise, to the report's 3 decimals."""
    draw, level, found = random.Random(seed), 0.0, []
    for night in range(count):
        level += draw.gauss(0, wander) if night else 0.0
        found.append(round(10 * math.exp(level) * (1 + draw.gauss(0, quiet)), 3))
    return found


# A quiet line; the same with its newest series 7% down.
STEADY = [10.0, 10.02, 9.98, 10.01, 9.99, 10.03, 9.97, 10.0, 10.02, 9.98, 10.01]


class WanderAndPending(unittest.TestCase):
    """On a SQLite store filled by `matbench-runs store`: a level that
    wanders 1% a night is no step, the same line with a 3% step has it;
    a 7% drop of the newest series is pending, shown in the table, JSON and
    Markdown apart from the steps, and --fail-on-regression's status is 4
    for it alone and 3 beside a held step."""

    def setUp(self):
        scratch = tempfile.TemporaryDirectory()
        self.addCleanup(scratch.cleanup)
        self.dir = scratch.name
        results = os.path.join(self.dir, "results")
        os.mkdir(results)
        self.url = "sqlite:///" + os.path.join(self.dir, "x.sqlite")
        wander = walked(182, 0.01)
        lines = {"wander": wander,
                 "stepped": [rate * (0.97 if night >= 15 else 1)
                             for night, rate in enumerate(wander)],
                 "dropped": STEADY + [9.3],
                 "held": [10.0] * 6 + [8.0] * 3}
        documents = [stored(node, day, steady(rate))
                     for node, rates in lines.items() for day, rate in enumerate(rates)]
        store_documents(self, self.url, results, documents)

    def history(self, *arguments):
        return run_tool(TOOL, "history", "--db", self.url, *arguments)

    def json_lines(self, *arguments):
        report = os.path.join(self.dir, "h.json")
        status, _, err = self.history("--json", report, *arguments)
        self.assertEqual((status, err), (OK, ""))
        return read_json(report)

    def test_wander_is_no_step(self):
        # The line's own noise about its level, without its wander, makes a
        # step of this walk.
        logs = changes.logs_of(walked(182, 0.01))
        self.assertNotEqual(changes.holding_splits(walked(182, 0.01),
                                                   changes.search(logs, changes.noise(logs),
                                                                  changes.SEARCH_ALPHA, 2),
                                                   0.01, 2.0, 2), [])
        lines = {line["node"]: line for line in self.json_lines()["lines"]}
        self.assertEqual(lines["wander"]["steps"], [])
        (step,) = lines["stepped"]["steps"]
        self.assertEqual(step["after"]["id"], lines["stepped"]["entries"][15]["id"])
        self.assertEqual(step["direction"], "down")
        self.assertTrue(step["p"] < 0.01 and step["interval"][1] < 0, step)
        self.assertIsNone(lines["wander"]["pending"])

    def test_pending_drop(self):
        status, out, err = self.history("--host", "dropped")
        self.assertEqual((status, err), (OK, ""))
        lines = out.splitlines()
        self.assertEqual(lines[0], "dropped, 1 copy: 12 series, 0 steps, a pending drop of 7.0%")
        self.assertRegex(lines[-4], "^" + re.escape(
            "-- pending down 7.0% (10.000 -> 9.300 GFLOPS; 99% interval -") + r"\d\.\d%"
            + re.escape(" to -") + r"\d\.\d%; p = \d(\.\d)?e-\d\d" + re.escape(
                "): the newest series only, no step holds it yet") + "$")
        self.assertEqual(lines[-3].split()[7], "9.300")
        self.assertRegex(lines[-1], "^" + re.escape(
            "dropped, 1 copy: level 10.000 GFLOPS against the baseline's 10.000 (+0.0%): "
            "not regressed; PENDING: a pending drop of 7.0% in the newest series (p = ")
            + r"\d(\.\d)?e-\d\d" + re.escape("), not yet held") + "$")
        found = self.json_lines("--host", "dropped")
        (line,) = found["lines"]
        self.assertEqual((line["steps"], line["regressed"]), ([], False))
        pending = line["pending"]
        self.assertEqual((pending["direction"], pending["after"]["id"]),
                         ("down", line["entries"][-1]["id"]))
        self.assertAlmostEqual(pending["change"], 9.3 / 10 - 1)
        low, high = pending["interval"]
        self.assertTrue(low < pending["change"] < high < 0 and pending["p"] < 0.01, pending)
        self.assertEqual((found["regressed"], found["pending_drops"]),
                         ([], [{"node": "dropped", "copies": 1, "program": None}]))
        tables = os.path.join(self.dir, "h.md")
        self.assertEqual(self.history("--host", "dropped", "--markdown", tables)[0], OK)
        with open(tables, encoding="utf-8") as stream:
            markdown = stream.read()
        self.assertIn("| **pending down 7.0% (10.000 -&gt; 9.300 GFLOPS; 99% interval -", markdown)
        self.assertIn("not regressed; PENDING: a pending drop of 7.0% in the newest series",
                      markdown)

    def test_gate(self):
        cases = [(["--host", "dropped", "--fail-on-regression"], UNDECIDED),
                 (["--host", "dropped"], OK),
                 (["--host", "held", "--fail-on-regression"], REGRESSED),
                 (["--fail-on-regression"], REGRESSED),
                 (["--host", "wander", "--fail-on-regression"], OK)]
        for arguments, expected in cases:
            with self.subTest(arguments=arguments):
                self.assertEqual(self.history(*arguments)[0], expected)


class Interleaved(unittest.TestCase):
    """Every file `store` keeps is in `history`: series, and interleaved runs
    (made by `run`) as a line per program."""

    def setUp(self):
        scratch = tempfile.TemporaryDirectory()
        self.addCleanup(scratch.cleanup)
        self.dir = scratch.name
        results = os.path.join(self.dir, "results")
        os.mkdir(results)
        paths = []
        for day in range(11):
            paths.append(os.path.join(results, f"series-{day}.json"))
            with open(paths[-1], "w", encoding="utf-8") as stream:
                json.dump(stored("pair", day, steady(10)), stream)
        env = dict(os.environ, SLURMD_NODENAME="pair", SLURM_JOB_ID="7")
        programs = [StandIn(self.dir, name, [at_rate(rate)]).path
                    for name, rate in (("gcc", 9.0), ("clang", 8.5))]
        for day in (11, 12):
            path = os.path.join(results, f"interleaved-{day}.json")
            status, _, err = run_tool(TOOL, "run", "-n", "3", "--json", path,
                                      *(f"{name}={program}" for name, program
                                        in zip(("gcc", "clang"), programs)), env=env)
            self.assertEqual(status, OK, err)
            document = read_json(path)
            self.assertEqual(document["kind"], "interleaved")
            document["context"]["date"] = (FIRST_DAY + datetime.timedelta(days=day)).isoformat()
            with open(path, "w", encoding="utf-8") as stream:
                json.dump(document, stream)
        self.url = "sqlite:///" + os.path.join(self.dir, "x.sqlite")
        status, self.stored, err = run_tool(TOOL, "store", "--db", self.url, results)
        self.assertEqual(status, OK, err)

    def test_every_stored_file_shown(self):
        self.assertEqual(self.stored, f"stored 13 new series in {self.url}\n")
        report = os.path.join(self.dir, "h.json")
        status, out, err = run_tool(TOOL, "history", "--db", self.url, "--json", report)
        self.assertEqual((status, err), (OK, ""))
        lines = read_json(report)["lines"]
        self.assertEqual([(line["node"], line["program"], len(line["entries"])) for line in lines],
                         [("pair", None, 11), ("pair", "clang", 2), ("pair", "gcc", 2)])
        with database.opened(self.url) as db:
            kept = {entry.id for entry in db.entries(kinds=("series", "interleaved"))}
        self.assertEqual({entry["id"] for line in lines for entry in line["entries"]}, kept)
        self.assertEqual(len(kept), 13)
        self.assertEqual([line["level"] for line in lines], [10.0, 8.5, 9.0])
        self.assertIn("pair, 1 copy, interleaved clang: 2 series, 0 steps", out.splitlines())
        status, out, _ = run_tool(TOOL, "history", "--db", self.url, "--since", "2026-01-12")
        self.assertEqual([text for text in out.splitlines() if text.startswith("pair, 1 copy")
                          and "series" in text],
                         ["pair, 1 copy, interleaved clang: 2 series, 0 steps",
                          "pair, 1 copy, interleaved gcc: 2 series, 0 steps"])

if __name__ == "__main__":
    unittest.main()
