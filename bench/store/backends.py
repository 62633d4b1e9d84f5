"""The stores the benchmark fills, each made empty for it and removed
after: a SQLite file in the work directory, or a database of a throw-away
PostgreSQL server started as the tests start theirs
(tests/tool/support/pg_server.py: initdb into a temporary directory as an
unprivileged user, its socket there, listening on 127.0.0.1 only), stopped
however the benchmark ends.
The server's pid is recorded in a state directory, so that a run that was
killed has its server ended by the next one."""
import contextlib
import os
import sys

SUPPORT = os.path.join(os.path.dirname(os.path.abspath(__file__)), os.pardir, os.pardir, "tests",
                       "tool", "support")
sys.path.insert(0, os.path.abspath(SUPPORT))
import pg_server  # noqa: E402

SQLITE, POSTGRESQL = "sqlite", "postgresql"
NAMES = (SQLITE, POSTGRESQL)
SQLITE_FILE = "store.sqlite"


class Store:
    """A store's URL (which may carry a password: it goes to the tool in
    its environment, never on a command line or in the output) and where
    its files are, to size it."""

    def __init__(self, url, directory, names=None):
        self.url = url
        self.directory = directory
        self.names = names

    def bytes(self):
        """What the store takes on disk now."""
        total = 0
        for root, _, files in os.walk(self.directory):
            for name in files:
                if self.names is None or name in self.names:
                    with contextlib.suppress(OSError):
                        total += os.lstat(os.path.join(root, name)).st_size
        return total


def missing(backend):
    """Why the backend cannot be benchmarked here, or None."""
    return pg_server.missing() if backend == POSTGRESQL else None


@contextlib.contextmanager
def opened(backend, work, state):
    """An empty store of the backend, removed when done; `state` records
    the PostgreSQL server."""
    if backend == SQLITE:
        path = os.path.join(work, SQLITE_FILE)
        names = {SQLITE_FILE + suffix for suffix in ("", "-wal", "-shm")}
        try:
            yield Store("sqlite:///" + os.path.abspath(path), work, names)
        finally:
            for name in names:
                with contextlib.suppress(FileNotFoundError):
                    os.remove(os.path.join(work, name))
        return
    server = pg_server.Server(state)
    try:
        server.start()
        yield Store(server.url(server.database()), server.path("data"))
    finally:
        server.stop()
