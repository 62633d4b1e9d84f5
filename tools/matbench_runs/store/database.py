"""The results store: every series kept with the columns that queries
need beside its whole JSON document, and the points of history's lines
(points.py), in SQLite or PostgreSQL alike. A
series' id is the SHA-256 of its canonical JSON, so storing it again stores
nothing. The schema carries its version: an older store is migrated
forward, a newer one refused. Every value reaches the database as a
parameter, never as text of a statement."""
import contextlib
import datetime
import hashlib
import itertools
import json
import math
import os
import re
import typing

from .. import UsageError
from . import points, url as store_url, writer
from ..files.received import node_of, parse_time
from .points import INTERLEAVED, SERIES, build_line, median_of, text_or_none


def selected_rows(backend, cursor, statement, values):
    """The rows a statement selects, read as they are used, BATCH at a
    time, through the backend's reader in the transaction of `cursor`."""
    reader = backend.reader(cursor, BATCH)
    try:
        reader.execute(backend.statement(statement), values)
        yield from reader
    finally:
        reader.close()


def fill_points(store, cursor):
    """The points of the series stored before there were points, read and
    written a batch at a time."""
    found = selected_rows(store.backend, cursor, "SELECT id, node, copies, began, document "
                          "FROM series WHERE kind IN (?, ?)", (SERIES, INTERLEAVED))
    try:
        for chunk in batches(found, batch_size()):
            store.insert_points(cursor, [
                values for identity, node, copies, began, document in chunk
                for values in points.point_rows(identity, node, copies, began,
                                          store.backend.document(document))])
    finally:
        found.close()


# The statements that bring a store from each version to the next, and the
# functions of (store, cursor) that fill what they made; a new store goes
# through all of them. "?" marks a parameter in every backend; {document}
# and {text} are the backend's types of a document and of a text ordered
# as Python orders it.
MIGRATIONS = (
    ("CREATE TABLE series (id TEXT PRIMARY KEY, kind TEXT NOT NULL, node TEXT NOT NULL,"
     " host TEXT, cpu_model TEXT, build TEXT, began TEXT NOT NULL, status TEXT NOT NULL,"
     " copies INTEGER NOT NULL, median DOUBLE PRECISION, stored TEXT NOT NULL,"
     " document {document} NOT NULL)",
     "CREATE INDEX series_node_began ON series (node, began)"),
    ("CREATE TABLE accepted (id TEXT PRIMARY KEY REFERENCES series (id),"
     " accepted TEXT NOT NULL)",),
    ("CREATE TABLE points (id TEXT NOT NULL REFERENCES series (id), program {text} NOT NULL,"
     " node {text} NOT NULL, copies INTEGER NOT NULL, began {text} NOT NULL, build TEXT,"
     " median DOUBLE PRECISION, cv DOUBLE PRECISION, min DOUBLE PRECISION,"
     " max DOUBLE PRECISION, status TEXT NOT NULL, warnings TEXT NOT NULL,"
     " PRIMARY KEY (id, program))",
     # History's order, and a node's lines within it.
     "CREATE INDEX points_line ON points (node, copies, program, began, id)",
     # Each node's series by time with their status: what latest() reads.
     "CREATE INDEX series_latest ON series (kind, node, began, status)",
     fill_points),
)
SCHEMA_VERSION = len(MIGRATIONS)
VERSION_TABLE = "matbench_schema"
# The columns of each table that a store fills, with their types.
SERIES_COLUMNS = (("id", "text"), ("kind", "text"), ("node", "text"), ("host", "text"),
                  ("cpu_model", "text"), ("build", "text"), ("began", "text"), ("status", "text"),
                  ("copies", "integer"), ("median", "double precision"), ("stored", "text"),
                  ("document", "document"))
# Where the time of the import goes in a series' values.
STORED_AT = [name for name, _ in SERIES_COLUMNS].index("stored")
POINT_TYPES = {"copies": "integer", "median": "double precision", "cv": "double precision",
               "min": "double precision", "max": "double precision"}
