"""Running copies of matbench at once, each slot pinned to a processor of
its own and starting a new copy (a new process) whenever its copy ends,
until every slot has measured at least one multiplication wholly inside
the window in which all of them were busy; then every copy still running
is ended at once. The window opens when the last slot's first copy starts
measuring and closes when the last slot's first multiplication inside it
ends (statistics.aggregate.window). The run is good when every copy that
ended by itself reported well; a copy that fails, or a slot whose next
copy cannot be started, ends the others at once, and whichever way the run
ends (a failure, its timeout, a signal) every copy ends with its whole
process group, as a single run does (one_run.py).

When a copy measures cannot be seen from outside, so it is estimated from
its output, read as it arrives: matbench writes its first two records just
before it reads the clock and its last two just after, then ends. A copy's
measurement is taken to start when its header record arrives and to end
when its process ends."""
import contextlib
import os
import selectors
import signal
import time

from . import interrupt, one_run
from ..statistics import aggregate
from ..files.report_text import RunFailure
from .run_check import check_run

# The records of the report written before the measurement.
RECORDS_BEFORE = 2
READ_BYTES = 1 << 16
# The copies' moments in seconds from the run's start, to 0.1 ms: every
# figure of the run is formed from the moments as they are recorded.
TIME_DIGITS = 4


class Copy:
    """One copy, one process: its processor and process, its output so far,
    when it was started, when its measurement was seen to start and end
    (seconds from the run's start), why it failed, once it has, and
    whether it was ended by the tool (cut) rather than by itself."""

    def __init__(self, cpu, child, launch=0.0):
        self.cpu, self.child, self.launch = cpu, child, launch
        self.stdout, self.stderr = bytearray(), bytearray()
        self.start = self.end = self.failure = self.figures = None
        self.cut = False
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
        """The process has ended by itself: its output is read and its
        report checked."""
        self.end = now
        self.drain(now)
        try:
            self.figures = check_run(self.child.returncode, bytes(self.stdout), bytes(self.stderr))
        except RunFailure as failure:
            self.failure = str(failure)

    def close(self):
        """Close the pipes of a copy whose output is all read, so that a
        slot's many copies do not keep descriptors open till the run ends."""
        self.child.stdout.close()
        self.child.stderr.close()

    def stopped(self, now):
        """The tool has ended the process: its output is read, not checked."""
        self.end, self.cut = now, True
        self.drain(now)

    def moments(self):
        """(start, end) of the measurement, end None unless the copy ended
        by itself with a good report."""
        return self.start, self.end if self.figures is not None else None

    def record(self, window=(None, None)):
        """The copy's record in its slot: counted where it measured wholly
        inside the run's window."""
        start, end = self.moments()
        found = {"wall_launch": self.launch, "wall_start": self.start, "wall_end": self.end,
                 "counted": window[1] is not None and aggregate.inside_window(start, end, *window),
                 "cut": self.cut, "ok": self.figures is not None}
        if self.figures is not None:
            seconds, gflops = self.figures
            found.update(seconds=seconds, gflops=None if gflops == float("inf") else gflops,
                         report=self.stdout.decode("ascii"))
        else:
            found.update(returncode=self.child.returncode,
                         stdout=self.stdout.decode("ascii", "replace"),
                         stderr=self.stderr.decode("ascii", "replace"))
            if self.failure is not None:
                found["failure"] = self.failure
        return found


