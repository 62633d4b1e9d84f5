#!/usr/bin/python3
"""The results store in a real PostgreSQL server started for the test
(pg_server.py): the cases every backend passes (store_cases.py), and the
server's own: a wrong password refused and shown nowhere, the right one
stored nowhere, a password file instead of one in the URL, a server that
is not there, and one stopped in the middle of an import, then started
again. Skipped (77) without Debian's postgresql and python3-psycopg2.

Environment: MATBENCH_RUNS (the command), MATBENCH_PG_STATE (where the
server is recorded for the cleanup fixture, runs_store_pg_cleanup.py).
"""
import json
import os
import secrets
import sys
import time
import unittest

sys.dont_write_bytecode = True
import pg_server  # noqa: E402
import store_cases  # noqa: E402
from runs_fleet_test import series  # noqa: E402
from runs_stand_in import StandIn, read_json, report, run_tool  # noqa: E402
from slurm_cluster import free_ports  # noqa: E402
from store_cases import (NODES, OK, REFUSAL, SECONDS, TOOL, USAGE, Cases,  # noqa: E402
                         Scratch, finished, killed, started, store_url)

SKIPPED = 77
DAY = "2026-12-{:02d}T10:00:00+00:00"
SERVER = None


def setUpModule():
    global SERVER
    SERVER = pg_server.Server(os.environ["MATBENCH_PG_STATE"])
    unittest.addModuleCleanup(SERVER.stop)
    SERVER.start()


class Served:
    """A store is a new database of the server."""

    def new_store(self):
        self.database = SERVER.database()
        return SERVER.url(self.database)

    def execute(self, url, statement):
        connection = pg_server.driver().connect(url)
        try:
            connection.autocommit = True
            with connection.cursor() as cursor:
                cursor.execute(statement)
                return cursor.fetchall() if cursor.description else []
        finally:
            connection.close()

    def refuse_series(self, url, identity, table="series"):
        self.execute(url, "CREATE FUNCTION refuse() RETURNS trigger LANGUAGE plpgsql AS $$ "
                          f"BEGIN IF NEW.id = '{identity}' THEN RAISE EXCEPTION "
                          f"'{REFUSAL}'; END IF; RETURN NEW; END $$")
        self.execute(url, f"CREATE TRIGGER refuse BEFORE INSERT ON {table} FOR EACH ROW "
                          "EXECUTE FUNCTION refuse()")
        self.refusing = table

    def take_every_series(self, url):
        self.execute(url, f"DROP TRIGGER refuse ON {self.refusing}")

    def plan_problems(self, url, statement, values, streamed):
        """(what in the plan of the query, read through a cursor as the
        store reads it, runs a subquery per row, loops over the rows of a
        table or scans one in each loop, scans points without an index, or
        sorts the rows of a streamed query; the plan)."""
        connection = pg_server.driver().connect(url)
        try:
            with connection.cursor() as cursor:
                cursor.execute("EXPLAIN (FORMAT JSON) DECLARE planned CURSOR FOR "
                               + statement.replace("?", "%s"), values)
                plan = cursor.fetchone()[0][0]["Plan"]
        finally:
            connection.close()
        return plan_problems(plan, streamed), json.dumps(plan, indent=1)

    def snapshot(self, url):
        tables = [name for (name,) in self.execute(
            url, "SELECT table_name FROM information_schema.tables WHERE "
                 "table_schema = 'public' ORDER BY table_name")]
        return {name: self.execute(url, f"SELECT t::text FROM {name} t ORDER BY 1")
                for name in tables}


class PostgreSQL(Served, Cases, unittest.TestCase):
    """The shared cases in databases of the server."""


