#!/usr/bin/python3
"""Text from files that any node may have written, on its way out: the
drain pipeline of `fleet --drain-commands | grep '^scontrol ' | sh` runs
only the drain lines the tool wrote, for hostile text in every field a
fleet shows, from files and through the store, each a host list of the
nodes of one state; a drain's reason arrives at scontrol byte for byte
whatever shell-special characters it holds; the
terminal output of show, compare, fleet, history and report is printable
ASCII; CSV text cells are never formulas and Markdown's HTML is text.
scontrol is always a stand-in on PATH that records its arguments.
Skipped (77) without Matplotlib and SciPy (report draws its pictures).

Environment: MATBENCH_RUNS (the command).
"""
import csv
import importlib.util
import io
import json
import os
import re
import shlex
import subprocess
import sys
import tempfile
import unittest

sys.dont_write_bytecode = True
sys.path[:0] = [os.path.join(os.path.dirname(os.path.abspath(__file__)), os.pardir, folder)
                for folder in ("support", "fleet")]
from fleet_test import series, steady  # noqa: E402
from stand_in import series_file  # noqa: E402

TOOL = os.environ.get("MATBENCH_RUNS", "")
sys.path.insert(0, os.path.dirname(TOOL))
from matbench_runs.documents import kinds  # noqa: E402
from matbench_runs.files import spreadsheet  # noqa: E402
from matbench_runs.fleet import fleet_report, nodelist  # noqa: E402

SKIPPED, USAGE, FLAGGED = 77, 2, 3
SECONDS = 120
# A line of its own that runs a command, behind each kind of line break and
# terminal control a file can hold: escape sequences (a clipboard write,
# colours, a cleared screen), C1 controls, NUL, CR, Unicode's breaks.
INJECTED = "scontrol update NodeName=n1 State=DOWN Reason=x; touch OWNED #"
HOSTILE = (f"<img src=x onerror=alert(1)>|x\n{INJECTED}\r\n{INJECTED}\r{INJECTED}\x0b\x0c"
           f"\x1b]52;c;aGk=\x07\x1b[31m\x1b[2J\x9b1m\x85\x00\u2028{INJECTED}\u2029\u202eé\x7f")
# A shorter one, for a file's name (no '/', no NUL).
HOSTILE_NAME = f"n\n{INJECTED}\r\x1b[2J\x85é.json"
# What is printable ASCII, in lines.
PRINTABLE = re.compile(rb"\A[ -~\n]*\Z")
# A stand-in for scontrol: each call's arguments, a JSON line each.
RECORDER = """#!/usr/bin/python3
import json, os, sys
with open(os.environ["SCONTROL_RECORD"], "a", encoding="utf-8") as stream:
    stream.write(json.dumps(sys.argv[1:]) + "\\n")
"""


def recorded(path):
    """The argument lists the stand-in scontrol was called with."""
    if not os.path.exists(path):
        return []
    with open(path, encoding="utf-8") as stream:
        return [json.loads(line) for line in stream]


def hostile_build(text):
    """A build description whose every field is the text."""
    return {key: text for key in ("compiler", "build_type", "target", "flags", "kernel_flags",
                                  "revision")}


def interrupted(document, text):
    document.update(status="interrupted", interrupted_by=text)


def failed(document, text):
    document["runs"].append({"index": len(document["runs"]) + 1, "ok": False, "failure": text,
                             "returncode": 0, "stdout": text, "stderr": text,
                             "wall_seconds": 5.0})
    document["status"] = "failed"


def context(**fields):
    return lambda document, text: document["context"].update(
        {key: text if value is None else value for key, value in fields.items()})