class Slot:
    """A processor of the run and the copies it ran there, in turn; why
    the slot failed, once it has."""

    def __init__(self, cpu):
        self.cpu, self.copies, self.failure = cpu, [], None
        self.unstarted = False

    def current(self):
        """The slot's last copy."""
        return self.copies[-1]

    def moments(self):
        """The (start, end) of each of its copies' measurements."""
        return [copy.moments() for copy in self.copies]

    def busy(self):
        """The (launch, end) of each of its copies' processes."""
        return [(copy.launch, copy.end) for copy in self.copies]

    def record(self, window):
        """The record of a good slot: the rate and seconds of its counted
        multiplications, from the first one's start to the last one's end,
        and every copy's record."""
        entries = [copy.record(window) for copy in self.copies]
        found = [entry for entry in entries if entry["counted"]]
        return {"cpu": self.cpu, "ok": True,
                **aggregate.slot_figures([entry["seconds"] for entry in found]),
                "wall_start": found[0]["wall_start"], "wall_end": found[-1]["wall_end"],
                "multiplications": entries}

    def failed_record(self):
        """The record of a slot of a failed run: its failure with its last
        copy's output, and every copy's record."""
        last = self.current()
        return {"cpu": self.cpu, "ok": False, "failure": self.failure,
                "returncode": last.child.returncode,
                "stdout": last.stdout.decode("ascii", "replace"),
                "stderr": last.stderr.decode("ascii", "replace"),
                "wall_start": last.start, "wall_end": last.end,
                "multiplications": [copy.record() for copy in self.copies]}


def moment(value):
    """A moment for the record, or None where it was not seen."""
    return None if value is None else round(value, TIME_DIGITS)


def exit_notice(child):
    """A descriptor that becomes readable when the child ends, or None
    where the kernel gives none; then the child is looked at every
    one_run.POLL_SECONDS."""
    try:
        return os.pidfd_open(child.pid)
    except (AttributeError, OSError):
        return None


class Launcher:
    """Starts the copies of a run: each on its slot's processor, its pipes
    closed when the run ends, its start on the run's clock."""

    def __init__(self, binary, pipes, started):
        self.binary, self.pipes, self.started = binary, pipes, started

    def now(self):
        """Seconds since the run's start, as they are recorded."""
        return moment(time.monotonic() - self.started)

    def launch(self, slot, mask):
        """Start the slot's next copy with the signal mask `mask`; False
        where it cannot be, with the slot's failure saying why. To be
        called with the signals deferred."""
        try:
            child = one_run.start([self.binary], slot.cpu, mask)
        except one_run.NotStarted as failure:
            slot.failure, slot.unstarted = str(failure), True
            return False
        self.pipes.enter_context(child.stdout)
        self.pipes.enter_context(child.stderr)
        slot.copies.append(Copy(slot.cpu, child, self.now()))
        return True


def run_copies(binary, cpus, timeout=one_run.TIMEOUT_SECONDS):
    """One run of copies of matbench, one slot pinned to each processor of
    `cpus`, all started together and each started again when it ends,
    until the window closes: its record, good or failed, with each slot's
    and each copy's. A run still going after `timeout` seconds is ended and
    fails. The signals wait while copies are started and while they are
    ended; Interrupted, if one comes, comes out once they are."""
    one_run.adopt_orphans()
    slots = [Slot(cpu) for cpu in cpus]
    with interrupt.deferred() as mask, contextlib.ExitStack() as pipes:
        launcher = Launcher(binary, pipes, time.monotonic())
        window = (None, None)
        try:
            if all(launcher.launch(slot, mask) for slot in slots):
                with interrupt.allowed(mask):
                    window = watch(slots, launcher, timeout)
        finally:
            one_run.end_groups([copy.child for slot in slots for copy in slot.copies])
            for slot in slots:
                if slot.copies and slot.current().end is None:
                    slot.current().stopped(launcher.now())
        return record(slots, window, launcher)