class Server(Served, Scratch, unittest.TestCase):
    """What only a server does."""

    def assert_refused(self, result, *words, secret=None):
        """Status 2 with one line that says the words and not the secret."""
        status, out, err = result
        self.assertEqual((status, out), (USAGE, ""), err)
        self.assertEqual(len(err.splitlines()), 1, err)
        for text in words:
            self.assertIn(text, err)
        if secret is not None:
            self.assertNotIn(secret, out + err)

    def test_password_shown_nowhere(self):
        url = self.new_store()
        wrong = "wrong-" + secrets.token_hex(8)
        given = SERVER.url(self.database, password=wrong)
        stand_in = StandIn(self.dir, "matbench", [report(5.0)])
        for command in (["store", self.fixtures["n1"]], ["run", "-n", "1", stand_in.path]):
            for way, options, env in (("--db", ["--db", given], None),
                                      ("MATBENCH_DB", [], dict(os.environ, MATBENCH_DB=given))):
                with self.subTest(command=command[0], way=way):
                    self.assert_refused(
                        run_tool(TOOL, *command, *options, env=env, timeout=SECONDS),
                        f"store {store_url.masked(given)}: cannot connect: ",
                        'password authentication failed for user "matbench"', secret=wrong)
        self.assertEqual(stand_in.calls(), 0)
        # The right one, given in the URL, is kept in no file and no row.
        path = self.path("series.json")
        status, out, err = run_tool(TOOL, "run", "-n", "2", "--db", url, "--json", path,
                                    stand_in.path, timeout=SECONDS)
        self.assertEqual(status, OK, err)
        with open(path, encoding="utf-8") as stream:
            written = stream.read()
        for text in (out, err, written, repr(self.snapshot(url))):
            self.assertNotIn(SERVER.password, text)
        self.assert_holds(url, documents=[read_json(path)])

    def test_password_masked_in_every_message(self):
        # Each spelling of a password that libpq reads, the right one and a
        # wrong one: the store's every message shows the address masked.
        url = self.new_store()
        wrong = "wrong-" + secrets.token_hex(8)
        secret_texts = (SERVER.password, percent_encoded(SERVER.password), wrong,
                        percent_encoded(wrong))
        ways = spellings(self.database)
        # The right password in each spelling; a wrong one in the first and
        # the last, a user's and a parameter's.
        tried = [(number, spelled, SERVER.password) for number, spelled in enumerate(ways)]
        tried += [(number, ways[number], wrong) for number in (0, len(ways) - 1)]
        for number, spelled, password in tried:
            given = spelled(password)
            with self.subTest(given=store_url.masked(given), right=password != wrong):
                status, out, err = run_tool(TOOL, "store", "--db", given, self.fixtures["n1"],
                                            timeout=SECONDS)
                for text in secret_texts:
                    self.assertNotIn(text, out + err)
                if password == wrong:
                    self.assert_refused((status, out, err), f"matbench-runs: store "
                                        f"{store_url.masked(given)}: cannot connect: ",
                                        'password authentication failed for user "matbench"')
                else:
                    self.assertEqual((status, err), (OK, ""))
                    self.assertTrue(out.startswith(f"stored {int(number == 0)} new series in "
                                                   f"{store_url.masked(given)}"), out)
        # What a reader finds, or a writer meets, in the store, each in a
        # spelling of its own.
        empty = SERVER.url(SERVER.database())
        cases = (("history", ["history", "--host", "nobody"], url, "no series in store {} of "
                  "host nobody"),
                 ("compare", ["compare", "0000", "0000"], url, "no series in store {} with an "
                  "id that begins with 0000"),
                 ("fleet", ["fleet"], empty, "no usable series in store {}"),
                 ("schema", ["store", self.fixtures["n2"]], url, "store {} has schema version "),
                 ("privileges", ["store", self.fixtures["n2"]], url, "store {}: permission "
                  "denied for table series"))
        for number, (name, arguments, target, words) in enumerate(cases):
            database = target.rpartition("/")[2]
            given = spellings(database)[number % len(spellings(database))](SERVER.password)
            with self.subTest(message=name, given=store_url.masked(given)):
                if name == "schema":
                    self.execute(url, "UPDATE matbench_schema SET version = version + 1")
                if name == "privileges":
                    self.execute(url, "UPDATE matbench_schema SET version = version - 1")
                    with SERVER.connect(self.database) as connection, connection.cursor() as cursor:
                        cursor.execute(f"ALTER TABLE series OWNER TO {pg_server.SUPERUSER}")
                status, out, err = run_tool(TOOL, *arguments, "--db", given, timeout=SECONDS)
                self.assert_refused((status, out, err), words.format(store_url.masked(given)))
                for text in secret_texts:
                    self.assertNotIn(text, out + err)

    def test_password_file(self):
        self.new_store()
        passfile = self.path("pgpass")
        with open(os.open(passfile, os.O_WRONLY | os.O_CREAT, 0o600), "w",
                  encoding="ascii") as stream:
            stream.write(f"127.0.0.1:{SERVER.port}:*:{pg_server.ROLE}:{SERVER.password}\n")
        url = f"postgresql://{pg_server.ROLE}@127.0.0.1:{SERVER.port}/{self.database}"
        status, out, err = run_tool(TOOL, "store", "--db", url, self.fixtures["n1"],
                                    env=dict(os.environ, PGPASSFILE=passfile), timeout=SECONDS)
        self.assertEqual((status, err), (OK, ""))
        self.assertEqual(out, f"stored 1 new series in {url}\n")
        self.assert_holds(SERVER.url(self.database), ["n1"])

    def test_no_server(self):
        secret = secrets.token_hex(8)
        url = f"postgresql://someone:{secret}@127.0.0.1:{free_ports(1)[0]}/results"
        # Found out at once: libpq's words for a refusal, not those of its
        # timeout ("timeout expired"), whatever the time the tool took.
        result = run_tool(TOOL, "store", "--db", url, self.fixtures["n1"], timeout=SECONDS)
        self.assert_refused(result, f"store {store_url.masked(url)}: cannot connect: ",
                            "Connection refused", secret=secret)
        self.assertNotIn("timeout", result[2])

    def test_a_night_imported_has_statistics(self):
        # An import of a night's series leaves the statistics that latest()
        # is planned with; the server's own upkeep may make them too, but
        # not before this test has asked.
        url = self.new_store()
        results = self.path("results")
        os.mkdir(results)
        for number in range(store_cases.database.ANALYZED_IMPORT):
            document = store_cases.node_series(f"n{number}", number % 60)
            store_cases.write(os.path.join(results, f"{number:04d}.json"), document)
        status, out, err = self.store(url, results)
        self.assertEqual(status, OK, err)
        analyzed = self.execute(url, "SELECT attname FROM pg_stats WHERE tablename = 'series' "
                                     "AND attname IN ('kind', 'node', 'began', 'status') "
                                     "ORDER BY attname")
        self.assertEqual(analyzed, [("began",), ("kind",), ("node",), ("status",)])

    def test_each_command_opens_the_store_once(self):
        # Every opening of the store reads its schema's version, the one
        # statement that scans that table: the server counts the scans.
        # n1's newest time holds twins, so the fleet falls back on its
        # series of the day before, fetched again from the store.
        url = self.new_store()
        results = self.path("results")
        os.mkdir(results)
        made = [series(node, [10.0, 10.1], date=DAY.format(1)) for node in ("n1", "n2", "n3")]
        made += [series("n1", [rate], date=DAY.format(2)) for rate in (9.0, 9.5)]
        for number, document in enumerate(made):
            document["summary"] = store_cases.summary.summarize(document["runs"])
            store_cases.write(os.path.join(results, f"{number}.json"), document)
        self.assertEqual(self.store(url, results)[0], OK)
        report_path = self.path("fleet.json")
        cases = [("history --accept", ["history", "--db", url, "--accept"]),
                 ("history", ["history", "--db", url, "--json", self.path("history.json")]),
                 ("fleet, a fallback and the accepted baseline",
                  ["fleet", "--db", url, "--baseline", "accepted", "--json", report_path]),
                 ("fleet --since", ["fleet", "--db", url, "--since", DAY.format(1)])]
        for what, arguments in cases:
            with self.subTest(what):
                before = self.schema_reads(url)
                status, out, err = run_tool(TOOL, *arguments, timeout=SECONDS)
                self.assertEqual(status, OK, err)
                self.assertEqual(self.schema_reads(url) - before, 1, out + err)
        document = read_json(report_path)
        self.assertEqual({node["node"]: node["date"] for node in document["nodes"]},
                         {node: DAY.format(1) for node in ("n1", "n2", "n3")})
        self.assertIsNotNone(document["groups"][0]["baseline"])

    def schema_reads(self, url):
        """How often the store's schema version has been read, once the
        tool's sessions have ended: a session's counts reach the server's
        statistics as it ends."""
        deadline = time.monotonic() + SECONDS
        while self.execute(url, "SELECT count(*) FROM pg_stat_activity WHERE datname = "
                                "current_database() AND application_name = 'matbench-runs'")[0][0]:
            if time.monotonic() > deadline:
                raise AssertionError(f"the tool's sessions of {store_url.masked(url)} did not "
                                     f"end within {SECONDS} s")
            time.sleep(pg_server.POLL_SECONDS)
        return self.execute(url, "SELECT seq_scan FROM pg_stat_user_tables WHERE relname = "
                                 f"'{store_cases.database.VERSION_TABLE}'")[0][0]

    def test_stopped_during_an_import(self):
        # The import waits for the table that the test holds locked, inside
        # its transaction, when the server stops.
        url = self.new_store()
        self.assertEqual(run_tool(TOOL, "store", "--db", url, self.fixtures["n1"],
                                  timeout=SECONDS)[0], OK)
        results = self.directory_of("results", NODES[:6])
        locker = pg_server.driver().connect(url)
        self.addCleanup(locker.close)
        locker.cursor().execute("LOCK TABLE series IN ACCESS EXCLUSIVE MODE")
        importing = started("store", "--db", url, results)
        self.addCleanup(killed, importing)
        self.wait_for_lock()
        SERVER.halt()
        (result,) = finished([importing])
        try:
            self.assert_refused(result, f"store {store_url.masked(url)}: ", secret=SERVER.password)
            # The server's last words, or libpq's when they were not read.
            self.assertRegex(result[2], "terminating connection due to administrator command|"
                             "server closed the connection unexpectedly")
        finally:
            SERVER.run()
        status, out, err = run_tool(TOOL, "store", "--db", url, results, timeout=SECONDS)
        self.assertEqual((status, err), (OK, ""))
        self.assertIn("stored 5 new series", out)
        self.assert_holds(url, NODES[:6])

    def wait_for_lock(self):
        """Until a session of the tool waits for a lock."""
        deadline = time.monotonic() + SECONDS
        connection = SERVER.connect()
        try:
            with connection.cursor() as cursor:
                while True:
                    cursor.execute("SELECT count(*) FROM pg_stat_activity WHERE application_name "
                                   "= 'matbench-runs' AND wait_event_type = 'Lock'")
                    if cursor.fetchone()[0]:
                        return
                    self.assertLess(time.monotonic(), deadline, "the import never waited")
                    time.sleep(pg_server.POLL_SECONDS)
        finally:
            connection.close()


