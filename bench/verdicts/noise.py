"""The run-to-run noise the cases are drawn from, as factors around a level
of 1: the shared noise resampled from this machine's recorded runs, the
quiet noise modelled as a normal relative spread. Every draw takes the
caller's random generator, so that a seed repeats a benchmark."""
import json
import math
import os
import statistics

DATA = os.path.join(os.path.dirname(os.path.abspath(__file__)), "data")
SERIES_FILE = "shared-noise.json"
ROUNDS_FILE = "shared-interleaved.json"
# A quiet machine's relative sd of one run, and of its wall time above its
# processor time: modelled, not measured (no quiet machine was at hand).
QUIET_SD = 0.003
QUIET_WALL = 1.002
QUIET_WALL_SD = 0.001
# The report's precision: rates and seconds are printed to 3 decimals.
DECIMALS = 3


class DataError(Exception):
    """A recorded noise file that cannot be used."""


def positive(value):
    """Whether a value read from a file is a finite positive number."""
    return (isinstance(value, (int, float)) and not isinstance(value, bool)
            and math.isfinite(value) and value > 0)


def good_runs(runs, where):
    """The runs of a recorded series, each checked good and finite."""
    if not isinstance(runs, list) or not runs:
        raise DataError(f"{where}: no runs")
    for run in runs:
        if not (isinstance(run, dict) and run.get("ok") is True
                and all(positive(run.get(key)) for key in ("gflops", "seconds", "wall_seconds"))):
            raise DataError(f"{where}: a run is not a good run with finite positive figures")
    return runs


def read(path, kind):
    """A recorded file of the given kind, checked."""
    try:
        with open(path, encoding="utf-8") as stream:
            document = json.load(stream)
    except (OSError, ValueError) as error:
        raise DataError(f"{path}: {error}") from None
    if not isinstance(document, dict) or document.get("kind") != kind:
        raise DataError(f"{path}: not a file of kind {kind}")
    return document


class Shared:
    """This machine's noise: runs resampled from a recorded series (rate
    and wall-to-processor time ratio drawn together), rounds resampled
    from an A/A interleaved run of one build against itself, the two
    runs of a round swapped at random (either order is as likely under
    A/A)."""
    name = "shared"

    def __init__(self, data=DATA):
        runs = good_runs(read(os.path.join(data, SERIES_FILE), "series").get("runs"),
                         SERIES_FILE)
        self.level = statistics.median(run["gflops"] for run in runs)
        self.runs = [(run["gflops"] / self.level, run["wall_seconds"] / run["seconds"])
                     for run in runs]
        self.rounds = self.read_rounds(os.path.join(data, ROUNDS_FILE))
        self.sd = statistics.stdev(factor for factor, _ in self.runs)

    @staticmethod
    def read_rounds(path):
        """(a, b) factors of each round of the interleaved A/A file, around
        the median of all its rates."""
        programs = read(path, "interleaved").get("programs")
        if not isinstance(programs, list) or len(programs) != 2:
            raise DataError(f"{ROUNDS_FILE}: not two programs")
        by_round = [{run["index"]: run["gflops"] for run in good_runs(program.get("runs"),
                                                                      ROUNDS_FILE)
                     if type(run.get("index")) is int}
                    for program in programs]
        common = sorted(set(by_round[0]) & set(by_round[1]))
        if len(common) < 2:
            raise DataError(f"{ROUNDS_FILE}: fewer than 2 rounds with both runs good")
        level = statistics.median(rates[index] for rates in by_round for index in common)
        return [(by_round[0][index] / level, by_round[1][index] / level) for index in common]

    def run_factors(self, rng, count):
        """The rate factors of `count` runs."""
        return [rng.choice(self.runs)[0] for _ in range(count)]

    def runs_with_wall(self, rng, count):
        """(rate factor, wall / processor time) of `count` runs."""
        return [rng.choice(self.runs) for _ in range(count)]

    def round_factors(self, rng, count):
        """(a, b) rate factors of `count` interleaved rounds."""
        drawn = [rng.choice(self.rounds) for _ in range(count)]
        return [pair if rng.random() < 0.5 else pair[::-1] for pair in drawn]


class Quiet:
    """A quiet machine's noise: independent normal factors of relative sd
    QUIET_SD for every run, interleaved or not, and a wall time barely
    above the processor time."""
    name = "quiet"
    sd = QUIET_SD

    def run_factors(self, rng, count):
        """The rate factors of `count` runs."""
        return [rng.gauss(1, QUIET_SD) for _ in range(count)]

    def runs_with_wall(self, rng, count):
        """(rate factor, wall / processor time) of `count` runs."""
        return [(rng.gauss(1, QUIET_SD), max(1.0, rng.gauss(QUIET_WALL, QUIET_WALL_SD)))
                for _ in range(count)]

    def round_factors(self, rng, count):
        """(a, b) rate factors of `count` interleaved rounds."""
        return [(rng.gauss(1, QUIET_SD), rng.gauss(1, QUIET_SD)) for _ in range(count)]


def rate(level, factor):
    """A rate as a report prints it."""
    return round(level * factor, DECIMALS)


def noises(data=DATA):
    """The two noises, quiet first, and the level (GFLOPS) of this
    machine's recorded series that every case is built around."""
    shared = Shared(data)
    return [Quiet(), shared], shared.level
