"""The embedded store: one SQLite file through Python's sqlite3, in WAL
mode so that several tools on one machine can write at once. WAL needs
shared memory between them, so the file belongs on a local disk, never a
network file system."""
import contextlib
import json
import os
import sqlite3
import time

from .. import UsageError
from . import url as store_url

# A writer waits this long for another to finish before it gives up.
BUSY_SECONDS = 60
RETRY_SECONDS = 0.01
# The store holds what the user measured: theirs alone to read.
FILE_MODE = 0o600
DIRECTORY_MODE = 0o700


class Backend:
    """A connection to a SQLite store."""
    # The schema's types; SQLite orders text by its bytes, as Python does.
    TYPES = {"document": "TEXT", "text": "TEXT"}
    CONTAINS = "instr({}, ?) > 0"
    # An import's batches are written in the reading thread (store/writer.py).
    OVERLAPPED = False
    # latest() joins each node's series plainly: SQLite reads them by the index.
    LATERAL = False
    # SQLite plans latest() and points() by their indexes alone.
    ANALYZE = None
    errors = (sqlite3.Error,)
    secret = None

    def __init__(self, connection):
        self.connection = connection

    @staticmethod
    def statement(text):
        """A statement in this driver's parameter style, which is "?"."""
        return text

    @contextlib.contextmanager
    def transaction(self, write):
        """A transaction; a writer's takes the write lock at once, so that
        two writers wait for each other rather than fail."""
        cursor = self.connection.cursor()
        cursor.execute("BEGIN IMMEDIATE" if write else "BEGIN")
        try:
            yield cursor
        except BaseException:
            self.connection.rollback()
            raise
        self.connection.commit()

    @staticmethod
    def lock_schema(cursor):
        """Nothing more: the write transaction holds the only lock."""

    @staticmethod
    def has_table(cursor, name):
        """Whether the store has the table."""
        cursor.execute("SELECT 1 FROM sqlite_master WHERE type = 'table' AND name = ?", (name,))
        return cursor.fetchone() is not None

    @staticmethod
    def rows(cursor, statement, values, size):
        """The rows a statement selects, read from SQLite as they are used,
        `size` at a time; a cursor of their own beside `cursor`."""
        reader = cursor.connection.cursor()
        reader.arraysize = size
        try:
            reader.execute(statement, values)
            yield from reader
        finally:
            reader.close()

    @staticmethod
    def insert(cursor, table, columns, key, rows):
        """Insert the rows (values of the (name, type) columns) where their
        key is not there already; how many were inserted."""
        if not rows:
            return 0
        cursor.executemany(f"INSERT INTO {table} ({', '.join(name for name, _ in columns)}) "
                           f"VALUES ({', '.join('?' for _ in columns)}) "
                           f"ON CONFLICT ({key}) DO NOTHING", rows)
        return max(cursor.rowcount, 0)

    @staticmethod
    def document(value):
        """A stored document as Python data."""
        return json.loads(value)

    @staticmethod
    def describe(error):
        """A database error in words."""
        return str(error)

    def close(self):
        """Close the connection."""
        self.connection.close()


def create_file(path, default):
    """Create the store's file, readable by its user only, where it is
    missing; the default one's directories too."""
    if default:
        os.makedirs(os.path.dirname(path), mode=DIRECTORY_MODE, exist_ok=True)
    os.close(os.open(path, os.O_RDWR | os.O_CREAT | os.O_CLOEXEC, FILE_MODE))


def wal_mode(connection):
    """Put the file in WAL mode; the journal mode it is in then. A new file
    that another tool puts in WAL mode at the same time is busy, and SQLite
    does not wait for it there: this waits up to BUSY_SECONDS."""
    deadline = time.monotonic() + BUSY_SECONDS
    while True:
        try:
            return connection.execute("PRAGMA journal_mode = WAL").fetchone()[0]
        except sqlite3.OperationalError as error:
            if error.sqlite_errorcode != sqlite3.SQLITE_BUSY or time.monotonic() > deadline:
                raise
        time.sleep(RETRY_SECONDS)


def connect(url, create):
    """The backend of a sqlite:/// URL; UsageError where the file cannot be
    made or opened as a SQLite database, or is missing where a reader would
    have made an empty one (of a mistyped name, say)."""
    path = store_url.sqlite_path(url)
    if not create and not os.path.exists(path):
        raise UsageError(f"store {store_url.masked(url)}: no store at {path}; `run --db` and "
                         "`store` make one")
    try:
        create_file(path, url == store_url.default_url())
        # As a path, never the name of a database in memory (":memory:").
        connection = sqlite3.connect(os.path.abspath(path), timeout=BUSY_SECONDS,
                                     isolation_level=None)
    except (OSError, sqlite3.Error) as error:
        raise UsageError(f"store {store_url.masked(url)}: cannot open {path}: "
                         f"{getattr(error, 'strerror', None) or error}") from None
    try:
        mode = wal_mode(connection)
        connection.execute("PRAGMA foreign_keys = ON")
    except sqlite3.Error as error:
        connection.close()
        raise UsageError(f"store {store_url.masked(url)}: {path} is not a usable SQLite "
                         f"database: {error}") from None
    if mode != "wal":
        connection.close()
        raise UsageError(f"store {store_url.masked(url)}: {path} cannot be shared by writers "
                         f"(journal mode {mode}, not WAL)")
    return Backend(connection)
