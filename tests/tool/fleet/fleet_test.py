#!/usr/bin/python3
"""matbench-runs fleet on hand-made series files of made-up nodes: peer
groups never compared with each other, the tolerance at its threshold below
the median and above it, too few peers, failed and interrupted series,
node lists and missing nodes, --since and the newest series of each node,
damaged, foreign and empty input, hostile contents, the table and the
files; and what the batch script refuses before it asks Slurm for anything.
(The picture: plots/fleet_plot_test.py; the script on a cluster:
slurm_test.py.)

Environment: MATBENCH_RUNS (the command, beside which its package lies).
"""
import contextlib
import copy
import csv
import gc
import io
import itertools
import json
import math
import os
import shutil
import subprocess
import sys
import tempfile
import unittest

sys.dont_write_bytecode = True
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), os.pardir, "support"))
from stand_in import read_json, run_tool  # noqa: E402

TOOL = os.environ.get("MATBENCH_RUNS", "")
SCRIPT = os.path.join(os.path.dirname(os.path.abspath(TOOL)), "slurm", "matbench.sbatch")
sys.path.insert(0, os.path.dirname(TOOL))
from matbench_runs import UsageError  # noqa: E402
from matbench_runs.commands import fleet as fleet_command, main  # noqa: E402
from matbench_runs.fleet import baseline, fleet_report, judge, node_series, nodelist  # noqa: E402
from matbench_runs.files import figures  # noqa: E402
from matbench_runs.statistics import summary  # noqa: E402

FLAGGED, OK, USAGE = 3, 0, 2
DATE = "2026-12-22T10:00:00+00:00"
MODEL = "Example CPU 9000 @ 2.10GHz"
COMPILER = "GCC: (Debian 12.2.0-14) 12.2.0"
BUILD = {"compiler": "GNU 12.2.0", "build_type": "Release", "target": "x86_64",
         "flags": "-O2 -Wall", "kernel_flags": "-O2 -Wall -fno-tree-vectorize",
         "revision": "v0.1-5-gabc1234"}
CHECK_FAILURE = "wrong check value 0.204700000000000D+04, not 0.204800000000000D+04"
# The host that submitted the jobs, unlike any node's name: a node is named
# by the scheduler where the series says.
SUBMITTER = "login1"
# The operations of one run.
FLOP_COUNT = 2.0 * 2048 ** 3


def seconds_of(rate):
    """The seconds, as the report prints them, of a run at this rate: the
    rate is then one they can give."""
    return round(FLOP_COUNT * 1e-9 / rate, 3)


def report(seconds, rate):
    """The report matbench prints for these seconds and rate."""
    shown = "Infinity" if rate is None else f"{rate:.3f}"
    return (" matrix_size = 2048\n  p_name       |  user(sec)|   mod       check\n"
            f"  ravoxi_kelmi_7q  |{seconds:10.3f} |     0       0.204800000000000D+04\n"
            f"{shown:>10} (GFlops)\n")


def reported(document, wall=None):
    """The series with each good run's report, as the tool writes them, and
    with its wall times this many times its processor times where given."""
    for run in document["runs"]:
        if run["ok"]:
            run["report"] = report(run["seconds"], run["gflops"])
            if wall is not None:
                run["wall_seconds"] = round(run["seconds"] * wall, 3)
    return document


def series(node, rates, date=DATE, status="complete", failure=None, **context):
    """A series of good runs at these rates, on a node as Slurm names it,
    with its last run failed where a failure is given; the context as
    changed by `context` (None takes a field out)."""
    runs = [{"index": index, "ok": True, "seconds": seconds_of(rate), "gflops": rate,
             "wall_seconds": seconds_of(rate) + 0.01} for index, rate in enumerate(rates, 1)]
    count = context.get("copies")
    if isinstance(count, int) and count >= 1:
        # A run of copies holds each copy's figures, whose sum its rate is.
        for run in runs:
            run.update(overlap=1.0, copies=[
                {"cpu": cpu, "ok": True, "seconds": seconds_of(run["gflops"] / count),
                 "gflops": run["gflops"] / count, "wall_start": 0.1, "wall_end": 5.0}
                for cpu in range(count)])
            run["seconds"] = seconds_of(run["gflops"] / count)
            run["wall_seconds"] = run["seconds"] + 0.01
    if failure is not None:
        runs.append({"index": len(runs) + 1, "ok": False, "failure": failure, "returncode": 0,
                     "stdout": "", "stderr": "", "wall_seconds": 5.0})
    fields = {"date": date, "host": SUBMITTER, "cpu_model": MODEL, "compiler": COMPILER,
              "build": BUILD, "scheduler": {"SLURM_JOB_ID": "42", "SLURMD_NODENAME": node},
              "pinned": True, "allowed_cpus": [3]}
    fields.update(context)
    return {"format": "matbench-runs", "version": 2, "kind": "series", "status": status,
            "context": {key: value for key, value in fields.items() if value is not None},
            "runs": runs, "summary": None, "warnings": [], "stopped": None}


def spread(median):
    """Eight runs of this median (the mean of the middle two) whose mean is
    lower (by 0.0055)."""
    return [round(median + change, 3)
            for change in (-0.05, -0.004, -0.003, -0.001, 0.001, 0.003, 0.004, 0.006)]


def steady(median):
    """Eight runs of this median within 0.05% of it: enough for a node's
    difference from its peers to be significant."""
    return [round(median * (1 + step / 10000), 3) for step in (-4, -3, -2, 0, 0, 2, 3, 4)]


def site_report(path, count, groups=4):
    """A fleet report of `count` nodes in `groups` groups, judged and
    written by the tool's own judge and exporter; one node in a hundred
    4% slow, one in three hundred far slow."""
    chosen = {}
    for number in range(count):
        node = f"node{number:05d}"
        rate = 10.0 * (0.5 if number % 300 == 7 else 0.96 if number % 100 == 3 else 1.0)
        found = series(node, steady(rate), cpu_model=f"Example CPU {number % groups}")
        chosen[node] = [node_series.reduced(f"/results/matbench-1234_5-{node}.json", found)]
    document = fleet_report.fleet_document(chosen, {"tolerance": judge.DEFAULT_TOLERANCE,
                                                    "alpha": judge.DEFAULT_ALPHA,
                                                    "max_wall_ratio": judge.DEFAULT_MAX_WALL_RATIO})
    fleet_report.write_json(path, document)
    return document


def in_process(*arguments):
    """(status, stdout, stderr) of a command run in this process."""
    out, err = io.StringIO(), io.StringIO()
    with contextlib.redirect_stdout(out), contextlib.redirect_stderr(err):
        try:
            status = main.command(main.parser().parse_args(list(arguments)),
                                  os.path.dirname(TOOL))
        except UsageError as error:
            print(f"matbench-runs: {error}", file=sys.stderr)
            status = USAGE
    return status, out.getvalue(), err.getvalue()


def without_p(reason):
    """A reason without the significance it ends with."""
    return reason if reason is None else reason.split(" (p = ")[0]


class Scratch(unittest.TestCase):
    """Each case with a results directory of its own."""

    def setUp(self):
        self.scratch = tempfile.TemporaryDirectory()
        self.addCleanup(self.scratch.cleanup)
        self.dir = self.scratch.name
        self.results = os.path.join(self.dir, "results")
        os.mkdir(self.results)

    def write(self, name, document, directory=None):
        """A file of the document (JSON, or text as it is) in the results."""
        path = os.path.join(directory or self.results, name)
        with open(path, "w", encoding="utf-8") as stream:
            stream.write(document if isinstance(document, str) else json.dumps(document))
        return path

    def nodes(self, rates_by_node, **options):
        """One series file per node."""
        for node, rates in rates_by_node.items():
            self.write(f"{node}.json", series(node, rates, **options))

    def fleet(self, *arguments, inputs=None):
        """(status, fleet document or None, stdout, stderr) of `fleet` on the
        results directory (or the inputs given)."""
        report = os.path.join(self.dir, "fleet.json")
        if os.path.exists(report):
            os.remove(report)
        status, out, err = run_tool(TOOL, "fleet", *(inputs or [self.results]), "--json", report,
                                    *arguments)
        document = read_json(report) if os.path.exists(report) else None
        return status, document, out, err

    def verdicts(self, document):
        """{node: (flagged, unusual)}."""
        return {node["node"]: (node["flagged"], node["unusual"]) for node in document["nodes"]}


