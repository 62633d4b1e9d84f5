"""The embedded store: one SQLite file through Python's sqlite3, in WAL
mode so that several tools on one machine can write at once. WAL needs
shared memory between them, so the file belongs on a local disk, never a
network file system. Writers open it read-write and set WAL; readers open
it read-only and change nothing, so that a store on a read-only file
system, or another user's, can be read."""
import contextlib
import errno
import json
import os
import sqlite3
import time
import urllib.parse

from .. import UsageError
from . import url as store_url

# A writer waits this long for another to finish before it gives up.
BUSY_SECONDS = 60
RETRY_SECONDS = 0.01
# The store holds what the user measured: theirs alone to read.
FILE_MODE = 0o600
DIRECTORY_MODE = 0o700
# The files SQLite keeps beside a store in WAL mode: the log of changes not
# yet in the file, and the shared memory that says what of it to read.
WAL_SUFFIX, SHM_SUFFIX = "-wal", "-shm"
# A reader's URI parameters: read-only; and, where SQLite cannot make the
# shared memory beside the store and there is no log to read, the file
# alone, as it is (no other process changes it meanwhile).
READ_ONLY, IMMUTABLE = "mode=ro", "mode=ro&immutable=1"
# What a reader asks first: reading the schema opens the file for real.
PROBE = "SELECT count(*) FROM sqlite_master"
# SQLite's primary result codes, the low byte of an extended one.
PRIMARY = 0xFF
FULL, IO_ERROR, READ_ONLY_CODE, CANNOT_OPEN, PERMISSION = (
    sqlite3.SQLITE_FULL, sqlite3.SQLITE_IOERR, sqlite3.SQLITE_READONLY, sqlite3.SQLITE_CANTOPEN,
    sqlite3.SQLITE_PERM)
# The codes of a reader that could not open the shared memory: the file
# could be read, the files beside it not.
SHARED_MEMORY_REFUSED = (READ_ONLY_CODE, CANNOT_OPEN)
DISK_FULL = "the disk is full"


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

    def __init__(self, connection, path, read_only):
        self.connection = connection
        self.path = path
        self.read_only = read_only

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
    def reader(cursor, size):
        """A cursor of its own beside `cursor`, which reads the rows it
        selects from SQLite as they are used, `size` at a time."""
        reader = cursor.connection.cursor()
        reader.arraysize = size
        return reader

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

    def describe(self, error):
        """A database error in words: a full disk and a store this user may
        not write named as such."""
        return named(error, self.path) or str(error)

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


def named(error, path):
    """An error of SQLite's or the system's on the store's file in words
    where it is a full disk, a read-only file system or a file or
    directory this user may not write; else None."""
    code = getattr(error, "sqlite_errorcode", None)
    number = getattr(error, "errno", None)
    primary = None if code is None else code & PRIMARY
    if number == errno.ENOSPC or primary == FULL or (primary == IO_ERROR and no_room(path)):
        return f"cannot write {path}: {DISK_FULL}"
    refused = primary in (READ_ONLY_CODE, CANNOT_OPEN, PERMISSION)
    if number == errno.EROFS or (refused and on_read_only(path)):
        return f"cannot write {path}: its file system is read-only"
    if number in (errno.EACCES, errno.EPERM) or refused:
        why = not_allowed(path)
        if why is not None:
            return f"cannot write {path}: permission denied: {why}"
    return None


def no_room(path):
    """Whether the store's file system has no room left for this user."""
    try:
        return os.statvfs(os.path.dirname(os.path.abspath(path))).f_bavail == 0
    except OSError:
        return False


def on_read_only(path):
    """Whether the store's file system is mounted read-only."""
    try:
        return bool(os.statvfs(os.path.dirname(os.path.abspath(path))).f_flag & os.ST_RDONLY)
    except OSError:
        return False


def not_allowed(path):
    """What of the store's file and directory this user may not write; None
    where both may be written."""
    directory = os.path.dirname(os.path.abspath(path))
    if os.path.exists(path) and not os.access(path, os.W_OK):
        return "this user may not write the file"
    if not os.access(directory, os.W_OK | os.X_OK):
        return (f"this user may not write its directory {directory}, where SQLite keeps its "
                "journal beside the file")
    return None