SCANS = ("Seq Scan", "Index Scan", "Index Only Scan", "Bitmap Heap Scan")


def nodes_of(plan):
    """The plan's nodes, each before those under it."""
    yield plan
    for child in plan.get("Plans", []):
        yield from nodes_of(child)


def scanned(plan):
    """The table a plan's node scans, through nodes that pass its rows on
    as they are (Materialize, Memoize); None for any other node."""
    while plan["Node Type"] in ("Materialize", "Memoize"):
        plan = plan["Plans"][0]
    return plan.get("Relation Name") if plan["Node Type"] in SCANS else None


def plan_problems(plan, streamed):
    """What in a plan (EXPLAIN's JSON) makes a query's work grow faster
    than its tables: a subquery run per row, a nested loop over the rows
    of a table or with a table scanned whole in each loop, a table read
    whole to be joined (for the few rows of it that match); and a scan of
    points without an index, or a sort of a query's rows that are
    streamed."""
    problems = []
    for node in nodes_of(plan):
        kind = node["Node Type"]
        if node.get("Parent Relationship") == "SubPlan":
            problems.append(f"a subquery per row: {node.get('Subplan Name')}")
        if kind == "Nested Loop":
            outer, inner = node["Plans"]
            if scanned(outer) is not None:
                problems.append(f"a nested loop over the rows of {scanned(outer)}")
            if scanned(inner) is not None and inner["Node Type"] == "Seq Scan":
                problems.append(f"a nested loop that scans {scanned(inner)} in each loop")
        if kind in ("Hash Join", "Merge Join"):
            for side in node["Plans"]:
                side = side["Plans"][0] if side["Node Type"] == "Hash" else side
                if side["Node Type"] in ("Seq Scan", "Bitmap Heap Scan"):
                    problems.append(f"{scanned(side)} read whole for a join")
        if kind == "Seq Scan" and node["Relation Name"] == "points":
            problems.append("points scanned without an index")
        if streamed and kind in ("Sort", "Incremental Sort"):
            problems.append("the streamed rows sorted")
    return problems


