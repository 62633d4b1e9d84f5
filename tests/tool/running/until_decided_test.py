#!/usr/bin/python3
"""`run --until-decided`: rounds until the gate decides at a planned look,
or its cap. The boundary's numbers against their direct computation and
the chance of a miss over every look, exact and by simulation; then the
command against stand-ins of known rates: an A/A pair and a 15% slowdown
stopped at the first look, a pair on the line run to its cap, what the
file records and its check, the looks told on standard error, and the
options refused. Skipped (77) without SciPy.

Environment: MATBENCH_RUNS (the command, beside which its package lies).
"""
import importlib.util
import json
import math
import os
import random
import signal
import subprocess
import sys
import tempfile
import time
import unittest

sys.dont_write_bytecode = True
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), os.pardir, "support"))
from stand_in import StandIn, TOOL_SECONDS, at_rate, read_json, reaped, run_tool  # noqa: E402

TOOL = os.environ.get("MATBENCH_RUNS", "")
sys.path.insert(0, os.path.dirname(TOOL))
from matbench_runs.statistics import intervals, sequential  # noqa: E402

SKIPPED = 77
ALPHA = 0.05
# A's rates round by round; B's are these times a factor.
RATES = [4.0, 4.4, 3.6, 4.2, 3.8, 4.1]
# B/A round by round about the line 0.95 of --fail-if-slower 5: every
# interval holds 0.93 and 0.97, and the median (0.96) is off the line, so
# that the runs needed can be told.
ON_THE_LINE = [0.93, 0.97, 0.96]


def pocock(fraction):
    """The spending function, written out: 0.05 ln(1 + (e - 1) t)."""
    return 0.05 * math.log(1 + (math.e - 1) * fraction)