def watch(slots, launcher, timeout):
    """Read the copies' output as it arrives, note each one's end and start
    the slot's next, until the window closes, a slot fails or `timeout`
    seconds have passed since the run's start, when the slots without a
    counted multiplication fail as late: the window, or (None, None)."""
    notices = {}
    with selectors.DefaultSelector() as selector:
        try:
            for slot in slots:
                watch_copy(selector, notices, slot.current())
            while True:
                remaining = timeout - (time.monotonic() - launcher.started)
                if remaining <= 0:
                    late(slots, timeout)
                    return None, None
                running = [slot.current() for slot in slots]
                looked_at = any(copy not in notices for copy in running)
                events = selector.select(min(remaining, one_run.POLL_SECONDS) if looked_at
                                         else remaining)
                now = launcher.now()
                for key, _ in events:
                    if key.data is not None and key.data.read(key.fd, now) == b"":
                        selector.unregister(key.fd)
                ended = [slot for slot in slots if slot.current().child.poll() is not None]
                for slot in ended:
                    unwatch_copy(selector, notices, slot.current())
                    slot.current().ended(now)
                    slot.current().close()
                    slot.failure = slot.current().failure
                if any(slot.failure is not None for slot in ended):
                    return None, None
                window = aggregate.window([slot.moments() for slot in slots])
                if window[1] is not None:
                    return window
                for slot in ended:
                    with interrupt.deferred() as mask:
                        if not launcher.launch(slot, mask):
                            return None, None
                        watch_copy(selector, notices, slot.current())
        finally:
            for notice in notices.values():
                os.close(notice)


def watch_copy(selector, notices, copy):
    """Watch a copy's pipes, and its end where the kernel tells it."""
    for descriptor in copy.pipes:
        selector.register(descriptor, selectors.EVENT_READ, copy)
    notice = exit_notice(copy.child)
    if notice is not None:
        notices[copy] = notice
        selector.register(notice, selectors.EVENT_READ)


def unwatch_copy(selector, notices, copy):
    """Stop watching a copy that has ended, and end what it left behind in
    its group, which must not share the processors with the next copies."""
    for descriptor in [*copy.pipes, notices.get(copy)]:
        if descriptor is not None and descriptor in selector.get_map():
            selector.unregister(descriptor)
    notice = notices.pop(copy, None)
    if notice is not None:
        os.close(notice)
    one_run.signal_group(copy.child.pid, signal.SIGKILL)


def late(slots, timeout):
    """The slots without a counted multiplication fail as late."""
    opening, _ = aggregate.window([slot.moments() for slot in slots])
    for slot in slots:
        inside = [start for start, end in slot.moments()
                  if opening is not None and end is not None and start >= opening]
        if not inside:
            slot.failure = f"timed out after {timeout:g} s"


def record(slots, window, launcher):
    """The run's record from its slots: good when the window closed, else
    failed at the first slot that failed, the others ended because of it."""
    # To the digits of the copies' moments: rounding keeps order, so no
    # copy's end is recorded after its run's.
    wall = launcher.now()
    failed = next((slot for slot in slots if slot.failure is not None), None)
    if failed is None and window[1] is not None:
        entries = [slot.record(window) for slot in slots]
        return {"wall_seconds": wall, "ok": True, **aggregate.run_figures(entries),
                "overlap": aggregate.overlap([slot.busy() for slot in slots], *window),
                "window": list(window), "copies": entries}
    if failed.unstarted:
        return not_started(failed, slots, wall)
    for slot in slots:
        if slot.failure is None:
            slot.failure = f"ended when the copy on CPU {failed.cpu} failed"
    last = failed.current()
    return {"wall_seconds": wall, "ok": False,
            "failure": f"the copy on CPU {failed.cpu}: {failed.failure}",
            "returncode": last.child.returncode, "stdout": last.stdout.decode("ascii", "replace"),
            "stderr": last.stderr.decode("ascii", "replace"),
            "copies": [slot.failed_record() for slot in slots]}


def not_started(failed, slots, wall):
    """The record of a run of which the slot `failed` could not start a
    copy; the copies started before have been ended."""
    for slot in slots:
        if slot is not failed:
            slot.failure = f"ended when the copy on CPU {failed.cpu} could not be started"
    return {"wall_seconds": wall, "ok": False,
            "failure": f"the copy on CPU {failed.cpu} {failed.failure}", "returncode": None,
            "stdout": "", "stderr": "",
            "copies": [slot.failed_record() for slot in slots if slot.copies]}