POINT_COLUMNS = tuple((name, POINT_TYPES.get(name, "text")) for name in points.COLUMNS)
SELECTED = "id, kind, node, build, began, copies, median, status, document"
# Documents a store imports in one transaction, and the variable that
# sets another number (a test's batches of a few).
BATCH = 1000
BATCH_VARIABLE = "MATBENCH_STORE_BATCH"
# New series from which an import ends by making the statistics that the
# backend plans with: a site's night; a run's own series are left to the
# server's own upkeep.
ANALYZED_IMPORT = 1000
# Ids asked for in one statement, within every backend's parameters.
IDS_AT_ONCE = 500
ID_CHARS = 64
MIN_PREFIX = 4
# The digits of an id that tables show: enough to find it again.
SHOWN_ID = 12
HEX = re.compile(r"[0-9a-f]+")
# The integers every backend's INTEGER column takes: PostgreSQL's, of 32
# bits, the narrower (SQLite's takes 64).
MIN_INTEGER, MAX_INTEGER = -(1 << 31), (1 << 31) - 1
# The columns that may be NULL; every other column of a row needs a value.
NULLABLE = frozenset(("host", "cpu_model", "build", "median", "cv", "min", "max"))
# The deepest nesting of objects and lists in a document the store keeps, the
# document itself 1 deep: a series nests a few levels, and a reader
# decodes what is stored within the interpreter's limit of recursion
# (1,000 calls, its own among them).
MAX_DEPTH = 100
# The types of a document's objects and lists, as JSON reads them.
CONTAINERS = (dict, list)
# What a column of each type takes, in words.
TAKES = {"integer": f"a whole number from {MIN_INTEGER} to {MAX_INTEGER}",
         "double precision": "a finite number", "text": "a text", "document": "a text"}
# JSON's escape of a NUL character, where it is not an escaped backslash
# followed by "u0000".
ESCAPED_NUL = re.compile(r"(?<!\\)(?:\\\\)*\\u0000")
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


class Encoded(typing.NamedTuple):
    """A document that can be stored, with its canonical JSON, its id and
    its time as the store keeps it (date_text)."""
    document: dict
    text: str
    id: str
    began: str


class Prepared(typing.NamedTuple):
    """The rows of a document that can be stored, made without the store
    (by a process that reads files, say): the values of its series in
    SERIES_COLUMNS' order, with None where the time it is stored goes,
    and those of its points."""
    series: tuple
    points: list


class Unstorable(ValueError):
    """Why a document cannot be stored, in a few words."""


class BatchFailed(UsageError):
    """A batch that kept nothing of itself, after `added` new series and
    `had` stored already in the batches before it; `size` is None where
    the documents could not all be read."""

    def __init__(self, error, added, had, size):
        super().__init__(str(error))
        self.added, self.had, self.size = added, had, size


def canonical(document):
    """The document's canonical JSON: keys sorted, no spaces, UTF-8.
    ValueError for a number beyond JSON's."""
    return json.dumps(document, sort_keys=True, separators=(",", ":"), ensure_ascii=False,
                      allow_nan=False)


def identity_of(text):
    """The id of a series of this canonical JSON: its SHA-256."""
    return hashlib.sha256(text.encode("utf-8")).hexdigest()


def series_id(document):
    """The id of a series: the SHA-256 of its canonical JSON."""
    return identity_of(canonical(document))


def date_text(moment):
    """A time as the store keeps it: in UTC to the microsecond, the year in
    four digits, so that text sorts as time. OverflowError for a time whose
    UTC falls outside the years 1 to 9999."""
    return moment.astimezone(UTC).isoformat(timespec="microseconds")


def encode(document):
    """The document encoded once for the store; Unstorable where it cannot
    be kept: nesting deeper than MAX_DEPTH (which a reader may not decode),
    a number beyond JSON's (1e999 reads as infinite), a NUL character in a
    text (which PostgreSQL keeps in no text), a lone surrogate (half of a
    UTF-16 pair, which no UTF-8 text holds), a date that is no usable time.
    The JSON text and its UTF-8 show the number, the NUL and the surrogate
    without walking the document again."""
    if nested_beyond(document, MAX_DEPTH):
        raise Unstorable(f"it is nested too deeply to be kept (more than {MAX_DEPTH} levels)")
    try:
        text = canonical(document)
    except ValueError:
        raise Unstorable("a number is too large to be kept") from None
    # The search of the text for the escape alone is many times faster.
    if "\\u0000" in text and ESCAPED_NUL.search(text):
        raise Unstorable("a text holds a NUL character, which the store cannot keep")
    try:
        identity = identity_of(text)
    except UnicodeEncodeError:
        raise Unstorable("a text holds a lone surrogate, which is no character") from None
    date = parse_time(document["context"].get("date"))
    if date is None:
        raise Unstorable("context.date is not an ISO 8601 time")
    try:
        began = date_text(date)
    except OverflowError:
        raise Unstorable("context.date is out of the range of times") from None
    return Encoded(document, text, identity, began)


