"""Finding matbench and running it once."""
import os
import shutil
import subprocess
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
