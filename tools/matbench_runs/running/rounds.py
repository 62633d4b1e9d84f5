"""Running programs in rounds: every program once a round, in an order
that rotates from round to round, so that none always runs first or right
after another. A series is the case of one program."""
import functools
import sys

from . import series


def order(number, count):
    """The positions of `count` programs in the order of round `number`
    (from 1): round r starts with program (r - 1) mod count."""
    first = (number - 1) % count
    return [(first + step) % count for step in range(count)]


def run_rounds(programs, rule, cpu, warmup, runs, rounds, runners=None, **options):
    """Run (name, binary) programs in rounds until `rule` says it is done:
    a warm-up round first (its runs discarded) if asked, in the order given.
    Each measured run's record (its index the round) is appended to the
    program's list in `runs` as it ends, and each round's {"round", "order"}
    to `rounds` as it starts, so that an interruption loses nothing already
    measured. A failed run, one of the warm-up (index 0) included, is
    appended too and ends it all: (position of its program, record) is
    returned, None when every run was good. A program's run is one run of
    it on `cpu` (series.run_once), or what its callable in `runners` does;
    `options` go to either."""
    names = [name for name, _ in programs]
    if runners is None:
        runners = [functools.partial(series.run_once, binary, cpu) for _, binary in programs]
    progress = Progress(rule.limit, names)
    try:
        if warmup:
            for position, run in enumerate(runners):
                progress.show(0, position, None)
                record = dict(index=0, **run(**options))
                if not record["ok"]:
                    runs[position].append(record)
                    return position, record
        number = 0
        while not rule.done(number, runs):
            number += 1
            positions = order(number, len(programs))
            rounds.append({"round": number, "order": [names[p] for p in positions]})
            for position in positions:
                own = runs[position]
                progress.show(number, position, own[-1] if own else None)
                record = dict(index=number, **runners[position](**options))
                own.append(record)
                if not record["ok"]:
                    return position, record
        return None
    finally:
        progress.clear()


class Progress:
    """'run k of N' (a series) or 'round k of N, NAME' (interleaved) and the
    program's last figure on a terminal's standard error; silent when
    standard error is not a terminal."""

    def __init__(self, total, names):
        self.total, self.names = total, names
        self.shown = sys.stderr.isatty()

    def show(self, number, position, last):
        """Before the run of program `position` in round `number` (0: the
        warm-up); `last` is that program's previous run or None."""
        if not self.shown:
            return
        which = "0 (warm-up)" if number == 0 else str(number)
        text = f"run {which} of {self.total}"
        if len(self.names) > 1:
            text = f"round {which} of {self.total}, {self.names[position]}"
        if last is not None and last["ok"]:
            text += f", last {describe_run(last)}"
        sys.stderr.write(f"\r\033[K{text}")
        sys.stderr.flush()

    def clear(self):
        """Remove the progress line before anything else is written."""
        if self.shown:
            sys.stderr.write("\r\033[K")
            sys.stderr.flush()


def describe_run(run):
    """A good run in words: its rate and seconds."""
    rate = "Infinity" if run["gflops"] is None else f"{run['gflops']:.3f}"
    return f"{rate} GFLOPS ({run['seconds']:.3f} s)"
