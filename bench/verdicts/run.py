#!/usr/bin/python3
"""The benchmark of matbench-runs' verdicts: labelled cases built from this
machine's recorded run-to-run noise and a quiet machine's modelled one,
judged by the functions the tool's commands judge with (the gate, the gate
run until it decides, history's change points, the fleet's states), and each detector's error rates beside
its goals.

    python3 bench/verdicts/run.py [--trials N] [--seed S] [--percent PCT]
                                  [--tolerance PCT] [--data DIR]

A run is repeatable: every cell draws from a generator seeded by --seed and
the cell's name. It prints its tables and ends with status 0 whatever the
figures (it measures; the tests check)."""
import argparse
import functools
import os
import sys
import time

sys.dont_write_bytecode = True
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import entry_points  # noqa: E402
import fleets  # noqa: E402
import goals  # noqa: E402
import histories  # noqa: E402
import noise  # noqa: E402
import pairs  # noqa: E402
import sequential_pairs  # noqa: E402
import table  # noqa: E402

TRIALS = 400
SEED = 24
# The gate as a merge check would set it: B fails when more than 5% slower
# beyond doubt.
PERCENT = 5.0


def parse(argv):
    parser = argparse.ArgumentParser(prog="run.py", description=__doc__.split("\n\n")[0])
    parser.add_argument("--trials", type=int, default=TRIALS,
                        help=f"cases per cell (default {TRIALS})")
    parser.add_argument("--seed", type=int, default=SEED, help=f"the seed (default {SEED})")
    parser.add_argument("--percent", type=float, default=PERCENT,
                        help=f"the gate's --fail-if-slower PCT (default {PERCENT:g})")
    parser.add_argument("--tolerance", type=float,
                        help="the fleet's --tolerance PCT (default: the fleet's own)")
    parser.add_argument("--data", default=noise.DATA,
                        help="the folder of the recorded noise (default: data/ beside this)")
    options = parser.parse_args(argv)
    if options.trials < 1:
        parser.error("--trials must be at least 1")
    return options


def described(noises, level):
    """The noises in words."""
    quiet, shared = noises
    return [f"Noise: quiet, modelled: a relative sd of {100 * quiet.sd:.1f}% per run; "
            f"shared, recorded on this machine: {len(shared.runs)} runs (relative sd "
            f"{100 * shared.sd:.1f}%) and {len(shared.rounds)} interleaved A/A rounds, "
            f"resampled; level {level:.3f} GFLOPS"]


def measured(name, function, options, noises, level, chosen=None):
    """A detector's figures and table lines, or why it was not measured;
    `chosen` holds the others, of which the gate run until it decides
    takes the gate of a fixed size."""
    if isinstance(function, str):
        return function, [f"{name.capitalize()}: not measured: {function}"]
    start = time.monotonic()
    if name == "gate":
        cells = pairs.figures(function, noises, level, options.trials, options.seed,
                              options.percent)
        lines = table.gate(cells, options.percent)
    elif name == "until decided":
        cells = sequential_pairs.figures(function, (chosen or {}).get("gate"), noises, level,
                                         options.trials, options.seed, options.percent)
        lines = table.until_decided(cells, options.percent, sequential_pairs.CAP)
    elif name == "history":
        cells = histories.figures(function, noises, level, options.trials, options.seed)
        lines = table.history(cells)
    elif name == "pending":
        cells = histories.pending_figures(function, noises, level, options.trials, options.seed)
        lines = table.pending(cells)
    elif name == "stale":
        cells = fleets.stale_figures(function, noises, level, options.trials, options.seed)
        lines = table.stale(cells, fleets.STALE_FLEET, fleets.STALE_NODES)
    else:
        if options.tolerance is not None:
            function = functools.partial(function, tolerance=options.tolerance)
        cells = fleets.figures(function, noises, level, options.trials, options.seed)
        lines = table.fleet(cells, options.tolerance)
    print(f"{name}: {time.monotonic() - start:.1f} s", file=sys.stderr)
    return cells, lines


def main(argv, detectors=None):
    """Build the cases, judge them with `detectors` ({name: function}; the
    tool's by default) and print the tables and goals."""
    options = parse(argv)
    try:
        noises, level = noise.noises(options.data)
    except noise.DataError as error:
        print(f"run.py: {error}", file=sys.stderr)
        return 2
    chosen = entry_points.detectors() if detectors is None else detectors
    lines = [f"Verdicts benchmark: {options.trials} trials per cell, seed {options.seed}"]
    lines += described(noises, level)
    results = {}
    for name, _, _ in entry_points.DETECTORS:
        results[name], found = measured(name, chosen[name], options, noises, level, chosen)
        lines += [""] + found
    lines += [""] + table.goals(goals.judged(results))
    print("\n".join(lines))
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
