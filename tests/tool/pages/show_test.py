#!/usr/bin/python3
"""matbench-runs show and report without a browser: a saved series shown
from its file and from the store prints what `run` printed; each kind of
file shown as its command prints it; damaged files refused with status 2
before a line is printed; the page's bytes the same for the same input, with
nothing from outside it and every text of the files escaped. (The page in a
real browser: browser_test.py.) Skipped (77) without Matplotlib and SciPy.
Environment: MATBENCH_RUNS (the command).
"""
import contextlib
import html.parser
import importlib.util
import io
import json
import os
import re
import shutil
import subprocess
import sys
import tempfile
import unittest

sys.dont_write_bytecode = True
sys.path[:0] = [os.path.join(os.path.dirname(os.path.abspath(__file__)), os.pardir, folder)
                for folder in ("support", "fleet", "plots")]
from stand_in import StandIn, report, run_tool  # noqa: E402

TOOL = os.environ.get("MATBENCH_RUNS", "")
sys.path.insert(0, os.path.dirname(TOOL))
SKIPPED, USAGE = 77, 2
HOSTILE = "<script>alert(1)</script> \"quoted\" 'single' & more"
# What a page must not hold: a way to load anything from outside it.
OUTSIDE = re.compile(rb"src=|href=\"(?!#)|href='|url\((?!#)|@import|<script|<link|<iframe|"
                     rb"<object|<embed", re.IGNORECASE)
STEADY = [5.0, 5.02, 4.98, 5.01, 4.99, 5.0, 5.03, 4.97]
FASTER = [4.0, 4.02, 3.98, 4.01, 3.99, 4.0, 4.03, 3.97]


def limits_document():
    """A limits run of four recorded rounds, as the tool forms it."""
    from matbench_runs.documents import limits_file
    from matbench_runs.limits.building import Program
    figures = {"g++": [2.0, 4.0, 3.0, 6.0], "clang++": [3.0, 2.0, 6.0, 4.0],
               "g++ -O2": [1.0, 5.0, 2.0, 3.0]}
    programs = [(Program("g++", "shipped", "/g"), {}), (Program("clang++", "shipped", "/c"), {}),
                (Program("g++ -O2", "plain", "/2", True), {})]
    runs = {name: [{"index": r + 1, "ok": True, "figures": [
        {"name": name, "unit": "GFLOPS", "of": None, "value": values[r]}]} for r in range(4)]
        for name, values in figures.items()}
    context = {"date": "2026-12-22T10:00:00+00:00", "host": "bench1", "runs_requested": 4,
               "compilers": {"g++": "g++ 12", "clang++": "clang 14"}, "allowed_cpus": [0],
               "cpu_model": HOSTILE, "pinned_cpu": None, "load_average_before": None,
               "load_average_after": None}
    rounds = [{"round": r, "order": []} for r in range(1, 5)]
    return limits_file.document(context, programs, [], (list(runs), runs, rounds),
                                      "complete")


def write(path, document):
    with open(path, "w", encoding="utf-8") as stream:
        json.dump(document, stream, indent=2)
    return path


def read_bytes(path):
    with open(path, "rb") as stream:
        return stream.read()


def warning_lines(text):
    return [line for line in text.splitlines() if line.startswith("warning:")]


class Files(unittest.TestCase):
    """Series, interleaved runs, curves, fleets and limits in a scratch
    directory, with a store."""

    def setUp(self):
        scratch = tempfile.TemporaryDirectory()
        self.addCleanup(scratch.cleanup)
        self.dir = scratch.name
        self.db = f"sqlite:///{self.file('store.sqlite')}"

    def file(self, name):
        return os.path.join(self.dir, name)

    def measured(self, name, seconds, *more):
        """(path, stdout, stderr) of a series run by the tool from a stand-in,
        kept in the store too; `more` further stand-ins, run interleaved."""
        stand_ins = [StandIn(self.dir, f"{name}{position}", [report(s) for s in times]).path
                     for position, times in enumerate((seconds,) + more)]
        path = self.file(f"{name}.json")
        status, out, err = run_tool(TOOL, "run", "-n", str(len(seconds)), "--json", path,
                                    "--db", self.db, *stand_ins)
        self.assertEqual(status, 0, err)
        return path, out, err

    def hostile_series(self, name, seconds):
        """A series of the tool's whose host is hostile text."""
        path, _, _ = self.measured(name, seconds)
        with open(path, encoding="utf-8") as stream:
            document = json.load(stream)
        document["context"]["host"] = HOSTILE
        document["warnings"].append(f"a warning naming {HOSTILE}")
        return write(path, document)

    def kinds(self):
        """{kind: path} of a file of each kind, with hostile text in each."""
        from fleet_test import site_report
        from series_plot_test import curve
        fleet = site_report(self.file("fleet.json"), 40)
        fleet["groups"][0]["cpu_model"] = HOSTILE
        fleet["warnings"].append(HOSTILE)
        scale = curve(context={"host": HOSTILE, "binary": "/opt/matbench/bin/matbench"})
        interleaved, _, _ = self.measured("pair", STEADY, FASTER)
        with open(interleaved, encoding="utf-8") as stream:
            pair = json.load(stream)
        pair["context"]["host"] = HOSTILE
        pair["programs"][1]["warnings"].append(HOSTILE)
        return {"series": self.hostile_series("one", STEADY),
                "interleaved": write(interleaved, pair),
                "scale": write(self.file("curve.json"), scale),
                "fleet": write(self.file("fleet.json"), fleet),
                "limits": write(self.file("limits.json"), limits_document())}