class Judged(Scratch):
    """Nodes against their group's median."""

    def test_tolerance_at_its_threshold(self):
        # Medians of ten nodes; the group's median is 10.0, the mean of the
        # middle two (9.98, 10.02). Their lower or upper one, the mean of
        # the medians (9.55), the median of all runs pooled (9.98) or of the
        # nodes' means each judges another node. 8.99 is 10.1% below, 9.01
        # 9.9% below; 10.99 9.9% above, 11.01 10.1% above.
        medians = {"a": 5.0, "b": 8.99, "c": 9.01, "d": 9.98, "e": 9.98, "f": 10.02,
                   "g": 10.02, "h": 10.5, "i": 10.99, "j": 11.01}
        rates = {node: spread(median) for node, median in medians.items()}
        rates["a"] = [4.0] * 3 + [6.0] * 3
        self.nodes(rates)
        status, document, out, err = self.fleet("--tolerance", "10")
        self.assertEqual(status, FLAGGED, err)
        self.assertEqual(document["groups"][0]["median"], 10.0)
        found = self.verdicts(document)
        self.assertEqual({node for node, (flagged, _) in found.items() if flagged}, {"a", "b"})
        self.assertEqual({node for node, (_, unusual) in found.items() if unusual}, {"j"})
        reasons = {node["node"]: without_p(node["reason"]) for node in document["nodes"]}
        self.assertEqual((reasons["a"], reasons["b"], reasons["c"], reasons["j"]),
                         ("50.0% below its group's median", "10.1% below its group's median",
                          None, None))
        self.assertEqual([node["node"] for node in document["nodes"]], list("abcdefghij"))
        self.assertEqual(out.splitlines()[-2:], ["flagged: a,b", "unusual: j"])

    def test_tolerance_given(self):
        # 20%: only the node at half the median is more than that below;
        # 0%: every node below the median.
        self.nodes({"a": steady(5.0), "b": steady(8.5), "e": steady(12.5),
                    **{f"c{number}": steady(10.0) for number in range(7)}})
        for tolerance, flagged, unusual in (("20", {"a"}, {"e"}), ("0", {"a", "b"}, {"e"})):
            with self.subTest(tolerance=tolerance):
                status, document, _, err = self.fleet("--tolerance", tolerance)
                self.assertEqual(status, FLAGGED, err)
                found = self.verdicts(document)
                self.assertEqual({n for n, (f, _) in found.items() if f}, flagged)
                self.assertEqual({n for n, (_, u) in found.items() if u}, unusual)

    def test_unusual_alone_passes(self):
        self.nodes({"n1": steady(10.0), "n2": steady(10.0), "n3": steady(10.0),
                    "n4": steady(11.5)})
        status, document, out, err = self.fleet()
        self.assertEqual(status, OK, err)
        self.assertEqual(self.verdicts(document)["n4"], (False, True))
        self.assertEqual(document["nodes"][-1]["state"], "unusual")
        self.assertIn("unusual: 15.0% above its group's median", out)
        self.assertEqual(out.splitlines()[-2:], ["flagged: none", "unusual: n4"])

    def test_groups_never_compared(self):
        # Three nodes of each kind at a rate of its own: nodes of two kinds
        # judged together would flag the slower three.
        base = {"cpu_model": MODEL, "build": BUILD}
        kinds = [
            ("the same", base, 10.0),
            ("another processor", {**base, "cpu_model": "Other CPU 100"}, 5.0),
            ("another revision", {**base, "build": {**BUILD, "revision": "v0.2"}}, 7.0),
            ("other flags", {**base, "build": {**BUILD, "flags": "-O3"}}, 3.0),
            ("another compiler", {**base, "build": {**BUILD, "compiler": "Clang 14.0.6"}}, 6.0),
            ("two copies", {**base, "copies": 2}, 20.0),
            ("no build description", {**base, "build": None, "compiler": "clang version 14"},
             2.0),
        ]
        for number, (_, context, rate) in enumerate(kinds):
            for node in range(3):
                name = f"k{number}n{node}"
                self.write(f"{name}.json", series(name, [rate, rate + 0.1], **context))
        status, document, _, err = self.fleet()
        self.assertEqual(status, OK, err)
        self.assertEqual(len(document["groups"]), len(kinds))
        for group in document["groups"]:
            with self.subTest(group=group["nodes"]):
                self.assertEqual(len({name[:2] for name in group["nodes"]}), 1)
                self.assertTrue(group["judged"])
        self.assertFalse(any(node["flagged"] or node["unusual"] for node in document["nodes"]))

    def test_version_1_files(self):
        # Named by their host; grouped by their compiler, there being no
        # build description, with version 2 files of none.
        for number, rate in enumerate([10.0, 10.1, 5.0], 1):
            old = series(None, steady(rate), scheduler=None, build=None, host=f"old{number}")
            old["version"] = 1
            for key in ("kind", "stopped"):
                del old[key]
            self.write(f"old{number}.json", old)
        self.write("new.json", series("new1", steady(10.2), build=None))
        status, document, _, err = self.fleet()
        self.assertEqual(status, FLAGGED, err)
        self.assertEqual(len(document["groups"]), 1)
        self.assertEqual(document["groups"][0]["nodes"], ["new1", "old1", "old2", "old3"])
        self.assertEqual([n["node"] for n in document["nodes"] if n["flagged"]], ["old3"])

    def test_too_few_peers(self):
        # Two nodes far apart; then three, one of which failed: neither
        # group has three healthy nodes to say what normal is.
        self.nodes({"n1": [10.0], "n2": [5.0]})
        status, document, out, err = self.fleet()
        self.assertEqual(status, OK, err)
        self.assertEqual(self.verdicts(document), {"n1": (False, False), "n2": (False, False)})
        self.assertEqual((document["groups"][0]["judged"], document["groups"][0]["peers"]),
                         (False, 2))
        self.assertIn("too few peers to judge (fewer than 3 healthy nodes)", out)
        self.assertIn("n2        1          5.000  0.667  1.00     1         0  "
                      "ok: too few peers to judge", out)
        self.write("n3.json", series("n3", [10.0], status="failed", failure=CHECK_FAILURE))
        status, document, _, err = self.fleet()
        self.assertEqual(status, FLAGGED, err)
        self.assertEqual([n["node"] for n in document["nodes"] if n["flagged"]], ["n3"])
        self.assertFalse(document["groups"][0]["judged"])

    def test_failed_and_interrupted(self):
        # The failed nodes' runs do not make the group's median: with them,
        # the medians 1, 1, 9.3, 10.4, 10.4, 11 give 9.85, and n1 would be
        # within 10% of it; of the healthy ones alone, 10.4, it is 10.6% below.
        self.nodes({"n1": steady(9.3), "n2": steady(10.4), "n3": steady(10.4),
                    "n4": steady(11.0)})
        self.write("f1.json", series("f1", [1.0, 1.0], status="failed", failure=CHECK_FAILURE))
        self.write("f2.json", series("f2", [], status="failed", failure="exit status 1"))
        stopped = series("i1", [1.0, 1.0], status="interrupted")
        stopped["interrupted_by"] = "SIGTERM"
        self.write("i1.json", stopped)
        status, document, out, err = self.fleet()
        self.assertEqual(status, FLAGGED, err)
        reasons = {node["node"]: without_p(node["reason"]) for node in document["nodes"]
                   if node["flagged"]}
        self.assertEqual(reasons, {
            "n1": "10.6% below its group's median",
            "f1": f"its series failed: run 3: {CHECK_FAILURE}",
            "f2": "its series failed: run 1: exit status 1",
            "i1": "its series was interrupted by SIGTERM after 2 good runs, and it has no "
                  "finished one"})
        self.assertEqual(document["groups"][0]["median"], 10.4)
        statuses = {node["node"]: node["status"] for node in document["nodes"]}
        self.assertEqual((statuses["f1"], statuses["i1"], statuses["n1"]),
                         ("failed", "interrupted", "complete"))
        states = {node["node"]: node["state"] for node in document["nodes"]}
        self.assertEqual(states, {"n1": "flagged", "n2": "ok", "n3": "ok", "n4": "unusual",
                                  "f1": "failed", "f2": "failed", "i1": "interrupted"})
        self.assertEqual(out.splitlines()[-2:], ["flagged: f2,f1,i1,n1", "unusual: n4"])


