#!/usr/bin/python3
"""Counts said with their nouns, singular at 1 and plural at 2: the
processors a limits run had, a machine's cores, copies that do not fit,
a report's bytes, a run's copies, an interleaved run's rounds.

Environment: MATBENCH_RUNS (the command, beside which its package lies).
"""
import json
import os
import sys
import tempfile
import unittest

sys.dont_write_bytecode = True
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), os.pardir, "support"))
from stand_in import StandIn, at_rate, run_tool  # noqa: E402

TOOL = os.environ.get("MATBENCH_RUNS", "")
sys.path.insert(0, os.path.dirname(TOOL))
from matbench_runs import UsageError  # noqa: E402
from matbench_runs.documents import series_file, tables  # noqa: E402
from matbench_runs.files import report_text  # noqa: E402
from matbench_runs.limits import tabulated  # noqa: E402
from matbench_runs.running import topology  # noqa: E402


def limits_heading(count):
    """The machine line of a limits run on `count` processors."""
    document = {"context": {"cpu_model": "Example CPU", "compilers": {"g++": "12.2.0"},
                            "runs_requested": 2, "pinned_cpu": None,
                            "allowed_cpus": list(range(count))},
                "rounds": [{}, {}], "left_out": []}
    return tabulated.heading(document)[0]


def machine(count):
    return tables.machine_line({"host": "vm", "logical_cpus": count, "physical_cores": count})


def unfitting(count):
    """Why `count` + 1 copies do not fit on `count` cores."""
    try:
        topology.check_fit(count + 1, list(range(count)), None)
    except UsageError as error:
        return str(error)
    return "fits"


def short_report(count):
    try:
        report_text.parse_report(b"x" * count)
    except report_text.RunFailure as failure:
        return str(failure)
    return "parsed"


def copies_missing(count):
    """Why a run of `count` copies that lists none is damaged."""
    return series_file.copies_problem({"overlap": 0.5, "copies": []}, count)


# Each case: what is counted, the text at a count, and what it says at 1 and 2.
CASES = (
    ("processors of a limits run", limits_heading, "1 CPU available", "2 CPUs available"),
    ("a machine's cores", machine, "1 logical / 1 physical core,",
     "2 logical / 2 physical cores,"),
    ("copies that do not fit", unfitting,
     "2 copies, but this process may run on 1 physical core ",
     "3 copies, but this process may run on 2 physical cores "),
    ("a report's bytes", short_report, "1 byte of output", "2 bytes of output"),
    ("a run's copies", copies_missing, "its 1 copy", "its 2 copies"),
)


class Plurals(unittest.TestCase):

    def test_one_and_two(self):
        for what, text, one, two in CASES:
            with self.subTest(what):
                self.assertIn(one, text(1))
                self.assertIn(two, text(2))

    def test_an_interleaved_run_of_one_round_and_of_two(self):
        with tempfile.TemporaryDirectory() as scratch:
            programs = [StandIn(scratch, name, [at_rate(4.0)] * 4).path for name in "ab"]
            for rounds, words in ((1, "in 1 round,"), (2, "in 2 rounds,")):
                with self.subTest(rounds=rounds):
                    path = os.path.join(scratch, f"{rounds}.json")
                    status, _, err = run_tool(TOOL, "run", "-n", str(rounds), "--json", path,
                                              *programs)
                    self.assertEqual(status, 0, err)
                    status, out, err = run_tool(TOOL, "compare", path)
                    self.assertIn(f"2 programs interleaved {words}", out.splitlines()[0], err)
                    with open(path, encoding="utf-8") as stream:
                        self.assertEqual(len(json.load(stream)["rounds"]), rounds)


if __name__ == "__main__":
    unittest.main()
