#!/usr/bin/python3
"""matbench-runs history: the steps of a line's level on tables of made-up
stored series (medians either side of the threshold and on it, measured
from the level and not from the series, one noisy series, steps held by
exactly HOLD series and one not yet held, up-steps, failed series between,
segments of an even count whose median is neither middle nor the mean),
what changed at a step, the baseline and --accept, lines of one host's
copy counts kept apart; then the command end to end on a SQLite store
filled by `matbench-runs store`: the tables, the gate's status, --accept,
the filters, the files and what it refuses. (The picture:
runs_history_plot_test.py.)

Environment: MATBENCH_RUNS (the command, beside which its package lies).
"""
import datetime
import hashlib
import json
import os
import sys
import tempfile
import unittest

sys.dont_write_bytecode = True
from runs_fleet_test import series  # noqa: E402
from runs_stand_in import read_json, run_tool  # noqa: E402

TOOL = os.environ.get("MATBENCH_RUNS", "")
sys.path.insert(0, os.path.dirname(TOOL))
from matbench_runs.history import steps as history, exports as historyexports  # noqa: E402
from matbench_runs.statistics import summary as stats  # noqa: E402
from matbench_runs.store import database as store  # noqa: E402

OK, USAGE, REGRESSED = 0, 2, 3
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
                "summary": summary, "warnings": []}
    identity = hashlib.sha256(repr((node, day, median, status, copies)).encode()).hexdigest()
    return store.Entry(identity, "series", node, FIRST_DAY + datetime.timedelta(days=day),
                       store.build_line(build), copies, median, status, document)


def table(medians, node="n1", copies=1):
    """A day's series for each median of the table, a failed one for each
    failed()."""
    return [made(node, day, value[1], status=value[0]) if isinstance(value, tuple) else
            made(node, day, value) for day, value in enumerate(medians)]


def only_line(entries, accepted=(), **rule):
    found = history.lines(entries, set(accepted), **rule)
    assert len(found) == 1, found
    return found[0]


def steps_of(line, entries):
    """(position of the first series after it, direction) of each step."""
    return [(entries.index(step.after), step.direction) for step in line.steps]


# (what, medians, hold, steps as (position, direction), regressed)
DOWN, UP = history.DOWN, history.UP
STEPS = [
    ("10.1% down, held", [10, 10, 10, 8.99, 8.99], 2, [(3, DOWN)], True),
    ("9.9% down", [10, 10, 10, 9.01, 9.01], 2, [], False),
    ("exactly 10% down is not more than 10%", [10, 10, 10, 9.0, 9.0], 2, [], False),
    # 9.5% below the level, 10.5% of the series' own median.
    ("down by the level, not by the series", [10, 10, 10, 9.05, 9.05], 2, [], False),
    # 10.5% above the level, 9.5% of the series' own median.
    ("up by the level, not by the series", [10, 10, 10, 11.05, 11.05], 2, [(3, UP)], False),
    ("one low series, then back", [10, 10, 8, 10, 10], 2, [], False),
    ("one high series, then back", [10, 10, 12, 10, 10], 2, [], False),
    ("a low series at the end, not yet held", [10, 10, 10, 8], 2, [], False),
    ("held by exactly three", [10, 10, 10, 8, 8, 8], 3, [(3, DOWN)], True),
    ("two are not three", [10, 10, 10, 8, 8], 3, [], False),
    ("a hold of one takes every series", [10, 10, 8, 10], 1, [(2, DOWN), (3, UP)], False),
    ("down, then recovered", [10, 10, 8, 8, 10, 10], 2, [(2, DOWN), (4, UP)], False),
    ("failed series between do not break the hold", [10, 10, failed(5), 8, failed(), 8], 2,
     [(3, DOWN)], True),
    ("failed series never move the level", [10, 10, failed(5), failed(5), 10], 2, [], False),
    # The level of 10, 10, 14, 10.2 is 10.1, the mean of the middle two:
    # 9.05 is 10.4% below it (9.5% below the lower middle one) and 9.15 9.4%
    # (10.3% below the upper one); both are far below the mean, 11.05.
    ("even count: the mean of the middle two", [10, 10, 14, 10.2, 9.05, 9.05], 2,
     [(4, DOWN)], True),
    ("even count: not the upper middle, nor the mean", [10, 10, 14, 10.2, 9.15, 9.15], 2, [],
     False),
]