class BothBackends(Served, Scratch, unittest.TestCase):
    """The same files in SQLite and in PostgreSQL, this one in a database
    whose own collation orders text unlike code points where the server
    has one: the same newest series of each node and the same points, in
    the same order."""

    def test_the_same_newest_series_and_lines(self):
        sqlite_url = "sqlite:///" + self.path("results.sqlite")
        served = SERVER.url(self.collated_database())
        documents = both_backends_series() + [read_json(self.fixtures["pair"])]
        results = self.path("results")
        os.mkdir(results)
        for number, document in enumerate(documents):
            store_cases.write(os.path.join(results, f"{number:02d}.json"), document)
        found = {}
        for url in (sqlite_url, served):
            status, _, err = run_tool(TOOL, "store", "--db", url, results, timeout=SECONDS)
            self.assertEqual(status, OK, err)
            with store_cases.database.opened(url) as db:
                found[url] = (list(db.latest(store_cases.FINISHED)), list(db.points()),
                              list(db.points(host="Zeta", build="Release")))
        self.assertEqual(found[served], found[sqlite_url])
        latest, points, zeta = found[sqlite_url]
        # alpha's newest time holds twins, so its series from the day before
        # count; beta's interrupted series follows its complete one.
        self.assertEqual(sorted((entry.node, entry.date.day, entry.status) for entry in latest
                                if entry.node in ("alpha", "beta")),
                         [("alpha", 2, "complete"), ("alpha", 3, "complete"),
                          ("alpha", 3, "complete"), ("beta", 1, "complete"),
                          ("beta", 2, "interrupted")])
        self.assertEqual(points, sorted(points, key=lambda point: (
            point.node, point.copies, point.program or "", point.date, point.id)))
        pair = read_json(self.fixtures["pair"])
        self.assertEqual([point.program for point in points if point.kind == "program"],
                         [part["name"] for part in pair["programs"]])
        self.assertEqual([(point.copies, point.median) for point in zeta], [(1, 8.0), (2, 16.0)])
        self.assertEqual(len(points), len(documents) + len(pair["programs"]) - 1)

    def collated_database(self):
        """A database of the role's, ordering text as English does where the
        server knows ICU's collations, else by the server's default."""
        name = "store_" + secrets.token_hex(6)
        connection = SERVER.connect()
        try:
            with connection.cursor() as cursor:
                try:
                    cursor.execute(f"CREATE DATABASE {name} OWNER {pg_server.ROLE} TEMPLATE "
                                   "template0 LOCALE_PROVIDER icu ICU_LOCALE 'en-US' "
                                   "LOCALE 'C'")
                except pg_server.driver().Error:
                    return SERVER.database()
        finally:
            connection.close()
        return name