class Chosen(Scratch):
    """Which series count for each node."""

    EARLY, LATE, LATER = ("2026-12-20T10:00:00+00:00", "2026-12-21T10:00:00+00:00",
                          "2026-12-22T10:00:00+00:00")

    def peers(self):
        """Three healthy nodes to judge the others against."""
        self.nodes({"p1": steady(10.0), "p2": steady(10.0), "p3": steady(10.0)},
                   date=self.LATER)

    def test_newest_of_each_node(self):
        # n1 was slow and is well; n2 was well and is slow; n3's newest was
        # interrupted, and its older finished series counts (two days
        # old: current only by --max-age); n4's newest failed.
        self.peers()
        cases = [("n1", [(self.EARLY, steady(5.0), "complete"),
                         (self.LATE, steady(10.0), "complete")]),
                 ("n2", [(self.EARLY, steady(10.0), "complete"),
                         (self.LATE, steady(5.0), "complete")]),
                 ("n3", [(self.EARLY, steady(10.0), "complete"),
                         (self.LATE, [1.0], "interrupted")]),
                 ("n4", [(self.EARLY, [10.0], "complete"), (self.LATE, [10.0], "failed")])]
        for node, made in cases:
            for date, rates, status in made:
                failure = CHECK_FAILURE if status == "failed" else None
                self.write(f"{node}-{date[:10]}.json",
                           series(node, rates, date=date, status=status, failure=failure))
        status, document, _, err = self.fleet("--max-age", "48")
        self.assertEqual(status, FLAGGED, err)
        found = {node["node"]: node for node in document["nodes"]}
        self.assertEqual({node for node, entry in found.items() if entry["flagged"]},
                         {"n2", "n4"})
        self.assertEqual([found[node]["median"] for node in ("n1", "n2", "n3")],
                         [10.0, 5.0, 10.0])
        self.assertEqual(found["n1"]["file"], os.path.join(self.results, "n1-2026-12-21.json"))

    def test_since(self):
        # Since the 21st: n1's two series then pooled (median 10.5 of four
        # runs; the newest alone has 10.875), its slow one before left out;
        # n2 sent nothing since.
        self.peers()
        self.write("n1-a.json", series("n1", [2.0], date=self.EARLY))
        self.write("n1-b.json", series("n1", [10.0, 10.25], date=self.LATE))
        self.write("n1-c.json", series("n1", [10.75, 11.0], date=self.LATER))
        self.write("n2.json", series("n2", [10.0], date=self.EARLY))
        status, document, _, err = self.fleet("--since", "2026-12-21", "--expect", "n[1-2]")
        self.assertEqual(status, FLAGGED, err)
        n1 = next(node for node in document["nodes"] if node["node"] == "n1")
        self.assertEqual((n1["median"], len(n1["runs"]), n1["flagged"]), (10.5, 4, False))
        self.assertEqual(n1["files"], [os.path.join(self.results, name)
                                       for name in ("n1-c.json", "n1-b.json")])
        self.assertEqual((document["missing"], document["since"]),
                         (["n2"], "2026-12-21T00:00:00+00:00"))
        status, document, _, err = self.fleet("--since", "2026-12-22T09:00:00+01:00")
        self.assertEqual(status, OK, err)
        self.assertEqual(len(document["nodes"][-1]["runs"]), 2)
        status, _, out, err = self.fleet("--since", "yesterday")
        self.assertEqual((status, out), (USAGE, ""))
        self.assertIn("--since: must be a date or time such as 2026-12-22", err)

    def test_two_series_at_one_time(self):
        self.peers()
        first = self.write("n1-a.json", series("n1", [10.0]))
        second = self.write("n1-b.json", series("n1", [5.0]))
        status, document, _, err = self.fleet("--expect", "n1,p[1-3]")
        self.assertEqual(status, FLAGGED, err)
        self.assertEqual(err, f"warning: n1: {first} and {second} are series of the same time "
                              f"({DATE}): none of them is used\n")
        self.assertEqual(document["missing"], ["n1"])

    def test_twin_read_after_the_newest(self):
        # n1's newest series has a twin, and a series of its own time that
        # was interrupted is newer still. In whatever order the files are
        # read, the series of the 21st counts: when the twin comes after
        # the newest, the 21st was already put aside for the newest and is
        # read again. Within --since the 20th too; from the 22nd on, only
        # the interrupted one is left.
        made = {"early": (self.EARLY, 7.0, "complete"), "late": (self.LATE, 9.0, "complete"),
                "newest": (self.LATER, 5.0, "complete"), "twin": (self.LATER, 5.5, "complete"),
                "stopped": ("2026-12-23T10:00:00+00:00", 1.0, "interrupted")}
        paths = {name: self.write(f"n1-{name}.json", series("n1", steady(rate), date=date,
                                                             status=status))
                 for name, (date, rate, status) in made.items()}
        for since, names in ((None, ["late"]), ("2026-12-20", ["late", "early"]),
                             ("2026-12-22", ["stopped"])):
            with self.subTest(since=since):
                moment = None if since is None else judge_time(since)
                for order in itertools.permutations(paths.values()):
                    nodes = node_series.Nodes(moment)
                    self.assertEqual(node_series.read_files(list(order), nodes), [])
                    # At most the newest finished and the newest other one kept.
                    self.assertLessEqual(nodes.kept_records(), 2 if since is None else 3)
                    chosen, warnings = nodes.chosen(lambda seen: node_series.reread(seen.path))
                    self.assertEqual([record.path for record in chosen["n1"]],
                                     [paths[name] for name in names])
                    self.assertEqual(len(warnings), 1)
                    twins = sorted(order.index(paths[name]) for name in ("newest", "twin"))
                    self.assertEqual(warnings[0], f"n1: {order[twins[0]]} and {order[twins[1]]} "
                                     f"are series of the same time ({self.LATER}): none of "
                                     "them is used")
        self.peers()
        status, document, _, err = self.fleet(inputs=[self.results])
        n1 = next(node for node in document["nodes"] if node["node"] == "n1")
        self.assertEqual((status, n1["median"], n1["file"]), (FLAGGED, 9.0, paths["late"]), err)

    def test_changed_before_it_is_read_again(self):
        # The series to fall back on is no longer of its time when it is
        # read again: a warning, and the one before it counts.
        early = self.write("n1-a.json", series("n1", steady(7.0), date=self.EARLY))
        late = self.write("n1-b.json", series("n1", steady(9.0), date=self.LATE))
        self.write("n1-c.json", series("n1", steady(5.0), date=self.LATER))
        self.write("n1-d.json", series("n1", steady(5.5), date=self.LATER))
        nodes = node_series.Nodes()
        node_series.read_files([self.results], nodes)
        self.write("n1-b.json", series("n1", steady(9.0), date=self.LATER))
        chosen, warnings = nodes.chosen(lambda seen: node_series.reread(seen.path))
        self.assertEqual([record.path for record in chosen["n1"]], [early])
        self.assertEqual(warnings[1:], [f"{late} changed while the fleet read it: not used"])

    def test_twin_from_the_store(self):
        # The store holds n1's series of the 22nd and an interrupted one of
        # the 23rd; a file holds a finished one of the 23rd, which counts
        # until the store's twin of its time comes: then the stored one of
        # the 22nd does, fetched from the store again.
        store = f"sqlite:///{self.dir}/store.sqlite"
        stored = os.path.join(self.dir, "stored")
        os.mkdir(stored)
        self.write("a.json", series("n1", steady(9.0), date=self.LATER), stored)
        self.write("b.json", series("n1", [1.0], date="2026-12-23T10:00:00+00:00",
                                    status="interrupted"), stored)
        done = run_tool(TOOL, "store", "--db", store, stored)
        self.assertEqual(done[0], OK, done[2])
        self.peers()
        newest = self.write("n1.json", series("n1", steady(5.0),
                                              date="2026-12-23T10:00:00+00:00"))
        status, document, _, err = self.fleet("--db", store)
        n1 = {node["node"]: node for node in document["nodes"]}.get("n1", {})
        self.assertEqual((status, n1.get("median"), n1.get("status")), (FLAGGED, 9.0, "complete"),
                         err)
        self.assertTrue(n1["file"].startswith("stored:"), n1["file"])
        self.assertIn(f"warning: n1: {newest} and stored:", err)

    def test_same_file_named_twice(self):
        self.peers()
        status, document, _, err = self.fleet(
            inputs=[self.results, os.path.join(self.results, "p1.json"),
                    os.path.join(self.dir, "results", "..", "results", "p2.json")])
        self.assertEqual((status, err), (OK, ""))
        self.assertEqual(len(document["nodes"]), 3)


def judge_time(text):
    """A --since time as the command reads it."""
    return fleet_command.moment(text)


class Summaries(Scratch):
    """What a fleet holds of its series: a Record per series that can
    still count, never the documents. The judge is watched in this process
    (called through, unchanged): when it is called, no series' document is
    alive and no more Records than a few per node."""

    NODES = ("m1", "m2", "m3")

    def test_what_the_judge_is_given(self):
        for node, day in itertools.product(self.NODES, range(1, 31)):
            self.write(f"{node}-{day:02d}.json",
                       reported(series(node, steady(10.0 + day / 100),
                                       date=f"2026-11-{day:02d}T10:00:00+00:00")))
        report = os.path.join(self.dir, "fleet.json")
        # Without --since the newest of each; from the 26th, five of each.
        for since, counted in ((None, 1), ("2026-11-26", 5)):
            with self.subTest(since=since):
                seen = self.watched_judge()
                status, _, err = in_process("fleet", self.results, "--json", report,
                                            *(["--since", since] if since else []))
                self.assertEqual(status, OK, err)
                self.assertEqual(seen["documents"], 0)
                self.assertEqual(seen["kinds"], {judge.Record})
                self.assertEqual(seen["counted"], {node: counted for node in self.NODES})
                self.assertLessEqual(seen["records"], len(self.NODES) * (counted + 1))
                self.assertEqual({node["node"]: len(node["runs"])
                                  for node in read_json(report)["nodes"]},
                                 {node: 8 * counted for node in self.NODES})

    def watched_judge(self):
        """What the judge is given, in a dict filled when it is called."""
        seen, real = {}, fleet_report.fleet_document
        nodes = set(self.NODES)

        def watched(chosen, *rest, **options):
            gc.collect()
            alive = gc.get_objects()
            seen["documents"] = sum(1 for found in alive if isinstance(found, dict)
                                    and "runs" in found and "context" in found
                                    and found["context"].get("scheduler", {}).get(
                                        "SLURMD_NODENAME") in nodes)
            seen["records"] = sum(1 for found in alive if isinstance(found, judge.Record))
            seen["kinds"] = {type(record) for records in chosen.values() for record in records}
            seen["counted"] = {node: len(records) for node, records in chosen.items()}
            return real(chosen, *rest, **options)
        fleet_report.fleet_document = watched
        self.addCleanup(setattr, fleet_report, "fleet_document", real)
        return seen


class NodeLists(Scratch):
    """--expect: Slurm's node lists, and the nodes that did not report."""

    LISTS = [("n[1-3]", ["n1", "n2", "n3"]),
             ("n[1-3,7],gpu[01-04]", ["n1", "n2", "n3", "n7", "gpu01", "gpu02", "gpu03", "gpu04"]),
             ("n[08-11]", ["n08", "n09", "n10", "n11"]),
             ("n[8-10]", ["n8", "n9", "n10"]),
             ("rack[1-2]-n[1-2]", ["rack1-n1", "rack1-n2", "rack2-n1", "rack2-n2"]),
             ("login1, n2,n2", ["login1", "n2"]),
             ("c[1,3]x.example.org", ["c1x.example.org", "c3x.example.org"])]
    REFUSED = [("n[3-1]", "the range 3-1 runs backwards"), ("n[1-", "brackets do not match"),
               ("n]1", "brackets do not match"), ("n[[1]]", "brackets do not match"),
               ("n[a-b]", "[a-b] is not a list of numbers and ranges"),
               ("", "has an empty item"), ("n1,,n2", "has an empty item"),
               ("n1;reboot", "'n1;reboot' is not a node name"),
               ("../n1", "'../n1' is not a node name"),
               ("n[1-200000]", "names more than 100000 nodes"),
               ("n[1-400]m[1-400]", "names more than 100000 nodes")]

    def test_lists(self):
        for text, names in self.LISTS:
            with self.subTest(text=text):
                self.assertEqual(nodelist.expand(text), names)
        for text, message in self.REFUSED:
            with self.subTest(text=text):
                with self.assertRaises(UsageError) as raised:
                    nodelist.expand(text)
                self.assertIn(message, str(raised.exception))
        status, out, err = run_tool(TOOL, "fleet", self.results, "--expect", "n[3-1]")
        self.assertEqual((status, out), (USAGE, ""))
        self.assertIn("--expect: node list 'n[3-1]': the range 3-1 runs backwards", err)

    def test_missing(self):
        self.nodes({"n1": [10.0], "n2": [10.1], "n3": [9.9]})
        status, document, out, err = self.fleet("--expect", "n[1-5]")
        self.assertEqual(status, FLAGGED, err)
        self.assertEqual((document["missing"], document["expected"]),
                         (["n4", "n5"], ["n1", "n2", "n3", "n4", "n5"]))
        self.assertFalse(any(node["flagged"] for node in document["nodes"]))
        self.assertEqual(out.splitlines()[-3:],
                         ["  n4        -              -      -     -     -         -  "
                          "MISSING: no usable series",
                          "  n5        -              -      -     -     -         -  "
                          "MISSING: no usable series", "flagged: n4,n5"])
        status, document, _, err = self.fleet("--expect", "n[1-3]")
        self.assertEqual((status, document["missing"]), (OK, []), err)


