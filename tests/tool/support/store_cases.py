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
import re
import shutil
import sqlite3
import subprocess
import sys
import tempfile

sys.dont_write_bytecode = True
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), os.pardir, "fleet"))
from fleet_test import series  # noqa: E402
from stand_in import (CopyStandIn, StandIn, at_rate, read_json, reaped,  # noqa: E402
                      report, run_tool, series_file, version_1_file)

TOOL = os.environ.get("MATBENCH_RUNS", "")
sys.path.insert(0, os.path.dirname(TOOL))
from matbench_runs import UsageError  # noqa: E402
from matbench_runs.statistics import summary  # noqa: E402
from matbench_runs.store import database, imports, url as store_url  # noqa: E402

OK, USAGE = 0, 2
KINDS = ("series", "interleaved", "scale")
SECONDS = 60
# The state /proc gives a process that has ended and not been waited for.
ZOMBIE = "Z"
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


# A text that takes a refusal's line far beyond the longest it shows.
LONG_TEXT = 20_000
SHOWN_LINE = len("matbench-runs: not stored: ") + imports.MAX_REFUSAL_CHARS


def of_copies(node, minute, copies):
    """A node's failed series of this many copies without a good run, so
    that no copy's figures are there to check."""
    document = node_series(node, minute)
    document["status"] = "failed"
    document["runs"] = [{"index": 1, "ok": False, "failure": "exit", "returncode": 1,
                         "stdout": "", "stderr": "", "wall_seconds": 5.0}]
    document["context"]["copies"] = copies
    return document


def nested(depth):
    """Lists nested `depth` deep: [[]] is 2."""
    found = []
    for _ in range(depth - 1):
        found = [found]
    return found


# Depths of nesting around the interpreter's limit of recursion (1,000),
# where reading a file or encoding it for the store gives up.
NESTED_FROM, NESTED_TO = 900, 1010


def storable():
    """{name: document} that every backend keeps, near what it cannot."""
    cases = {"plain": node_series("n1", 1)}
    for name, text in (("an escaped backslash before u0000", "CPU \\u0000"),
                       ("two before u0000", "CPU \\\\u0000"),
                       ("beyond the basic plane", "CPU \U0001F600")):
        cases[name] = node_series("n1", 2 + len(cases))
        cases[name]["context"]["cpu_model"] = text
    cases["nested to the store's depth"] = node_series("n1", 9)
    cases["nested to the store's depth"]["context"]["deep"] = nested(database.MAX_DEPTH - 2)
    cases["copies at the integers' end"] = of_copies("n2", 1, (1 << 31) - 1)
    cases["an integer beyond 64 bits in no column"] = node_series("n2", 2)
    cases["an integer beyond 64 bits in no column"]["runs"][0]["index"] = 10 ** 40
    return cases


def unstorable():
    """{name: (document, why)} that the store refuses."""
    nul, surrogate, integers = ("a text holds a NUL character", "a text holds a lone surrogate",
                                "its copies is not a whole number from -2147483648 to 2147483647")
    cases = {}
    for name, key, value, why in (
            ("a NUL after an escaped backslash", "cpu_model", "CPU \\\u0000", nul),
            ("a NUL in a key", "x\u0000", 1, nul),
            ("a lone high surrogate", "cpu_model", "CPU \ud800", surrogate),
            ("a lone low surrogate in a key", "\udc00", 1, surrogate),
            ("an infinite number", "pinned", float("inf"), "a number is too large"),
            ("nested a level beyond the store's depth", "deep",
             nested(database.MAX_DEPTH - 1), "nested too deeply"),
            ("nested 100,000 levels deep", "deep", nested(100_000), "nested too deeply"),
            ("a node that is no text", "scheduler", {"SLURMD_NODENAME": 5},
             "its node is not a text")):
        document = node_series("n3", len(cases))
        document["context"][key] = value
        cases[name] = (document, why)
    for copies in (1 << 31, 1 << 63, 10 ** 40):
        cases[f"copies of {copies}"] = (of_copies("n4", len(cases), copies), integers)
    for value, why in ((["complete"], "its status is not a text"),
                       (None, "its status is missing")):
        document = node_series("n5", len(cases))
        document["status"] = value
        cases[f"a status of {json.dumps(value)}"] = (document, why)
    return cases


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


def children(pid):
    """The live children of a process."""
    found = []
    for name in os.listdir("/proc"):
        try:
            with open(f"/proc/{name}/stat", encoding="utf-8") as stream:
                fields = stream.read().rpartition(")")[2].split()
        except OSError:
            continue
        if name.isdigit() and fields[0] != ZOMBIE and int(fields[1]) == pid:
            found.append(int(name))
    return found


def stored_count(path):
    """How many series a SQLite store at `path` holds; 0 before it has its
    tables."""
    if not os.path.exists(path):
        return 0
    connection = sqlite3.connect(f"file:{path}?mode=ro", uri=True)
    try:
        return connection.execute("SELECT count(*) FROM series").fetchone()[0]
    except sqlite3.OperationalError:
        return 0
    finally:
        connection.close()