class Steps(unittest.TestCase):
    """Steps of a line's level, and the line's verdict, on tables of medians."""

    def test_steps(self):
        for what, medians, hold, expected, regressed in STEPS:
            with self.subTest(what):
                entries = table(medians)
                line = only_line(entries, hold=hold)
                self.assertEqual(steps_of(line, entries), expected)
                self.assertEqual(line.regressed, regressed)
                self.assertEqual(line.entries, entries)

    def test_levels_and_change(self):
        entries = table([10, 10, 14, 10.2, 9.05, 9.05, 9.0])
        line = only_line(entries)
        (step,) = line.steps
        self.assertEqual((step.before, step.after), (entries[3], entries[4]))
        self.assertAlmostEqual(step.level_before, 10.1)
        self.assertAlmostEqual(step.level_after, 9.05)
        self.assertAlmostEqual(step.change, 9.05 / 10.1 - 1)
        self.assertEqual([len(segment.series) for segment in line.segments], [4, 3])
        self.assertEqual((line.level, line.baseline), (line.segments[1].level, line.segments[0]))

    def test_threshold_given(self):
        # 6% below and, with a threshold of 25% (exact in binary, where 10%
        # is not), exactly that far either side, or just beyond it.
        cases = [([10, 10, 10, 9.4, 9.4], 5, [(3, DOWN)]), ([10, 10, 10, 9.4, 9.4], 6.5, []),
                 ([8, 8, 8, 10, 10], 25, []), ([8, 8, 8, 10.01, 10.01], 25, [(3, UP)]),
                 ([8, 8, 8, 6, 6], 25, []), ([8, 8, 8, 5.99, 5.99], 25, [(3, DOWN)])]
        for medians, threshold, expected in cases:
            with self.subTest(medians=medians, threshold=threshold):
                entries = table(medians)
                self.assertEqual(steps_of(only_line(entries, threshold=threshold), entries),
                                 expected)

    def test_what_changed(self):
        entries = [made("n1", 0, 10), made("n1", 1, 10),
                   made("n1", 2, 8, build=CLANG, governor="powersave", cpu_model=None),
                   made("n1", 3, 8, build=CLANG)]
        (step,) = only_line(entries).steps
        self.assertEqual(step.changes, [("build", "GNU 12.2.0 Release 1a2b3c4",
                                         "Clang 14.0.6 Release 5d6e7f8"),
                                        ("revision", "1a2b3c4", "5d6e7f8"),
                                        ("compiler", "GNU 12.2.0", "Clang 14.0.6"),
                                        ("flags", "-O2", "-O3"),
                                        ("governor", "performance", "powersave")])
        self.assertEqual(step.unchanged, ["kernel", "transparent_huge_pages"])
        self.assertEqual(historyexports.step_line(step),
                         "-- step down 20.0% (10.000 -> 8.000 GFLOPS): build GNU 12.2.0 "
                         "Release 1a2b3c4 -> Clang 14.0.6 Release 5d6e7f8; flags -O2 -> -O3; "
                         "Linux kernel unchanged; governor performance -> powersave")
        kernel = [made("n1", 0, 10, build=None), made("n1", 1, 8, kernel="6.5.0", build=None),
                  made("n1", 2, 8, build=None)]
        (step,) = only_line(kernel).steps
        self.assertEqual(historyexports.changed_words(step),
                         f"build unknown; Linux kernel {KERNEL} -> 6.5.0")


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
        self.assertEqual(history.newest_complete(line), entries[2])
        self.assertIsNone(history.newest_complete(only_line(table([failed()]))))