# Hostile text in each field a fleet shows: (name, how a node's series
# takes it).
FLEET_MUTATIONS = [
    ("summary's runs, a text", lambda d, text: d.update(summary={"runs": text})),
    ("summary, a text", lambda d, text: d.update(summary=text)),
    ("compiler", context(compiler=None)),
    ("build, every field", lambda d, text: d["context"].update(build=hostile_build(text))),
    ("build's compiler", lambda d, text: d["context"]["build"].update(compiler=text)),
    ("build's flags", lambda d, text: d["context"]["build"].update(flags=text)),
    ("build's revision", lambda d, text: d["context"]["build"].update(revision=text)),
    ("build type", lambda d, text: d["context"]["build"].update(build_type=text)),
    ("cpu_model", context(cpu_model=None)),
    ("governor", context(governor=None)),
    ("host", context(host=None)),
    ("warnings", lambda d, text: d.update(warnings=[text, text])),
    ("interrupted_by", interrupted),
    ("a run's failure", failed),
    ("the node's name", context(scheduler={"SLURM_JOB_ID": "42", "SLURMD_NODENAME": "n\nx"})),
    ("the node named scontrol",
     context(scheduler={"SLURM_JOB_ID": "42", "SLURMD_NODENAME": "scontrol"})),
    ("the date", context(date=None)),
    ("not JSON", lambda d, text: text),
]


def run(arguments, cwd=None, env=None):
    """(status, stdout, stderr) of a command, as bytes."""
    done = subprocess.run(arguments, capture_output=True, stdin=subprocess.DEVNULL, cwd=cwd,
                          env=env, timeout=SECONDS, check=False)
    return done.returncode, done.stdout, done.stderr


class Scratch(unittest.TestCase):

    def setUp(self):
        scratch = tempfile.TemporaryDirectory()
        self.addCleanup(scratch.cleanup)
        self.dir = scratch.name
        bin_dir = os.path.join(self.dir, "bin")
        os.mkdir(bin_dir)
        with open(os.path.join(bin_dir, "scontrol"), "w", encoding="ascii") as stream:
            stream.write(RECORDER)
        os.chmod(os.path.join(bin_dir, "scontrol"), 0o755)
        self.record = os.path.join(self.dir, "scontrol.calls")
        self.env = dict(os.environ, PATH=f"{bin_dir}:{os.environ['PATH']}",
                        SCONTROL_RECORD=self.record)

    def path(self, *names):
        return os.path.join(self.dir, *names)

    def assert_printable(self, what, output, drains=()):
        """Printable ASCII in lines, none of which begins as a drain line
        but the `drains`, last."""
        self.assertRegex(output, PRINTABLE, f"{what}: {output!r}")
        lines = output.decode().splitlines()
        begun = [line for line in lines if line.startswith("scontrol")]
        self.assertEqual(begun, list(drains), f"{what}: {output!r}")
        self.assertEqual(lines[len(lines) - len(begun):], begun)

    def assert_nothing_else_ran(self):
        self.assertFalse(os.path.exists(self.path("OWNED")), "a file's text ran as a command")


