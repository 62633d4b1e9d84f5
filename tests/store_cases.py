"""The cases of the results store that every backend passes alike, through
the command line (`store`, `run --db`) and the store's API: files and
directories imported each once, a run's series one with its file, damaged
and hostile input, a newer schema refused, an old one migrated, writers at
once. A backend's test program mixes Cases into its TestCase and says how
to make a new store, run a statement in it and read all it holds."""
import copy
import hashlib
import json
import os
import shutil
import subprocess
import sys
import tempfile

sys.dont_write_bytecode = True
from runs_fleet_test import series  # noqa: E402
from runs_stand_in import (CopyStandIn, StandIn, at_rate, read_json, report,  # noqa: E402
                           run_tool, series_file, version_1_file)

TOOL = os.environ.get("MATBENCH_RUNS", "")
sys.path.insert(0, os.path.dirname(TOOL))
from matbench_runs import UsageError  # noqa: E402
from matbench_runs.statistics import summary  # noqa: E402
from matbench_runs.store import database, url as store_url  # noqa: E402

OK, USAGE = 0, 2
KINDS = ("series", "interleaved", "scale")
SECONDS = 60
# A text of every kind of quoting a statement built from text would trip on.
HOSTILE_TEXT = "x'); DROP TABLE series; -- \"%s\" ? \\ \u20ac"
# A condition that is true of every row where it is pasted into a statement.
INJECTED = "x' OR 'a'='a"
NODES = [f"n{number}" for number in range(1, 13)]


def node_series(node, minute):
    """A node's series of two runs, of a time of its own, to change at will."""
    return copy.deepcopy(series(node, [4.0, 4.2], date=f"2026-12-22T10:{minute:02d}:00+00:00"))


# Each node's days and runs: n1 steps down from 10 to 8 GFLOPS on day 4 and
# stays there; n2 and n3 hold their level.
HISTORY = {"n1": [(1, [10.0, 10.2]), (2, [10.1, 9.9]), (3, [10.0, 10.1]), (4, [8.0, 8.1]),
                  (5, [7.9, 8.0])],
           "n2": [(day, [9.0, 9.1]) for day in range(1, 6)],
           "n3": [(5, [9.2, 9.0])]}


# What the database says of the series that a test's trigger refuses.
REFUSAL = "the test refuses this series"
# The statuses after which a fleet reads a node's series.
FINISHED = ("complete", "failed")
# A store for the query plans: a few nodes' series of a night each, every
# tenth interrupted, as large as a real series' file.
PLAN_NODES, PLAN_NIGHTS, PLAN_RUNS = 4, 80, 20


def plan_store():
    """The series of the plans' store."""
    for number in range(PLAN_NODES):
        for night in range(PLAN_NIGHTS):
            date = (f"2026-{1 + night // 28:02d}-{1 + night % 28:02d}T0{number}:00:00+00:00")
            document = series(f"n{number}", [9.0 + night / 100] * PLAN_RUNS, date=date,
                              status="interrupted" if night % 10 == 9 else "complete")
            for run in document["runs"]:
                run["stdout"] = report(run["seconds"])
            yield document


# A directory of many files for the processes that read them: more than
# the workers take in the tasks they have out, a file every REFUSED_EVERY
# that cannot be stored.
MANY_FILES, REFUSED_EVERY = 420, 37
READERS_VARIABLE = "MATBENCH_STORE_READERS"


def many_files(directory):
    """MANY_FILES series files of twelve nodes, each of a time of its own,
    with the foreign ones among them, in a new directory; its path."""
    os.mkdir(directory)
    for number in range(MANY_FILES):
        path = os.path.join(directory, f"f{number:04d}.json")
        if number % REFUSED_EVERY == REFUSED_EVERY - 1:
            write(path, {"format": "other", "number": number})
            continue
        document = series(NODES[number % len(NODES)], [4.0 + number / 1000, 4.2],
                          date=f"2026-12-{1 + number // 60:02d}T10:{number % 60:02d}:00+00:00")
        write(path, document)
    return directory


