#!/usr/bin/python3
"""The package of matbench-runs keeps its dependencies pointing one way:
the commands join the capabilities; the capabilities (running, the store,
the comparison, the fleet, the history, the limits, the builds, the plots,
the pages) use text, statistics, files and documents, and a few use a
capability below them; documents use text, statistics and files; files use
text and statistics; text and statistics use nothing of the package, and
no capability uses a command. Words come from text alone: a name that text
defines is imported from text, and a name imported from statistics is one
that statistics defines. Every import of every module is read from the
source, those inside functions too.

Environment: MATBENCH_RUNS (the command).
"""
import ast
import os
import sys
import tempfile
import textwrap
import unittest

sys.dont_write_bytecode = True

TOOL = os.environ.get("MATBENCH_RUNS", "")
PACKAGE = "matbench_runs"
BASE = {"statistics", "files", "text", "documents"}
# What each sub-package may import beside itself and the package's own
# constants (its __init__).
ALLOWED = {
    "text": set(),
    "statistics": set(),
    "files": {"statistics", "text"},
    "documents": {"statistics", "text", "files"},
    "running": BASE,
    "store": BASE,
    "comparison": BASE,
    "fleet": BASE | {"running"},
    "history": BASE | {"store", "fleet"},
    "limits": BASE | {"running", "builds"},
    "builds": BASE | {"running"},
    "plots": BASE | {"running", "fleet", "history", "limits"},
    "pages": BASE | {"comparison", "fleet", "history", "limits", "plots"},
    "commands": BASE | {"running", "store", "comparison", "fleet", "history", "limits", "plots",
                        "builds", "pages"},
}


def module_name(root, path):
    """The dotted name of the module at `path` in the package at `root`."""
    parts = os.path.relpath(path, os.path.dirname(root))[:-len(".py")].split(os.sep)
    return ".".join(parts[:-1] if parts[-1] == "__init__" else parts)


def imported(tree, name, is_package):
    """(line, dotted name) of everything the module imports, wherever in it."""
    here = name.split(".") if is_package else name.split(".")[:-1]
    for node in ast.walk(tree):
        if isinstance(node, ast.Import):
            yield from ((node.lineno, alias.name) for alias in node.names)
        elif isinstance(node, ast.ImportFrom):
            base = node.module.split(".") if node.module else []
            if node.level:
                base = here[:len(here) - node.level + 1] + base
            yield from ((node.lineno, ".".join(base + [alias.name])) for alias in node.names)


def layer(dotted):
    """The sub-package of a name in the package; "" for the package's own
    constants; None for what lies outside it."""
    parts = dotted.split(".")
    if parts[0] != PACKAGE:
        return None
    return parts[1] if len(parts) > 2 or (len(parts) == 2 and parts[1] in ALLOWED) else ""


def sources(root):
    """Every Python file of the package."""
    for folder, _, names in sorted(os.walk(root)):
        yield from (os.path.join(folder, name) for name in sorted(names) if name.endswith(".py"))


def parsed(root):
    """{module name: (its syntax tree, whether it is a package)} of every
    module of the package."""
    found = {}
    for path in sources(root):
        with open(path, encoding="utf-8") as source:
            found[module_name(root, path)] = (ast.parse(source.read(), path),
                                               path.endswith("__init__.py"))
    return found


def defined(tree):
    """The names a module defines at its top level."""
    found = set()
    for node in tree.body:
        if isinstance(node, (ast.FunctionDef, ast.ClassDef)):
            found.add(node.name)
        elif isinstance(node, ast.Assign):
            found.update(target.id for target in node.targets if isinstance(target, ast.Name))
    return found


def wrong_way(root):
    """'module:line imports name' of each import that points the wrong way,
    and of each module outside the sub-packages; then each name borrowed."""
    modules = parsed(root)
    found = []
    for name, (tree, is_package) in modules.items():
        own = layer(name + ".x")
        if own not in ALLOWED:
            if name != PACKAGE:
                found.append(f"{name} lies in no sub-package")
            continue
        for line, target in imported(tree, name, is_package):
            other = layer(target)
            if other not in (None, "", own) and other not in ALLOWED[own]:
                found.append(f"{name}:{line} imports {target}")
    return sorted(found + borrowed(modules))


def borrowed(modules):
    """'module:line imports name from source' of each name imported from a
    module of statistics that does not define it, and of each text helper
    (a name a module of text defines) imported from outside text."""
    words = set().union(*(defined(tree) for name, (tree, _) in modules.items()
                          if layer(name + ".x") == "text"))
    found = []
    for name, (tree, is_package) in modules.items():
        for line, target in imported(tree, name, is_package):
            source, _, what = target.rpartition(".")
            if target in modules or source not in modules or modules[source][1]:
                continue
            if layer(source) == "statistics" and what not in defined(modules[source][0]):
                found.append(f"{name}:{line} imports {what} from {source}, which does not "
                             "define it")
            elif what in words and layer(source) != "text":
                found.append(f"{name}:{line} imports the text helper {what} from {source}")
    return found