class BadInput(Scratch):
    """Files sent as series that are none (not JSON, cut short, too large,
    not of this format, fields of a wrong kind) are damaged: named in the
    table, a node's where the file names one, status 3. Series of another
    version, kind or node, files that are no regular files, and directories
    without any: one warning line each, the rest read; status 2 only when
    nothing is left."""

    # The files of bad_files that are damaged, and the node each names.
    DAMAGED = {"text.json": None, "empty.json": None, "list.json": None, "other.json": None,
               "nan.json": None, "damaged.json": "x1", "copies.json": "x2", "deep.json": None,
               "large.json": None, "matbench-17_3-rack1-n9.json": "rack1-n9"}

    def bad_files(self, directory):
        """Every kind of file that is not a node's series, in `directory`;
        {path: its warning or its reason for being damaged}."""
        good = series("x1", [10.0])
        interleaved = {"format": "matbench-runs", "version": 2, "kind": "interleaved"}
        damaged = copy.deepcopy(good)
        damaged["runs"][0]["gflops"] = "fast"
        wrong_copies = series("x2", [10.0], copies=0)
        no_date = series("x3", [10.0], date="the 22nd")
        no_node = series("x4", [10.0], scheduler=None, host=None)
        future = dict(good, version=3)
        found = {
            self.write("text.json", "not JSON at all", directory): "{} is not a JSON file",
            self.write("empty.json", "", directory): "{} is empty, not a JSON file",
            self.write("list.json", "[1, 2]", directory): "{} is not a matbench-runs file; fleet takes one node's series",
            self.write("other.json", {"format": "other"}, directory):
                "{} is not a matbench-runs file; fleet takes one node's series",
            self.write("nan.json", '{"format": "matbench-runs", "x": NaN}', directory):
                "{}: NaN is not a number JSON allows",
            self.write("future.json", future, directory):
                "{} is a series of format version 3; this tool reads versions 1 and 2",
            self.write("interleaved.json", interleaved, directory):
                "{} is an interleaved run; fleet takes one node's series",
            self.write("damaged.json", damaged, directory):
                "{}: damaged series: runs[0].gflops is a string, not a number or null",
            self.write("copies.json", wrong_copies, directory):
                "{}: damaged series: context.copies is 0, not a whole number of at least 1",
            self.write("date.json", no_date, directory): "{}: context.date is not an ISO 8601 time",
            self.write("nameless.json", no_node, directory):
                "{}: the series names no node (no host, no scheduler's node)",
            self.write("deep.json", "[" * 100000, directory):
                "{} is nested too deeply to be a series",
            self.write("matbench-17_3-rack1-n9.json", json.dumps(good)[:200], directory):
                "{} is cut short: its JSON ends early",
        }
        # 4.9 MB: 4.7 MiB, over the limit of 4 MiB, shown in MB as ls -l --si does.
        text = json.dumps(good)
        large = self.write("large.json", text + " " * (4_900_000 - len(text)), directory)
        found[large] = "{} is too large: 4.9 MB, the limit for a series file is 4 MiB"
        pipe, zero, subdirectory = (os.path.join(directory, name)
                                    for name in ("pipe.json", "zero.json", "directory.json"))
        os.mkfifo(pipe)
        os.symlink("/dev/zero", zero)
        os.mkdir(subdirectory)
        found.update({path: "{} is not a regular file" for path in (pipe, zero, subdirectory)})
        return {path: message.format(path) for path, message in found.items()}

    def split(self, bad):
        """({path: reason} of the damaged files, {path: warning} of the others)."""
        damaged = {path: text for path, text in bad.items()
                   if os.path.basename(path) in self.DAMAGED}
        return damaged, {path: text for path, text in bad.items() if path not in damaged}

    def test_each_kind(self):
        self.nodes({"n1": steady(10.0), "n2": steady(10.1), "n3": steady(9.9)})
        damaged, warned = self.split(self.bad_files(self.results))
        empty = os.path.join(self.dir, "empty")
        os.mkdir(empty)
        absent = os.path.join(self.dir, "absent.json")
        status, document, out, err = self.fleet("--expect", "n[1-3],rack1-n9",
                                                inputs=[self.results, empty, absent])
        self.assertEqual(status, FLAGGED, err)
        expected = sorted(list(warned.values()) + [
            f"{empty}: no series files (*.json) in the directory",
            f"cannot read {absent}: No such file or directory"])
        self.assertEqual(sorted(err.splitlines()), [f"warning: {line}" for line in expected])
        self.assertEqual(sorted(document["warnings"]), expected)
        named = {os.path.join(self.results, name): node for name, node in self.DAMAGED.items()}
        self.assertEqual(sorted((entry["file"], entry["reason"]) for entry in document["damaged"]),
                         sorted((path, reason) for path, reason in damaged.items()
                                if named[path] is None))
        nodes = {node["node"]: node for node in document["nodes"]}
        for path, reason in damaged.items():
            if named[path] is not None:
                with self.subTest(node=named[path]):
                    self.assertEqual((nodes[named[path]]["state"], nodes[named[path]]["reason"],
                                      nodes[named[path]]["flagged"]), ("damaged", reason, True))
            self.assertIn(f"DAMAGED: {reason}", out)
        # Under --expect a node whose file is damaged is damaged, not missing.
        self.assertEqual(document["missing"], [])
        self.assertEqual([node["node"] for node in document["nodes"]],
                         ["rack1-n9", "x1", "x2", "n3", "n1", "n2"])
        self.assertEqual([nodes[name]["state"] for name in ("n1", "n2", "n3")], ["ok"] * 3)

    def test_nothing_usable(self):
        damaged, warned = self.split(self.bad_files(self.results))
        for path in damaged:
            os.remove(path)
        status, document, out, err = self.fleet()
        self.assertEqual((status, document, out), (USAGE, None, ""))
        lines = err.splitlines()
        self.assertEqual(sorted(lines[:-1]), sorted(f"warning: {line}" for line in warned.values()))
        self.assertEqual(lines[-1], f"matbench-runs: no usable series in {self.results}")
        for inputs in ([self.results + "-absent"], [os.path.join(self.dir, "no-dir", "x.json")]):
            with self.subTest(inputs=inputs):
                status, _, out, err = self.fleet(inputs=inputs)
                self.assertEqual((status, out, len(err.splitlines())), (USAGE, "", 2), err)
        # Damaged files alone are judged: each named, status 3.
        self.write("text.json", "not JSON at all")
        status, document, out, _ = self.fleet()
        self.assertEqual((status, len(document["damaged"]), document["nodes"]), (FLAGGED, 1, []))
        self.assertIn(f"DAMAGED: {self.results}/text.json is not a JSON file", out)

    def test_unreadable_directory(self):
        # Root reads every directory: there the tool runs as nobody, from a
        # copy that nobody can reach wherever the source tree lies.
        os.chmod(self.dir, 0o755)
        tool = TOOL
        nobody = []
        if os.geteuid() == 0:
            tool = os.path.join(self.dir, "tools", os.path.basename(TOOL))
            shutil.copytree(os.path.dirname(TOOL), os.path.dirname(tool),
                            ignore=shutil.ignore_patterns("__pycache__"))
            nobody = ["setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"]
        locked = os.path.join(self.dir, "locked")
        os.mkdir(locked)
        self.write("n1.json", series("n1", [10.0]), locked)
        os.chmod(locked, 0)
        self.addCleanup(os.chmod, locked, 0o755)
        done = subprocess.run([*nobody, tool, "fleet", locked], capture_output=True, text=True,
                              timeout=60, check=False, stdin=subprocess.DEVNULL)
        self.assertEqual((done.returncode, done.stdout, done.stderr), (
            USAGE, "", f"warning: cannot read {locked}: Permission denied\n"
                       f"matbench-runs: no usable series in {locked}\n"))


class Hostile(Scratch):
    """What another machine wrote is data: a node's name that is no host
    name is refused and used nowhere; text is shown printable, in one line."""

    NAMES = ["n1; reboot", "$(touch owned)", "`touch owned`", "../../etc/passwd", "/tmp/n1",
             "n1/..", "-n1", ".n1", "n1\x1b[2J", "n1\nn2", "n1 ", "n" * 65, "", "n\u00f6de"]

    def test_node_names(self):
        self.nodes({"n1": [10.0], "n2": [10.1], "n3": [9.9]})
        refused = {}
        for number, name in enumerate(self.NAMES):
            where = {"scheduler": {"SLURMD_NODENAME": name}} if number % 2 else \
                {"scheduler": None, "host": name}
            refused[number] = self.write(f"h{number}.json", series(None, [1.0], **where))
        status, document, out, err = self.fleet()
        self.assertEqual(status, OK, err)
        lines = err.splitlines()
        self.assertEqual(len(lines), len(self.NAMES))
        for number, path in refused.items():
            with self.subTest(name=self.NAMES[number]):
                line = next(line for line in lines if line.startswith(f"warning: {path}:"))
                self.assertTrue(line.endswith("is not a host name; the series is not used"), line)
                self.assertTrue(line.isprintable() and line.isascii(), line)
        self.assertEqual([node["node"] for node in document["nodes"]], ["n3", "n1", "n2"])
        self.assertEqual(len(out.splitlines()), 7)
        self.assertEqual(sorted(os.listdir(self.dir)), ["fleet.json", "results"])

    def test_text_shown_printable(self):
        evil = "\x1b[31mEvil\x07 CPU\n$\\frac{1}{0}$"
        self.nodes({"n1": [10.0], "n2": [10.1], "n3": [9.9]}, cpu_model=evil)
        self.write("n4.json", series("n4", [10.0], status="failed", failure="bad\x1b[2J\nline",
                                     cpu_model=evil))
        status, document, out, err = self.fleet()
        self.assertEqual(status, FLAGGED, err)
        for line in out.splitlines():
            self.assertTrue(line.isprintable(), line)
        self.assertIn("group 1: 4 nodes, median 10.000 GFLOPS: ?[31mEvil? CPU?$\\frac{1}{0}$; "
                      "GNU 12.2.0", out)
        self.assertIn("FAILED: its series failed: run 2: bad?[2J?line", out)
        self.assertEqual(document["groups"][0]["cpu_model"], evil)


