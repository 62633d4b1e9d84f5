#!/usr/bin/python3
"""matbench-runs report --site DIR: the static site of a store of 1,000
nodes' nightly series (one node drops on the last nights, one holds
hostile text in its build and processor, one ran an interleaved run
whose programs are named like paths and markup). (a) Every link of every
page is relative and leads to a page of the site, every page is reached
from the index, and every file is named by the tool; (b) the store's text
is escaped everywhere and never becomes a path; (c) a rerun replaces the
site whole, a failed build leaves the old one, and a directory the tool
did not write is refused; (d) in headless Chromium, with no way out, the
index, the fleet, the nights and a sample of line pages render with no
request beyond the page itself and run no script; (e) from a real
PostgreSQL server the site is the same as from SQLite, and no page holds
its password.
Skipped (77) without Matplotlib, SciPy or /usr/bin/chromium; PostgreSQL
(run alone) without a server.
Environment: MATBENCH_RUNS (the command); MATBENCH_SITE_PG_STATE (where
the server is recorded for its cleanup; default a temporary directory).
"""
import datetime
import html.parser
import importlib.util
import os
import re
import sys
import tempfile
import unittest
import unittest.mock
import urllib.parse

sys.dont_write_bytecode = True
HERE = os.path.dirname(os.path.abspath(__file__))
sys.path[:0] = [os.path.join(HERE, os.pardir, folder) for folder in ("support", "fleet")]
sys.path.insert(0, HERE)
from fleet_test import series, steady  # noqa: E402
from stand_in import run_tool  # noqa: E402
import pg_server  # noqa: E402

TOOL = os.environ.get("MATBENCH_RUNS", "")
sys.path.insert(0, os.path.dirname(TOOL))
from matbench_runs.files import site_directory  # noqa: E402
from matbench_runs.fleet import nights  # noqa: E402
from matbench_runs.pages import site_pages  # noqa: E402
from matbench_runs.statistics import summary  # noqa: E402
from matbench_runs.store import database, url as store_url  # noqa: E402

OK, USAGE, SKIPPED = 0, 2, 77
NODES, NIGHTS = 1000, 3
SLOW = "n5"
HOSTILE_NODE, PAIRED_NODE = "n7", "n3"
HOSTILE = "<script>alert(1)</script>\"'../../x\x1b[31m\n"
PROGRAMS = ("../../../outside", "<img src=x onerror=alert(2)>")
PAGE_NAME = re.compile(r"(index|fleet|nights|line-[0-9a-f]{24})\.html")
# Line pages the browser opens beside every other page.
LINE_SAMPLE = 8
CHROMIUM = "/usr/bin/chromium"
# A command run with its files limited to a size, past which a write fails.
LIMITED = ("import os, resource, signal, sys; signal.signal(signal.SIGXFSZ, signal.SIG_IGN); "
           "limit = int(sys.argv[1]); resource.setrlimit(resource.RLIMIT_FSIZE, (limit, limit)); "
           "os.execv(sys.argv[2], sys.argv[2:])")
FILE_LIMIT = 40960
# The nodes of the store written to both backends.
BOTH_NODES = 40


def nightly(node, night, rate, **context):
    """A node's series of a night, summary included, begun at 23:mm UTC."""
    number = int(node[1:])
    document = series(node, steady(rate), date=f"2026-12-{10 + night:02d}T23:{number % 60:02d}:"
                      f"{number // 60 % 60:02d}+00:00", **context)
    document["summary"] = summary.summarize(document["runs"])
    return document


def paired(node, night):
    """An interleaved run of two programs named like paths and markup."""
    parts = [nightly(node, night, rate) for rate in (10.0, 10.5)]
    shared = dict(parts[0]["context"])
    return {"format": "matbench-runs", "version": 2, "kind": "interleaved",
            "status": "complete", "context": shared, "stopped": None,
            "programs": [{"name": name, "context": {}, "runs": part["runs"],
                          "summary": part["summary"], "warnings": []}
                         for name, part in zip(PROGRAMS, parts)]}


def documents(nodes=NODES, nights=NIGHTS):
    """The store's series: every node every night, the slow one lower on
    the last night, the hostile one with hostile text, the paired one's
    interleaved run."""
    for night in range(nights):
        for number in range(nodes):
            node = f"n{number}"
            rate = 8.0 if node == SLOW and night == nights - 1 else 10.0
            context = ({"cpu_model": HOSTILE, "build": {"compiler": "GNU 12.2.0",
                                                        "build_type": "Release",
                                                        "revision": HOSTILE}}
                       if node == HOSTILE_NODE else {})
            yield nightly(node, night, rate, **context)
        yield paired(PAIRED_NODE, night)


def filled(url, nodes=NODES):
    """A store at `url` of documents()."""
    with database.opened(url) as db:
        db.add(documents(nodes))
    return url


