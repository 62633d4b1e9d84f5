#!/usr/bin/python3
"""The batch script on a real Slurm cluster of three simulated nodes on this
machine (slurm_cluster.py): one file per node named by the job and the node,
with the node's scheduler ids and processor; array jobs; a real matbench
series; arguments it refuses; and `fleet` on the results naming the one
slow node with status 3. The script is submitted as installed, and from
the source tree. Skipped (77) without root, Debian's slurm-wlm and munge,
or UTS namespaces.

Environment: MATBENCH_RUNS (the command), MATBENCH_BINARY (a built
matbench), MATBENCH_CMAKE and MATBENCH_BUILD_DIR (to install),
MATBENCH_SLURM_STATE (where the cluster's daemons are recorded for the
cleanup fixture, support/slurm_cleanup.py), MATBENCH_TEST_SECONDS (the test's
time limit).
"""
import glob
import os
import sys
import time
import unittest

sys.dont_write_bytecode = True
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), os.pardir, "support"))
import slurm_cluster  # noqa: E402
from stand_in import FLOP_COUNT, by_host, read_json, report, run_tool  # noqa: E402

TOOL = os.environ.get("MATBENCH_RUNS", "")
SOURCE_SCRIPT = os.path.join(os.path.dirname(os.path.abspath(TOOL)), "slurm", "matbench.sbatch")
SKIPPED = 77
NODES = ["n1", "n2", "n3"]
# Four runs per node, median unlike mean; n2 a quarter slower than the
# others, whose medians (4.05, 4.2) are within 5% of the group's (4.05).
# Every run of n2 is below every run of the others, no two alike: p = 3 /
# C(12, 4), less than 0.01 corrected for three nodes.
RATES = {"n1": [4.0, 4.2, 3.9, 4.1], "n2": [3.0, 3.2, 2.9, 3.1],
         "n3": [4.15, 4.35, 4.05, 4.25]}
REASON = "24.7% below its group's median (p = 0.0061)"
DONE = ("COMPLETED", "0:0")
# A real run of matbench takes a minute in a Debug build, and several on a
# processor that it shares under load: the job is given until this long
# before the test's own limit (that of full runs), so that the test, not
# CTest, cancels one that never ends and stops the cluster.
REAL_RUN_MARGIN = 120
REAL_RUN_SECONDS = int(os.environ.get("MATBENCH_TEST_SECONDS", "900")) - REAL_RUN_MARGIN


def at_rate(rate):
    """The report of a run that prints this rate (GFLOPS) and the seconds
    that give it, as a node's file must hold them to be believed."""
    return report(round(FLOP_COUNT * 1e-9 / rate, 3), rate=f"{rate:10.3f}")