class DrainPipeline(Scratch):
    """The documented pipeline, on a fleet of four nodes at 10 GFLOPS and a
    slow one: each hostile file in turn, with node n2's series."""

    def fleet_dir(self, mutation, name, text=HOSTILE):
        results = self.path(name)
        os.mkdir(results)
        for node, rate in (("n1", 10.0), ("n2", 10.0), ("n3", 10.0), ("n4", 10.0),
                           ("slow", 8.0)):
            document = json.loads(json.dumps(series(node, steady(rate))))
            file_name = f"{node}.json"
            if node == "n2":
                document = mutation(document, text) or document
                if mutation in NAMED:
                    file_name = HOSTILE_NAME
            with open(os.path.join(results, file_name), "w", encoding="utf-8") as stream:
                stream.write(document if isinstance(document, str) else json.dumps(document))
        return results

    def pipeline(self, *arguments):
        """The fleet report, its standard output and error, of the pipeline
        run through a real shell, and the drain lines scontrol was given."""
        if os.path.exists(self.record):
            os.remove(self.record)
        report = self.path("fleet.json")
        command = (" ".join(map(shlex.quote, [TOOL, "fleet", *arguments, "--drain-commands",
                                              "--max-drains", "6", "--expect", "n[1-5],slow",
                                              "--json", report]))
                   + " 2>err.txt | tee out.txt | grep '^scontrol ' | sh")
        status, _, err = run(["sh", "-c", command], cwd=self.dir, env=self.env)
        self.assertEqual(status, 0, err)
        with open(report, encoding="utf-8") as stream:
            document = json.load(stream)
        outputs = []
        for name in ("out.txt", "err.txt"):
            with open(self.path(name), "rb") as stream:
                outputs.append(stream.read())
        return document, outputs, recorded(self.record)

    def assert_only_drains(self, what, document, outputs, calls):
        """scontrol ran once for each state that needs an operator, its
        nodes in one host list, as the tool's own drain lines have it, and
        nothing else ran."""
        states = {node["node"]: node["state"] for node in document["nodes"] if node["flagged"]}
        states.update((name, "missing") for name in document["missing"])
        self.assertEqual(states.get("slow"), "flagged")
        drained = {}
        for call in calls:
            self.assertEqual(len(call), 4, call)
            self.assertEqual((call[0], call[2]), ("update", "State=DRAIN"), what)
            self.assertRegex(call[1], r"^NodeName=[A-Za-z0-9._,\[\]-]+\Z")
            for name in nodelist.expand(call[1][len("NodeName="):]):
                drained[name] = call[3]
        self.assertEqual(drained, {name: f"Reason=matbench: {state}"
                                   for name, state in states.items()}, what)
        self.assertEqual(len(calls), len(set(states.values())), calls)
        self.assert_nothing_else_ran()
        out, err = outputs
        self.assert_printable(what, out, fleet_report.drain_commands(document, 6)[0])
        self.assert_printable(what, err)

    def test_files(self):
        for what, mutation in FLEET_MUTATIONS + [("a file's name", FILE_NAME),
                                                 ("a refused file's name", REFUSED_NAME)]:
            with self.subTest(what=what):
                results = self.fleet_dir(mutation, what.replace(" ", "_").replace("'", ""))
                self.assert_only_drains(what, *self.pipeline(results))
                status, out, err = run([TOOL, "show", self.path("fleet.json")])
                self.assertEqual(status, 0, err)
                self.assert_printable(what, out + err)

    def test_through_the_store(self):
        for what, mutation in FLEET_MUTATIONS:
            with self.subTest(what=what):
                # The store keeps no NUL.
                results = self.fleet_dir(mutation, what.replace(" ", "_").replace("'", ""),
                                         HOSTILE.replace("\0", ""))
                url = f"sqlite:///{results}.sqlite"
                status, out, err = run([TOOL, "store", "--db", url, results])
                # Stored, or the hostile file refused and the others stored.
                self.assertIn(status, (0, USAGE, FLAGGED), err)
                self.assert_printable(what, out + err)
                self.assert_only_drains(what, *self.pipeline("--db", url))


def FILE_NAME(document, text):  # noqa: N802 (a mutation of its own: the file's name)
    """The series as it is; its file is named with hostile text."""
    return document


def REFUSED_NAME(document, text):  # noqa: N802 (a mutation of its own: the file's name)
    """A series refused, with a warning naming its file, named with hostile text."""
    document["context"]["scheduler"]["SLURMD_NODENAME"] = "n\nx"
    return document


# The mutations that name the file with hostile text.
NAMED = (FILE_NAME, REFUSED_NAME)


class Reasons(Scratch):
    """A drain's reason holding each character the shell reads specially
    inside its double quotes (and others it reads outside them), through a
    real sh: the argument arrives byte for byte as the tool means it, and
    nothing else runs. A drain line's reason is a state of the tool's; the
    quoting holds for any text."""

    # (the reason, what the tool gives scontrol after "matbench: ")
    CASES = [(f"a{char}b{char}{char}c{char}", f"a{char}b{char}{char}c{char}")
             for char in '"$`\\'] + [
        ("a!b!!c!", "a.b..c."),
        ("$(touch OWNED)", "$(touch OWNED)"),
        ("`touch OWNED`", "`touch OWNED`"),
        ("${IFS}$HOME$0$1$#$?$$", "${IFS}$HOME$0$1$#$?$$"),
        ('"; touch OWNED; "', '"; touch OWNED; "'),
        ('\\"; touch OWNED; \\"', '\\"; touch OWNED; \\"'),
        ("ends in a backslash \\", "ends in a backslash \\"),
        ("\\$(touch OWNED)\\`touch OWNED\\`", "\\$(touch OWNED)\\`touch OWNED\\`"),
        ("'; touch OWNED; '", "'; touch OWNED; '"),
        ("a;b&c|d<e>f*g?h~i#j", "a;b&c|d<e>f*g?h~i#j"),
        ("tab\tnew\nline\x1b[2J", "tab?new?line?[2J"),
        # Cut to 100 characters with '...' after the 97th: a special
        # character at the cut is cut whole, its escape with it.
        ("x" * 86 + "\\$`\"\\$`\"", "x" * 86 + "\\..."),
        ("x" * 86 + "$" * 16, "x" * 86 + "$..."),
        ("x" * 86 + '"' * 16, "x" * 86 + '"...'),
    ]

    def test_each_special_character(self):
        for reason, expected in self.CASES:
            with self.subTest(reason=reason):
                lines = ['scontrol update NodeName=n1 State=DRAIN '
                         f'Reason="{fleet_report.drain_reason(reason)}"']
                if os.path.exists(self.record):
                    os.remove(self.record)
                for shell in ("sh", "bash"):
                    status, _, err = run([shell, "-c", lines[0]], cwd=self.dir, env=self.env)
                    self.assertEqual(status, 0, err)
                self.assertEqual(recorded(self.record), 2 * [[
                    "update", "NodeName=n1", "State=DRAIN", f"Reason=matbench: {expected}"]])
                self.assert_nothing_else_ran()