def nested_beyond(document, depth):
    """Whether objects and lists nest deeper than `depth` in the document
    (of JSON's types): a level at a time, without recursion, each
    container once."""
    level = [document]
    for _ in range(depth):
        below = []
        for value in level:
            below += [child for child in (value.values() if type(value) is dict else value)
                      if type(child) in CONTAINERS]
        if not below:
            return False
        level = below
    return True


def own_build(document):
    """The build of the program that a document measured; that of the
    first program of an interleaved run."""
    if document.get("kind") == INTERLEAVED:
        return document["programs"][0]["context"].get("build")
    return document["context"].get("build")


def stored_copies(context):
    """How many copies each run ran; 1 for single runs."""
    value = context.get("copies")
    return value if type(value) is int and value >= 1 else 1


def prepared(given):
    """The Prepared rows of a document, an Encoded one or Prepared rows;
    UsageError for a document that cannot be stored."""
    if isinstance(given, Prepared):
        return given
    try:
        return rows_of(given if isinstance(given, Encoded) else encode(given))
    except Unstorable as why:
        raise UsageError(f"the series cannot be stored: {why}") from None


def rows_of(encoded):
    """The Prepared rows of an Encoded document; Unstorable where a column
    cannot take its value, which would fail the whole batch in the
    database."""
    document = encoded.document
    context = document["context"]
    node, copies, began = node_of(context) or "unknown", stored_copies(context), encoded.began
    found = Prepared((encoded.id, document.get("kind", SERIES), node,
                      text_or_none(context.get("host")), text_or_none(context.get("cpu_model")),
                      build_line(own_build(document)), began, document["status"], copies,
                      median_of(document), None, encoded.text),
                     points.point_rows(encoded.id, node, copies, began, document))
    check_values(SERIES_COLUMNS, found.series, skipped=STORED_AT)
    for values in found.points:
        check_values(POINT_COLUMNS, values)
    return found


def check_values(columns, values, skipped=None):
    """Unstorable where a value is not one that its (name, type) column
    takes in every backend; the value at position `skipped` is filled in
    later."""
    for position, ((name, kind), value) in enumerate(zip(columns, values)):
        if position == skipped:
            continue
        if value is None:
            if name not in NULLABLE:
                raise Unstorable(f"its {name} is missing")
        elif not takes(kind, value):
            raise Unstorable(f"its {name} is not {TAKES[kind]}")


def takes(kind, value):
    """Whether a column of the type takes the value (not None)."""
    if kind == "integer":
        return type(value) is int and MIN_INTEGER <= value <= MAX_INTEGER
    if kind == "double precision":
        return type(value) is float and math.isfinite(value)
    return type(value) is str


def stored_rows(given, stored):
    """(the values of a series' columns in SERIES_COLUMNS' order, those of
    its points) of a document, an Encoded one or Prepared rows."""
    series, found = prepared(given)
    return (*series[:STORED_AT], stored, *series[STORED_AT + 1:]), found


def failed_before(pending):
    """Raise what a batch that the writer wrote failed of: BatchFailed for
    a database's error, with what the batches before it stored."""
    if isinstance(pending.failed, UsageError):
        raise BatchFailed(pending.failed, pending.added, pending.had, pending.size) from None
    if pending.failed is not None:
        raise pending.failed


def batches(items, size):
    """Lists of up to `size` of the items, in their order."""
    items = iter(items)
    while chunk := list(itertools.islice(items, size)):
        yield chunk


def batch_size():
    """Documents per transaction: BATCH, or the number BATCH_VARIABLE says."""
    text = os.environ.get(BATCH_VARIABLE)
    if text is None:
        return BATCH
    if not text.isdigit() or int(text) < 1:
        raise UsageError(f"{BATCH_VARIABLE}={text!r}: not a number of documents of at least 1")
    return int(text)