class Links(html.parser.HTMLParser):
    """Every href and src of a page, whether it holds a script, and its
    text."""

    def __init__(self):
        super().__init__()
        self.targets, self.scripts, self.text, self.ids = [], 0, [], set()

    def handle_starttag(self, tag, attributes):
        self.scripts += tag == "script"
        for name, value in attributes:
            if name in ("href", "src", "xlink:href"):
                self.targets.append(value)
            if name == "id":
                self.ids.add(value)

    def handle_data(self, data):
        self.text.append(data)


def parsed(path):
    """The Links of a page."""
    with open(path, encoding="utf-8") as stream:
        found = Links()
        found.feed(stream.read())
    return found


def report_site(url, directory):
    """(status, out, err) of report --site."""
    return run_tool(TOOL, "report", "--db", url, "--site", directory)


class Site(unittest.TestCase):
    """The site of a store of 1,000 nodes, written once for the class."""

    @classmethod
    def setUpClass(cls):
        cls.scratch = tempfile.TemporaryDirectory()
        cls.url = filled(f"sqlite:///{cls.scratch.name}/store.db")
        cls.site = os.path.join(cls.scratch.name, "site")
        cls.written = report_site(cls.url, cls.site)

    @classmethod
    def tearDownClass(cls):
        cls.scratch.cleanup()

    def crawl(self, directory):
        """{page: Links} of every page reached from the index, each link
        checked to be relative and to lead to a page of the site (or a
        place in one)."""
        seen, waiting = {}, [site_pages.INDEX]
        while waiting:
            name = waiting.pop()
            if name in seen:
                continue
            self.assertRegex(name, PAGE_NAME)
            seen[name] = parsed(os.path.join(directory, name))
            for target in seen[name].targets:
                parts = urllib.parse.urlsplit(target)
                self.assertEqual((parts.scheme, parts.netloc), ("", ""), target)
                self.assertNotIn("/", parts.path, target)
                if parts.path:
                    self.assertTrue(os.path.isfile(os.path.join(directory, parts.path)), target)
                    waiting.append(parts.path)
                else:
                    self.assertIn(parts.fragment, seen[name].ids, target)
        return seen

    def test_every_link_resolves(self):
        status, out, err = self.written
        self.assertEqual(status, OK, err)
        self.assertIn(f"{NODES + len(PROGRAMS)} line pages", out)
        seen = self.crawl(self.site)
        files = set(os.listdir(self.site)) - {site_directory.MARKER}
        self.assertEqual(set(seen), files)
        self.assertEqual(len(files), NODES + len(PROGRAMS) + 3)
        for name, found in seen.items():
            self.assertEqual(found.scripts, 0, name)
        # Nothing but the store and the site beside them.
        self.assertEqual([name for name in os.listdir(self.scratch.name)
                          if not name.startswith("store.db")], ["site"])

    def test_store_text_escaped(self):
        pages = {}
        for name in os.listdir(self.site):
            with open(os.path.join(self.site, name), encoding="utf-8") as stream:
                pages[name] = stream.read()
        for name, text in pages.items():
            for raw in ("<script>", "<img", "\x1b"):
                self.assertNotIn(raw, text, name)
        shown = "<script>alert(1)</script>\"'../../x?[31m?"
        hostile = [name for name, text in pages.items()
                   if shown in "".join(parsed(os.path.join(self.site, name)).text)]
        self.assertIn(site_pages.FLEET, hostile)
        self.assertGreaterEqual(len(hostile), 2)
        programs = [name for name in pages if PROGRAMS[1] in "".join(
            parsed(os.path.join(self.site, name)).text)]
        self.assertTrue(programs and all(PAGE_NAME.fullmatch(name) for name in programs))
        # The slow node is the fleet's flagged one, and first in the index.
        index = "".join(parsed(os.path.join(self.site, site_pages.INDEX)).text)
        self.assertLess(index.index(f"{SLOW}, 1 copy"), index.index("n0, 1 copy"))

    def test_nights(self):
        with open(os.path.join(self.site, site_pages.NIGHTS), encoding="utf-8") as stream:
            text = stream.read()
        head = re.findall(r"<th[^>]*>([^<]*)</th>", text)
        rows = [re.findall(r"<td[^>]*>([^<]*)</td>", row)
                for row in re.findall(r"<tr>(<td.*?)</tr>", text)]
        self.assertEqual(head, ["night", "nodes", "flagged", "ok"])
        # Newest first; the slow node flagged on its last night only.
        self.assertEqual(rows, [["2026-12-12", str(NODES), "1", str(NODES - 1)],
                                ["2026-12-11", str(NODES), "0", str(NODES)],
                                ["2026-12-10", str(NODES), "0", str(NODES)]])


