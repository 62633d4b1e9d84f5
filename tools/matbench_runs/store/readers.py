"""The files of an import read, checked and encoded by worker processes
while the store writes what they made: parsing and encoding take most of
an import's time, and one interpreter does one thing at a time. The work
is handed out in tasks of a few files, and their results are taken back in
the files' order, so an import reads, refuses and stores as one process
would. At most AHEAD tasks per worker are out at once: memory stays that
of a few batches however many files there are. A worker that dies fails
the import rather than leave it waiting for what it was doing."""
import collections
import concurrent.futures
import concurrent.futures.process
import itertools
import multiprocessing
import os
import signal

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


def as_a_worker():
    """A worker's start: the ending signals end it, silently; an ignored
    one stays ignored."""
    for number in ENDING:
        if signal.getsignal(number) is not signal.SIG_IGN:
            signal.signal(number, signal.SIG_DFL)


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
    pool = concurrent.futures.ProcessPoolExecutor(
        count, mp_context=multiprocessing.get_context(START_METHOD), initializer=as_a_worker)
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