# Hostile text in each field of a series that show, compare, history and
# report print.
SERIES_MUTATIONS = [
    ("host", context(host=None)),
    ("cpu_model", context(cpu_model=None)),
    ("governor", context(governor=None)),
    ("kernel", context(kernel=None)),
    ("binary", context(binary=None)),
    ("compiler", context(compiler=None)),
    ("transparent_huge_pages", context(transparent_huge_pages=None)),
    ("build, every field", lambda d, text: d["context"].update(build=hostile_build(text))),
    ("warnings", lambda d, text: d.update(warnings=[text])),
    ("stopped", lambda d, text: d.update(stopped=text)),
    ("interrupted_by", interrupted),
    ("a key", lambda d, text: d["context"].update({text: text})),
]


class Terminal(Scratch):
    """show, compare, store, history and report of a series with hostile
    text in each field: nothing but printable ASCII on the terminal, and
    none of it in the page but as text."""

    def test_commands(self):
        good = series_file(TOOL, self.dir, "good", [5.0, 5.01, 4.99, 5.02])
        with open(good, encoding="utf-8") as stream:
            measured = json.load(stream)
        # Refused, by a name of another machine's.
        unreadable = self.path(HOSTILE_NAME)
        with open(unreadable, "w", encoding="utf-8") as stream:
            stream.write("not JSON")
        foreign = self.path("other " + HOSTILE_NAME)
        with open(foreign, "w", encoding="utf-8") as stream:
            stream.write("{}")
        for what, mutation in SERIES_MUTATIONS:
            with self.subTest(what=what):
                path = self.path(f"{len(what)}-{what.replace(' ', '_')}.json")
                # The store keeps no NUL.
                for where, text in ((path, HOSTILE), (path + ".kept", HOSTILE.replace("\0", ""))):
                    document = json.loads(json.dumps(measured))
                    mutation(document, text)
                    with open(where, "w", encoding="utf-8") as stream:
                        json.dump(document, stream)
                url = f"sqlite:///{path}.sqlite"
                page, tables = path + ".html", path + ".md"
                for arguments in (["show", path], ["compare", good, path],
                                  ["compare", path, good, "--fail-if-slower", "5"],
                                  ["store", "--db", url, good, path + ".kept"], ["history", "--db", url, "--markdown", tables],
                                  ["fleet", good, path, "--drain-commands"],
                                  ["report", path, good, "--html", page],
                                  ["show", unreadable], ["compare", good, unreadable],
                                  ["fleet", good, "--baseline", unreadable],
                                  ["fleet", good, "--baseline", foreign],
                                  ["report", unreadable, "--html", page + ".not"]):
                    status, out, err = run([TOOL, *arguments], env=self.env)
                    # Shown, or refused in a line (an incomplete series is
                    # compared with none): never a crash.
                    self.assertIn(status, (0, USAGE, FLAGGED), err)
                    self.assertNotIn(b"Traceback", err)
                    self.assert_printable(arguments[0], out + err)
                with open(tables, encoding="utf-8") as stream:
                    written = stream.read()
                self.assertNotIn("<", written)
                if what == "build, every field":
                    self.assertIn("&lt;img src=x onerror=alert(1)&gt;\\|", written)
                self.assertEqual([line for line in written.split("\n") if not line.isprintable()],
                                 [])
                if what != "interrupted_by":
                    with open(page, encoding="utf-8") as stream:
                        lines = stream.read().split("\n")
                    self.assertEqual([line for line in lines if not line.isprintable()], [])
                self.assertEqual(recorded(self.record), [])


