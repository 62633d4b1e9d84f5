#!/usr/bin/python3
"""fleet and compare on the results store: a fleet judged from the store
as from the files that filled it (the newest finished series of each node,
an interrupted one only where a node has no other, two series of one time
left out, --since), files and the store together counting a series once;
compare by the first digits of a stored series' id, a file before an id,
and an unknown or ambiguous id refused.

Environment: MATBENCH_RUNS (the command, beside which its package lies).
"""
import itertools
import json
import os
import subprocess
import sys
import tempfile
import unittest

sys.dont_write_bytecode = True
sys.path[:0] = [os.path.join(os.path.dirname(os.path.abspath(__file__)), os.pardir, folder)
                for folder in ("support", "fleet")]
from fleet_test import series  # noqa: E402
from stand_in import read_json, run_tool  # noqa: E402

TOOL = os.environ.get("MATBENCH_RUNS", "")
sys.path.insert(0, os.path.dirname(TOOL))
from matbench_runs.store import database  # noqa: E402

OK, USAGE, FLAGGED = 0, 2, 3
DAY = "2026-12-{:02d}T10:00:00+00:00"
# Each node's series as (day, rates, status): n1's newest finished one is
# slow and an interrupted one follows it; n2 has only an interrupted one;
# n3's newest failed; n4's two newest began at one time, so its older one
# counts; n5 and n6 are steady peers.
HISTORY = {
    "n1": [(1, [10.0, 10.2], "complete"), (3, [7.0, 7.2], "complete"),
           (4, [10.0], "interrupted")],
    "n2": [(2, [9.8], "interrupted")],
    "n3": [(1, [10.0, 10.1], "complete"), (3, [9.9], "failed")],
    "n4": [(1, [9.0, 9.2], "complete"), (2, [10.0], "complete"), (2, [12.0], "complete")],
    "n5": [(2, [10.0, 10.1], "complete")],
    "n6": [(3, [9.9, 10.0], "complete")],
}


def made(node, day, rates, status):
    """A series of the history."""
    failure = "exit status 1" if status == "failed" else None
    return series(node, rates, date=DAY.format(day), status=status, failure=failure)


class StoreReaders(unittest.TestCase):
    """The history written as files and kept in a store."""

    def setUp(self):
        scratch = tempfile.TemporaryDirectory()
        self.addCleanup(scratch.cleanup)
        self.dir = scratch.name
        self.results = os.path.join(self.dir, "results")
        os.mkdir(self.results)
        self.paths = {}
        for node, entries in HISTORY.items():
            for position, entry in enumerate(entries):
                path = os.path.join(self.results, f"{node}-{position}.json")
                with open(path, "w", encoding="utf-8") as stream:
                    json.dump(made(node, *entry), stream)
                self.paths[node, position] = path
        self.url = f"sqlite:///{os.path.join(self.dir, 'results.sqlite')}"
        self.env = dict(os.environ, XDG_DATA_HOME=os.path.join(self.dir, "data"))
        self.env.pop("MATBENCH_DB", None)
        status, _, err = run_tool(TOOL, "store", "--db", self.url, self.results, env=self.env)
        self.assertEqual(status, OK, err)

    def tool(self, *arguments, env=None):
        return run_tool(TOOL, *arguments, env=env or self.env)

    def test_a_fleet_from_the_store_as_from_its_files(self):
        for extra in ([], ["--since", "2026-12-02"]):
            with self.subTest(extra=extra):
                from_files = self.tool("fleet", self.results, *extra)
                from_store = self.tool("fleet", "--db", self.url, *extra)
                self.assertEqual(from_files[0], FLAGGED, from_files[2])
                self.assertEqual(from_store[:2], from_files[:2], from_store[2])
        status, out, _ = self.tool("fleet", "--db", self.url, "--json",
                                   os.path.join(self.dir, "fleet.json"))
        nodes = {entry["node"]: entry for entry in
                 read_json(os.path.join(self.dir, "fleet.json"))["nodes"]}
        self.assertEqual(nodes["n1"]["median"], 7.1, out)
        self.assertEqual(nodes["n2"]["status"], "interrupted")
        self.assertEqual(nodes["n3"]["status"], "failed")
        self.assertEqual(nodes["n4"]["median"], 9.1)

    def test_the_environments_store_without_results(self):
        env = dict(self.env, MATBENCH_DB=self.url)
        self.assertEqual(self.tool("fleet", env=env)[:2],
                         self.tool("fleet", "--db", self.url)[:2])
        status, _, err = self.tool("fleet")
        self.assertEqual(status, USAGE)
        self.assertIn("no store at", err)
        self.assertFalse(os.path.exists(os.path.join(self.dir, "data")))

    def test_files_and_the_store_count_a_series_once(self):
        only_store = self.tool("fleet", "--db", self.url, "--since", "2026-12-01")
        both = self.tool("fleet", "--db", self.url, "--since", "2026-12-01", self.results)
        self.assertEqual(both[:2], only_store[:2], both[2])
        self.assertEqual(both[2].count("same time"), 1, both[2])
        self.assertNotIn("stored:", both[2])

    def entries(self):
        with database.opened(self.url) as db:
            return {(entry.node, entry.date.day): entry for entry in db.entries()}

    def test_compare_by_id_as_by_file(self):
        first, second = self.entries()[("n5", 2)], self.entries()[("n6", 3)]
        by_file = self.tool("compare", self.paths["n5", 0], self.paths["n6", 0])
        by_id = self.tool("compare", first.id[:8], second.id, "--db", self.url)
        self.assertEqual(by_id[0], OK, by_id[2])
        shown = by_id[1].replace(f"stored:{first.id[:12]}", self.paths["n5", 0]).replace(
            f"stored:{second.id[:12]}", self.paths["n6", 0])
        self.assertEqual(shown, by_file[1])

    def test_a_file_before_an_id(self):
        first = self.entries()[("n5", 2)]
        os.symlink(self.paths["n6", 0], os.path.join(self.dir, first.id[:8]))
        done = subprocess.run([TOOL, "compare", first.id[:8], self.paths["n6", 0], "--db",
                               self.url], capture_output=True, text=True, env=self.env,
                              cwd=self.dir, timeout=60, check=False)
        status, out, err = done.returncode, done.stdout, done.stderr
        self.assertEqual(status, OK, err)
        self.assertIn("ratio B/A of the median GFLOPS: 1.000", out)

    def test_ids_that_name_no_one_series(self):
        twins = ambiguous_pair()
        with database.opened(self.url) as db:
            db.add(twins)
        prefix = database.series_id(twins[0])[:4]
        for given, words in (("0000000000", "no series"), (prefix, "2 series"),
                             ("abc", "is not a series id"), ("n5.json", "cannot read")):
            with self.subTest(given=given):
                status, out, err = self.tool("compare", given, "--db", self.url)
                self.assertEqual((status, out), (USAGE, ""))
                self.assertIn(words, err)


def ambiguous_pair():
    """Two series whose ids share their first four digits."""
    seen = {}
    for count in itertools.count():
        document = made("n9", 5, [10.0 + count / 1000], "complete")
        prefix = database.series_id(document)[:4]
        if prefix in seen:
            return [seen[prefix], document]
        seen[prefix] = document


if __name__ == "__main__":
    unittest.main()