class Nights(unittest.TestCase):
    """A night runs from noon to noon UTC, named by its evening."""

    def test_night_of(self):
        cases = (("2026-12-10T12:00:00+00:00", "2026-12-10"),
                 ("2026-12-10T11:59:59+00:00", "2026-12-09"),
                 ("2026-12-11T01:00:00+00:00", "2026-12-10"),
                 ("2026-12-11T13:30:00+02:00", "2026-12-10"),
                 ("2026-12-10T23:00:00-10:00", "2026-12-10"))
        for moment, night in cases:
            with self.subTest(moment=moment):
                self.assertEqual(nights.night_of(datetime.datetime.fromisoformat(moment))
                                 .isoformat(), night)

    def test_newest_nights(self):
        with tempfile.TemporaryDirectory() as scratch:
            url = filled(f"sqlite:///{scratch}/store.db", nodes=6)
            site = os.path.join(scratch, "site")
            status, _, err = run_tool(TOOL, "report", "--db", url, "--site", site,
                                      "--nights", "2")
            self.assertEqual(status, OK, err)
            with open(os.path.join(site, site_pages.NIGHTS), encoding="utf-8") as stream:
                shown = re.findall(r"<tr><td>([0-9-]+)</td>", stream.read())
            self.assertEqual(shown, ["2026-12-12", "2026-12-11"])
            status, _, err = run_tool(TOOL, "report", "--db", url, "--html",
                                      os.path.join(scratch, "page.html"), "--history",
                                      "--nights", "2")
            self.assertEqual((status, err.strip()),
                             (USAGE, "matbench-runs: --nights goes with --site"))


class Replacing(unittest.TestCase):
    """A rerun replaces the site whole; a failed build leaves the old one;
    a directory not written by the tool is refused."""

    def setUp(self):
        scratch = tempfile.TemporaryDirectory()
        self.addCleanup(scratch.cleanup)
        self.dir = scratch.name
        self.site = os.path.join(self.dir, "site")

    def contents(self):
        found = {}
        for name in os.listdir(self.site):
            with open(os.path.join(self.site, name), encoding="utf-8") as stream:
                found[name] = stream.read()
        return found

    def test_rerun_replaces_whole(self):
        larger = filled(f"sqlite:///{self.dir}/larger.db", nodes=12)
        smaller = filled(f"sqlite:///{self.dir}/smaller.db", nodes=10)
        self.assertEqual(report_site(larger, self.site)[0], OK)
        first = self.contents()
        status, _, err = report_site(smaller, self.site)
        self.assertEqual(status, OK, err)
        second = self.contents()
        gone = set(first) - set(second)
        self.assertEqual(len(gone), 2)
        self.assertFalse(set(second) - set(first))
        self.assertNotEqual(first[site_pages.INDEX], second[site_pages.INDEX])
        self.assertEqual(sorted(name for name in os.listdir(self.dir) if "site" in name),
                         ["site"])

    def test_without_exchange(self):
        # Where the system cannot swap two names at once, the old site is
        # moved aside and the new one renamed in its place.
        for pages in (("index.html", "line-1.html"), ("index.html",)):
            with unittest.mock.patch.object(site_directory, "exchange", lambda *_: False):
                with site_directory.written(self.site) as site:
                    for name in pages:
                        site.write(name, name)
        self.assertEqual(self.contents(), {"index.html": "index.html",
                                           site_directory.MARKER: site_directory.MARKER_TEXT})
        self.assertEqual(os.listdir(self.dir), ["site"])

    def test_failed_write_leaves_old(self):
        # Files are limited to less than the index of 150 nodes, the last
        # page written (and to more than the store's shared memory): every
        # other page is written, and then a write fails (EFBIG, not the
        # signal).
        url = filled(f"sqlite:///{self.dir}/store.db", nodes=150)
        self.assertEqual(report_site(url, self.site)[0], OK)
        before = self.contents()
        status, out, err = run_tool(sys.executable, "-c", LIMITED, str(FILE_LIMIT), TOOL,
                                    "report", "--db", url, "--site", self.site)
        self.assertEqual((status, out), (USAGE, ""), err)
        self.assertEqual(err, f"matbench-runs: cannot write {self.site}: File too large\n")
        self.assertEqual(self.contents(), before)
        self.assertEqual(sorted(name for name in os.listdir(self.dir) if "site" in name),
                         ["site"])

    def test_refuses_others(self):
        url = filled(f"sqlite:///{self.dir}/store.db", nodes=4)
        os.mkdir(self.site)
        with open(os.path.join(self.site, "notes.txt"), "w", encoding="utf-8") as stream:
            stream.write("mine\n")
        plain = os.path.join(self.dir, "plain")
        with open(plain, "w", encoding="utf-8") as stream:
            stream.write("mine\n")
        for target in (self.site, plain):
            with self.subTest(target=target):
                status, out, err = report_site(url, target)
                self.assertEqual((status, out), (USAGE, ""))
                self.assertEqual(len(err.strip().splitlines()), 1, err)
                self.assertIn(f"--site {target}", err)
        self.assertEqual(self.contents(), {"notes.txt": "mine\n"})
        # A site whose directory holds the store it shows: a rerun would
        # remove the store with the old site.
        inside = os.path.join(self.dir, "both")
        self.assertEqual(report_site(url, inside)[0], OK)
        kept = filled(f"sqlite:///{inside}/kept.db", nodes=4)
        status, _, err = report_site(kept, inside)
        self.assertEqual(status, USAGE, err)
        self.assertIn("holds the store", err)
        self.assertTrue(os.path.isfile(os.path.join(inside, "kept.db")))
        status, _, err = run_tool(TOOL, "report", "--db", url, "--site", self.site,
                                  "--html", plain)
        self.assertEqual(status, USAGE, err)
        self.assertIn("not allowed with", err)


