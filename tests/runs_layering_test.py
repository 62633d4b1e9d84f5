#!/usr/bin/python3
"""The package of matbench-runs keeps its dependencies pointing one way:
the commands join the capabilities; the capabilities (running, the store,
the fleet, the history, the limits, the builds, the plots, the pages) use statistics and files,
and a few use a capability below them; statistics and files use no
capability, and no capability uses a command. Every import of every
module is read from the source, those inside functions too.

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
    "limits": BASE | {"running"},
    "builds": BASE | {"running", "limits"},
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


def wrong_way(root):
    """'module:line imports name' of each import that points the wrong way,
    and of each module outside the sub-packages."""
    found = []
    for path in sources(root):
        name = module_name(root, path)
        own = layer(name + ".x")
        if own not in ALLOWED:
            if name != PACKAGE:
                found.append(f"{name} lies in no sub-package")
            continue
        with open(path, encoding="utf-8") as source:
            tree = ast.parse(source.read(), path)
        for line, target in imported(tree, name, path.endswith("__init__.py")):
            other = layer(target)
            if other not in (None, "", own) and other not in ALLOWED[own]:
                found.append(f"{name}:{line} imports {target}")
    return sorted(found)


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
            "statistics/summary.py": "import math\nfrom . import other\nfrom ..files import exports\n",
            "store/__init__.py": "",
            "store/database.py": "from matbench_runs.fleet.files import node_of\n",
            "fleet/__init__.py": "",
            "fleet/files.py": "from ..commands import main\n",
            "history/__init__.py": "",
            "history/steps.py": "from ..store import database\nfrom ..fleet import files\n",
            "plots/__init__.py": "",
            "plots/series.py": "from ..history import steps\n",
            "commands/__init__.py": "",
            "commands/main.py": "from ..plots import series\nfrom ..store import database\n",
            "helpers.py": "",
        }
        with tempfile.TemporaryDirectory() as scratch:
            root = os.path.join(scratch, PACKAGE)
            lay_out(root, modules)
            self.assertEqual(wrong_way(root), [
                f"{PACKAGE}.files.exports:5 imports {PACKAGE}.running.topology",
                f"{PACKAGE}.fleet.files:1 imports {PACKAGE}.commands.main",
                f"{PACKAGE}.helpers lies in no sub-package",
                f"{PACKAGE}.store.database:1 imports {PACKAGE}.fleet.files.node_of",
            ])


if __name__ == "__main__":
    unittest.main()
