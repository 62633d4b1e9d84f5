"""A step's memory bound measured beside its copies. Before the rounds, a
short sweep over prefetch distances finds the step's best; then in every
round, right after the step's copies and on their processors, the bound at
the kernel's own distance, at the best one, and capped (every stream held
to one copy's rate: the one-copy step's newest good run), so that a bound
and the figure it bounds share the machine's state."""
import sys

from .. import UsageError
from . import bound
from ..statistics import aggregate, summary

# The prefetch distances of the sweep in bytes, beside the kernel's own;
# 0 asks for none.
SWEEP_AHEAD_BYTES = (0, 6144, 12288, 24576, 49152)
# A thread's passes in the sweep: enough to rank the distances, a quarter
# of a measurement's.
SWEEP_PASSES = 100


def sweep(program, cpus, timeout):
    """The step's kernel distance, its sweep [{"ahead_bytes", "gflops"}]
    and the best distance of it (the kernel's where none is faster), with
    no rounds yet. UsageError where a run fails."""
    own = bound.measure(program, cpus, timeout, passes=SWEEP_PASSES)
    kernel = own["ahead_bytes"]
    found = {kernel: own["gflops"]}
    for ahead in SWEEP_AHEAD_BYTES:
        if ahead not in found:
            found[ahead] = bound.measure(program, cpus, timeout, ahead=ahead,
                                         passes=SWEEP_PASSES)["gflops"]
    return {"clock": own["clock"], "ahead_bytes": kernel,
            "best_ahead_bytes": max(found, key=found.get),
            "sweep": [{"ahead_bytes": ahead, "gflops": rate}
                      for ahead, rate in sorted(found.items())],
            "rounds": []}


def one_round(program, cpus, timeout, measured, cap):
    """A round's bounds of a step: at the kernel's distance (with each
    thread's rate), at the best distance, and capped at `cap` unless None."""
    own = bound.measure(program, cpus, timeout)
    found = {"gflops": own["gflops"], "wall_gflops": own["wall_gflops"],
             "gb_per_s": own["gb_per_s"], "seconds": own["seconds"], "passes": own["passes"],
             "best_gflops": bound.measure(program, cpus, timeout,
                                          ahead=measured["best_ahead_bytes"])["gflops"],
             "threads": own["threads"]}
    if cap is not None:
        found["capped_gflops"] = bound.measure(program, cpus, timeout, cap=cap)["gflops"]
    return found


class Beside:
    """The bounds of every step of a curve, measured after each good run
    of a counted round into `steps`, {copies: the step's sweep and rounds}.
    Where a bound run fails, a warning says so and no more are measured:
    the rounds stand."""

    def __init__(self, program, plan, runs, timeout, steps):
        self.program, self.plan, self.runs, self.timeout = program, plan, runs, timeout
        self.steps, self.stopped = steps, False

    def sweep_all(self):
        """Every step's sweep, before any copy runs; UsageError where one fails."""
        for count, cpus in self.plan:
            self.steps[count] = sweep(self.program, cpus, self.timeout)

    def newest_one_copy(self):
        """The rate of the one-copy step's newest good run, None where it has
        none or it is infinite: the cap nearest in time to the copies it
        bounds. For the one-copy step it is the run just made, so that its
        capped bound cannot lag behind it and read as exceeded."""
        good = [run for run in self.runs[0] if run["ok"]]
        return summary.finite(aggregate.rate(good[-1])) if good else None

    def after(self, position, record):
        """The bounds of the step at `position` after its good run `record`."""
        if self.stopped or not record["ok"] or record["index"] < 1:
            return
        count, cpus = self.plan[position]
        cap = self.newest_one_copy()
        measured = self.steps[count]
        try:
            found = one_round(self.program, cpus, self.timeout, measured, cap)
        except UsageError as failure:
            print(f"warning: {failure}; no more bounds are measured", file=sys.stderr)
            self.stopped = True
            return
        measured["rounds"].append({"round": record["index"], **found})
