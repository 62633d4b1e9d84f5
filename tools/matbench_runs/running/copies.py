"""Running copies of matbench at once, each pinned to a processor of its
own. The run is good when every copy's report is; a copy that fails ends
the others at once, and whichever way the run ends (a failure, its
timeout, a signal) every copy ends with its whole process group, as a
single run does (series.py).

When a copy measures cannot be seen from outside, so it is estimated from
its output, read as it arrives: matbench writes its first two records just
before it reads the clock and its last two just after, then ends. A copy's
measurement is taken to start when its header record arrives and to end
when its process ends."""
import contextlib
import os
import selectors
import time

from . import interrupt, series
from ..statistics.aggregate import run_figures
from .report import RunFailure, check_run

# The records of the report written before the measurement.
RECORDS_BEFORE = 2
READ_BYTES = 1 << 16
# The copies' moments in seconds from the run's start, to 0.1 ms.
TIME_DIGITS = 4


class Copy:
    """One copy: its processor and process, its output so far, when its
    measurement was seen to start and end (seconds from the run's start),
    and why it failed, once it has."""

    def __init__(self, cpu, child):
        self.cpu, self.child = cpu, child
        self.stdout, self.stderr = bytearray(), bytearray()
        self.start = self.end = self.failure = self.figures = None
        self.pipes = {child.stdout.fileno(): self.stdout, child.stderr.fileno(): self.stderr}
        for descriptor in self.pipes:
            os.set_blocking(descriptor, False)

    def read(self, descriptor, now):
        """Take what the pipe holds now: the bytes taken, b"" at its end,
        None where nothing has come yet."""
        try:
            chunk = os.read(descriptor, READ_BYTES)
        except BlockingIOError:
            return None
        self.pipes[descriptor].extend(chunk)
        if self.start is None and self.stdout.count(b"\n") >= RECORDS_BEFORE:
            self.start = now
        return chunk

    def drain(self, now):
        """Take all that the pipes hold now, without waiting for more."""
        for descriptor in self.pipes:
            while self.read(descriptor, now):
                pass

    def ended(self, now):
        """The process has ended: its output is read and its report checked."""
        self.end = now
        self.drain(now)
        try:
            self.figures = check_run(self.child.returncode, bytes(self.stdout), bytes(self.stderr))
        except RunFailure as failure:
            self.failure = str(failure)

    def record(self):
        """The copy's record in its run."""
        found = {"cpu": self.cpu, "ok": self.figures is not None}
        if self.figures is not None:
            seconds, gflops = self.figures
            found.update(seconds=seconds, gflops=None if gflops == float("inf") else gflops,
                         report=self.stdout.decode("ascii"))
        else:
            found.update(failure=self.failure, returncode=self.child.returncode,
                         stdout=self.stdout.decode("ascii", "replace"),
                         stderr=self.stderr.decode("ascii", "replace"))
        found.update(wall_start=moment(self.start), wall_end=moment(self.end))
        return found


def moment(value):
    """A moment for the record, or None where it was not seen."""
    return None if value is None else round(value, TIME_DIGITS)


def exit_notice(child):
    """A descriptor that becomes readable when the child ends, or None
    where the kernel gives none; then the child is looked at every
    series.POLL_SECONDS."""
    try:
        return os.pidfd_open(child.pid)
    except (AttributeError, OSError):
        return None


def run_copies(binary, cpus, timeout=series.TIMEOUT_SECONDS):
    """One run of copies of matbench, one pinned to each processor of
    `cpus`, all started together: its record, good or failed, with each
    copy's. A run still going after `timeout` seconds is ended and fails.
    The signals wait while the copies are started and while they are
    ended; Interrupted, if one comes, comes out once they are."""
    series.adopt_orphans()
    started = time.monotonic()
    copies, unstarted = [], None
    with interrupt.deferred() as mask, contextlib.ExitStack() as pipes:
        try:
            for cpu in cpus:
                try:
                    child = series.start([binary], cpu, mask)
                except series.NotStarted as failure:
                    unstarted = (cpu, str(failure))
                    break
                pipes.enter_context(child.stdout)
                pipes.enter_context(child.stderr)
                copies.append(Copy(cpu, child))
            if unstarted is None:
                with interrupt.allowed(mask):
                    watch(copies, started, timeout)
        finally:
            series.end_groups([copy.child for copy in copies])
        for copy in copies:
            if copy.end is None:
                copy.drain(time.monotonic() - started)
        if unstarted is not None:
            return not_started(*unstarted, copies, started)
        return record(copies, started)


def watch(copies, started, timeout):
    """Read the copies' output as it arrives, and note each one's end,
    until every copy has ended, one has failed or `timeout` seconds have
    passed since `started`, when those still running fail as late."""
    deadline = started + timeout
    notices = {}
    with selectors.DefaultSelector() as selector:
        try:
            for copy in copies:
                for descriptor in copy.pipes:
                    selector.register(descriptor, selectors.EVENT_READ, copy)
                notice = exit_notice(copy.child)
                if notice is not None:
                    notices[copy] = notice
                    selector.register(notice, selectors.EVENT_READ)
            pending = list(copies)
            while pending and all(copy.failure is None for copy in copies):
                remaining = deadline - time.monotonic()
                if remaining <= 0:
                    for copy in pending:
                        copy.failure = f"timed out after {timeout:g} s"
                    return
                looked_at = any(copy not in notices for copy in pending)
                events = selector.select(min(remaining, series.POLL_SECONDS) if looked_at
                                         else remaining)
                now = time.monotonic() - started
                for key, _ in events:
                    if key.data is not None and key.data.read(key.fd, now) == b"":
                        selector.unregister(key.fd)
                for copy in [copy for copy in pending if copy.child.poll() is not None]:
                    pending.remove(copy)
                    for descriptor in [*copy.pipes, notices.get(copy)]:
                        if descriptor is not None and descriptor in selector.get_map():
                            selector.unregister(descriptor)
                    copy.ended(now)
        finally:
            for notice in notices.values():
                os.close(notice)


def record(copies, started):
    """The run's record from its copies: good when every copy is, else
    failed at the first copy that failed, the others ended because of it."""
    # To the digits of the copies' moments: rounding keeps order, so no
    # copy's end is recorded after its run's.
    wall = moment(time.monotonic() - started)
    failed = next((copy for copy in copies if copy.failure is not None), None)
    if failed is None:
        entries = [copy.record() for copy in copies]
        return {"wall_seconds": wall, "ok": True, **run_figures(entries), "copies": entries}
    for copy in copies:
        if copy.failure is None and copy.figures is None:
            copy.failure = f"ended when the copy on CPU {failed.cpu} failed"
    return {"wall_seconds": wall, "ok": False,
            "failure": f"the copy on CPU {failed.cpu}: {failed.failure}",
            "returncode": failed.child.returncode, "stdout": failed.stdout.decode("ascii", "replace"),
            "stderr": failed.stderr.decode("ascii", "replace"),
            "copies": [copy.record() for copy in copies]}


def not_started(cpu, failure, copies, started):
    """The record of a run of which the copy on `cpu` could not be started;
    the copies started before it have been ended."""
    for copy in copies:
        copy.failure = f"ended when the copy on CPU {cpu} could not be started"
    return {**series.not_started(f"the copy on CPU {cpu} {failure}", started),
            "copies": [copy.record() for copy in copies]}
