"""Running programs in rounds: every program once a round, in an order
that rotates from round to round, so that none always runs first or right
after another. A series is the case of one program."""
import functools
import math
import sys
import time

from . import one_run, runcount
from ..text.counted import runs_of

# A line rewritten in place: back to its start, then erase to its end.
REWRITE = "\r\033[K"


def order(number, count):
    """The positions of `count` programs in the order of round `number`
    (from 1): round r starts with program (r - 1) mod count."""
    first = (number - 1) % count
    return [(first + step) % count for step in range(count)]


def run_rounds(programs, settings, runs, rounds, runners=None, after=None):
    """Run (name, binary) programs in rounds until the settings' rule says
    it is done: a warm-up round first (its runs discarded) if the settings
    ask, in the order given. Each measured run's record (its index the
    round) is appended to the program's list in `runs` as it ends, and each
    round's {"round", "order"} to `rounds` as it starts, so that an
    interruption loses nothing already measured. A failed run, one of the
    warm-up (index 0) included, is appended too and ends it all: (position
    of its program, record) is returned, None when every run was good. A
    program's run is one run of it on the settings' processor
    (one_run.run_once), or what its callable in `runners` does; either
    ends a run after the settings' timeout; `after(position, record)`, if
    given, is called after each run of a round, what it measures beside the
    run. Under `quiet` settings the terminal's progress line stays away."""
    rule, warmup = settings.rule, settings.warmup
    names = [name for name, _ in programs]
    if runners is None:
        runners = [functools.partial(one_run.run_once, binary, settings.cpu)
                   for _, binary in programs]
    progress = Progress(rule.limit, names, warmup, shown=not settings.quiet and sys.stderr.isatty())
    try:
        if warmup:
            for position, run in enumerate(runners):
                progress.show(0, position, None)
                record = dict(index=0, **run(timeout=settings.timeout))
                if not record["ok"]:
                    runs[position].append(record)
                    return position, record
        number = 0
        while not rule.done(number, runs):
            number += 1
            positions = order(number, len(programs))
            rounds.append({"round": number, "order": [names[p] for p in positions]})
            progress.width = width(rule, number - 1, runs) if progress.shown else None
            for position in positions:
                own = runs[position]
                progress.show(number, position, own[-1] if own else None)
                record = dict(index=number, **runners[position](timeout=settings.timeout))
                own.append(record)
                if not record["ok"]:
                    return position, record
                if after is not None:
                    after(position, record)
        return None
    finally:
        progress.clear()


def width(rule, number, runs):
    """The present relative half-width of the interval a rule of precision
    waits on, after `number` rounds; None for a fixed count."""
    return runcount.spread(number, runs) if isinstance(rule, runcount.Precision) else None


class Progress:
    """'run k of N' (a series) or 'round k of N, NAME' (interleaved), the
    program's last figure, the runs done of the total, the time they took,
    an estimate of the time left and, while a precision is waited on, the
    interval's present width, in one line of a terminal's standard error,
    rewritten before each run; nothing where `shown` is False. `clock`
    gives the moments, which show records: each show comes as the run
    before it ended."""

    def __init__(self, total, names, warmup=False, shown=True, clock=time.monotonic):
        self.total, self.names, self.shown, self.clock = total, names, shown, clock
        self.runs = len(names) * (total + (1 if warmup else 0))
        self.moments, self.width = [], None

    def show(self, number, position, last):
        """Before the run of program `position` in round `number` (0: the
        warm-up); `last` is that program's previous run or None."""
        if not self.shown:
            return
        self.moments.append(self.clock())
        sys.stderr.write(REWRITE + self.line(number, position, last))
        sys.stderr.flush()

    def line(self, number, position, last):
        """The progress line as it stands, its moments recorded."""
        which = "0 (warm-up)" if number == 0 else str(number)
        text = f"run {which} of {self.total}"
        if len(self.names) > 1:
            text = f"round {which} of {self.total}, {self.names[position]}"
        if last is not None and last["ok"]:
            text += f", last {describe_run(last)}"
        left = time_left(self.moments, self.runs)
        if left is None:
            return text
        bound = "at most" if self.width is not None else "about"
        text += (f"; {len(self.moments) - 1} of {runs_of(self.runs)} done in "
                 f"{duration(self.moments[-1] - self.moments[0])}, {bound} {duration(left)} left")
        if self.width is not None:
            text += (", no interval yet" if math.isinf(self.width)
                     else f", interval ±{100 * self.width:.1f}%")
        return text

    def clear(self):
        """Remove the progress line before anything else is written."""
        if self.shown:
            sys.stderr.write(REWRITE)
            sys.stderr.flush()


def time_left(moments, total):
    """The time the runs left of `total` take, estimated from `moments`:
    when the first run began, then when each run done ended. The mean time
    of a run done so far times the runs left; None before a run is done."""
    done = len(moments) - 1
    if done < 1:
        return None
    return (moments[-1] - moments[0]) / done * max(total - done, 0)


def duration(seconds):
    """'7 s', '3 min 05 s', '2 h 04 min': a time to the unit that counts."""
    whole = round(seconds)
    if whole < 60:
        return f"{whole} s"
    if whole < 3600:
        return f"{whole // 60} min {whole % 60:02d} s"
    return f"{whole // 3600} h {whole % 3600 // 60:02d} min"


def describe_run(run):
    """A good run in words: its rate and seconds."""
    rate = "Infinity" if run["gflops"] is None else f"{run['gflops']:.3f}"
    return f"{rate} GFLOPS ({run['seconds']:.3f} s)"