def shared_names(root):
    """'name: path, path' of each file name that two modules of the package
    share (a package's __init__ aside): a module is named by what it holds,
    so that no import has to rename it."""
    places = {}
    for path in sources(root):
        if os.path.basename(path) != "__init__.py":
            places.setdefault(os.path.basename(path), []).append(os.path.relpath(path, root))
    return [f"{name}: {', '.join(paths)}" for name, paths in sorted(places.items())
            if len(paths) > 1]


def lay_out(root, modules):
    """A package tree of {relative path: source}."""
    for relative, text in modules.items():
        path = os.path.join(root, relative)
        os.makedirs(os.path.dirname(path), exist_ok=True)
        with open(path, "w", encoding="utf-8") as file:
            file.write(textwrap.dedent(text))


class Layering(unittest.TestCase):
    maxDiff = None

    def test_the_tools_imports_point_one_way(self):
        root = os.path.join(os.path.dirname(TOOL), PACKAGE)
        self.assertTrue(os.path.isdir(os.path.join(root, "commands")), root)
        self.assertEqual(wrong_way(root), [])

    def test_no_two_modules_share_a_name(self):
        root = os.path.join(os.path.dirname(TOOL), PACKAGE)
        self.assertEqual(shared_names(root), [])
        with tempfile.TemporaryDirectory() as scratch:
            root = os.path.join(scratch, PACKAGE)
            lay_out(root, {"__init__.py": "", "fleet/__init__.py": "", "pages/__init__.py": "",
                           "fleet/judge.py": "", "pages/fleet.py": "", "fleet/fleet.py": ""})
            self.assertEqual(shared_names(root), ["fleet.py: fleet/fleet.py, pages/fleet.py"])

    def test_the_entry_script_starts_the_commands(self):
        with open(TOOL, encoding="utf-8") as script:
            tree = ast.parse(script.read(), TOOL)
        ours = [target for _, target in imported(tree, "__main__", False)
                if layer(target) is not None]
        self.assertEqual(ours, [f"{PACKAGE}.commands.main.main"])

    def test_a_wrong_way_import_is_found_wherever_it_is(self):
        # Relative and absolute, at the top and inside a function; beside
        # imports that are allowed, which must pass.
        modules = {
            "__init__.py": "class UsageError(Exception):\n    pass\n",
            "files/__init__.py": "",
            "files/exports.py": """
                from .. import UsageError
                from ..statistics import summary
                def late():
                    from ..running import topology
                    return topology
                """,
            "statistics/__init__.py": "",
            "statistics/summary.py": """
                import math
                from . import other
                from ..files import exports
                def runs_of(count):
                    return f"{count} runs"
                """,
            "statistics/paired.py": "from ..text.counted import runs_of\n",
            "statistics/gate.py": "import math\n",
            "text/__init__.py": "",
            "text/counted.py": "def runs_of(count):\n    return count\n",
            "store/__init__.py": "",
            "store/database.py": "from matbench_runs.fleet.files import node_of\n",
            "fleet/__init__.py": "",
            "fleet/files.py": "from ..commands import main\n",
            "history/__init__.py": "",
            "history/steps.py": "from ..store import database\nfrom ..fleet import files\n",
            "plots/__init__.py": "",
            "plots/series.py": "from ..history import steps\nfrom ..statistics.summary import runs_of\n",
            "commands/__init__.py": "",
            "builds/__init__.py": "",
            "builds/cache.py": "from ..limits import building\n",
            "limits/__init__.py": "",
            "limits/building.py": "from ..builds import cache\n",
            "commands/main.py": "from ..plots import series\nfrom ..store import database\n"
                                "from ..statistics.gate import math\nfrom ..text import counted\n",
            "helpers.py": "",
        }
        with tempfile.TemporaryDirectory() as scratch:
            root = os.path.join(scratch, PACKAGE)
            lay_out(root, modules)
            self.assertEqual(wrong_way(root), [
                f"{PACKAGE}.builds.cache:1 imports {PACKAGE}.limits.building",
                f"{PACKAGE}.commands.main:3 imports math from {PACKAGE}.statistics.gate, which "
                "does not define it",
                f"{PACKAGE}.files.exports:5 imports {PACKAGE}.running.topology",
                f"{PACKAGE}.fleet.files:1 imports {PACKAGE}.commands.main",
                f"{PACKAGE}.helpers lies in no sub-package",
                f"{PACKAGE}.plots.series:2 imports the text helper runs_of from "
                f"{PACKAGE}.statistics.summary",
                f"{PACKAGE}.statistics.paired:1 imports {PACKAGE}.text.counted.runs_of",
                f"{PACKAGE}.statistics.summary:4 imports {PACKAGE}.files.exports",
                f"{PACKAGE}.store.database:1 imports {PACKAGE}.fleet.files.node_of",
            ])


if __name__ == "__main__":
    unittest.main()