class Files(Scratch):
    """The table, JSON, CSV and Markdown of one small fleet, whole."""

    TABLE = [
        "fleet: 5 nodes in 2 groups, tolerance 10%, alpha 0.01, wall ratio at most 1.25; "
        "2 flagged",
        "group 1: 4 nodes, median 10.000 GFLOPS: Example CPU 9000 @ 2.10GHz; GNU 12.2.0, "
        "revision v0.1-5-gabc1234, flags -O2 -Wall; 1 copy",
        "group 2: 1 node, median 4.000 GFLOPS; too few peers to judge (fewer than 3 healthy "
        "nodes): Other CPU 100; GCC 12.2.0; 2 copies",
        "  node    group  median GFLOPS  ratio  wall  runs  warnings  state",
        "  slow1       1          7.000  0.700  1.00     6         1  FLAGGED: 30.0% below its "
        "group's median (p = 3e-05)",
        "  n1          1         10.000  1.000  1.01     6         0  ok",
        "  n2          1         10.000  1.000  1.01     6         0  ok",
        "  other1      2          4.000  1.000  1.00     1         0  ok: too few peers to judge",
        "  n10         1         12.000  1.200  1.01     6         0  unusual: 20.0% above its "
        "group's median",
        "  absent      -              -      -     -     -         -  MISSING: no usable series",
        "flagged: slow1,absent",
    ]
    REASON = "30.0% below its group's median (p = 3e-05)"

    def setUp(self):
        super().setUp()
        self.nodes({"n1": [9.0, 9.5, 10.0, 10.0, 10.5, 11.0], "n2": [10.0] * 6,
                    "n10": [12.0] * 6})
        slow = series("slow1", [6.5, 6.5, 7.0, 7.0, 7.5, 7.5])
        slow["warnings"] = ["the runs vary by 10.1%"]
        self.write("slow1.json", slow)
        self.write("other1.json", series("other1", [4.0], cpu_model="Other CPU 100", build=None,
                                         copies=2))

    def test_table_and_json(self):
        status, document, out, err = self.fleet("--expect", "n[1-2],n10,slow1,absent",
                                                "--tolerance", "10")
        self.assertEqual((status, err), (FLAGGED, ""))
        self.assertEqual(out.splitlines(), self.TABLE[:-1] + ["flagged: slow1,absent",
                                                              "unusual: n10"])
        self.assertEqual({key: document[key] for key in ("format", "version", "kind",
                                                         "tolerance", "since", "missing",
                                                         "warnings")},
                         {"format": "matbench-runs", "version": 2, "kind": "fleet",
                          "tolerance": 10.0, "since": None, "missing": ["absent"],
                          "warnings": []})
        self.assertEqual((document["alpha"], document["max_wall_ratio"], document["max_age_hours"],
                          document["damaged"], document["date"]), (0.01, 1.25, 24.0, [], DATE))
        self.assertEqual(document["groups"], [
            {"id": 1, "cpu_model": MODEL,
             "build": {"compiler": "GNU 12.2.0", "flags": "-O2 -Wall",
                       "revision": "v0.1-5-gabc1234"},
             "compiler": None, "copies": 1, "nodes": ["n1", "n2", "n10", "slow1"], "peers": 4,
             "median": 10.0, "judged": True, "baseline": None, "state": "ok", "reason": None},
            {"id": 2, "cpu_model": "Other CPU 100", "build": None, "compiler": COMPILER,
             "copies": 2, "nodes": ["other1"], "peers": 1, "median": 4.0, "judged": False,
             "baseline": None, "state": "ok", "reason": None}])
        path = os.path.join(self.results, "slow1.json")
        node = document["nodes"][0]
        # Its 6 runs below all 18 of the others: 1 in C(24, 6), times 4 nodes.
        self.assertAlmostEqual(node.pop("p_value"), 4 / math.comb(24, 6), places=18)
        self.assertAlmostEqual(node.pop("wall_ratio"), 1.004, places=3)
        self.assertEqual(node, {
            "node": "slow1", "group": 1, "state": "flagged", "median": 7.0, "ratio": 0.7,
            "steal_seconds": None, "flagged": True, "reason": self.REASON, "unusual": False,
            "runs": [6.5, 6.5, 7.0, 7.0, 7.5, 7.5], "warnings": ["the runs vary by 10.1%"],
            "file": path, "files": [path], "status": "complete", "date": DATE,
            "age_hours": 0.0})

    def test_csv_and_markdown(self):
        csv_path, md_path = (os.path.join(self.dir, name) for name in ("f.csv", "f.md"))
        status, _, _, err = self.fleet("--expect", "absent,n1", "--csv", csv_path,
                                       "--markdown", md_path, "--tolerance", "10")
        self.assertEqual(status, FLAGGED, err)
        with open(csv_path, encoding="utf-8", newline="") as stream:
            rows = list(csv.reader(stream))
        file = os.path.join(self.results, "{}.json")
        self.assertEqual(rows[0], ["node", "group", "state", "median", "ratio", "wall_ratio",
                                   "steal_seconds", "p_value", "flagged", "reason", "unusual",
                                   "runs", "warnings", "file", "age_hours"])
        # The figures of the significance and the wall time are the JSON's.
        self.assertEqual([row[:5] + row[8:] for row in rows[1:]], [
            ["slow1", "1", "flagged", "7.0", "0.7", "yes", self.REASON, "no", "6", "1",
             file.format("slow1"), "0.0"],
            ["n1", "1", "ok", "10.0", "1.0", "no", "", "no", "6", "0", file.format("n1"), "0.0"],
            ["n2", "1", "ok", "10.0", "1.0", "no", "", "no", "6", "0", file.format("n2"), "0.0"],
            ["other1", "2", "ok", "4.0", "1.0", "no", "", "no", "1", "0", file.format("other1"),
             "0.0"],
            ["n10", "1", "unusual", "12.0", "1.2", "no", "", "yes", "6", "0",
             file.format("n10"), "0.0"],
            ["absent", "", "missing", "", "", "yes", "missing: no usable series", "no", "0", "0",
             "", ""]])
        self.assertEqual([row[5:8] for row in rows[-2:]], [["1.0069832402234637", "",
                                                            "2.9718565187672738e-05"],
                                                           ["", "", ""]])
        with open(md_path, encoding="utf-8") as stream:
            lines = stream.read().splitlines()
        self.assertEqual(lines, [
            self.TABLE[0] + ".", "", f"- {self.TABLE[1]}", f"- {self.TABLE[2]}", "",
            "| node | group | median GFLOPS | ratio | wall | runs | warnings | state |",
            "|---|---:|---:|---:|---:|---:|---:|---|",
            f"| slow1 | 1 | 7.000 | 0.700 | 1.00 | 6 | 1 | FLAGGED: {self.REASON} |",
            "| n1 | 1 | 10.000 | 1.000 | 1.01 | 6 | 0 | ok |",
            "| n2 | 1 | 10.000 | 1.000 | 1.01 | 6 | 0 | ok |",
            "| other1 | 2 | 4.000 | 1.000 | 1.00 | 1 | 0 | ok: too few peers to judge |",
            "| n10 | 1 | 12.000 | 1.200 | 1.01 | 6 | 0 | unusual: 20.0% above its group's median |",
            "| absent | - | - | - | - | - | - | MISSING: no usable series |",
            "", "Flagged: slow1, absent.", "Unusual: n10."])

    def test_outputs_refused_before_reading(self):
        same = os.path.join(self.dir, "same")
        status, out, err = run_tool(TOOL, "fleet", self.results, "--json", same, "--csv", same)
        self.assertEqual((status, out, err), (USAGE, "", f"matbench-runs: --csv {same} is the same "
                                                         f"file as --json {same}\n"))
        status, _, err = run_tool(TOOL, "fleet", self.results, "--json", self.results)
        self.assertEqual(status, USAGE, err)
        self.assertFalse(os.path.exists(same))


class BatchScript(Scratch):
    """What the batch script refuses, in one line with status 2, before it
    asks Slurm for anything."""

    def run_script(self, *arguments, **environment):
        env = {key: value for key, value in os.environ.items() if not key.startswith("SLURM")}
        env.update(environment)
        done = subprocess.run(["bash", SCRIPT, *arguments], capture_output=True, text=True,
                              env=env, timeout=60, check=False, stdin=subprocess.DEVNULL)
        return done.returncode, done.stdout, done.stderr

    def test_refused(self):
        job = {"SLURM_JOB_ID": "7"}
        absent = os.path.join(self.dir, "absent")
        usage = ("usage: sbatch --nodes=N [--nodelist=...|--exclude=...|--array=...] "
                 "matbench.sbatch RESULTS [matbench-runs run options...]")
        cases = [([self.results], {}, f"not in a Slurm job: submit it with sbatch. {usage}"),
                 ([], job, f"no results directory given. {usage}"),
                 ([absent], job, f"the results directory {absent} is not an existing directory"),
                 ([""], job, "the results directory '' is not an existing directory"),
                 ([os.path.join(self.results, "n1.json")], job, "is not an existing directory"),
                 ([self.results], dict(job, SLURM_NTASKS_PER_NODE="2"),
                  "one task per node, not 2: each node writes one file")]
        for option in ("--json", "--js", "--csv", "--markdown", "--mark"):
            cases.append(([self.results, "-n", "3", option, "x"], job,
                          f"{option}: each node's series is written to "
                          f"{self.results}/matbench-JOB-NODE.json, and nothing else"))
        self.write("n1.json", series("n1", [1.0]))
        for arguments, environment, message in cases:
            with self.subTest(arguments=arguments, environment=environment):
                status, out, err = self.run_script(*arguments, **environment)
                self.assertEqual((status, out), (USAGE, ""))
                self.assertTrue(err.startswith("matbench.sbatch: ") and message in err, err)
                self.assertEqual(len(err.splitlines()), 1, err)
        self.assertEqual(os.listdir(self.results), ["n1.json"])


