"""The results store: every series kept with the columns that queries
need beside its whole JSON document, in SQLite or PostgreSQL alike. A
series' id is the SHA-256 of its canonical JSON, so storing it again stores
nothing. The schema carries its version: an older store is migrated
forward, a newer one refused. Every value reaches the database as a
parameter, never as text of a statement."""
import contextlib
import datetime
import hashlib
import json
import math
import re
import typing

from .. import UsageError
from ..files import exports
from . import url as store_url
from ..files.received import node_of, parse_time

# The statements that bring a store from each version to the next; a new
# store goes through all of them. "?" marks a parameter in every backend.
MIGRATIONS = (
    ("CREATE TABLE series (id TEXT PRIMARY KEY, kind TEXT NOT NULL, node TEXT NOT NULL,"
     " host TEXT, cpu_model TEXT, build TEXT, began TEXT NOT NULL, status TEXT NOT NULL,"
     " copies INTEGER NOT NULL, median DOUBLE PRECISION, stored TEXT NOT NULL,"
     " document {document} NOT NULL)",
     "CREATE INDEX series_node_began ON series (node, began)"),
    ("CREATE TABLE accepted (id TEXT PRIMARY KEY REFERENCES series (id),"
     " accepted TEXT NOT NULL)",),
)
SCHEMA_VERSION = len(MIGRATIONS)
VERSION_TABLE = "matbench_schema"
COLUMNS = ("id", "kind", "node", "host", "cpu_model", "build", "began", "status", "copies",
           "median", "stored", "document")
SELECTED = "id, kind, node, build, began, copies, median, status, document"
ID_CHARS = 64
MIN_PREFIX = 4
# The digits of an id that tables show: enough to find it again.
SHOWN_ID = 12
HEX = re.compile(r"[0-9a-f]+")
# What tells builds apart in one line.
BUILD_PARTS = ("compiler", "build_type", "revision")
UTC = datetime.timezone.utc


class Entry(typing.NamedTuple):
    """A stored series with the columns its readers use."""
    id: str
    kind: str
    node: str
    date: datetime.datetime
    build: typing.Optional[str]
    copies: int
    median: typing.Optional[float]
    status: str
    document: dict


def canonical(document):
    """The document's canonical JSON: keys sorted, no spaces, UTF-8."""
    return json.dumps(document, sort_keys=True, separators=(",", ":"), ensure_ascii=False,
                      allow_nan=False)


def series_id(document):
    """The id of a series: the SHA-256 of its canonical JSON."""
    return hashlib.sha256(canonical(document).encode("utf-8")).hexdigest()


def date_text(moment):
    """A time as the store keeps it: in UTC to the microsecond, the year in
    four digits, so that text sorts as time. OverflowError for a time whose
    UTC falls outside the years 1 to 9999."""
    return moment.astimezone(UTC).isoformat(timespec="microseconds")


def texts_and_numbers(document):
    """Every text (keys too) and number of a JSON document."""
    pending = [document]
    while pending:
        value = pending.pop()
        if isinstance(value, dict):
            pending.extend(value)
            pending.extend(value.values())
        elif isinstance(value, list):
            pending.extend(value)
        elif isinstance(value, (str, float)):
            yield value


def problem(document):
    """Why a checked document cannot be stored, in a few words, or None:
    a NUL character (which PostgreSQL keeps in no text), a number beyond
    JSON's (1e999 reads as infinite), a date that is no usable time."""
    for value in texts_and_numbers(document):
        if isinstance(value, str) and "\0" in value:
            return "a text holds a NUL character, which the store cannot keep"
        if isinstance(value, float) and not math.isfinite(value):
            return "a number is too large to be kept"
    date = parse_time(document["context"].get("date"))
    if date is None:
        return "context.date is not an ISO 8601 time"
    try:
        date_text(date)
    except OverflowError:
        return "context.date is out of the range of times"
    return None


def build_line(build):
    """A build description in one line: compiler, build type, revision."""
    if not isinstance(build, dict):
        return None
    parts = [text_or_none(build.get(key)) for key in BUILD_PARTS]
    return " ".join(part for part in parts if part) or None