def both_backends_series():
    """Series of nodes whose names English orders unlike code points: twins
    at alpha's newest time, an interrupted series after beta's complete one,
    two copy counts of Zeta's."""
    made = [series("alpha", [10.0, 10.2], date=DAY.format(day)) for day in (1, 2)]
    made += [series("alpha", [rate], date=DAY.format(3)) for rate in (9.0, 9.5)]
    made += [series("beta", [9.8, 9.9], date=DAY.format(1)),
             series("beta", [9.7], date=DAY.format(2), status="interrupted")]
    made += [series("Zeta", [8.0, 8.0], date=DAY.format(4)),
             series("Zeta", [16.0, 16.0], date=DAY.format(4), copies=2)]
    for document in made:
        document["summary"] = store_cases.summary.summarize(document["runs"])
    return made


def percent_encoded(text):
    """The text with every character percent-encoded."""
    return "".join(f"%{byte:02X}" for byte in text.encode("utf-8"))


def spellings(database):
    """The ways of giving a database's URL a password that libpq reads:
    functions of the password."""
    where = f"127.0.0.1:{SERVER.port}/{database}"
    role = pg_server.ROLE
    return (lambda password: f"postgresql://{role}:{password}@{where}",
            lambda password: f"postgres://{role}:{percent_encoded(password)}@{where}",
            lambda password: f"postgresql://{role}@{where}?password={password}",
            lambda password: f"postgresql://{where}?sslmode=disable&password={password}"
                             f"&user={role}",
            lambda password: f"postgresql://{role}@{where}?pass%77ord="
                             f"{percent_encoded(password)}")


if __name__ == "__main__":
    why = pg_server.missing()
    if why is not None:
        print(f"skipped: {why}", file=sys.stderr)
        sys.exit(SKIPPED)
    unittest.main()