def sign_test_rank(count, level):
    """The order statistic k of the median's interval at `level`, counted
    from the binomial tail directly; None where even k = 1 is too narrow."""
    best = None
    for k in range(1, count // 2 + 1):
        if 1 - 2 * sum(math.comb(count, i) for i in range(k)) / 2 ** count >= level:
            best = k
    return best


class Boundary(unittest.TestCase):
    """The looks, their levels and what they spend, against a direct
    computation; the chance that any look's interval misses, at most 5%."""

    def test_spending(self):
        for fraction in (0.0, 0.05, 0.25, 0.5, 1.0):
            with self.subTest(fraction=fraction):
                self.assertAlmostEqual(sequential.spent(fraction), pocock(fraction), places=15)
        self.assertAlmostEqual(sequential.spent(1.0), ALPHA, places=15)

    def test_looks_and_levels(self):
        # The first look at 200: 9 rounds spend 0.00372, below the 2 / 2**9
        # that the widest interval of 9 misses with; 10 spend 0.00412.
        self.assertEqual(sequential.looks(200), (10, 13, 17, 22, 28, 35, 44, 55, 69, 87, 109,
                                                 137, 172, 200))
        for cap in (6, 12, 20, 200, 1000):
            planned = sequential.looks(cap)
            with self.subTest(cap=cap):
                self.assertEqual(planned[-1], cap)
                first = planned[0]
                self.assertIsNotNone(sign_test_rank(first, 1 - pocock(first / cap)))
                self.assertTrue(all(sign_test_rank(n, 1 - pocock(n / cap)) is None
                                    for n in range(6, first)))
                for before, after in zip(planned, planned[1:]):
                    self.assertTrue(after == cap or after >= math.ceil(1.25 * before))
                fractions = [0.0] + [n / cap for n in planned]
                expected = [1 - (pocock(t) - pocock(s)) for s, t in zip(fractions, fractions[1:])]
                for rounds, found, wanted in zip(planned, sequential.levels(planned, cap),
                                                 expected):
                    self.assertAlmostEqual(found, wanted, places=14)
                    self.assertIsNotNone(sign_test_rank(rounds, wanted))
        # At 9 the look at 8 would leave the cap 0.0036, too little for the
        # widest interval of 9 (2 / 2**9): it is given up.
        self.assertEqual(sequential.looks(9), (6, 9))
        self.assertEqual(sequential.looks(5), ())
        # A look that was not planned, as an interruption makes, spends
        # what is left since the last planned one before it.
        self.assertAlmostEqual(sequential.level_at(30, 200), 1 - (pocock(0.15) - pocock(0.14)),
                               places=14)

    def test_chance_of_a_miss_over_every_look(self):
        """The order-statistic interval misses the median with exactly
        1 - coverage whatever the distribution: summed over the looks, at
        most 5% (Bonferroni)."""
        for cap in (6, 10, 20, 50, 200, 1000):
            planned = sequential.looks(cap)
            missed = 0.0
            for rounds, level in zip(planned, sequential.levels(planned, cap)):
                found = intervals.interval_rank(rounds, level)
                missed += 0.0 if found is None else 1 - found[1]
            with self.subTest(cap=cap):
                self.assertLessEqual(missed, ALPHA + 1e-12)

    def test_pairs_on_the_line_decided_rarely(self):
        """Pairs whose median ratio is exactly the line, stopped at the
        first look that decides: at most 5% decided, with three standard
        errors of slack, in 2000 seeded runs of 40 rounds at most."""
        generator = random.Random(7)
        trials, decided = 2000, 0
        for _ in range(trials):
            a = [1.0] * 40
            b = [0.95 * math.exp(generator.gauss(0, 0.1)) for _ in range(40)]
            decision, _ = sequential.until_decided(a, b, 5, 40)
            decided += decision.status in sequential.DECIDED
        self.assertLessEqual(decided / trials,
                             ALPHA + 3 * math.sqrt(ALPHA * (1 - ALPHA) / trials))


class Command(unittest.TestCase):
    """run --until-decided against stand-ins; only what holds under any
    load is asserted: statuses, rounds against the cap, the file."""

    def setUp(self):
        self.scratch = tempfile.TemporaryDirectory()
        self.addCleanup(self.scratch.cleanup)

    def file(self, name):
        return os.path.join(self.scratch.name, name)

    def pair(self, factors):
        """Stand-ins a and b, b's rates A's times the factors, cycling."""
        count = len(RATES) * len(factors)
        a = StandIn(self.scratch.name, "a", [at_rate(RATES[i % len(RATES)])
                                             for i in range(count)])
        b = StandIn(self.scratch.name, "b", [at_rate(RATES[i % len(RATES)]
                                                     * factors[i % len(factors)])
                                             for i in range(count)])
        return [f"a={a.path}", f"b={b.path}"]

    def until(self, factors, *options):
        """(status, stdout, stderr, document) of run --until-decided."""
        path = self.file("run.json")
        status, out, err = run_tool(TOOL, "run", "--until-decided", "--fail-if-slower", "5",
                                    "--json", path, *options, *self.pair(factors))
        return status, out, err, read_json(path)

    def test_stops_early_when_decided(self):
        cases = [("A/A", [1.0], 0, "gate passed: b is not slower than a by more than 5%"),
                 ("15% slower", [0.85], 3, "gate failed: b is slower than a by more than 5%")]
        for name, factors, expected, words in cases:
            with self.subTest(name):
                status, out, err, document = self.until(factors)
                self.assertEqual(status, expected, err)
                first = sequential.looks(200)[0]
                self.assertEqual(len(document["rounds"]), first)
                self.assertLess(first, 200)
                until = document["until_decided"]
                self.assertEqual((until["percent"], until["max_rounds"], until["ended"]),
                                 (5, 200, "decided"))
                self.assertIn("alpha spending", until["rule"])
                self.assertEqual([(look["round"], look["comparisons"][0]["status"])
                                  for look in until["looks"]], [(first, expected)])
                level = sequential.levels(sequential.looks(200), 200)[0]
                self.assertAlmostEqual(until["looks"][0]["level"], level, places=14)
                self.assertAlmostEqual(document["paired"][0]["level"], level, places=14)
                self.assertIn(f"stopped: decided after {first} rounds, at look 1\n", out)
                self.assertIn(f"{words}: the {100 * level:.4g}% interval", out)
                self.assertEqual([line for line in err.splitlines() if line.startswith("look")],
                                 [f"look at round {first} ({100 * level:.4g}% interval): "
                                  + ("b / a [1.0000, 1.0000] above 0.95" if expected == 0
                                     else "b / a [0.8500, 0.8500] below 0.95")])

    def test_runs_to_its_cap_on_the_line(self):
        status, out, err, document = self.until(ON_THE_LINE, "--max-rounds", "12")
        self.assertEqual(status, 4, err)
        self.assertEqual(len(document["rounds"]), 12)
        until = document["until_decided"]
        self.assertEqual(until["ended"], "maximum")
        self.assertEqual([look["round"] for look in until["looks"]], list(sequential.looks(12)))
        self.assertEqual({look["comparisons"][0]["status"] for look in until["looks"]}, {4})
        self.assertIn("stopped: maximum of 12 rounds reached; undecided\n", out)
        self.assertRegex(out, r"gate undecided: .* straddles 0\.95; about \d+ rounds would "
                         r"likely decide it at the present spread")
        self.assertEqual(sum(line.startswith("look at round") for line in err.splitlines()),
                         len(sequential.looks(12)))
        # Quiet: the looks are not told.
        status, _, err = run_tool(TOOL, "run", "-q", "--until-decided", "--fail-if-slower", "5",
                                  "--max-rounds", "6", *self.pair(ON_THE_LINE))
        self.assertEqual((status, err), (4, ""))

    def test_file_checked(self):
        """The file is read back and gated again at its last look's level;
        a look or an ending unlike the runs is refused."""
        status, _, _, document = self.until(ON_THE_LINE, "--max-rounds", "9")
        self.assertEqual(status, 4)
        path = self.file("run.json")
        status, out, err = run_tool(TOOL, "compare", path, "--fail-if-slower", "5")
        self.assertEqual(status, 4, err)
        level = sequential.level_at(9, 9)
        self.assertIn(f"{100 * level:.4g}% CI", out)
        damaged = [(("looks", 0, "comparisons", 0, "status"), 3, "looks unlike its runs"),
                   (("looks", 0, "level"), 0.95, "looks unlike its runs"),
                   (("ended",), "decided", "an ending unlike its looks"),
                   (("max_rounds",), 8, "without its most rounds"),
                   (("percent",), "5", "without its line")]
        for where, value, words in damaged:
            with self.subTest(where=where):
                changed = json.loads(json.dumps(document))
                record = changed["until_decided"]
                for step in where[:-1]:
                    record = record[step]
                record[where[-1]] = value
                with open(self.file("bad.json"), "w", encoding="utf-8") as stream:
                    json.dump(changed, stream)
                status, _, err = run_tool(TOOL, "compare", self.file("bad.json"))
                self.assertEqual(status, 2, err)
                self.assertIn(words, err)

    def test_interrupted_keeps_what_was_measured(self):
        """SIGINT in round 12, after the look at 10: the rounds so far are
        written with that look, ended by the interruption, and read back."""
        pid_file = self.file("pid")
        a = StandIn(self.scratch.name, "a", [at_rate(4.0)])
        b = StandIn(self.scratch.name, "b", [at_rate(4.0 * factor) for factor in ON_THE_LINE],
                    after=f'if [ "$count" -eq 11 ]; then echo $$ >"{pid_file}"; '
                          'exec sleep 60; fi')
        path = self.file("run.json")
        tool = subprocess.Popen([TOOL, "run", "--until-decided", "--fail-if-slower", "5",
                                 "--json", path, a.path, b.path], stdin=subprocess.DEVNULL,
                                stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
        try:
            deadline = time.monotonic() + TOOL_SECONDS
            while not os.path.exists(pid_file) or not os.path.getsize(pid_file):
                self.assertLess(time.monotonic(), deadline, "the run of round 12 never started")
                time.sleep(0.05)
            tool.send_signal(signal.SIGINT)
            _, err = tool.communicate(timeout=TOOL_SECONDS)
        finally:
            reaped(tool, "the tool interrupted in round 12")
        self.assertEqual(tool.returncode, 130, err)
        document = read_json(path)
        self.assertEqual((document["status"], len(document["rounds"])), ("interrupted", 12))
        until = document["until_decided"]
        self.assertEqual((until["ended"], [look["round"] for look in until["looks"]]),
                         ("interrupted", [10]))
        status, _, err = run_tool(TOOL, "show", path)
        self.assertEqual(status, 0, err)

    def test_refused(self):
        a, b = self.pair([1.0])
        cases = [(["--until-decided", a, b], "--until-decided goes with --fail-if-slower PCT"),
                 (["--until-decided", "--fail-if-slower", "5", "-n", "8", a, b],
                  "--until-decided chooses the rounds: give it without -n"),
                 (["--max-rounds", "20", a, b], "--max-rounds goes with --until-decided"),
                 (["--until-decided", "--fail-if-slower", "5", "--max-rounds", "5", a, b],
                  "--max-rounds 5: fewer than 6 rounds give no interval to decide on"),
                 (["--fail-if-slower", "5", a], "--fail-if-slower gates programs against the "
                  "first: give two or more")]
        for arguments, words in cases:
            with self.subTest(arguments=arguments):
                status, _, err = run_tool(TOOL, "run", *arguments)
                self.assertEqual((status, err), (2, f"matbench-runs: {words}\n"))


if __name__ == "__main__":
    if importlib.util.find_spec("scipy") is None:
        print("SKIPPED: SciPy is missing (Debian: python3-scipy)")
        sys.exit(SKIPPED)
    unittest.main()