def latest_query(finished, lateral=False):
    """(statement, values) of latest(): one query, without a correlated
    subquery, over series_latest in its order. Each time of each node is
    counted, with whether a series of it finished; each node's newest time
    of one series, finished, is where its series start (all of them for a
    node without one). Grouping is used rather than a window function:
    SQLite's window functions take twice the time of grouping in an
    index's order. Where `lateral`, each node's series from that time on
    are read through a lateral subquery that cannot be merged into the
    join (OFFSET 0): a planner that guesses a third of the table for such
    a range (PostgreSQL's) would otherwise read the whole table, documents
    and all, for the few series each node has there."""
    marks = ", ".join("?" for _ in finished)
    timed = (f"WITH timed AS (SELECT node, began, count(*) AS alike, max(CASE WHEN status IN "
             f"({marks}) THEN 1 ELSE 0 END) AS done FROM series WHERE kind = ? "
             "GROUP BY node, began), "
             "newest AS (SELECT node, max(CASE WHEN alike = 1 AND done = 1 THEN began END) "
             "AS began FROM timed GROUP BY node) ")
    selected = ", ".join(f"series.{name}" for name in SELECTED.split(", "))
    if lateral:
        joined = (f"SELECT {selected} FROM newest CROSS JOIN LATERAL (SELECT {SELECTED} "
                  "FROM series WHERE kind = ? AND node = newest.node "
                  "AND began >= COALESCE(newest.began, '') OFFSET 0) AS series ")
    else:
        joined = (f"SELECT {selected} FROM newest JOIN series ON series.kind = ? "
                  "AND series.node = newest.node "
                  "AND series.began >= COALESCE(newest.began, '') ")
    return timed + joined + "ORDER BY series.began, series.id", (*finished, SERIES, SERIES)


def of_node_since(host, since):
    """([condition], [value]) that keep the rows of a node (None: all) that
    began at or after a time (None: ever)."""
    conditions, values = [], []
    if host is not None:
        conditions.append("node = ?")
        values.append(host)
    if since is not None:
        conditions.append("began >= ?")
        values.append(date_text(since))
    return conditions, values


def points_query(backend, host, since, build):
    """(statement, values) of points(): over points_line in its order,
    which serves a node's lines too."""
    conditions, values = of_node_since(host, since)
    if build is not None:
        conditions.append(backend.CONTAINS.format("build"))
        values.append(build)
    where = f"WHERE {' AND '.join(conditions)} " if conditions else ""
    return (f"SELECT {', '.join(points.COLUMNS)} FROM points {where}"
            "ORDER BY node, copies, program, began, id", values)


