"""The batches of an import written by a thread of their own, each in a
transaction of its own, while the files of the next batch are read and
checked: the database's work (a server's above all) overlaps the reading.
At most AHEAD batches wait to be written, so memory stays that of a few
batches. The batches are written in order; after one fails no other is
written, and the reader is told at the next batch it hands over. Where
the database does its work in the reader's own process (SQLite), the
batches are written in the reader's thread as they come: a thread of
their own would wait for the reader's hold on the interpreter at each row
the database takes."""
import queue
import threading

# Batches read and waiting while one is written: the reader stays this far
# ahead, and no further.
AHEAD = 1
# Handed over after the last batch.
END = None


class Writer:
    """write(batch) of each batch put(), in order, in a thread of its own
    where `threaded` (else in the caller's, as it is put()):
    `added` and `had` sum what the writes before a failure returned
    (new, stored already); `failed` holds the first write's exception and
    `size` the size of its batch."""

    def __init__(self, write, threaded):
        self.write = write
        self.waiting = queue.Queue(AHEAD)
        self.added = self.had = 0
        self.failed, self.size = None, 0
        # Set where the reader gives up: what still waits is not written.
        self.dropped = False
        self.thread = (threading.Thread(target=self.run, name="matbench-store-writer",
                                        daemon=True) if threaded else None)

    def __enter__(self):
        if self.thread is not None:
            self.thread.start()
        return self

    def __exit__(self, kind, error, trace):
        """Wait for the batch being written; one that still waits is
        written only where the reader ended normally."""
        self.dropped = kind is not None
        self.finish()

    def run(self):
        """Write each batch handed over until the end; none after a failure."""
        while (batch := self.waiting.get()) is not END:
            if not self.dropped:
                self.written(batch)

    def written(self, batch):
        """Write the batch, unless one before it failed."""
        if self.failed is not None:
            return
        try:
            new = self.write(batch)
        except BaseException as error:  # the reader's thread raises it
            self.failed, self.size = error, len(batch)
        else:
            self.added, self.had = self.added + new, self.had + len(batch) - new

    def put(self, batch):
        """Hand the batch over, waiting while AHEAD others wait; written at
        once without a thread."""
        if self.thread is None:
            self.written(batch)
        else:
            self.waiting.put(batch)

    def finish(self):
        """Wait until every batch handed over is written (or passed over)."""
        if self.thread is not None and self.thread.is_alive():
            self.waiting.put(END)
            self.thread.join()
