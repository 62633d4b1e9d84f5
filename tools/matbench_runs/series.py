"""Finding matbench and running a series of it."""
import os
import shutil
import subprocess
import sys
import time

from . import UsageError
from .report import RunFailure, check_run


def find_binary(given, tool_dir):
    """The matbench to run: the one given, else the one beside this tool (an
    installed bin/), else the one on PATH, else build/matbench of the source
    tree this tool lies in."""
    if given is not None:
        if not os.path.isfile(given) or not os.access(given, os.X_OK):
            raise UsageError(f"no executable matbench at {given}")
        return os.path.abspath(given)
    candidates = [os.path.join(tool_dir, "matbench"), shutil.which("matbench"),
                  os.path.join(tool_dir, os.pardir, "build", "matbench")]
    for candidate in candidates:
        if candidate and os.path.isfile(candidate) and os.access(candidate, os.X_OK):
            return os.path.abspath(candidate)
    raise UsageError("no matbench found beside this tool, on PATH or in build/; "
                     "give its path as the last argument")


def check_cpu(cpu):
    """Refuse a processor this process may not run on."""
    if cpu is None:
        return
    allowed = os.sched_getaffinity(0)
    if cpu not in allowed:
        raise UsageError(f"CPU {cpu} is not available here (allowed: "
                         f"{','.join(map(str, sorted(allowed)))})")


def child_setup(cpu):
    """What the child does before it becomes matbench: its own process group,
    so that Ctrl-C reaches only this tool, which then ends the run itself;
    and the pinning, for the child alone."""
    def setup():
        os.setpgid(0, 0)
        if cpu is not None:
            os.sched_setaffinity(0, {cpu})
    return setup


def run_once(binary, cpu):
    """One run of matbench: its record, good or failed, with its output."""
    started = time.monotonic()
    with subprocess.Popen([binary], stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                          stderr=subprocess.PIPE, preexec_fn=child_setup(cpu)) as child:
        try:
            stdout, stderr = child.communicate()
        except KeyboardInterrupt:
            # Ended and reaped here: nothing goes on running after the tool.
            child.kill()
            child.wait()
            raise
    record = {"wall_seconds": round(time.monotonic() - started, 3)}
    try:
        seconds, gflops = check_run(child.returncode, stdout, stderr)
    except RunFailure as failure:
        record.update(ok=False, failure=str(failure), returncode=child.returncode,
                      stdout=stdout.decode("ascii", "replace"),
                      stderr=stderr.decode("ascii", "replace"))
        return record
    record.update(ok=True, seconds=seconds, gflops=None if gflops == float("inf") else gflops)
    return record


class Progress:
    """'run k of N' and the last figure on a terminal's standard error; silent
    when standard error is not a terminal."""

    def __init__(self, total):
        self.total = total
        self.shown = sys.stderr.isatty()

    def show(self, number, last):
        """Before run number `number`; `last` is the previous good run or None."""
        if not self.shown:
            return
        figure = "" if last is None else f", last {describe_run(last)}"
        sys.stderr.write(f"\r\033[Krun {number} of {self.total}{figure}")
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


def run_series(binary, count, cpu, warmup, runs):
    """Run the warm-up (discarded) and then `count` runs, appending each
    measured run's record to `runs` as it ends, so that an interruption
    loses nothing already measured. A failed run, the warm-up (index 0)
    included, is appended too and ends the series: it is returned, and None
    when every run was good."""
    progress = Progress(count)
    try:
        if warmup:
            progress.show("0 (warm-up)", None)
            record = dict(index=0, **run_once(binary, cpu))
            if not record["ok"]:
                runs.append(record)
                return record
        for number in range(1, count + 1):
            progress.show(number, runs[-1] if runs else None)
            record = dict(index=number, **run_once(binary, cpu))
            runs.append(record)
            if not record["ok"]:
                return record
        return None
    finally:
        progress.clear()