class Show(Files):

    def test_the_build_type_tells_builds_apart(self):
        path, out, _ = self.measured("typed", STEADY)
        with open(path, encoding="utf-8") as stream:
            document = json.load(stream)
        for build_type in ("Release", "MinSizeRel"):
            with self.subTest(build_type=build_type):
                document["context"]["build"] = {"compiler": "GNU 12.2.0",
                                                "build_type": build_type}
                typed = self.file(f"{build_type}.json")
                with open(typed, "w", encoding="utf-8") as stream:
                    json.dump(document, stream)
                status, shown, err = run_tool(TOOL, "show", typed)
                self.assertEqual(status, 0, err)
                head = out.splitlines()[0]
                self.assertEqual(shown.splitlines()[0],
                                 head.replace(")", f", {build_type})", 1))

    def test_a_saved_series_from_its_file_and_from_the_store(self):
        path, out, err = self.measured("saved", STEADY)
        with open(path, encoding="utf-8") as stream:
            from matbench_runs.store import database
            prefix = database.series_id(json.load(stream))[:8]
        for argument in (path, prefix):
            with self.subTest(argument=argument):
                status, shown, shown_err = run_tool(TOOL, "show", argument, "--db", self.db)
                self.assertEqual(status, 0, shown_err)
                self.assertEqual(shown, out)
                self.assertEqual(warning_lines(shown_err), warning_lines(err))
        self.assertIn("GFLOPS ", out)

    def test_a_file_named_like_an_id_before_the_stored_series(self):
        # The file holds one series, the store another whose id it is named
        # by: a short id as history shows it, and the whole one.
        in_file, file_out, _ = self.measured("in_file", STEADY)
        _, stored_out, _ = self.measured("stored", FASTER)
        with open(self.file("stored.json"), encoding="utf-8") as stream:
            from matbench_runs.store import database
            stored_id = database.series_id(json.load(stream))
        self.assertNotEqual(file_out, stored_out)
        for name in (stored_id[:8], stored_id):
            with self.subTest(name=len(name)):
                for present, expected in ((False, stored_out), (True, file_out)):
                    if present:
                        shutil.copyfile(in_file, self.file(name))
                    done = subprocess.run([TOOL, "show", name, "--db", self.db], cwd=self.dir,
                                          capture_output=True, text=True, timeout=240,
                                          check=False)
                    self.assertEqual((done.returncode, done.stdout), (0, expected), done.stderr)
                os.remove(self.file(name))

    def test_an_interleaved_run_as_run_printed_it(self):
        path, out, err = self.measured("pair", STEADY, FASTER)
        status, shown, shown_err = run_tool(TOOL, "show", path)
        self.assertEqual(status, 0, shown_err)
        self.assertEqual(shown, out)
        self.assertIn("median ratio", out)
        self.assertEqual(warning_lines(shown_err), warning_lines(err))

    def test_each_other_kind_as_its_command_prints_it(self):
        from matbench_runs.commands import terminal
        from matbench_runs.fleet import fleet_report
        from matbench_runs.limits import tabulated
        paths = self.kinds()
        for kind in ("scale", "fleet", "limits"):
            with self.subTest(kind=kind):
                with open(paths[kind], encoding="utf-8") as stream:
                    document = json.load(stream)
                printed, warned = io.StringIO(), io.StringIO()
                with contextlib.redirect_stdout(printed), contextlib.redirect_stderr(warned):
                    if kind == "fleet":
                        print("\n".join(fleet_report.table(document)))
                    elif kind == "limits":
                        print("\n".join(tabulated.table(document)))
                    else:
                        terminal.show(document)
                status, shown, err = run_tool(TOOL, "show", paths[kind])
                self.assertEqual(status, 0, err)
                self.assertEqual(shown, printed.getvalue())
                self.assertGreater(len(shown.splitlines()), 3)

    def test_damaged_files_are_refused_before_a_line(self):
        paths = self.kinds()
        damages = [
            ("series", lambda d: d["runs"][0].update(ok="yes"), "runs[0].ok"),
            ("series", lambda d: d["context"].update(memory_bytes="16 GB"), "memory_bytes"),
            ("series", lambda d: d["summary"].update(gflops=[1, 2]), "damaged"),
            ("interleaved", lambda d: d.pop("programs"), "programs"),
            ("scale", lambda d: d.pop("steps"), "damaged"),
            ("fleet", lambda d: d["nodes"][0].update(warnings=3), "nodes[0].warnings"),
            ("fleet", lambda d: d["nodes"][0].update(node=HOSTILE), "node name"),
            ("limits", lambda d: d["context"].update(compilers=["g++"]), "compilers"),
            ("limits", lambda d: d["figures"][0].update(values=[1]), "figures[0]"),
        ]
        for kind, damage, words in damages:
            with self.subTest(kind=kind, words=words):
                with open(paths[kind], encoding="utf-8") as stream:
                    document = json.load(stream)
                damage(document)
                path = write(self.file(f"damaged-{kind}.json"), document)
                status, out, err = run_tool(TOOL, "show", path)
                self.assertEqual((status, out), (USAGE, ""), err)
                self.assertEqual(len(err.splitlines()), 1, err)
                self.assertIn(words, err)
        for text in (b"{\"format\": \"matbench-runs\", \"vers", b"\xff\xfe", b"[]"):
            with self.subTest(text=text):
                with open(self.file("cut.json"), "wb") as stream:
                    stream.write(text)
                status, out, err = run_tool(TOOL, "show", self.file("cut.json"))
                self.assertEqual((status, out), (USAGE, ""), err)