def summarized(node, day, rates):
    """A node's series of a day with its summary, as the tool writes it."""
    document = series(node, rates, date=f"2026-12-{day:02d}T10:00:00+00:00")
    document["summary"] = summary.summarize(document["runs"])
    return document


def write(path, document, **options):
    """A JSON file of the document."""
    with open(path, "w", encoding="utf-8") as stream:
        json.dump(document, stream, **options)
    return path


def make_fixtures(directory):
    """The series files of the cases, made once: a series the tool wrote
    (its median of four runs unlike their mean), one of version 1, an
    interleaved run and a curve the tool wrote, and the nodes' series
    whose node the scheduler names. {name: path}."""
    paths = {"tool": series_file(TOOL, directory, "tool", [5.0, 4.0, 8.0, 4.5]),
             "old": version_1_file(directory, "old", [5.0, 5.2])}
    first = StandIn(directory, "first", [report(5.0)])
    second = StandIn(directory, "second", [report(4.0)])
    paths["pair"] = os.path.join(directory, "pair.json")
    status, _, err = run_tool(TOOL, "run", "-n", "2", "--json", paths["pair"], first.path,
                              second.path, timeout=SECONDS)
    assert status == OK, err
    copies = CopyStandIn(directory, "copies", {"*": [at_rate(3.0)]})
    paths["curve"] = os.path.join(directory, "curve.json")
    status, _, err = run_tool(TOOL, "scale", "-n", "1", "--cpus",
                              str(min(os.sched_getaffinity(0))), "--json", paths["curve"],
                              copies.path, timeout=SECONDS)
    assert status == OK, err
    for minute, node in enumerate(NODES, 1):
        paths[node] = write(os.path.join(directory, f"{node}.json"), node_series(node, minute))
    return paths


def expected_id(document):
    """A series' id as the store's users know it: the SHA-256 of its JSON
    with keys sorted, without spaces, in UTF-8."""
    text = json.dumps(document, sort_keys=True, separators=(",", ":"), ensure_ascii=False)
    return hashlib.sha256(text.encode("utf-8")).hexdigest()


def started(*arguments, env=None):
    """The tool started in a session of its own, its output captured."""
    return subprocess.Popen([TOOL, *arguments], stdin=subprocess.DEVNULL,
                            stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True, env=env,
                            start_new_session=True)


def finished(processes):
    """[(status, stdout, stderr)] of started tools, each given SECONDS;
    every one still running after that is killed."""
    results = []
    try:
        for process in processes:
            out, err = process.communicate(timeout=SECONDS)
            results.append((process.returncode, out, err))
    finally:
        for process in processes:
            killed(process)
    return results


def killed(process):
    """The process ended, if it is still running."""
    if process.poll() is None:
        process.kill()
        process.communicate()


class Scratch:
    """Mixed into a backend's TestCase: the fixtures made once, a directory
    of each case's own, and what the cases read the store with."""

    fixtures = None

    @classmethod
    def setUpClass(cls):
        cls.fixture_dir = tempfile.mkdtemp()
        cls.addClassCleanup(shutil.rmtree, cls.fixture_dir)
        cls.fixtures = make_fixtures(cls.fixture_dir)

    def setUp(self):
        scratch = tempfile.TemporaryDirectory()
        self.addCleanup(scratch.cleanup)
        self.dir = scratch.name

    def path(self, *parts):
        return os.path.join(self.dir, *parts)

    def document(self, name):
        return read_json(self.fixtures[name])

    def text(self, name):
        with open(self.fixtures[name], encoding="utf-8") as stream:
            return stream.read()

    def directory_of(self, name, names):
        """A directory of the fixtures named."""
        os.mkdir(self.path(name))
        for each in names:
            shutil.copy(self.fixtures[each], self.path(name))
        return self.path(name)

    def stored(self, url):
        """{id: Entry} of every series in the store."""
        with database.opened(url) as db:
            return {entry.id: entry for entry in db.entries(kinds=KINDS)}

    def assert_holds(self, url, names=(), documents=()):
        """The store holds the fixtures named and the documents, each once."""
        expected = [self.document(name) for name in names] + list(documents)
        self.assertEqual(set(self.stored(url)), {expected_id(each) for each in expected})

    def store(self, url, *paths):
        return run_tool(TOOL, "store", "--db", url, *paths, timeout=SECONDS)