def own_build(document):
    """The build of the program that a document measured; that of the
    first program of an interleaved run."""
    if document.get("kind") == "interleaved":
        return document["programs"][0]["context"].get("build")
    return document["context"].get("build")


def median_of(document):
    """The median rate of a one-program series; None for other kinds."""
    summary = document.get("summary") if document.get("kind", "series") == "series" else None
    gflops = summary.get("gflops") if isinstance(summary, dict) else None
    value = gflops.get("median") if isinstance(gflops, dict) else None
    number = type(value) in (int, float) and exports.is_finite(value)
    return float(value) if number else None


def text_or_none(value):
    """A context's text for a column of text; None for anything else."""
    return value if isinstance(value, str) else None


def copies_of(context):
    """How many copies each run ran; 1 for single runs."""
    value = context.get("copies")
    return value if type(value) is int and value >= 1 else 1


def row(document, stored):
    """The values of a document's columns, in COLUMNS' order."""
    found = problem(document)
    if found is not None:
        raise UsageError(f"the series cannot be stored: {found}")
    context = document["context"]
    return (series_id(document), document.get("kind", "series"), node_of(context) or "unknown",
            text_or_none(context.get("host")), text_or_none(context.get("cpu_model")),
            build_line(own_build(document)), date_text(parse_time(context["date"])),
            document["status"],
            copies_of(context),
            median_of(document), stored, canonical(document))