class Texts(html.parser.HTMLParser):
    """The elements and the text of a page."""

    def __init__(self):
        super().__init__(convert_charrefs=True)
        self.tags, self.text = [], []

    def handle_starttag(self, tag, attrs):
        self.tags.append(tag)

    def handle_data(self, data):
        self.text.append(data)


def parsed(data):
    found = Texts()
    found.feed(data.decode("utf-8"))
    return found


class Page(Files):

    def report(self, *arguments):
        page = self.file("page.html")
        status, out, err = run_tool(TOOL, "report", *arguments, "--html", page)
        self.assertEqual(status, 0, err)
        return read_bytes(page)

    def test_each_kind_self_contained_escaped_and_the_same_twice(self):
        for kind, path in self.kinds().items():
            with self.subTest(kind=kind):
                page = self.report(path)
                self.assertEqual(self.report(path), page)
                self.assertEqual(OUTSIDE.findall(page), [])
                self.assertIn(b"<svg", page)
                self.assertIn(b"@media print", page)
                found = parsed(page)
                self.assertNotIn("script", found.tags)
                self.assertIn(HOSTILE, "".join(found.text).replace("\n", " "))

    def test_series_pictures_and_provenance(self):
        a, _, _ = self.measured("a", STEADY)
        b, _, _ = self.measured("b", FASTER)
        page = self.report(a, b)
        text = " ".join(parsed(page).text)
        # Each series' runs and both side by side: three pictures.
        self.assertEqual(page.count(b"<svg"), 3)
        for figure in ("3.436", "4.295", "SHA-256", "verdict: B is 25.0% faster"):
            self.assertIn(figure, text)
        ids = re.findall(rb' id="([^"]+)"', page)
        self.assertEqual(len(ids), len(set(ids)))

    def test_history_from_the_store(self):
        self.measured("h1", STEADY)
        self.measured("h2", FASTER)
        page = self.report("--db", self.db, "--history")
        self.assertEqual(OUTSIDE.findall(page), [])
        text = " ".join(parsed(page).text)
        self.assertIn("median GFLOPS", text)
        self.assertIn("level", text)

    def test_a_page_that_cannot_be_written_is_refused_before_any_work(self):
        path = self.hostile_series("s", STEADY)
        status, out, err = run_tool(TOOL, "report", path, "--html", self.file("no/page.html"))
        self.assertEqual((status, out), (USAGE, ""), err)
        status, out, err = run_tool(TOOL, "report", path, "--html", path)
        self.assertEqual((status, out), (USAGE, ""), err)


if __name__ == "__main__":
    if not all(importlib.util.find_spec(name) for name in ("matplotlib", "scipy")):
        print("skipped: Matplotlib and SciPy are needed")
        sys.exit(SKIPPED)
    unittest.main()