class Figures(Scratch):
    """Every figure a node sent checked against the others it follows from:
    one that disagrees makes the node damaged, named by its first
    disagreement, out of its group's median."""

    def edited(self, edit):
        """A series of ten runs at 10 GFLOPS, with reports and a summary,
        edited; the summary is made before the edit, as a file edited by
        hand keeps it."""
        found = reported(series("bad", steady(10.0) + [10.0, 10.0]))
        found["summary"] = summary.summarize(found["runs"])
        edit(found)
        return found

    def setUp(self):
        super().setUp()
        self.nodes({name: steady(rate) for name, rate in
                    (("n1", 9.0), ("n2", 9.1), ("n3", 9.2), ("n4", 9.3))})

    CASES = [
        ("untouched", lambda s: None, None),
        ("a rate edited", lambda s: s["runs"][2].update(gflops=55.0),
         "run 3: 55.000 GFLOPS is not the rate of its 1.718 seconds (10.000 GFLOPS)"),
        ("a rate edited with its report", lambda s: s["runs"][2].update(
            gflops=55.0, report=report(1.718, 55.0)),
         "run 3: 55.000 GFLOPS is not the rate of its 1.718 seconds"),
        ("seconds and rate edited, not the report", lambda s: s["runs"][0].update(
            gflops=5.0, seconds=3.436),
         "run 1: 3.436 seconds, but its report says 1.719"),
        ("the report's rate edited", lambda s: s["runs"][1].update(
            report=report(s["runs"][1]["seconds"], 10.5)),
         "run 2: 9.997 GFLOPS, but its report says 10.500"),
        ("a report cut short", lambda s: s["runs"][3].update(report=s["runs"][3]["report"][:90]),
         "run 4: its report is not one of matbench: 90 bytes of output instead of 154"),
        ("Infinity with seconds", lambda s: s["runs"][4].update(gflops=None),
         "run 5: a rate of Infinity, but 1.718 seconds"),
        ("no wall time", lambda s: s["runs"][5].pop("wall_seconds"),
         "run 6: no wall time (wall_seconds)"),
        ("the summary's median edited", lambda s: s["summary"]["gflops"].update(median=29.4),
         "its summary's gflops median is 29.4, its runs' 10.0"),
        ("the summary's count", lambda s: s["summary"].update(runs=11),
         "its summary counts 11 good runs, its runs 10"),
    ]

    def test_disagreements(self):
        for name, edit, reason in self.CASES:
            with self.subTest(case=name):
                self.write("matbench-5-bad.json", self.edited(edit))
                status, document, out, err = self.fleet()
                bad = next(node for node in document["nodes"] if node["node"] == "bad")
                if reason is None:
                    self.assertEqual((status, bad["state"], document["groups"][0]["median"]),
                                     (OK, "unusual", 9.2), err)
                    continue
                self.assertEqual((status, bad["state"], bad["flagged"]), (FLAGGED, "damaged", True))
                self.assertTrue(bad["reason"].startswith(f"matbench-5-bad.json: {reason}"),
                                bad["reason"])
                self.assertIn(f"DAMAGED: matbench-5-bad.json: {reason}", out)
                # Not judged, and not in the group's median: with it, 9.25.
                self.assertEqual((bad["median"], bad["ratio"], bad["runs"]), (None, None, []))
                self.assertAlmostEqual(document["groups"][0]["median"], 9.15, places=9)

    def test_rate_to_the_reports_precision(self):
        # Printed seconds of 0.100 stand for 0.0995 to 0.1005, rates of
        # 170.944 to 172.662: each within, and only those, agrees.
        cases = [(0.1, 171.799, True), (0.1, 172.662, True), (0.1, 170.944, True),
                 (0.1, 172.67, False), (0.1, 170.93, False), (1.718, 10.0, True),
                 (1.718, 10.006, False), (0.0, None, True), (0.0, 40000.0, True),
                 (0.0, 30000.0, False), (0.1, None, False)]
        for seconds, gflops, agrees in cases:
            with self.subTest(seconds=seconds, gflops=gflops):
                run = {"index": 1, "ok": True, "seconds": seconds, "gflops": gflops,
                       "wall_seconds": seconds + 0.01, "report": report(seconds, gflops)}
                document = {"runs": [run], "context": {}, "summary": None}
                if agrees:
                    self.assertEqual(figures.check(document), [])
                else:
                    with self.assertRaises(figures.Disagreement):
                        figures.check(document)

    def test_copies(self):
        # A run of copies is the sum of its copies' rates and the slowest
        # copy's seconds; each copy agrees with its own seconds.
        for name, edit, reason in [
                ("untouched", lambda run: None, None),
                ("the sum", lambda run: run.update(gflops=21.0),
                 "run 1: 21.000 GFLOPS, but its copies' rates sum to 20.000"),
                ("a copy", lambda run: run["copies"][1].update(gflops=11.0),
                 "run 1, copy 2: 11.000 GFLOPS is not the rate of its 1.718 seconds")]:
            with self.subTest(case=name):
                found = series("c1", [20.0], copies=2)
                edit(found["runs"][0])
                if reason is None:
                    self.assertEqual(figures.check(found), [])
                    continue
                with self.assertRaises(figures.Disagreement) as raised:
                    figures.check(found)
                self.assertTrue(str(raised.exception).startswith(reason), raised.exception)


class States(Scratch):
    """One state per node, the first that applies; shared nodes by their
    wall time; flagged only where significantly and far enough below."""

    def test_shared(self):
        # Two nodes whose runs took about twice their processor time, as
        # two nodes on one processor do; 1.2 times is within the limit, and
        # a run whose wall time is below its processor time is kept.
        self.nodes({"n1": steady(9.8), "n2": steady(9.9), "n3": steady(10.1), "n4": steady(10.2)})
        self.write("s1.json", reported(series("s1", steady(12.0), steal_seconds=3.25), wall=2.02))
        self.write("s2.json", reported(series("s2", steady(12.5)), wall=1.98))
        self.write("w1.json", reported(series("w1", steady(10.0)), wall=1.2))
        early = series("w2", steady(10.0))
        early["runs"][0]["wall_seconds"] = 1.7
        self.write("w2.json", early)
        status, document, out, err = self.fleet()
        self.assertEqual(status, FLAGGED, err)
        nodes = {node["node"]: node for node in document["nodes"]}
        states = {name: node["state"] for name, node in nodes.items()}
        self.assertEqual(states, {"n1": "ok", "n2": "ok", "n3": "ok", "n4": "ok", "s1": "shared",
                                  "s2": "shared", "w1": "ok", "w2": "ok"})
        self.assertEqual(nodes["s1"]["reason"],
                         "wall time 2.02 times its processor time (median of its runs): its "
                         "processor was shared; 3.2 s stolen by the hypervisor")
        self.assertEqual(nodes["s2"]["steal_seconds"], None)
        self.assertIn("2.02 (steal 3.2 s)", out)
        self.assertEqual(out.splitlines()[-1], "flagged: s1,s2")
        self.assertEqual(nodes["w2"]["warnings"], [
            "run 1: 1.700 s of wall time, below its 1.719 s of processor time: the two clocks "
            "differ in resolution and start; the run is kept"])
        # The shared nodes are no peers: the healthy ones' median is 10.0
        # (with them, 10.05).
        self.assertEqual(document["groups"][0]["median"], 10.0)
        status, document, _, _ = self.fleet("--max-wall-ratio", "2.5")
        self.assertEqual((status, {node["node"]: node["state"] for node in document["nodes"]
                                   if node["state"] != "ok"}), (OK, {"s1": "unusual",
                                                                     "s2": "unusual"}))

    def test_order_of_states(self):
        # A damaged file and a failed series: damaged; a shared node far
        # below: shared; an expected node with none: missing.
        self.nodes({f"n{number}": steady(10.0) for number in range(1, 5)})
        self.write("f1.json", series("f1", steady(10.0), status="failed", failure=CHECK_FAILURE))
        self.write("matbench-9-f1.json", "{")
        self.write("s1.json", reported(series("s1", steady(5.0)), wall=2.0))
        self.write("i1.json", reported(series("i1", steady(5.0), status="interrupted"), wall=2.0))
        status, document, out, err = self.fleet("--expect", "n[1-5],f1")
        self.assertEqual(status, FLAGGED, err)
        states = {node["node"]: node["state"] for node in document["nodes"]}
        self.assertEqual((states["f1"], states["s1"], states["i1"], document["missing"]),
                         ("damaged", "shared", "interrupted", ["n5"]))
        self.assertEqual(out.splitlines()[-1], "flagged: f1,i1,s1,n5")

    def test_significance_and_size(self):
        # group_states, the function the command judges by: each case a
        # group of six nodes at 10 GFLOPS and one other.
        quiet = [10.0 * (1 + step / 1000) for step in (-3, -2, -1, 0, 0, 1, 2, 3)]
        noisy = [10.0 * (1 + step / 100) for step in (-30, -20, -10, 0, 0, 10, 20, 30)]
        cases = [("8% below, quiet", quiet, 0.92, "flagged"),
                 ("8% below, so noisy it is not significant", noisy, 0.92, "ok"),
                 ("3% below: significant, within the tolerance", quiet, 0.97, "ok"),
                 ("6% above, quiet", quiet, 1.06, "unusual"),
                 ("4.9% below", quiet, 0.951, "ok")]
        for name, rates, factor, state in cases:
            with self.subTest(case=name):
                runs = {f"p{number}": [(rate * (1 + number / 10000), 1.0, 1.0) for rate in quiet]
                        for number in range(6)}
                runs["x"] = [(rate * factor, 1.0, 1.01) for rate in rates]
                found = judge.group_states(runs, tolerance=5.0, alpha=0.01, max_wall_ratio=1.25)
                self.assertEqual(found["x"], state)
                self.assertEqual({found[f"p{number}"] for number in range(6)}, {"ok"})

    def test_corrected_for_the_nodes(self):
        # Holm: the smallest p-value times the count of nodes, the next
        # times one fewer, never below the one before.
        self.assertEqual(judge.holm({"a": 0.001, "b": 0.02, "c": 0.04, "d": 0.5}),
                         {"a": 0.004, "b": 0.06, "c": 0.08, "d": 0.5})
        # Two of twelve nodes 10% below, each of two runs below all 90 of
        # the ten others and one low among them: each alone would be
        # significant at 0.01 (p about 0.003), not corrected for twelve.
        runs = {f"p{number}": [(10.0 + step / 100 + number / 1000, 1.0, 1.0)
                               for step in range(-4, 5)] for number in range(10)}
        for name in ("x", "y"):
            runs[name] = [(9.0, 1.0, 1.0), (9.0, 1.0, 1.0), (9.98, 1.0, 1.0)]
        assessed = judge.assess(runs, tolerance=5.0, alpha=0.01)
        self.assertEqual((assessed.nodes["x"].state, assessed.nodes["y"].state), ("ok", "ok"))
        self.assertTrue(0.01 < assessed.nodes["x"].p_value < 0.2, assessed.nodes["x"].p_value)


def quiet_runs(node, count, factor=1.0):
    """`count` runs of a node about 10 GFLOPS, spread 0.3% as a quiet
    machine's, times the factor; no two nodes' runs alike in order."""
    return [round(10.0 * (1 + ((node * 7 + run * 3) % 11 - 5) / 1700) * factor, 3)
            for run in range(count)]