class Browser(unittest.TestCase):
    """The site as Chromium shows it, links followed from the index."""

    def test_pages_render_alone(self):
        import browser_test
        with tempfile.TemporaryDirectory() as scratch:
            url = filled(f"sqlite:///{scratch}/store.db")
            site = os.path.join(scratch, "site")
            self.assertEqual(report_site(url, site)[0], OK)
            index = parsed(os.path.join(site, site_pages.INDEX))
            linked = list(dict.fromkeys(target for target in index.targets
                                        if PAGE_NAME.fullmatch(target)))
            lines = [name for name in linked if name.startswith("line-")]
            others = [name for name in linked if not name.startswith("line-")]
            chosen = ([site_pages.INDEX] + others + lines[:LINE_SAMPLE // 2]
                      + lines[-LINE_SAMPLE // 2:])
            self.assertEqual(len(others), 2)
            for position, name in enumerate(chosen):
                with self.subTest(page=name):
                    requests, failures, dialogs, seen, png, _ = browser_test.rendered(
                        os.path.join(site, name), os.path.join(scratch, f"profile{position}"))
                    self.assertEqual((requests, failures, dialogs), ([], [], []))
                    self.assertEqual(seen["scripts"], 0)
                    self.assertEqual(browser_test.colours(png), 2)
                    self.assertIn("matbench-runs site", seen["text"])


def pages_of(directory, where):
    """{name: text} of a site's pages, its store's name left out."""
    found = {}
    for name in os.listdir(directory):
        with open(os.path.join(directory, name), encoding="utf-8") as stream:
            found[name] = stream.read().replace(where, "STORE")
    return found


@unittest.skipIf(pg_server.missing(), pg_server.missing())
class PostgreSQL(unittest.TestCase):
    """The site of a store in a real PostgreSQL server."""

    def setUp(self):
        scratch = tempfile.TemporaryDirectory()
        self.addCleanup(scratch.cleanup)
        self.dir = scratch.name
        state = os.environ.get("MATBENCH_SITE_PG_STATE", os.path.join(self.dir, "state"))
        self.addCleanup(pg_server.clean_up, state)
        self.server = pg_server.Server(state)
        self.addCleanup(self.server.stop)
        self.server.start()

    def test_same_site_as_sqlite(self):
        url = filled(self.server.url(self.server.database()), nodes=BOTH_NODES)
        local = filled(f"sqlite:///{self.dir}/store.db", nodes=BOTH_NODES)
        sites = {}
        for name, store in (("postgresql", url), ("sqlite", local)):
            directory = os.path.join(self.dir, name)
            status, _, err = report_site(store, directory)
            self.assertEqual(status, OK, err)
            sites[name] = directory
        remote = pages_of(sites["postgresql"], store_url.masked(url))
        self.assertEqual(remote, pages_of(sites["sqlite"], local))
        self.assertEqual(len(remote), BOTH_NODES + len(PROGRAMS) + 4)
        for name, text in remote.items():
            self.assertNotIn(self.server.password, text, name)


def missing(classes):
    """Why the classes asked for (all where none is named) cannot run here,
    or None."""
    if not all(importlib.util.find_spec(name) for name in ("matplotlib", "scipy")):
        return "Matplotlib and SciPy are needed"
    if (not classes or "Browser" in classes) and not os.access(CHROMIUM, os.X_OK):
        return f"{CHROMIUM} is needed (Debian's chromium)"
    if classes == ["PostgreSQL"]:
        return pg_server.missing()
    return None


if __name__ == "__main__":
    if missing(sys.argv[1:]) is not None:
        print(f"skipped: {missing(sys.argv[1:])}", file=sys.stderr)
        sys.exit(SKIPPED)
    unittest.main()
