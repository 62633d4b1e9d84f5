"""The shared store: a PostgreSQL database through Debian's psycopg2, for
a fleet whose nodes write to one server. The URL is libpq's, so the usual
environment (PGPASSFILE, PGHOST, PGSSLMODE, ...) works; the password it may
hold is kept out of every message."""
import contextlib
import itertools
import urllib.parse

from .. import UsageError
from . import url as store_url
from ..text import printable

# A server that does not answer is given up after this many seconds.
CONNECT_SECONDS = 10
# The key of the lock that serialises migrations of the schema.
SCHEMA_LOCK = 0x6d617462
# A message of the server's is cut here: one line on a terminal or two.
MAX_MESSAGE = 300
# Names of the server-side cursors of a connection.
CURSOR_NUMBERS = itertools.count()


def driver():
    """psycopg2; UsageError where it is missing."""
    try:
        import psycopg2
    except ImportError:
        raise UsageError("a PostgreSQL store needs psycopg2 (Debian: python3-psycopg2)") from None
    return psycopg2


class Backend:
    """A connection to a PostgreSQL store."""
    # The schema's types; text that is ordered compares by its characters'
    # code points, as Python and SQLite order it, whatever the database's
    # own collation.
    TYPES = {"document": "JSONB", "text": 'TEXT COLLATE "C"'}
    CONTAINS = "strpos({}, ?) > 0"
    # An import's batches are written by a thread of their own while the
    # server works and the next batch is read (store/writer.py).
    OVERLAPPED = True
    # latest() reads each node's series through a lateral subquery
    # (database.latest_query).
    LATERAL = True
    # Statistics of what latest() groups and reads, made after an import:
    # without them the server guesses a few hundred series and groups
    # them in memory, spilling to disk, rather than in the index's order.
    ANALYZE = "ANALYZE series (kind, node, began, status)"
    # Readers use the server as writers do: its roles decide who may write.
    read_only = False

    def __init__(self, connection, errors, secret, extras):
        self.connection = connection
        self.extras = extras
        self.errors = errors
        self.secret = secret

    @staticmethod
    def statement(text):
        """A statement in psycopg2's parameter style, "%s"; no statement
        holds a % or ? of its own."""
        return text.replace("?", "%s")

    @contextlib.contextmanager
    def transaction(self, write):
        """A transaction: psycopg2 begins one with the first statement."""
        del write
        try:
            with self.connection.cursor() as cursor:
                yield cursor
        except BaseException:
            self.rollback()
            raise
        self.connection.commit()

    def rollback(self):
        """Undo the transaction, where the connection still stands."""
        if not self.connection.closed:
            try:
                self.connection.rollback()
            except self.errors:
                pass

    @staticmethod
    def lock_schema(cursor):
        """Hold the schema's lock until the transaction ends."""
        cursor.execute("SELECT pg_advisory_xact_lock(%s)", (SCHEMA_LOCK,))

    @staticmethod
    def has_table(cursor, name):
        """Whether the store has the table, in the schema it creates tables
        in. Read from the catalog as of this statement: a lookup by name
        (to_regclass) may still miss a table that another writer created
        while this one waited for the schema's lock."""
        cursor.execute("SELECT EXISTS (SELECT 1 FROM pg_catalog.pg_tables WHERE schemaname = "
                       "current_schema() AND tablename = %s)", (name,))
        return cursor.fetchone()[0]

    def reader(self, cursor, size):
        """A named (server-side) cursor in the transaction of `cursor`,
        which fetches the rows it selects as they are used, `size` at a
        time."""
        del cursor
        reader = self.connection.cursor(name=f"matbench_rows_{next(CURSOR_NUMBERS)}")
        reader.itersize = size
        return reader

    def insert(self, cursor, table, columns, key, rows):
        """Insert the rows (values of the (name, type) columns) in one
        statement where their key is not there already; how many were
        inserted. Each value is cast to its column's type: a VALUES list
        would take a column of NULLs for text."""
        if not rows:
            return 0
        template = "(" + ", ".join(f"%s::{'JSONB' if kind == 'document' else kind}"
                                   for _, kind in columns) + ")"
        inserted = self.extras.execute_values(
            cursor, f"INSERT INTO {table} ({', '.join(name for name, _ in columns)}) VALUES %s "
            f"ON CONFLICT ({key}) DO NOTHING RETURNING 1", rows, template=template,
            page_size=len(rows), fetch=True)
        return len(inserted)

    @staticmethod
    def document(value):
        """A stored document: psycopg2 gives JSONB as Python data."""
        return value

    @staticmethod
    def describe(error):
        """A database error in one line: the server's own words where it
        sent them, without the statement they quote (a whole document)."""
        diagnosis = getattr(error, "diag", None)
        primary = getattr(diagnosis, "message_primary", None)
        text = str(error) if primary is None else primary
        return printable.line(" ".join(text.split()))[:MAX_MESSAGE] or type(error).__name__

    def close(self):
        """Close the connection."""
        self.connection.close()


def password_of(url):
    """The password the URL holds, if any."""
    try:
        parts = urllib.parse.urlsplit(url)
        query = urllib.parse.parse_qs(parts.query)
        return parts.password or (query.get("password") or [None])[0]
    except ValueError:
        return None


def hidden(text, secret):
    """The text without the password: whole, percent-decoded, or what
    follows an unescaped @ in it, which libpq reads as the host's name."""
    if not secret:
        return text
    for piece in (secret, urllib.parse.unquote(secret)):
        text = text.replace(piece, store_url.MASK)
    rest = secret.partition("@")[2]
    return text.replace(rest + "@", store_url.MASK + "@") if rest else text


def connect(url):
    """The backend of a postgresql:// URL; UsageError where the server
    cannot be reached or refuses the login."""
    psycopg2 = driver()
    secret = password_of(url)
    try:
        connection = psycopg2.connect(url, connect_timeout=CONNECT_SECONDS,
                                      application_name="matbench-runs")
    except psycopg2.Error as error:
        text = hidden(Backend.describe(error), secret)
        raise UsageError(f"store {store_url.masked(url)}: cannot connect: {text}") from None
    import psycopg2.extras
    return Backend(connection, (psycopg2.Error,), secret, psycopg2.extras)