class Store:
    """An open store, through a backend of its kind."""

    def __init__(self, backend, url):
        self.backend = backend
        self.url = url

    def failure(self, error):
        """UsageError for a database error, naming the store masked."""
        text = self.backend.describe(error).replace(self.backend.secret or "\0", store_url.MASK)
        return UsageError(f"store {store_url.masked(self.url)}: {text}")

    @contextlib.contextmanager
    def transaction(self, write=False):
        """A block whose statements are committed together or not at all;
        a database error becomes a UsageError."""
        try:
            with self.backend.transaction(write) as cursor:
                yield cursor
        except self.backend.errors as error:
            raise self.failure(error) from None

    def prepare(self):
        """Migrate the store to this schema version; refuse a newer one.
        The version is read again under the schema's lock, which a writer
        that found it old takes: two tools opening a new store at once
        create its tables once."""
        with self.transaction() as cursor:
            if self.version(cursor) == SCHEMA_VERSION:
                return
        with self.transaction(write=True) as cursor:
            self.backend.lock_schema(cursor)
            version = self.version(cursor)
            if version > SCHEMA_VERSION:
                raise UsageError(
                    f"store {store_url.masked(self.url)} has schema version {version}; this "
                    f"matbench-runs knows versions up to {SCHEMA_VERSION}: use a newer one")
            if version == 0:
                cursor.execute(f"CREATE TABLE {VERSION_TABLE} (version INTEGER NOT NULL)")
            for statements in MIGRATIONS[version:]:
                for statement in statements:
                    cursor.execute(statement.format(document=self.backend.DOCUMENT_TYPE))
            if version < SCHEMA_VERSION:
                self.execute(cursor, f"DELETE FROM {VERSION_TABLE}")
                self.execute(cursor, f"INSERT INTO {VERSION_TABLE} (version) VALUES (?)",
                             (SCHEMA_VERSION,))

    def version(self, cursor):
        """The store's schema version; 0 for a store without tables."""
        if not self.backend.has_table(cursor, VERSION_TABLE):
            return 0
        cursor.execute(f"SELECT version FROM {VERSION_TABLE}")
        found = cursor.fetchone()
        return 0 if found is None else found[0]

    def execute(self, cursor, statement, values=()):
        """A statement with its values as parameters."""
        cursor.execute(self.backend.statement(statement), values)

    def add(self, documents):
        """Store the documents in one transaction; (how many were new, how
        many were stored already)."""
        stored = date_text(datetime.datetime.now(UTC))
        rows = [row(document, stored) for document in documents]
        added = 0
        marks = ", ".join("?" for _ in COLUMNS)
        with self.transaction(write=True) as cursor:
            for values in rows:
                self.execute(cursor, f"INSERT INTO series ({', '.join(COLUMNS)}) VALUES "
                             f"({marks}) ON CONFLICT (id) DO NOTHING", values)
                added += max(cursor.rowcount, 0)
        return added, len(rows) - added

    def entries(self, host=None, since=None, kinds=("series",)):
        """The stored series, oldest first: of a node, from a time, of
        these kinds."""
        if not kinds:
            return []
        conditions = [f"kind IN ({', '.join('?' for _ in kinds)})"]
        values = list(kinds)
        if host is not None:
            conditions.append("node = ?")
            values.append(host)
        if since is not None:
            conditions.append("began >= ?")
            values.append(date_text(since))
        return self.select(f"WHERE {' AND '.join(conditions)} ORDER BY began, id", values)

    def latest(self, finished):
        """The series of each node from its newest one of a finished status
        on (all of a node without one), oldest first: what a fleet judges,
        without reading each node's whole history. Series that began at one
        time tell nothing of which came last, so such a time is passed
        over, as the fleet passes over them."""
        marks = ", ".join("?" for _ in finished)
        return self.select(
            "WHERE kind = ? AND began >= COALESCE((SELECT max(other.began) FROM series other "
            f"WHERE other.node = series.node AND other.kind = ? AND other.status IN ({marks}) "
            "AND (SELECT count(*) FROM series twin WHERE twin.node = other.node AND "
            "twin.kind = ? AND twin.began = other.began) = 1), '') ORDER BY began, id",
            ("series", "series", *finished, "series"))

    def select(self, condition, values):
        """The entries of the series that a condition picks."""
        with self.transaction() as cursor:
            self.execute(cursor, f"SELECT {SELECTED} FROM series {condition}", values)
            return [self.entry(found) for found in cursor.fetchall()]

    def entry(self, found):
        """An Entry of a selected row."""
        identity, kind, node, build, began, copies, median, status, document = found
        return Entry(identity, kind, node, parse_time(began), build, copies, median, status,
                     self.backend.document(document))

    def find(self, text):
        """The series whose id begins with the text; UsageError where none
        or more than one does."""
        if not (MIN_PREFIX <= len(text) <= ID_CHARS and HEX.fullmatch(text)):
            raise UsageError(f"{text!r} is not a series id (at least {MIN_PREFIX} of the "
                             "hexadecimal digits that `history` shows)")
        found = self.select("WHERE substr(id, 1, ?) = ? ORDER BY id", (len(text), text))
        if len(found) != 1:
            what = "no series" if not found else f"{len(found)} series"
            raise UsageError(f"{what} in store {store_url.masked(self.url)} with an id that "
                             f"begins with {text}")
        return found[0]

    def accept(self, ids):
        """Mark series as accepted baselines."""
        when = date_text(datetime.datetime.now(UTC))
        with self.transaction(write=True) as cursor:
            for identity in ids:
                self.execute(cursor, "INSERT INTO accepted (id, accepted) VALUES (?, ?) "
                             "ON CONFLICT (id) DO NOTHING", (identity, when))

    def accepted(self):
        """The ids of the accepted series."""
        with self.transaction() as cursor:
            cursor.execute("SELECT id FROM accepted")
            return {found[0] for found in cursor.fetchall()}

    def accepted_entries(self):
        """The accepted series, oldest first: a fleet's baseline."""
        return self.select("WHERE id IN (SELECT id FROM accepted) AND kind = ? "
                           "ORDER BY began, id", ("series",))


def backend_for(url, create):
    """The backend of the URL's kind, connected; UsageError if it cannot be.
    A server's database is never made: its administrator makes it."""
    if store_url.kind_of(url) == store_url.SQLITE:
        from . import sqlite
        return sqlite.connect(url, create)
    from . import postgres
    return postgres.connect(url)


@contextlib.contextmanager
def opened(url, create=True):
    """The store at the URL, ready for this schema version, closed after;
    a reader's (create False) must exist."""
    backend = backend_for(url, create)
    try:
        found = Store(backend, url)
        found.prepare()
        yield found
    finally:
        backend.close()