def killed(process):
    """The process ended, if it is still running."""
    if process.poll() is None:
        reaped(process, "a started tool")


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
    refuse_series(url, id, table="series") (a trigger that fails the
    insertion of that series' row of the table, series or points, with
    REFUSAL), take_every_series(url) (the trigger dropped) and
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

    def hostile_files(self, directory):
        """Files that cannot be stored, written into the directory:
        {name: why the refusal says, or None where checks before the
        store's own may say it first}."""
        damaged = copy.deepcopy(self.document("n2"))
        damaged["runs"][0]["seconds"] = "5"
        scheduled = copy.deepcopy(self.document("n3"))
        scheduled["context"]["scheduler"] = "n3"
        edge = node_series("n4", 1)
        edge["context"]["date"] = "0001-01-01T00:00:00+01:00"
        nul = node_series("n5", 1)
        nul["context"]["cpu_model"] = "CPU\u0000"
        nul_key = node_series("n5", 2)
        nul_key["context"]["x\u0000"] = 1
        status = node_series("n6", 1)
        status["status"] = 3
        surrogate = node_series("n6", 2)
        surrogate["context"]["cpu_model"] = "CPU \ud800"
        surrogate_key = node_series("n6", 3)
        surrogate_key["context"]["\udfff"] = 1
        rate = node_series("n7", 1)
        rate["runs"][0]["gflops"] *= 2
        long_status = node_series("n7", 2)
        long_status["status"] = "\u2028\x1b[2J" * LONG_TEXT
        cases = {
            "truncated": (self.text("n6")[:40], "is cut short: its JSON ends early"),
            "foreign": ({"format": "other"}, "is not a matbench-runs file; store takes series, interleaved runs, scaling curves and limits runs"),
            # A name of bytes that are no UTF-8 (0xff) reads as a surrogate.
            "named\n\x1b[2J\u202e\udcffby-another": ({"format": "other"},
                                                      "is not a matbench-runs file; store takes series, interleaved runs, scaling curves and limits runs"),
            "long-status": (long_status, "damaged series: status is "),
            "damaged": (damaged, "damaged series: runs[0].seconds is a string, not a number"),
            "scheduler": (scheduled, "context.scheduler is a string"),
            "status": (status, "status is a number"),
            "injected": (node_series(INJECTED, 1), "is not a host name"),
            "edge": (edge, "context.date is out of the range of times"),
            "nul": (nul, "a text holds a NUL character"),
            "nul-key": (nul_key, "a text holds a NUL character"),
            "huge": (self.text("n7").replace('"pinned": true', '"pinned": 1e999'),
                     "the number 1e999 is past the range of a float"),
            "surrogate": (surrogate, None),
            "surrogate-key": (surrogate_key, None),
            "copies-beyond-integers": (of_copies("n8", 1, 10 ** 40), None),
            "copies-beyond-32-bits": (of_copies("n8", 2, 1 << 31), None),
            "rate-not-of-its-seconds": (rate, None),
        }
        for name, (document, _) in cases.items():
            with open(os.path.join(directory, f"{name}.json"), "w", encoding="utf-8") as stream:
                stream.write(document if isinstance(document, str) else json.dumps(document))
        return {name: why for name, (_, why) in cases.items()}

    def test_refused_among_good(self):
        # Hostile files before and after good ones in a directory, or each
        # named: each is named on standard error in its place, every good
        # file is kept, and the status is 2. Again: nothing new, the same
        # refusals.
        url = self.new_store()
        results = self.directory_of("results", ["tool", "n1"])
        shutil.copy(self.fixtures["n11"], os.path.join(results, "zz-last.json"))
        cases = self.hostile_files(results)
        self.assertLess(min(cases), "n1")
        named = [os.path.join(results, f"{name}.json") for name in cases]
        errors = []
        for given, new, had in (([results], 3, 0), ([results], 0, 3),
                                (named + [self.fixtures["n8"]], 1, 0)):
            status, out, err = self.store(url, *given)
            self.assertEqual(status, USAGE, err)
            self.assertEqual(out, f"stored {new} new series in {store_url.masked(url)}"
                             f"{f'; {had} were there already' if had else ''}; "
                             f"{len(cases)} files were not stored\n")
            self.assertNotIn("Traceback", err)
            lines = err.splitlines()
            self.assertEqual(len(lines), len(cases), err)
            order = (sorted(cases, key=lambda name: f"{name}.json") if given == [results]
                     else list(cases))
            for line, name in zip(lines, order):
                with self.subTest(file=name, given=len(given)):
                    # One printable line, bounded, whatever the file holds.
                    self.assertRegex(line, f"^[ -~]{{1,{SHOWN_LINE}}}$")
                    shown = re.sub("[^ -~]", "?", f"{results}/{name}.json")
                    self.assertTrue(line.startswith(f"matbench-runs: not stored: {shown}"), err)
                    self.assertIn(cases[name] or "", line)
            errors.append(err)
        self.assertEqual(errors[1], errors[0])
        self.assert_holds(url, ["tool", "n1", "n11", "n8"])
        # Nothing usable at all: status 2.
        os.mkdir(self.path("bad"))
        shutil.copy(os.path.join(results, "foreign.json"), self.path("bad"))
        status, out, err = self.store(url, self.path("bad"))
        self.assertEqual((status, out), (USAGE, ""), err)
        self.assertEqual(err, f"matbench-runs: not stored: {self.path('bad')}/foreign.json is "
                         "not a matbench-runs file; store takes series, interleaved runs, "
                         "scaling curves and limits runs\n"
                         f"matbench-runs: no usable series in {self.path('bad')}\n")

    def test_only_what_every_database_keeps(self):
        # Documents that no file check has seen, as the store's own last
        # defence: what it takes is stored and read back whole, what it
        # refuses is refused before a database sees it, in every backend
        # alike.
        kept, refused = storable(), unstorable()
        url = self.new_store()
        with database.opened(url) as db:
            self.assertEqual(db.add(list(kept.values())), (len(kept), 0))
            found = db.documents([expected_id(document) for document in kept.values()])
        for name, document in kept.items():
            with self.subTest(kept=name):
                self.assertEqual(found.get(expected_id(document)), document)
        for name, (document, why) in refused.items():
            with self.subTest(refused=name):
                with self.assertRaises(database.Unstorable) as raised:
                    database.rows_of(database.encode(document))
                self.assertIn(why, str(raised.exception))
                with database.opened(url) as db:
                    with self.assertRaises(database.BatchFailed):
                        db.add([kept["plain"], document])
                self.assertEqual(len(self.stored(url)), len(kept))

    def test_nested_at_every_depth(self):
        # Lists nested to the store's depth and one deeper, and ever deeper
        # past where the interpreter gives up reading or encoding them,
        # between good files: the first is kept, each deeper one named,
        # none stops the import, read by this process or by three others;
        # what is kept reads back.
        results = self.directory_of("results", ["n1"])
        shutil.copy(self.fixtures["n2"], os.path.join(results, "zz-last.json"))
        # The lists sit in the document's context: two levels down.
        kept = database.MAX_DEPTH - 2
        deeper = [kept + 1, *range(NESTED_FROM, NESTED_TO)]
        for depth in [kept, *deeper]:
            document = node_series("n3", depth % 60)
            document["context"]["deep"] = "deep"
            # Written as text: this process's encoder gives up sooner.
            text = json.dumps(document).replace('"deep": "deep"',
                                                '"deep": ' + "[" * depth + "]" * depth)
            with open(os.path.join(results, f"deep{depth:05d}.json"), "w",
                      encoding="ascii") as stream:
                stream.write(text)
        for readers in ("1", "3"):
            with self.subTest(readers=readers):
                url = self.new_store()
                status, out, err = run_tool(TOOL, "store", "--db", url, results, timeout=SECONDS,
                                            env=dict(os.environ, **{READERS_VARIABLE: readers}))
                self.assertEqual(status, USAGE, err)
                self.assertEqual(out, f"stored 3 new series in {store_url.masked(url)}; "
                                 f"{len(deeper)} files were not stored\n")
                lines = err.splitlines()
                self.assertEqual(len(lines), len(deeper), err)
                for line, depth in zip(lines, deeper):
                    self.assertRegex(line, f"^matbench-runs: not stored: {results}/"
                                     rf"deep{depth:05d}\.json:? .*nested too deeply")
                found = self.stored(url)
                self.assertEqual({entry.node for entry in found.values()}, {"n1", "n2", "n3"})
                self.assertEqual(len(found), 3)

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
        # others; the database refuses one series of the second batch, or
        # its point, which is written after the batch's series: the first
        # batch stays, nothing of the second or third is kept, neither
        # series nor points. Once the store takes it, the import again is
        # complete.
        names = sorted(NODES)
        results = self.directory_of("results", names)
        for table in ("series", "points"):
            for readers in ("1", "3"):
                with self.subTest(table=table, readers=readers):
                    self.batch_that_fails(names, results, readers, table)

    def batch_that_fails(self, names, results, readers, table):
        url = self.new_store()
        with database.opened(url):
            pass
        self.refuse_series(url, expected_id(self.document(names[5])), table)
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
        # refusals in the same order, the same series stored.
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
        self.assertEqual(out, f"stored {MANY_FILES - refused + 2} new series in URL; "
                         f"{refused + 2} files were not stored\n")
        lines = err.splitlines()
        self.assertEqual(len(lines), refused + 2, err)
        self.assertTrue(all(line.startswith("matbench-runs: not stored: ") for line in lines),
                        err)
        self.assertIn("foreign.json is not a matbench-runs file; store takes series, interleaved runs, scaling curves and limits runs", lines[-2])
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