class Cluster(unittest.TestCase):
    """Jobs of the shipped script on the cluster, one after the other."""

    @classmethod
    def setUpClass(cls):
        started = time.monotonic()
        cls.cluster = slurm_cluster.Cluster(len(NODES), os.environ["MATBENCH_SLURM_STATE"])
        cls.addClassCleanup(cls.stop_cluster)
        cls.cluster.start()
        print(f"cluster up in {time.monotonic() - started:.1f} s", file=sys.stderr)
        # The cases' files in the cluster's directory, which goes with it
        # however the test ends; every node reaches it, as every node of a
        # cluster reaches its shared file system.
        cls.dir = cls.cluster.path("work")
        os.mkdir(cls.dir)
        cls.prefix = os.path.join(cls.dir, "prefix")
        status, _, err = run_tool(os.environ["MATBENCH_CMAKE"], "--install",
                                  os.environ["MATBENCH_BUILD_DIR"], "--prefix", cls.prefix)
        assert status == 0, err

    @classmethod
    def stop_cluster(cls):
        started = time.monotonic()
        cls.cluster.stop()
        print(f"cluster stopped in {time.monotonic() - started:.1f} s", file=sys.stderr)

    def results(self, name):
        """An empty results directory of this case, and a stand-in for
        matbench of its own beside it that prints RATES on each node."""
        path = os.path.join(self.dir, name)
        os.makedirs(os.path.join(path + "-stand-in"))
        os.mkdir(path)
        self.stand_in = by_host(path + "-stand-in", "matbench",
                                {node: [at_rate(rate) for rate in rates]
                                 for node, rates in RATES.items()})
        return path

    def run_job(self, *arguments, seconds=slurm_cluster.JOB_SECONDS):
        """Submit a job and wait for it, `seconds` at most: (job id,
        [(state, exit code)] of its tasks, its output file's text)."""
        job = self.cluster.submit(*arguments, cwd=self.dir)
        ended = self.cluster.finish(job, seconds)
        outputs = sorted(glob.glob(os.path.join(self.dir, f"matbench-{job}*.out")))
        text = ""
        for path in outputs:
            with open(path, encoding="utf-8", errors="replace") as stream:
                text += stream.read()
        return job, ended, text

    def series_of(self, results):
        """{file name: series} of a results directory."""
        return {name: read_json(os.path.join(results, name)) for name in os.listdir(results)}

    def test_one_file_per_node(self):
        results = self.results("fleet")
        script = os.path.join(self.prefix, "share", "matbench", "slurm", "matbench.sbatch")
        # The nodes keep their series in one store too, as a nightly fleet would.
        kept = f"sqlite:///{os.path.join(self.dir, 'fleet.sqlite')}"
        job, ended, text = self.run_job(f"--nodes={len(NODES)}", f"--export=ALL,MATBENCH_DB={kept}",
                                        script, results, "-n", "4", self.stand_in)
        self.assertEqual(ended, [DONE], text)
        beside = os.path.join(self.prefix, "share/matbench/slurm/../../../bin/matbench-runs")
        self.assertIn(f"matbench.sbatch: job {job} on n[1-3]: {beside} run -n 4", text)
        found = self.series_of(results)
        self.assertEqual(sorted(found), [f"matbench-{job}-{node}.json" for node in NODES])
        for node in NODES:
            with self.subTest(node=node):
                series = found[f"matbench-{job}-{node}.json"]
                context = series["context"]
                self.assertEqual(series["status"], "complete")
                self.assertEqual(context["scheduler"], {"SLURM_JOB_ID": job,
                                                        "SLURMD_NODENAME": node})
                self.assertEqual(context["host"], node)
                cpu = self.cluster.cpus[node]
                self.assertEqual((context["allowed_cpus"], context["pinned_cpu"]), ([cpu], cpu))
                self.assertEqual([run["gflops"] for run in series["runs"]], RATES[node])
                self.assertIn(f"{node}: matbench: {self.stand_in} (unknown compiler), "
                              f"pinned to CPU {cpu}\n", text)
        report = os.path.join(self.dir, "fleet.json")
        started = time.monotonic()
        status, out, err = run_tool(TOOL, "fleet", results, "--expect", "n[1-3]", "--json", report)
        print(f"fleet in {time.monotonic() - started:.1f} s", file=sys.stderr)
        self.assertEqual(status, 3, err)
        document = read_json(report)
        self.assertEqual([(node["node"], node["flagged"]) for node in document["nodes"]],
                         [("n2", True), ("n1", False), ("n3", False)])
        self.assertEqual((document["nodes"][0]["reason"], document["missing"]),
                         (REASON, []))
        self.assertEqual(out.splitlines()[-1], "flagged: n2")
        self.assertEqual(run_tool(TOOL, "fleet", "--db", kept, "--expect", "n[1-3]")[:2],
                         (status, out))
        # The drain commands that fleet prints, run as printed: one host
        # list per state, n2 alone, then n1 and n3 in brackets, which only
        # Slurm expands.
        status, out, err = run_tool(TOOL, "fleet", results, "--drain-commands")
        drains = out.splitlines()[out.splitlines().index("flagged: n2") + 1:]
        self.assertEqual(drains, ["scontrol update NodeName='n2' State=DRAIN "
                                  'Reason="matbench: flagged"'])
        self.drained(drains[0], ["n1 idle none", "n2 drained matbench: flagged", "n3 idle none"])
        alone = os.path.join(self.dir, "alone")
        os.mkdir(alone)
        os.rename(os.path.join(results, f"matbench-{job}-n2.json"),
                  os.path.join(alone, "n2.json"))
        status, out, err = run_tool(TOOL, "fleet", alone, "--expect", "n[1-3]",
                                    "--drain-commands", "--max-drains", "2")
        self.assertEqual(status, 3, err)
        drains = out.splitlines()[out.splitlines().index("flagged: n1,n3") + 1:]
        self.assertEqual(drains, ["scontrol update NodeName='n[1,3]' State=DRAIN "
                                  'Reason="matbench: missing"'])
        self.drained(drains[0], ["n1 drained matbench: missing", "n2 idle none",
                                 "n3 drained matbench: missing"])

    def drained(self, line, states):
        """The drain line run on the cluster as printed, the nodes' states
        then those given (node, state, reason), and every node resumed."""
        self.addCleanup(self.cluster.client, "scontrol", "update", "NodeName=n[1-3]",
                        "State=RESUME")
        status, _, err = self.cluster.client("bash", "-c", line)
        self.assertEqual(status, 0, err)
        _, out, _ = self.cluster.client("sinfo", "-h", "-N", "-o", "%N %T %E")
        # A node just resumed may show as not responding (idle*) until
        # slurmctld next hears from it: the drains are what is checked.
        self.assertEqual(sorted(out.replace("*", "").splitlines()), states)
        self.cluster.client("scontrol", "update", "NodeName=n[1-3]", "State=RESUME")

    def test_array_from_the_source_tree(self):
        results = self.results("array")
        job, ended, text = self.run_job("--array=1-2", "--nodes=1", SOURCE_SCRIPT, results,
                                        "-n", "1", self.stand_in)
        self.assertEqual(ended, [DONE, DONE], text)
        found = self.series_of(results)
        self.assertEqual(len(found), 2, found)
        for name, series in found.items():
            scheduler = series["context"]["scheduler"]
            with self.subTest(name=name):
                task, node = scheduler["SLURM_ARRAY_TASK_ID"], scheduler["SLURMD_NODENAME"]
                self.assertEqual(name, f"matbench-{job}_{task}-{node}.json")
                self.assertEqual(series["context"]["host"], node)
                self.assertEqual(series["context"]["pinned_cpu"], self.cluster.cpus[node])
        self.assertEqual(sorted(series["context"]["scheduler"]["SLURM_ARRAY_TASK_ID"]
                                for series in found.values()), ["1", "2"])

    def test_real_matbench(self):
        results = self.results("real")
        job, ended, text = self.run_job("--nodelist=n1", "--nodes=1", SOURCE_SCRIPT, results,
                                        "-n", "1", os.environ["MATBENCH_BINARY"],
                                        seconds=REAL_RUN_SECONDS)
        self.assertEqual(ended, [DONE], text)
        found = self.series_of(results)
        self.assertEqual(list(found), [f"matbench-{job}-n1.json"])
        series = found[f"matbench-{job}-n1.json"]
        self.assertEqual((series["status"], [run["ok"] for run in series["runs"]]),
                         ("complete", [True]))
        self.assertEqual(series["context"]["scheduler"]["SLURMD_NODENAME"], "n1")
        self.assertIsInstance(series["context"]["build"], dict)

    def test_refused_arguments(self):
        results = self.results("refused")
        cases = [([os.path.join(self.dir, "no-such-dir")],
                  f"the results directory {os.path.join(self.dir, 'no-such-dir')} is not an "
                  "existing directory"),
                 ([results, "--json", "all.json"], "--json: each node's series is written to ")]
        for arguments, message in cases:
            with self.subTest(message=message):
                _, ended, text = self.run_job("--nodes=1", SOURCE_SCRIPT, *arguments,
                                              self.stand_in)
                self.assertEqual(ended, [("FAILED", "2:0")], text)
                self.assertIn(f"matbench.sbatch: {message}", text)
        self.assertEqual(os.listdir(results), [])


if __name__ == "__main__":
    reason = slurm_cluster.missing()
    if reason is not None:
        print(f"SKIPPED: no Slurm cluster can be started here: {reason}")
        sys.exit(SKIPPED)
    unittest.main()