class Exports(Scratch):
    """CSV and Markdown of hostile text."""

    def test_spreadsheet_cells(self):
        # Text beginning with a formula's characters is text; numbers,
        # the negative ones too, stay numbers.
        cases = [("=1+2", "'=1+2"), ("+1", "'+1"), ("-1+2", "'-1+2"), ("@SUM(A1)", "'@SUM(A1)"),
                 ("\t=1", "'?=1"), ("\r=1", "'?=1"), ("a=1", "a=1"), ("é\n", "é?"),
                 (-0.5, "-0.5"), (3, "3"), ("", "")]
        stream = io.StringIO()
        spreadsheet.SpreadsheetWriter(stream).writerow([given for given, _ in cases])
        self.assertEqual(next(csv.reader(io.StringIO(stream.getvalue()))),
                         [shown for _, shown in cases])

    def test_fleet_files(self):
        # Files named as formulas, which their damaged rows name twice; a
        # node's processor with HTML and a bar; numbers as numbers.
        results = self.path("results")
        os.mkdir(results)
        for node in ("n1", "n2", "n3"):
            with open(os.path.join(results, f"{node}.json"), "w", encoding="utf-8") as stream:
                json.dump(series(node, steady(10.0), cpu_model=MARKUP, compiler=MARKUP), stream)
        names = ["=HYPERLINK(1).json", "+1.json", "@SUM(1).json", "a|b.json"]
        for name in names:
            with open(self.path(name), "w", encoding="utf-8") as stream:
                stream.write("not JSON")
        status, _, err = run([TOOL, "fleet", "results", *names, "--csv", "fleet.csv",
                              "--markdown", "fleet.md"], cwd=self.dir)
        self.assertEqual(status, FLAGGED, err)
        with open(self.path("fleet.csv"), encoding="utf-8") as stream:
            rows = list(csv.DictReader(stream))
        damaged = [row for row in rows if row["state"] == "damaged"]
        self.assertEqual(sorted(row["file"] for row in damaged),
                         sorted("'" + name for name in names[:-1]) + ["a|b.json"])
        self.assertTrue(all(row["reason"].startswith(row["file"]) for row in damaged))
        for row in rows:
            if row["state"] == "ok":
                self.assertEqual((float(row["median"]), row["ratio"]), (10.0, "1.0"))
        with open(self.path("fleet.md"), encoding="utf-8") as stream:
            markdown = stream.read()
        self.assert_markdown(markdown, 8)

    def test_series_markdown(self):
        good = series_file(TOOL, self.dir, "good", [5.0, 5.01, 4.99, 5.02])
        with open(good, encoding="utf-8") as stream:
            document = json.load(stream)
        document["context"].update(cpu_model=MARKUP, host=MARKUP)
        document["warnings"].append(MARKUP)
        self.assert_markdown(kinds.markdown(document), 7)

    def assert_markdown(self, markdown, columns):
        """No HTML of a file's, and every table row of `columns` cells."""
        self.assertNotIn("<", markdown)
        self.assertIn("&lt;img src=x onerror=alert(1)&gt; &amp;amp; &lt;script&gt;", markdown)
        self.assertTrue(all(line.isprintable() for line in markdown.split("\n")), markdown)
        for line in markdown.splitlines():
            if line.startswith("|"):
                self.assertEqual(len(re.findall(r"(?<!\\)\|", line)), columns + 1, line)


MARKUP = "<img src=x onerror=alert(1)> &amp; <script>x</script> a|b\nc"


if __name__ == "__main__":
    if not all(importlib.util.find_spec(name) for name in ("matplotlib", "scipy")):
        print("skipped: Matplotlib and SciPy are needed")
        sys.exit(SKIPPED)
    unittest.main()