def connect(url, create, write=True):
    """The backend of a sqlite:/// URL, read-write or, for a reader
    (`write` false), read-only; UsageError where the file cannot be made or
    opened as a SQLite database, or is missing where a reader would have
    made an empty one (of a mistyped name, say)."""
    path = store_url.sqlite_path(url)
    if not create and not os.path.exists(path):
        raise UsageError(f"store {store_url.masked(url)}: no store at {path}; `run --db` and "
                         "`store` make one")
    if not write:
        return Backend(read_only_connection(url, path), path, True)
    try:
        create_file(path, url == store_url.default_url())
        # As a path, never the name of a database in memory (":memory:").
        connection = sqlite3.connect(os.path.abspath(path), timeout=BUSY_SECONDS,
                                     isolation_level=None)
    except (OSError, sqlite3.Error) as error:
        raise UsageError(f"store {store_url.masked(url)}: " + (
            named(error, path) or f"cannot open {path}: "
            f"{getattr(error, 'strerror', None) or error}")) from None
    try:
        mode = wal_mode(connection)
        connection.execute("PRAGMA foreign_keys = ON")
    except sqlite3.Error as error:
        connection.close()
        raise UsageError(f"store {store_url.masked(url)}: {unusable(error, path)}") from None
    if mode != "wal":
        connection.close()
        raise UsageError(f"store {store_url.masked(url)}: {path} cannot be shared by writers "
                         f"(journal mode {mode}, not WAL)")
    return Backend(connection, path, False)


def unusable(error, path):
    """Why a file SQLite opened for writing cannot be used: what named()
    finds, else that it is not a usable database."""
    return named(error, path) or not_a_database(error, path)


def not_a_database(error, path):
    """That the file is no SQLite database this tool can use, and why."""
    return f"{path} is not a usable SQLite database: {error}"


def read_only_connection(url, path):
    """A read-only connection to the store, which changes nothing of it
    (nor sets WAL). Where this user cannot make the shared memory of a
    store in WAL mode beside it (a directory they may not write, a
    read-only file system, a full disk), the file is read alone when there is no log
    beside it (or an empty one, as a read-only connection leaves); with a
    log, that cannot be read, and UsageError says why."""
    shown = store_url.masked(url)
    try:
        os.close(os.open(path, os.O_RDONLY | os.O_CLOEXEC))
    except OSError as error:
        why = "permission denied" if error.errno == errno.EACCES else error.strerror
        raise UsageError(f"store {shown}: cannot read {path}: {why}") from None
    try:
        return probed(path, READ_ONLY)
    except sqlite3.Error as error:
        full = error.sqlite_errorcode & PRIMARY in (FULL, IO_ERROR) and no_room(path)
        if error.sqlite_errorcode & PRIMARY not in SHARED_MEMORY_REFUSED and not full:
            raise UsageError(f"store {shown}: {not_a_database(error, path)}") from None
    if has_log(path):
        directory = os.path.dirname(os.path.abspath(path))
        cannot = (f"cannot be made in {directory}: {DISK_FULL}" if full else
                  f"this user can neither read nor make in {directory}")
        raise UsageError(
            f"store {shown}: cannot read {path}: changes not yet in it are in "
            f"{path + WAL_SUFFIX}, and reading them needs {path + SHM_SUFFIX}, which {cannot}: "
            "let the store's owner run a writer (`store`, `run --db`), which puts the "
            "changes in the file when it ends, or read a copy of both files in a directory "
            "of one's own")
    try:
        return probed(path, IMMUTABLE)
    except sqlite3.Error as error:
        raise UsageError(f"store {shown}: {not_a_database(error, path)}") from None


def has_log(path):
    """Whether a log of changes not yet in the file lies beside it."""
    try:
        return os.stat(path + WAL_SUFFIX).st_size > 0
    except FileNotFoundError:
        return False
    except OSError:
        return True


def probed(path, parameters):
    """A connection to the file through a URI with these parameters, which
    has read the schema."""
    uri = f"file:{urllib.parse.quote(os.path.abspath(path))}?{parameters}"
    connection = sqlite3.connect(uri, uri=True, timeout=BUSY_SECONDS, isolation_level=None)
    try:
        connection.execute(PROBE).fetchone()
    except sqlite3.Error:
        connection.close()
        raise
    return connection