class Lines(unittest.TestCase):
    """A line per node and copy count; other kinds of run are no line."""

    def test_copies_apart(self):
        entries = []
        for day in range(6):
            entries += [made("n1", day, 10 + 0.1 * (day % 2)),
                        made("n1", day, 40 - 0.2 * (day % 2), copies=4),
                        made("n2", day, 9.0)]
        entries.append(made("n1", 7, None)._replace(kind="interleaved"))
        found = history.lines(entries, set())
        self.assertEqual([(line.node, line.copies) for line in found],
                         [("n1", 1), ("n1", 4), ("n2", 1)])
        self.assertEqual([line.steps for line in found], [[], [], []])
        self.assertEqual([len(line.entries) for line in found], [6, 6, 6])
        self.assertEqual([round(line.level, 3) for line in found], [10.05, 39.9, 9.0])
        self.assertEqual({entry.copies for entry in found[1].entries}, {4})

    def test_build_filter(self):
        entries = [made("n1", 0, 10), made("n1", 1, 8, build=CLANG), made("n1", 2, 8, build=None)]
        self.assertEqual(history.matching(entries, "Clang"), [entries[1]])
        self.assertEqual(history.matching(entries, None), entries)


def stored(node, day, rates, build=GNU, **options):
    """A series file's document as `run --json` writes it, summary
    included, begun on the given day at 10:00 UTC."""
    date = (FIRST_DAY + datetime.timedelta(days=day)).isoformat()
    document = series(node, rates, date=date, build=build, kernel=KERNEL, **options)
    document["summary"] = stats.summarize(document["runs"])
    return document


def steady(median):
    """Four rates of this median whose mean (0.0625 lower) is not it."""
    return [median - 0.3, median - 0.01, median + 0.01, median + 0.05]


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
        for position, document in enumerate(documents):
            with open(os.path.join(self.results, f"{position}.json"), "w",
                      encoding="utf-8") as stream:
                json.dump(document, stream)
        status, out, err = run_tool(TOOL, "store", "--db", self.url, self.results)
        self.assertEqual(status, OK, err)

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
        self.assertEqual(lines[6], "-- step down 20.0% (10.000 -> 8.000 GFLOPS): build GNU 12.2.0 "
                                   "Release 1a2b3c4 -> Clang 14.0.6 Release 5d6e7f8; flags -O2 "
                                   "-> -O3; Linux kernel unchanged")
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
        self.assertEqual({key: document[key] for key in ("format", "version", "kind",
                                                         "threshold", "hold", "host", "since")},
                         {"format": "matbench-runs", "version": 2, "kind": "history",
                          "threshold": 15.0, "hold": 3, "host": None, "since": None})
        self.assertEqual([(line["node"], line["copies"], line["regressed"])
                          for line in document["lines"]],
                         [("noisy", 1, False), ("slow", 1, True), ("slow", 4, False)])
        self.assertEqual(document["regressed"], [{"node": "slow", "copies": 1}])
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
        self.assertEqual([change["field"] for change in step["changes"]],
                         ["build", "revision", "compiler", "flags"])
        self.assertEqual((slow["level"], slow["baseline"]["level"]), (8.0, 10.0))
        with open(tables, encoding="utf-8") as stream:
            markdown = stream.read()
        self.assertIn("### slow, 1 copy\n\n| date (UTC) | id | build | median GFLOPS | CV % | "
                      "status | warnings |\n", markdown)
        self.assertIn("|  |  | **step down 20.0% (10.000 -> 8.000 GFLOPS): build GNU 12.2.0 "
                      "Release 1a2b3c4 -> Clang 14.0.6 Release 5d6e7f8; flags -O2 -> -O3; "
                      "Linux kernel unchanged** |  |  |  |  |\n", markdown)
        self.assertIn("- slow, 1 copy: level 8.000 GFLOPS against the baseline's 10.000 "
                      "(-20.0%): REGRESSED\n", markdown)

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
        with store.opened(empty):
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


if __name__ == "__main__":
    unittest.main()