class Cases(Scratch):
    """The cases, mixed into a backend's TestCase, which provides
    new_store() (the URL of a new empty store), execute(url, statement)
    (its rows, if any), snapshot(url) (all the store holds),
    refuse_series(url, id) (a trigger that fails the insertion of that
    series with REFUSAL), take_every_series(url) (the trigger dropped) and
    plan_problems(url, statement, values, streamed)."""

    def test_files_and_directories_each_once(self):
        url = self.new_store()
        names = ["tool", "old", "pair", "curve", "n1"]
        status, out, err = self.store(url, self.directory_of("results", names[:4]),
                                      self.fixtures["n1"])
        self.assertEqual((status, err), (OK, ""))
        self.assertEqual(out, f"stored 5 new series in {store_url.masked(url)}\n")
        found = self.stored(url)
        self.assertEqual(set(found), {expected_id(self.document(name)) for name in names})
        tool, old, pair, curve, node = (found[expected_id(self.document(name))]
                                        for name in names)
        self.assertEqual([entry.kind for entry in (tool, old, pair, curve)],
                         ["series", "series", "interleaved", "scale"])
        gflops = self.document("tool")["summary"]["gflops"]
        self.assertNotEqual(gflops["median"], gflops["mean"])
        self.assertEqual((tool.median, tool.copies, tool.status), (gflops["median"], 1, "complete"))
        self.assertEqual((node.node, node.build, node.median), ("n1", "GNU 12.2.0 Release "
                                                                "v0.1-5-gabc1234", None))
        self.assertEqual((old.node, old.build, old.date.isoformat()),
                         ("bench1", None, "2026-12-22T10:00:00+00:00"))
        self.assertEqual(curve.copies, 1)
        self.assertEqual(pair.document, self.document("pair"))
        # Again, with the same series reformatted in another file, keys in
        # another order: nothing new.
        again = copy.deepcopy(self.document("tool"))
        moved = write(self.path("moved.json"), dict(reversed(list(again.items()))), indent=3)
        status, out, err = self.store(url, self.path("results"), moved, self.fixtures["n1"])
        self.assertEqual((status, err), (OK, ""))
        self.assertTrue(out.startswith(f"stored 0 new series in {store_url.masked(url)}; "), out)
        self.assertEqual(set(self.stored(url)), set(found))
        with database.opened(url) as db:
            series_only = db.entries()
            self.assertEqual([entry.id for entry in series_only],
                             [entry.id for entry in sorted((tool, old, node),
                                                           key=lambda e: (e.date, e.id))])
            self.assertEqual([entry.id for entry in db.entries(host="n1")], [node.id])
            self.assertEqual([entry.id for entry in db.entries(since=node.date)],
                             [entry.id for entry in series_only if entry.date >= node.date])
            self.assertEqual(db.find(pair.id[:4]).id, pair.id)

    def test_run_and_its_file_are_one_series(self):
        url = self.new_store()
        # The store by the option and by the environment; series of their own.
        for way, options, env, seconds in (
                ("--db", ["--db", url], None, 5.0),
                ("MATBENCH_DB", [], dict(os.environ, MATBENCH_DB=url), 4.0)):
            with self.subTest(way=way):
                stand_in = StandIn(self.dir, way, [report(seconds)])
                path = self.path(f"{way}.json")
                status, _, err = run_tool(TOOL, "run", "-n", "2", *options, "--json", path,
                                          stand_in.path, env=env, timeout=SECONDS)
                self.assertEqual(status, OK, err)
                status, out, err = self.store(url, path)
                self.assertEqual((status, err), (OK, ""))
                self.assertIn("stored 0 new series", out)
                found = self.stored(url)[expected_id(read_json(path))]
                self.assertEqual(found.document, read_json(path))
        self.assertEqual(len(self.stored(url)), 2)

    def test_refused_among_good(self):
        url = self.new_store()
        results = self.directory_of("results", ["tool", "n1"])
        damaged = copy.deepcopy(self.document("n2"))
        damaged["runs"][0]["seconds"] = "5"
        scheduled = copy.deepcopy(self.document("n3"))
        scheduled["context"]["scheduler"] = "n3"
        edge = node_series("n4", 1)
        edge["context"]["date"] = "0001-01-01T00:00:00+01:00"
        nul = node_series("n5", 1)
        nul["context"]["cpu_model"] = "CPU\u0000"
        cases = {
            "truncated": (self.text("n6")[:40], "is not a JSON file"),
            "foreign": ({"format": "other"}, "is not a matbench-runs series"),
            "damaged": (damaged, "damaged series: runs[0].seconds is a string, not a number"),
            "scheduler": (scheduled, "context.scheduler is a string"),
            "injected": (node_series(INJECTED, 1), "is not a host name"),
            "edge": (edge, "context.date is out of the range of times"),
            "nul": (nul, "a text holds a NUL character"),
            "huge": (self.text("n7").replace('"pinned": true', '"pinned": 1e999'),
                     "the number 1e999 is past the range of a float"),
        }
        for name, (document, _) in cases.items():
            with open(os.path.join(results, f"{name}.json"), "w", encoding="utf-8") as stream:
                stream.write(document if isinstance(document, str) else json.dumps(document))
        # In a directory an unusable file is passed over with a warning; given
        # by name it is refused (status 2), and the good ones are kept still.
        for given, expected, prefix in (([results], OK, "warning: not stored: "),
                                        ([os.path.join(results, f"{name}.json")
                                          for name in cases] + [self.fixtures["n8"]], USAGE,
                                         "matbench-runs: not stored: ")):
            status, out, err = self.store(url, *given)
            self.assertEqual(status, expected, err)
            self.assertIn("stored 2 new series" if expected == OK else "stored 1 new series", out)
            self.assertNotIn("Traceback", err)
            lines = err.splitlines()
            self.assertEqual(len(lines), len(cases), err)
            for name, (_, why) in cases.items():
                with self.subTest(file=name, given=expected):
                    line = next((line for line in lines if f"{results}/{name}.json" in line), "")
                    self.assertTrue(line.startswith(prefix), err)
                    self.assertIn(why, line)
        self.assert_holds(url, ["tool", "n1", "n8"])
        # Nothing usable at all: status 2.
        os.mkdir(self.path("bad"))
        shutil.copy(os.path.join(results, "foreign.json"), self.path("bad"))
        status, out, err = self.store(url, self.path("bad"))
        self.assertEqual((status, out), (USAGE, ""), err)
        self.assertIn("warning: not stored: ", err)
        self.assertIn(f"matbench-runs: no usable series in {self.path('bad')}\n", err)

    def test_hostile_text_kept_as_text(self):
        url = self.new_store()
        hostile = node_series("n9", 9)
        hostile["context"]["cpu_model"] = HOSTILE_TEXT
        hostile["context"]["build"]["compiler"] = HOSTILE_TEXT
        path = write(self.path("it's; DROP TABLE series; --.json"), hostile)
        status, _, err = self.store(url, path, self.fixtures["n1"])
        self.assertEqual((status, err), (OK, ""))
        with database.opened(url) as db:
            self.assertEqual(db.entries(host=INJECTED), [])
            (entry,) = db.entries(host="n9")
            self.assertEqual(entry.document, hostile)
            self.assertEqual(entry.build, f"{HOSTILE_TEXT} Release v0.1-5-gabc1234")
            self.assertEqual(len(db.entries(since=entry.date)), 1)
            with self.assertRaises(UsageError):
                db.find("abcd' OR 'a'='a")
            db.accept([entry.id])
            self.assertEqual(db.accepted(), {entry.id})
        self.assert_holds(url, ["n1"], [hostile])

    def test_newer_schema_refused(self):
        url = self.new_store()
        self.assertEqual(self.store(url, self.fixtures["n1"])[0], OK)
        self.execute(url, f"UPDATE matbench_schema SET version = {database.SCHEMA_VERSION + 1}")
        before = self.snapshot(url)
        stand_in = StandIn(self.dir, "matbench", [report(5.0)])
        for command in (["store", "--db", url, self.fixtures["n2"]],
                        ["run", "-n", "1", "--db", url, stand_in.path]):
            with self.subTest(command=command[0]):
                status, out, err = run_tool(TOOL, *command, timeout=SECONDS)
                self.assertEqual((status, out), (USAGE, ""))
                self.assertEqual(err, f"matbench-runs: store {store_url.masked(url)} has schema "
                                 f"version {database.SCHEMA_VERSION + 1}; this matbench-runs knows "
                                 f"versions up to {database.SCHEMA_VERSION}: use a newer one\n")
                self.assertEqual(self.snapshot(url), before)
        self.assertEqual(stand_in.calls(), 0)

    def test_a_batch_that_fails(self):
        # Twelve files in batches of four (MATBENCH_STORE_BATCH), in the
        # directory's order of names, read in this process and by three
        # others; the database refuses one series of the second batch: the
        # first batch stays, nothing of the second or third is kept. Once
        # the store takes it, the import again is complete.
        names = sorted(NODES)
        results = self.directory_of("results", names)
        for readers in ("1", "3"):
            with self.subTest(readers=readers):
                self.batch_that_fails(names, results, readers)

    def batch_that_fails(self, names, results, readers):
        url = self.new_store()
        with database.opened(url):
            pass
        self.refuse_series(url, expected_id(self.document(names[5])))
        env = dict(os.environ, MATBENCH_STORE_BATCH="4", **{READERS_VARIABLE: readers})
        status, out, err = run_tool(TOOL, "store", "--db", url, results, env=env,
                                    timeout=SECONDS)
        self.assertEqual((status, out), (USAGE, ""), err)
        self.assertEqual(err, f"matbench-runs: store {store_url.masked(url)}: {REFUSAL}; the "
                         "failed batch of 4 series kept nothing; 4 new series were stored "
                         "before it\n")
        self.assert_holds(url, names[:4])
        with database.opened(url) as db:
            self.assertEqual({point.id for point in db.points()},
                             {expected_id(self.document(name)) for name in names[:4]})
        self.take_every_series(url)
        status, out, err = run_tool(TOOL, "store", "--db", url, results, env=env,
                                    timeout=SECONDS)
        self.assertEqual((status, err), (OK, ""))
        self.assertEqual(out, f"stored 8 new series in {store_url.masked(url)}; 4 were there "
                         "already\n")
        self.assert_holds(url, names)
        with database.opened(url) as db:
            self.assertEqual(len(list(db.points())), len(names))

    def test_readers_as_one_process(self):
        # The files read by three processes or by this one alone: the same
        # refusals and warnings in the same order, the same series stored.
        # Files named that the directory holds (stored or not, once), a named
        # refused one, an empty directory, batches smaller than the readers'
        # share.
        results = many_files(self.path("results"))
        os.mkdir(self.path("empty"))
        given = [self.fixtures["n1"], results, os.path.join(results, "f0007.json"),
                 os.path.join(results, f"f{REFUSED_EVERY * 3 - 1:04d}.json"),
                 write(self.path("foreign.json"), {"format": "other"}), self.path("empty"),
                 self.fixtures["n2"]]
        outcomes = {}
        for readers in ("1", "3"):
            url = self.new_store()
            env = dict(os.environ, MATBENCH_STORE_BATCH="64", **{READERS_VARIABLE: readers})
            status, out, err = run_tool(TOOL, "store", "--db", url, *given, env=env,
                                        timeout=SECONDS)
            outcomes[readers] = (status, out.replace(store_url.masked(url), "URL"), err,
                                 sorted(self.stored(url)))
        self.assertEqual(outcomes["3"], outcomes["1"])
        status, out, err, ids = outcomes["1"]
        refused = MANY_FILES // REFUSED_EVERY
        self.assertEqual(status, USAGE, err)
        self.assertEqual(out, f"stored {MANY_FILES - refused + 2} new series in URL\n")
        lines = err.splitlines()
        self.assertEqual(len(lines), refused + 2, err)
        self.assertTrue(lines[-2].startswith("matbench-runs: not stored: "), err)
        self.assertIn("no series files", lines[-1])
        self.assertEqual(len(ids), MANY_FILES - refused + 2)

    def test_query_plans(self):
        # What a fleet and a node's history read is found over the indexes
        # in one pass: before the database has statistics and after. The
        # backend's plan_problems() says what in a plan is not.
        url = self.new_store()
        with database.opened(url) as db:
            db.add(plan_store())
            queries = {"latest": database.latest_query(FINISHED, db.backend.LATERAL),
                       "points of a node": database.points_query(db.backend, "n2", None, None)}
            self.assertEqual(len(list(db.points(host="n2"))), PLAN_NIGHTS)
        for analyzed in (False, True):
            if analyzed:
                self.execute(url, "ANALYZE")
            for name, (statement, values) in queries.items():
                with self.subTest(query=name, analyzed=analyzed):
                    problems, plan = self.plan_problems(url, statement, values,
                                                        streamed=name != "latest")
                    self.assertEqual(problems, [], plan)

    def old_store(self, url, version, names):
        """A store of the schema version with the fixtures named, as a tool
        of that version left it: without points."""
        migrations = database.MIGRATIONS
        try:
            database.MIGRATIONS, database.SCHEMA_VERSION = migrations[:version], version
            with database.opened(url) as db:
                db.insert_points = lambda cursor, values: None
                db.add([self.document(name) for name in names])
        finally:
            database.MIGRATIONS, database.SCHEMA_VERSION = migrations, len(migrations)
        self.assertEqual(self.execute(url, "SELECT version FROM matbench_schema"), [(version,)])

    def test_old_stores_migrated(self):
        # Stores of versions 1 and 2 get their points from their documents,
        # two at a time (the batch that MATBENCH_STORE_BATCH sets), the same
        # points as a new store's import gives: a series' own figures and
        # each program's of an interleaved run, none of a curve.
        names = ["tool", "pair", "curve", "n1", "n2"]
        fresh = self.new_store()
        self.assertEqual(self.store(fresh, *(self.fixtures[name] for name in names + ["n3"]))[0],
                         OK)
        with database.opened(fresh) as db:
            expected = list(db.points())
        pair = self.document("pair")
        gflops = [self.document("tool")["summary"]["gflops"]] + [
            part["summary"]["gflops"] for part in pair["programs"]]
        self.assertEqual(
            {(point.id, point.program, point.kind): (point.median, point.cv, point.min, point.max)
             for point in expected if point.id in (expected_id(self.document("tool")),
                                                   expected_id(pair))},
            {(expected_id(document), program, kind): tuple(figures[key] for key in
                                                         ("median", "cv", "min", "max"))
             for document, program, kind, figures in zip(
                 [self.document("tool"), pair, pair],
                 [None] + [part["name"] for part in pair["programs"]],
                 ["series", "program", "program"], gflops)})
        self.assertEqual(len(expected), 6)
        for version in (1, 2):
            with self.subTest(version=version):
                url = self.new_store()
                self.old_store(url, version, names)
                status, out, err = run_tool(TOOL, "store", "--db", url, self.fixtures["n3"],
                                            env=dict(os.environ, MATBENCH_STORE_BATCH="2"),
                                            timeout=SECONDS)
                self.assertEqual((status, err), (OK, ""))
                self.assertIn("stored 1 new series", out)
                self.assertEqual(self.execute(url, "SELECT version FROM matbench_schema"),
                                 [(database.SCHEMA_VERSION,)])
                self.assert_holds(url, names + ["n3"])
                with database.opened(url) as db:
                    self.assertEqual(list(db.points()), expected)
                    identity = expected_id(self.document("tool"))
                    db.accept([identity])
                    db.accept([identity])
                    self.assertEqual(db.accepted(), {identity})

    def test_readers_of_the_store(self):
        url = self.new_store()
        results = self.path("history")
        os.mkdir(results)
        for node, days in HISTORY.items():
            for day, rates in days:
                write(os.path.join(results, f"{node}-{day}.json"), summarized(node, day, rates))
        self.assertEqual(self.store(url, results)[0], OK)
        status, _, err = run_tool(TOOL, "history", "--db", url, "--json", self.path("h.json"),
                                  timeout=SECONDS)
        self.assertEqual(status, OK, err)
        lines = {line["node"]: line for line in read_json(self.path("h.json"))["lines"]}
        self.assertEqual({node: line["regressed"] for node, line in lines.items()},
                         {"n1": True, "n2": False, "n3": False})
        self.assertEqual([(step["direction"], step["after"]["date"][:10])
                          for step in lines["n1"]["steps"]], [("down", "2026-12-04")])
        for arguments, expected in ((["--fail-on-regression"], 3),
                                    (["--host", "n2", "--fail-on-regression"], OK),
                                    (["--host", "n1", "--accept"], OK),
                                    (["--fail-on-regression"], OK)):
            with self.subTest(arguments=arguments):
                status, _, err = run_tool(TOOL, "history", "--db", url, *arguments,
                                          timeout=SECONDS)
                self.assertEqual(status, expected, err)
        from_files = run_tool(TOOL, "fleet", results, timeout=SECONDS)
        self.assertEqual(run_tool(TOOL, "fleet", "--db", url, timeout=SECONDS)[:2],
                         from_files[:2])
        first, second = (entry.id for entry in self.stored(url).values()
                         if entry.node == "n2" and entry.date.day in (1, 2))
        status, out, err = run_tool(TOOL, "compare", "--db", url, first[:6], second[:6],
                                    timeout=SECONDS)
        self.assertEqual(status, OK, err)
        self.assertIn(f"stored:{first[:12]}", out)

    def test_writers_at_once(self):
        # Into a new store, whose tables the first writers race to make, then
        # into the same one again: six imports of overlapping sets of files
        # and two runs each time.
        url = self.new_store()
        stand_in = StandIn(self.dir, "matbench", [report(5.0), report(4.0)])
        made = []
        for round_number, names in enumerate((NODES[:8], NODES[4:])):
            paths = [self.fixtures[name] for name in names]
            runs = [self.path(f"run{round_number}-{number}.json") for number in range(2)]
            processes = [started("store", "--db", url, *paths[start:start + 3])
                         for start in range(6)]
            processes += [started("run", "-n", "2", "--db", url, "--json", path, stand_in.path)
                          for path in runs]
            for status, out, err in finished(processes):
                self.assertEqual(status, OK, err)
            made += [read_json(path) for path in runs]
            self.assert_holds(url, NODES[:8] if round_number == 0 else NODES, made)