class Store:
    """An open store, through a backend of its kind."""

    def __init__(self, backend, url):
        self.backend = backend
        self.url = url

    @property
    def masked_url(self):
        """The store's URL as messages show it, without its password."""
        return store_url.masked(self.url)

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
            found = self.version(cursor)
        if found == SCHEMA_VERSION:
            return
        if self.backend.read_only:
            raise UsageError(read_only_version(self.url, found))
        with self.transaction(write=True) as cursor:
            self.backend.lock_schema(cursor)
            version = self.version(cursor)
            if version > SCHEMA_VERSION:
                raise UsageError(
                    f"store {store_url.masked(self.url)} has schema version {version}; this "
                    f"matbench-runs knows versions up to {SCHEMA_VERSION}: use a newer one")
            if version == 0:
                cursor.execute(f"CREATE TABLE {VERSION_TABLE} (version INTEGER NOT NULL)")
            for steps in MIGRATIONS[version:]:
                for step in steps:
                    if callable(step):
                        step(self, cursor)
                    else:
                        cursor.execute(step.format(**self.backend.TYPES))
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

    def add(self, documents, batch=None):
        """Store the documents (any iterable of them, of Encoded ones or of
        Prepared rows), a transaction for each batch of `batch`
        (batch_size() where None), written while the next batch is read:
        (how many were new, how many were stored already). BatchFailed
        where a batch fails, or the documents raise UsageError as they are
        read: the failed batch keeps nothing of itself, the batches before
        it are kept, none after it is written. The backend's ANALYZE, if it
        has one, follows an import of ANALYZED_IMPORT new series or more,
        so that the next command's queries are planned for what it
        stored."""
        stored = date_text(datetime.datetime.now(UTC))
        chunks = batches(documents, batch_size() if batch is None else batch)
        with writer.Writer(self.write_rows, self.backend.OVERLAPPED) as pending:
            while True:
                failed_before(pending)
                chunk = None
                try:
                    chunk = next(chunks, None)
                    if chunk is None:
                        break
                    pending.put([stored_rows(given, stored) for given in chunk])
                except UsageError as error:
                    pending.finish()
                    failed_before(pending)
                    raise BatchFailed(error, pending.added, pending.had,
                                      None if chunk is None else len(chunk)) from None
            pending.finish()
            failed_before(pending)
        if pending.added >= ANALYZED_IMPORT and self.backend.ANALYZE is not None:
            with self.transaction(write=True) as cursor:
                cursor.execute(self.backend.ANALYZE)
        return pending.added, pending.had

    def write_rows(self, rows):
        """Insert a batch's rows of series and their points in one
        transaction; how many series were new."""
        with self.transaction(write=True) as cursor:
            new = self.backend.insert(cursor, "series", SERIES_COLUMNS, "id",
                                      [series for series, _ in rows])
            self.insert_points(cursor, [values for _, found in rows for values in found])
        return new

    def insert_points(self, cursor, values):
        """Insert points' rows, where they are not there already."""
        self.backend.insert(cursor, "points", POINT_COLUMNS, "id, program", values)

    def stream(self, statement, values, made):
        """made(row) of each row a statement selects, read as they are used
        through a connection of their own, in a transaction of its own: the
        store can be used meanwhile, and the rows are never all in memory."""
        backend = backend_for(self.url, create=False, write=not self.backend.read_only)
        try:
            with backend.transaction(False) as cursor:
                found = selected_rows(backend, cursor, statement, values)
                try:
                    for each in found:
                        yield made(each)
                finally:
                    found.close()
        except backend.errors as error:
            raise self.failure(error) from None
        finally:
            backend.close()

    def points(self, host=None, since=None, build=None):
        """The Points of the series and of the interleaved runs' programs, of
        a node, from a time, of a build whose description holds the text,
        ordered by node, copies, program (series first), time and id: the
        lines of history one after the other. An iterator."""
        return self.stream(*points_query(self.backend, host, since, build),
                           lambda found: points.point(found, parse_time(found[4])))

    def documents(self, ids):
        """{id: document} of the stored series asked for; those not stored
        are left out."""
        ids = list(dict.fromkeys(ids))
        found = {}
        with self.transaction() as cursor:
            for start in range(0, len(ids), IDS_AT_ONCE):
                part = ids[start:start + IDS_AT_ONCE]
                self.execute(cursor, f"SELECT id, document FROM series WHERE id IN "
                             f"({', '.join('?' for _ in part)})", part)
                found.update((identity, self.backend.document(document))
                             for identity, document in cursor.fetchall())
        return found

    def entries(self, host=None, since=None, kinds=("series",)):
        """The stored series, oldest first: of a node, from a time, of
        these kinds."""
        if not kinds:
            return []
        conditions, values = of_node_since(host, since)
        conditions.append(f"kind IN ({', '.join('?' for _ in kinds)})")
        values += kinds
        return self.select(f"WHERE {' AND '.join(conditions)} ORDER BY began, id", values)

    def latest(self, finished):
        """The series of each node from its newest one of a finished status
        on (all of a node without one), oldest first: what a fleet judges,
        without reading each node's whole history. Series that began at one
        time tell nothing of which came last, so such a time is passed
        over, as the fleet passes over them. An iterator."""
        return self.stream(*latest_query(finished, self.backend.LATERAL), self.entry)

    def series_times(self, newest=False):
        """(id, began) of every stored series, oldest first (or newest
        first), without their documents: what tells the nights a store
        holds apart. An iterator."""
        order = "began DESC, id DESC" if newest else "began, id"
        return self.stream(f"SELECT id, began FROM series WHERE kind = ? ORDER BY {order}",
                           (SERIES,), lambda found: (found[0], parse_time(found[1])))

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


def read_only_version(url, version):
    """Why a store opened read-only, not of this schema version, is not
    read: a reader changes nothing, and its tables are not this version's."""
    shown = store_url.masked(url)
    if version == 0:
        return f"store {shown} holds nothing yet: `store` and `run --db` keep series in it"
    if version > SCHEMA_VERSION:
        return (f"store {shown} has schema version {version}; this matbench-runs knows "
                f"versions up to {SCHEMA_VERSION}: use a newer one")
    return (f"store {shown} has schema version {version}, older than this matbench-runs's "
            f"{SCHEMA_VERSION}, and a command that only reads does not change it: a writer "
            "(`store`, `run --db`) brings it forward")


def backend_for(url, create, write=True):
    """The backend of the URL's kind, connected; UsageError if it cannot be.
    A server's database is never made: its administrator makes it. A
    SQLite file is opened read-only where `write` is false."""
    if store_url.kind_of(url) == store_url.SQLITE:
        from . import sqlite
        return sqlite.connect(url, create, write)
    from . import postgres
    return postgres.connect(url)


@contextlib.contextmanager
def opened(url, create=True, write=True):
    """The store at the URL, ready for this schema version, closed after;
    a reader's (create False) must exist, and one that only reads (write
    False) is opened read-only where the backend can be (SQLite): it must
    be of this version, which it leaves as it is."""
    backend = backend_for(url, create, write)
    try:
        found = Store(backend, url)
        found.prepare()
        yield found
    finally:
        backend.close()
