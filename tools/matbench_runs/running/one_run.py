"""Finding matbench and running it once: every run ends with all that it
started, whichever way it ends."""
import ctypes
import functools
import os
import shutil
import signal
import subprocess
import time

from .. import UsageError
from . import interrupt
from ..files.report_text import RunFailure
from .run_check import check_run

# Far longer than a healthy run, which takes seconds.
TIMEOUT_SECONDS = 600.0
# How long a run's processes have to end after SIGTERM, before SIGKILL.
GRACE_SECONDS = 2.0
# How often they are looked at meanwhile.
POLL_SECONDS = 0.02
# prctl(2): this process adopts the orphans among its descendants.
PR_SET_CHILD_SUBREAPER = 36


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


def child_setup(cpu, mask):
    """What the child does before it becomes matbench: its own process
    group, so that Ctrl-C reaches only this tool, which then ends the run
    itself, and so that the run ends with everything it started; the
    pinning, for the child alone; and the signal mask that this tool had
    before it deferred the signals to start the child."""
    def setup():
        os.setpgid(0, 0)
        if cpu is not None:
            os.sched_setaffinity(0, {cpu})
        signal.pthread_sigmask(signal.SIG_SETMASK, mask)
    return setup


@functools.cache
def adopt_orphans():
    """Become the parent of whatever a run leaves behind when matbench ends
    before its own children, so that they are reaped here as soon as they
    are ended, not whenever init gets to it. Without the kernel's help they
    are still ended."""
    try:
        ctypes.CDLL(None, use_errno=True).prctl(PR_SET_CHILD_SUBREAPER, 1, 0, 0, 0)
    except (OSError, AttributeError):
        pass


class NotStarted(Exception):
    """A program that could not be started; the message says why."""


def start(command, cpu, mask):
    """The command started with its output on pipes, in a process group of
    its own, pinned to `cpu` (None: not pinned), with the signal mask
    `mask`; NotStarted if it cannot be. To be called with the signals
    deferred, so that none comes between the start and the caller's care
    for the child."""
    try:
        return subprocess.Popen(command, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                                stderr=subprocess.PIPE, preexec_fn=child_setup(cpu, mask))
    except (OSError, subprocess.SubprocessError) as error:
        reason = error.strerror if isinstance(error, OSError) and error.strerror else str(error)
        raise NotStarted(f"could not be started: {reason}") from None


def run_command(command, cpu, timeout):
    """Run the command to its end: (exit status, standard output, standard
    error, None or why it was ended late). A command still going after
    `timeout` seconds is ended. Whichever way it ends, Interrupted included,
    it ends with its whole process group; the signals wait while it is
    started and while it is ended. NotStarted if it cannot be started."""
    adopt_orphans()
    late = None
    with interrupt.deferred() as mask:
        child = start(command, cpu, mask)
        with child:
            try:
                with interrupt.allowed(mask):
                    stdout, stderr = child.communicate(timeout=timeout)
            except subprocess.TimeoutExpired:
                late = f"timed out after {timeout:g} s"
            finally:
                end_group(child)
            if late is not None:
                stdout, stderr = rest_of_output(child)
    return child.returncode, stdout, stderr, late


def run_once(binary, cpu, timeout=TIMEOUT_SECONDS):
    """One run of matbench: its record, good or failed, with its output. A
    run still going after `timeout` seconds is ended and fails; it ends with
    its whole process group whichever way it ends (run_command)."""
    started = time.monotonic()
    try:
        returncode, stdout, stderr, late = run_command([binary], cpu, timeout)
    except NotStarted as failure:
        return not_started(str(failure), started)
    record = {"wall_seconds": round(time.monotonic() - started, 3)}
    try:
        if late is not None:
            raise RunFailure(late)
        seconds, gflops = check_run(returncode, stdout, stderr)
    except RunFailure as failure:
        record.update(ok=False, failure=str(failure), returncode=returncode,
                      stdout=stdout.decode("ascii", "replace"),
                      stderr=stderr.decode("ascii", "replace"))
        return record
    record.update(ok=True, seconds=seconds, gflops=None if gflops == float("inf") else gflops,
                  report=stdout.decode("ascii"))
    return record


def not_started(failure, started):
    """The record of a run whose program could not be started."""
    return {"wall_seconds": round(time.monotonic() - started, 3), "ok": False,
            "failure": failure, "returncode": None, "stdout": "", "stderr": ""}


def rest_of_output(child):
    """All the output of a run that was ended; what came of it, if
    something outside the group still holds its pipes open."""
    try:
        return child.communicate(timeout=GRACE_SECONDS)
    except subprocess.TimeoutExpired as held:
        return held.stdout or b"", held.stderr or b""


def end_group(child):
    """End what is left of the run's process group, which matbench leads."""
    end_groups([child])


def end_groups(children, grace=GRACE_SECONDS):
    """End what is left of the process groups that these children lead, all
    at once: SIGTERM, and SIGKILL to what remains after `grace` seconds; then
    reap the children and the members handed to this tool."""
    deadline = time.monotonic() + grace
    for child in children:
        signal_group(child.pid, signal.SIGTERM)
    while (any(signal_group(child.pid, 0) for child in children)
           and time.monotonic() < deadline):
        time.sleep(POLL_SECONDS)
        for child in children:
            reap(child, child.pid, os.WNOHANG)
    for child in children:
        signal_group(child.pid, signal.SIGKILL)
    for child in children:
        child.wait()
        reap(child, child.pid, 0)


def signal_group(group, number):
    """Send the signal to the process group; False when none of it is left
    (or none of it may be signalled)."""
    try:
        os.killpg(group, number)
    except (ProcessLookupError, PermissionError):
        return False
    return True


def reap(child, group, options):
    """Reap the group's members that are this tool's children, once
    matbench itself is reaped through `child`, which would otherwise lose
    its exit status."""
    if child.poll() is None:
        return
    try:
        while os.waitpid(-group, options)[0]:
            pass
    except ChildProcessError:
        pass