class SlowTogether(Scratch):
    """Slow nodes that would hide each other in a pool of all the others,
    and a few runs against thousands, which the normal approximation of
    the rank test can never call significant once corrected for the
    nodes."""

    def test_twelve_of_forty(self):
        # 12 of 40 nodes 20% slow, 6 runs each, through the command.
        slow = {f"n{node}" for node in range(3, 40, 3)}
        self.nodes({f"n{node}": quiet_runs(node, 6, 0.8 if f"n{node}" in slow else 1.0)
                    for node in range(40)})
        status, document, out, err = self.fleet()
        self.assertEqual(status, FLAGGED, err)
        self.assertEqual({node["node"] for node in document["nodes"] if node["flagged"]}, slow)
        last = out.splitlines()[-1]
        self.assertTrue(last.startswith("flagged: "), last)
        self.assertEqual(set(last[len("flagged: "):].split(",")), slow)

    def test_thousand_nodes_of_three_runs(self):
        # 1,000 nodes of 3 runs, 5 alone and a batch of 30 at 15% slow,
        # through the command: each flagged, far beyond the correction for
        # 1,000 nodes; every other node ok.
        slow = {f"n{node}" for node in (7, 200, 444, 650, 901, *range(500, 530))}
        self.nodes({f"n{node}": quiet_runs(node, 3, 0.85 if f"n{node}" in slow else 1.0)
                    for node in range(1000)})
        status, document, out, err = self.fleet()
        self.assertEqual(status, FLAGGED, err)
        states = {node["node"]: node["state"] for node in document["nodes"]}
        self.assertEqual({node for node, state in states.items() if state != "ok"}, slow)
        self.assertEqual({states[node] for node in slow}, {"flagged"})
        self.assertLess(max(node["p_value"] for node in document["nodes"]
                            if node["node"] in slow), 1e-5)
        self.assertEqual(set(out.splitlines()[-1][len("flagged: "):].split(",")), slow)


# A shell function in scontrol's place: each word it is given, a line each.
PRINT_WORDS = "scontrol() { printf '%s\\n' \"$@\"; }; "


class Drain(Scratch):
    """--drain-commands: a line per state that needs an operator, draining
    its nodes as one host list that no shell expands, its reason the state
    alone whatever the files said; none beyond --max-drains."""

    HOSTILE = 'a "quote", $(touch owned), `touch owned`, $HOME, \\ and!\nnext line\x1b[2J'

    def words(self, line):
        """The words the shell hands scontrol for the line, printed instead,
        run where files of the nodes' names would match its host list as a
        pattern."""
        checked = subprocess.run(["bash", "-n", "-c", line], capture_output=True, timeout=60,
                                 check=False)
        self.assertEqual(checked.returncode, 0, checked.stderr)
        done = subprocess.run(["sh", "-c", PRINT_WORDS + line], capture_output=True, text=True,
                              timeout=60, check=False, cwd=self.results)
        return done.stdout.splitlines()

    def test_lines(self):
        self.nodes({f"n{number}": steady(10.0) for number in range(1, 5)})
        self.nodes({"slow1": steady(8.0), "slow2": steady(8.0)})
        self.write("f1.json", series("f1", [10.0], status="failed", failure=self.HOSTILE))
        self.write("slow1", "a file whose name the pattern slow[1-2] matches")
        status, document, out, err = self.fleet("--drain-commands", "--expect", "n[1-5],f1,slow1",
                                                "--max-drains", "4")
        self.assertEqual((status, err), (FLAGGED, ""))
        lines = out.splitlines()
        drains = lines[lines.index("flagged: slow1,slow2,f1,n5") + 1:]
        self.assertEqual(drains, [
            "scontrol update NodeName='n5' State=DRAIN Reason=\"matbench: missing\"",
            "scontrol update NodeName='f1' State=DRAIN Reason=\"matbench: failed\"",
            "scontrol update NodeName='slow[1-2]' State=DRAIN Reason=\"matbench: flagged\""])
        self.assertEqual([self.words(line) for line in drains],
                         [["update", f"NodeName={names}", "State=DRAIN",
                           f"Reason=matbench: {state}"] for names, state in (("n5", "missing"), ("f1", "failed"),
                                               ("slow[1-2]", "flagged"))])
        self.assertFalse(os.path.exists(os.path.join(self.dir, "owned")))
        self.assertIn("MISSING", out)
        self.assertTrue(document["nodes"][2]["reason"].startswith("its series failed"))
        status, _, out, _ = self.fleet()
        self.assertNotIn("scontrol", out)

    def test_bounded(self):
        # 12 of 40 nodes slow against their peers: one host list under
        # --max-drains 12 or more, none under 11 or the default of 10% of
        # 40, with the reason on standard error and status 3.
        slow = {1, 2, 3, 4, 9, 20, 21, 22, 30, 31, 38, 40}
        self.nodes({f"n{number:04d}": steady(8.0 if number in slow else 10.0)
                    for number in range(1, 41)})
        line = ("scontrol update NodeName='n[0001-0004,0009,0020-0022,0030-0031,0038,0040]' "
                'State=DRAIN Reason="matbench: flagged"')
        refused = ("matbench-runs: no drain commands: 12 nodes need an operator, more than the "
                   "{} that --max-drains allows; see the table (a cause that many nodes share "
                   "is seldom in each node)\n")
        for limit, drains, err_text in ((["--max-drains", "20"], [line], ""),
                                        (["--max-drains", "12"], [line], ""),
                                        (["--max-drains", "11"], [], refused.format(11)),
                                        ([], [], refused.format(4))):
            with self.subTest(limit=limit):
                status, _, out, err = self.fleet("--drain-commands", *limit)
                lines = out.splitlines()
                self.assertEqual((status, lines[lines.index("flagged: " + ",".join(
                    f"n{number:04d}" for number in sorted(slow))) + 1:], err),
                    (FLAGGED, drains, err_text))
        for bad in ("0", "-3", "2.5", "many"):
            with self.subTest(bad=bad):
                status, _, out, err = self.fleet("--drain-commands", "--max-drains", bad)
                self.assertEqual((status, out), (USAGE, ""))
                self.assertIn("--max-drains: must be a whole number of at least 1", err)


class DrainNames(unittest.TestCase):
    """A drain line names only what the tool takes for a node's name, of a
    document however it was made."""

    def test_names(self):
        names = ["n1", "n2", "n[1-9]", "x;reboot", "n 3", "-n4", "n5'"]
        document = {"nodes": [{"node": name, "state": "flagged", "flagged": True}
                              for name in names], "missing": ["m1", "*"]}
        self.assertEqual(fleet_report.drain_commands(document, 20), ([
            "scontrol update NodeName='m1' State=DRAIN Reason=\"matbench: missing\"",
            "scontrol update NodeName='n[1-2]' State=DRAIN Reason=\"matbench: flagged\""],
            None))


class HostLists(unittest.TestCase):
    """Names written as one compressed host list, which the node lists'
    reader gives back name for name."""

    CASES = [
        (["n0003", "n0001", "n0002", "n0004", "n0009"], "n[0001-0004,0009]"),
        (["n1"], "n1"),
        (["n9", "n10", "n11"], "n[9-11]"),
        (["n08", "n09", "n10"], "n[08-10]"),
        # A width that a range's first number does not give is its own.
        (["n7", "n008", "n9"], "n[7,008,9]"),
        (["n99", "n100", "n0100"], "n[99-100,0100]"),
        (["gpu02", "n2", "gpu01", "login", "n1", "gpu04"], "gpu[01-02,04],login,n[1-2]"),
        (["rack1-n4", "rack1-n5", "rack2-n4"], "rack1-n[4-5],rack2-n4"),
        (["a1b", "a1b2", "a"], "a,a1b,a1b2"),
    ]

    def test_compressed(self):
        for names, expected in self.CASES:
            with self.subTest(names=names):
                found = nodelist.compressed(names)
                self.assertEqual(found, expected)
                self.assertEqual(sorted(nodelist.expand(found)), sorted(names))


class Stale(Scratch):
    """Each node's age, how far its newest usable series is behind the
    fleet's newest: beyond --max-age it is stale (status 3, its age in
    its reason), judged on nothing of tonight. A damaged file of tonight
    keeps its node damaged though an older good series exists."""

    LAST_NIGHT = "2026-12-21T04:00:00+00:00"
    YESTERDAY = "2026-12-21T12:00:00+00:00"
    STATES = {"p1": ("ok", 0.0), "p2": ("ok", 0.0), "p3": ("ok", 0.0), "p4": ("ok", 0.0),
              "n5": ("stale", 30.0), "n6": ("ok", 22.0), "n7": ("damaged", 0.0),
              "n8": ("damaged", 30.0)}
    REASON = ("its newest series is 30.0 hours older than the fleet's newest, more than 24: "
              "it sent nothing since")

    def older(self, directory):
        """Of p1-p4 tonight's series, of n5 (slow) last night's only, of n6
        yesterday's; of n7 and n8 last night's, whose files of tonight
        (tonight) are damaged."""
        self.write("p.json", series("p1", steady(10.0)), directory)
        for node in ("p2", "p3", "p4"):
            self.write(f"{node}.json", series(node, steady(10.0)), directory)
        self.write("n5.json", series("n5", steady(5.0), date=self.LAST_NIGHT), directory)
        self.write("n6.json", series("n6", steady(10.0), date=self.YESTERDAY), directory)
        for node in ("n7", "n8"):
            self.write(f"{node}-old.json", series(node, steady(10.0), date=self.LAST_NIGHT),
                       directory)

    def tonight(self):
        """n7's file of tonight with a rate edited, n8's with no runs."""
        edited = reported(series("n7", steady(10.0)))
        edited["runs"][2]["gflops"] = 55.0
        self.write("n7.json", edited)
        broken = series("n8", steady(10.0))
        broken["runs"] = "none"
        self.write("n8.json", broken)

    def judged(self, *arguments, inputs=None):
        """{node: (state, age)} of the fleet, its status 3, and its document
        and table."""
        status, document, out, err = self.fleet(*arguments, inputs=inputs)
        self.assertEqual(status, FLAGGED, err)
        return ({node["node"]: (node["state"], node["age_hours"]) for node in document["nodes"]},
                document, out)

    def test_files(self):
        self.older(self.results)
        self.tonight()
        states, document, out = self.judged("--drain-commands", "--max-drains", "3")
        self.assertEqual(states, self.STATES)
        n5 = next(node for node in document["nodes"] if node["node"] == "n5")
        self.assertEqual((n5["reason"], n5["flagged"], n5["median"]), (self.REASON, True, 5.0))
        self.assertIn(f"STALE: {self.REASON}", out)
        self.assertEqual(out.splitlines()[-2:], [
            "scontrol update NodeName='n[7-8]' State=DRAIN Reason=\"matbench: damaged\"",
            "scontrol update NodeName='n5' State=DRAIN Reason=\"matbench: stale\""])
        # Within 36 hours n5 is current, and slow against its peers.
        states, _, _ = self.judged("--max-age", "36")
        self.assertEqual(states, {**self.STATES, "n5": ("flagged", 30.0)})
        states, _, _ = self.judged("--max-age", "21.5")
        self.assertEqual(states, {**self.STATES, "n6": ("stale", 22.0)})
        for bad in ("0", "-1", "nan", "inf", "a day"):
            with self.subTest(bad=bad):
                status, _, out, err = self.fleet("--max-age", bad)
                self.assertEqual((status, out), (USAGE, ""))
                self.assertIn("--max-age: must be a number of hours above 0", err)

    def test_store(self):
        # The older series in a SQLite store, tonight's damaged files
        # beside it; then the store alone, where n7 and n8 are as old as n5.
        store = f"sqlite:///{self.dir}/store.sqlite"
        stored = os.path.join(self.dir, "stored")
        os.mkdir(stored)
        self.older(stored)
        done = run_tool(TOOL, "store", "--db", store, stored)
        self.assertEqual(done[0], OK, done[2])
        self.tonight()
        states, document, _ = self.judged("--db", store)
        self.assertEqual(states, self.STATES)
        files = {node["node"]: node["files"] for node in document["nodes"]}
        self.assertTrue(files["n5"][0].startswith("stored:"), files)
        self.assertIn(os.path.join(self.results, "n8.json"), files["n8"])
        status, out, err = run_tool(TOOL, "fleet", "--db", store)
        self.assertEqual(status, FLAGGED, err)
        self.assertEqual(sorted(line.split()[0] for line in out.splitlines() if "STALE" in line),
                         ["n5", "n7", "n8"])


