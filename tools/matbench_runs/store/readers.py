"""The files of an import read, checked and encoded by worker processes
while the store writes what they made: parsing and encoding take most of
an import's time, and one interpreter does one thing at a time. The work
is handed out in tasks of a few files, and their results are taken back in
the files' order, so an import reads, refuses and stores as one process
would. At most AHEAD tasks per worker are out at once: memory stays that
of a few batches however many files there are. A worker that dies fails
the import rather than leave it waiting for what it was doing. Workers end
with the import however it ends, and hold none of its pipes: `store | cat`
ends when `store` does, even where it is killed."""
import collections
import concurrent.futures
import concurrent.futures.process
import ctypes
import itertools
import multiprocessing
import os
import signal
import stat

from .. import UsageError

# Workers at most: beyond this many the store's own writing is what waits.
MAX_WORKERS = 8
# The variable that sets another number of workers (1: none, the files
# read in this process), for tests.
WORKERS_VARIABLE = "MATBENCH_STORE_READERS"
# Files a worker takes at once: enough that handing them over costs little
# beside reading them.
TASK = 50
# Tasks handed out per worker and not taken back yet.
AHEAD = 2
# Workers are forked before the import has a thread or a connection of its
# own, and need nothing imported again.
START_METHOD = "fork"
# The signals that end the tool, which a worker leaves to end it as they
# end any program: the tool ends the import and its workers itself.
ENDING = (signal.SIGINT, signal.SIGTERM, signal.SIGHUP)
# prctl(2): the signal a process gets when the thread that forked it ends.
PR_SET_PDEATHSIG = 1
# Where a worker's standard streams point, and the descriptors it lists.
NOWHERE = os.devnull
OPEN_DESCRIPTORS = "/proc/self/fd"
STANDARD_STREAMS = (0, 1, 2)


class ReaderDied(UsageError):
    """A worker ended before it gave back what it read."""


def workers():
    """How many processes read the files: one per processor this process
    may run on, up to MAX_WORKERS, or the number WORKERS_VARIABLE says."""
    text = os.environ.get(WORKERS_VARIABLE)
    if text is None:
        return min(len(os.sched_getaffinity(0)), MAX_WORKERS)
    if not text.isdigit() or int(text) < 1:
        raise UsageError(f"{WORKERS_VARIABLE}={text!r}: not a number of processes of at least 1")
    return int(text)


def inherited_pipes():
    """(descriptor, device, inode) of each pipe or socket this process has
    open beyond its standard streams: what a worker forked now would hold
    of its caller's (another program's pipe, say), which it does not use."""
    found = []
    for name in os.listdir(OPEN_DESCRIPTORS):
        try:
            status = os.fstat(int(name))
        except OSError:
            continue  # the listing's own descriptor, closed by now
        if int(name) not in STANDARD_STREAMS and (stat.S_ISFIFO(status.st_mode)
                                                  or stat.S_ISSOCK(status.st_mode)):
            found.append((int(name), status.st_dev, status.st_ino))
    return found


def as_a_worker(parent, pipes):
    """A worker's start: it ends when `parent`, the process that forked it,
    ends (at once where that has happened already); the ending signals end
    it, silently, and an ignored one stays ignored; its standard streams
    are /dev/null and it closes `pipes` (of inherited_pipes()), so that
    whoever reads the tool's output or pipes sees their end when the tool
    ends. A pipe is closed only where the descriptor still is that pipe:
    the pool's own, made since, stay open."""
    ctypes.CDLL(None, use_errno=True).prctl(PR_SET_PDEATHSIG, signal.SIGKILL)
    if os.getppid() != parent:
        os._exit(1)
    for number in ENDING:
        if signal.getsignal(number) is not signal.SIG_IGN:
            signal.signal(number, signal.SIG_DFL)
    nowhere = os.open(NOWHERE, os.O_RDWR)
    for stream in STANDARD_STREAMS:
        os.dup2(nowhere, stream)
    if nowhere not in STANDARD_STREAMS:  # one the tool was started without
        os.close(nowhere)
    for descriptor, device, inode in pipes:
        try:
            status = os.fstat(descriptor)
        except OSError:
            continue
        if (status.st_dev, status.st_ino) == (device, inode):
            os.close(descriptor)


def tasks(items):
    """Lists of up to TASK of the items, in their order."""
    items = iter(items)
    while task := list(itertools.islice(items, TASK)):
        yield task


def each_read(items, read):
    """read(task) of each task of the items, its results one after the
    other in the items' order: in this process where there is one worker,
    else by workers() worker processes. `read` must be a function of a
    module, which a worker can find by its name. ReaderDied where a worker
    dies."""
    count = workers()
    if count == 1:
        for task in tasks(items):
            yield from read(task)
        return
    # The death signal is sent when the forking thread ends: the pool
    # forks all its workers in this thread, at the first submit().
    pool = concurrent.futures.ProcessPoolExecutor(
        count, mp_context=multiprocessing.get_context(START_METHOD), initializer=as_a_worker,
        initargs=(os.getpid(), inherited_pipes()))
    try:
        waiting = collections.deque()
        for task in tasks(items):
            waiting.append(pool.submit(read, task))
            if len(waiting) >= count * AHEAD:
                yield from waiting.popleft().result()
        while waiting:
            yield from waiting.popleft().result()
    except concurrent.futures.process.BrokenProcessPool:
        raise ReaderDied("a process reading the files ended before it had read them "
                         "(killed?); no more files were read") from None
    finally:
        pool.shutdown(wait=True, cancel_futures=True)