class Baseline(Scratch):
    """--baseline: a group slow as a whole against its median in an earlier
    report, or in the store's accepted series."""

    EARLY = "2026-12-20T10:00:00+00:00"

    def earlier(self, rates, **context):
        """The path of an earlier fleet report of four nodes at these rates."""
        before = os.path.join(self.dir, "before")
        os.makedirs(before, exist_ok=True)
        for number, rate in enumerate(rates, 1):
            self.write(f"b{number}.json", series(f"n{number}", steady(rate), date=self.EARLY,
                                                 **context), before)
        path = os.path.join(self.dir, "earlier.json")
        done = run_tool(TOOL, "fleet", before, "--json", path)
        self.assertEqual(done[0], OK, done[2])
        return path

    def test_against_a_report(self):
        # Now 10.0; before 10.8 (7.4% below), 10.4 (3.8% below), 9.0
        # (above): only the first puts the group below its baseline, one
        # fact of the group, its nodes ok against each other. Another
        # processor's group has no baseline.
        self.nodes({f"n{number}": steady(10.0) for number in range(1, 5)})
        self.nodes({f"o{number}": steady(5.0) for number in range(1, 4)}, cpu_model="Other")
        for before, flagged in ((10.8, True), (10.4, False), (9.0, False)):
            with self.subTest(before=before):
                path = self.earlier([before] * 4)
                status, document, out, err = self.fleet("--baseline", path)
                self.assertEqual(status, FLAGGED if flagged else OK, err)
                group = next(group for group in document["groups"] if group["cpu_model"] == MODEL)
                self.assertEqual(group["baseline"]["median"], before)
                self.assertIsNone(next(g for g in document["groups"]
                                       if g["cpu_model"] == "Other")["baseline"])
                self.assertEqual({node["state"] for node in document["nodes"]}, {"ok"})
                self.assertEqual([(g["state"], g["reason"]) for g in document["groups"]],
                                 [("below baseline", f"{100 * (1 - 10.0 / before):.1f}% below "
                                   "its baseline of 2026-12-20") if flagged else ("ok", None),
                                  ("ok", None)])
                lines = [line for line in out.splitlines() if "BELOW BASELINE" in line]
                self.assertEqual(len(lines), 1 if flagged else 0, out)
                if flagged:
                    self.assertTrue(lines[0].startswith("group 1: 4 nodes, median 10.000 GFLOPS; "
                                                        "baseline 10.800 GFLOPS of 2026-12-20 "
                                                        "(ratio 0.926); BELOW BASELINE: 7.4% "
                                                        "below its baseline of 2026-12-20: "),
                                    lines[0])
                    self.assertIn("; 0 flagged, 1 group below baseline", out.splitlines()[0])

    def test_below_drains_only_the_slow_node(self):
        # The group 7.4% below its baseline, and n5 slow against its peers:
        # only n5 is drained.
        self.nodes({f"n{number}": steady(10.0) for number in range(1, 5)})
        self.nodes({"n5": steady(8.0)})
        path = self.earlier([10.8] * 4)
        status, document, out, err = self.fleet("--baseline", path, "--drain-commands")
        self.assertEqual((status, err), (FLAGGED, ""))
        self.assertEqual(document["groups"][0]["state"], "below baseline")
        self.assertEqual({node["node"]: node["state"] for node in document["nodes"]},
                         {"n1": "ok", "n2": "ok", "n3": "ok", "n4": "ok", "n5": "flagged"})
        self.assertEqual(out.splitlines()[-2:], ["flagged: n5", "scontrol update NodeName='n5' "
                                                 'State=DRAIN Reason="matbench: flagged"'])

    def test_a_sites_report(self):
        # A report of 10,000 nodes, over the 4 MiB of a series file: read
        # as a baseline, its group's median matched. One over the limit for
        # a report is refused with its size, as a series file over 4 MiB is.
        path = os.path.join(self.dir, "site.json")
        site = site_report(path, 10000, groups=1)
        self.assertGreater(os.path.getsize(path), 4 << 20)
        self.nodes({f"n{number}": steady(10.0) for number in range(1, 5)},
                   cpu_model="Example CPU 0")
        status, document, _, err = self.fleet("--baseline", path)
        self.assertEqual(status, OK, err)
        self.assertEqual(document["groups"][0]["baseline"]["median"], site["groups"][0]["median"])
        huge = os.path.join(self.dir, "huge.json")
        with open(huge, "wb") as stream:
            stream.truncate(70_000_000)
        status, out, err = run_tool(TOOL, "fleet", self.results, "--baseline", huge)
        self.assertEqual((status, out, err), (USAGE, "", f"matbench-runs: {huge} is too large: "
                                              "70.0 MB, the limit for a report is 64 MiB\n"))

    def test_groups_matched(self):
        # A baseline of another build or copy count is not this group's.
        self.nodes({f"n{number}": steady(10.0) for number in range(1, 5)})
        for context in ({"build": {**BUILD, "revision": "v0.2"}}, {"copies": 2}):
            with self.subTest(context=context):
                path = self.earlier([20.0] * 4, **context)
                status, document, _, err = self.fleet("--baseline", path)
                self.assertEqual((status, document["groups"][0]["baseline"]), (OK, None), err)

    def test_accepted(self):
        # The accepted series of the store: history --accept makes them.
        store = f"sqlite:///{self.dir}/store.sqlite"
        before = os.path.join(self.dir, "before")
        os.mkdir(before)
        for number in range(1, 5):
            found = reported(series(f"n{number}", steady(11.0), date=self.EARLY))
            found["summary"] = summary.summarize(found["runs"])
            self.write(f"b{number}.json", found, before)
        for arguments in (["store", "--db", store, before],
                          ["history", "--db", store, "--accept"]):
            done = run_tool(TOOL, *arguments)
            self.assertIn(done[0], (OK, FLAGGED), done[2])
        self.nodes({f"n{number}": steady(10.0) for number in range(1, 5)})
        status, document, out, err = self.fleet("--baseline", "accepted", "--db", store,
                                                inputs=[self.results])
        self.assertEqual(status, FLAGGED, err)
        self.assertEqual(document["groups"][0]["baseline"]["median"], 11.0)
        self.assertIn("; BELOW BASELINE: 9.1% below its baseline of 2026-12-20: ", out)
        self.assertEqual({node["state"] for node in document["nodes"]}, {"ok"})
        status, _, out, err = self.fleet("--baseline", "accepted")
        self.assertEqual((status, out), (USAGE, ""))
        self.assertIn("--baseline accepted needs a store", err)


class AcceptedLevels(unittest.TestCase):
    """The level a group stood at in the store's accepted series: of each
    node its newest complete series whose figures agree, and of those the
    median of their medians, dated by the newest taken."""

    @staticmethod
    def stored(node, rates, date, **changes):
        found = reported(series(node, rates, date=date, **changes))
        found["summary"] = summary.summarize(found["runs"])
        return found

    def test_levels(self):
        # Medians 10, 11, 12 and 40 (n4's with three times the runs): the
        # median of the medians is 11.5; the pooled runs' median would be
        # 26, their mean 18.25. n1's older series at 20, n2's newer failed
        # one at 30 and n3's newer one whose rates disagree with its
        # seconds are not taken (with 20, 30 or 100 the median would move).
        early, late, later = "2026-12-01T10:00:00+00:00", DATE, "2026-12-23T10:00:00+00:00"
        damaged = self.stored("n3", steady(100.0), later)
        for run in damaged["runs"]:
            run["seconds"] = seconds_of(12.0)
        documents = [
            ("n1-old", self.stored("n1", steady(20.0), early)),
            ("n1-new", self.stored("n1", steady(10.0), late)),
            ("n2-new", self.stored("n2", steady(30.0), later, status="failed",
                                   failure=CHECK_FAILURE)),
            ("n2-old", self.stored("n2", steady(11.0), early)),
            ("n3-old", self.stored("n3", steady(12.0), early)),
            ("n3-new", damaged),
            ("n4", self.stored("n4", steady(40.0) * 3, early)),
        ]
        levels, warnings = baseline.of_accepted(
            [(name, document, str(number)) for number, (name, document) in enumerate(documents)])
        key = judge.key_text(judge.group_fields(judge.group_key(documents[0][1]["context"])))
        self.assertEqual(list(levels), [key])
        self.assertAlmostEqual(levels[key]["median"], 11.5, places=9)
        self.assertEqual(levels[key]["date"], late)
        self.assertEqual(len(warnings), 1, warnings)
        self.assertTrue(warnings[0].startswith("n3-new: ") and
                        warnings[0].endswith("; not a baseline"), warnings)


if __name__ == "__main__":
    unittest.main()
