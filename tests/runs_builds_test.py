#!/usr/bin/python3
"""matbench-runs builds: the variants' settings and what is refused, the
names of a product, the source tree's state, the cache's key (the one key
of the builds of `limits` too) and what of the cache is reused; then
real builds of a copy of the source tree whose program is a stand-in that
prints, at once, the rate its build was given: every build before the
first run, a build reused while its source and settings stay the same and
made anew when either changes, failed builds with their logs, the settings
in the programs' own descriptions, and the gate against the first variant.
No outcome depends on the machine's speed: the rates are the stand-in's.

Environment: MATBENCH_RUNS (the command in the source tree).
"""
import importlib.util
import json
import os
import shutil
import signal
import sqlite3
import subprocess
import sys
import tempfile
import time
import unittest

sys.dont_write_bytecode = True
from runs_stand_in import ENDING_SECONDS, TOOL_SECONDS, StandIn, at_rate, read_json  # noqa: E402
from runs_stand_in import reaped, report, run_tool  # noqa: E402

TOOL = os.environ.get("MATBENCH_RUNS", "")
SOURCE = os.path.dirname(os.path.dirname(os.path.abspath(TOOL)))
sys.path.insert(0, os.path.dirname(TOOL))
from matbench_runs import UsageError  # noqa: E402
from matbench_runs.builds import cache, make, settings, source_tree, state  # noqa: E402
from matbench_runs.limits import building  # noqa: E402

SKIPPED = 77
# What the copy of the source tree takes: what a build reads, and the tool.
COPIED = ("CMakeLists.txt", "cmake", "src", "bench", "tests", "tools")
KEYS = settings.BASE_KEYS + ("MATBENCH_WERROR", "MATBENCH_TESTS")
# A git command's limit, long enough for a loaded machine.
GIT_SECONDS = 120
# The isolated git of the fixtures: no configuration of the user's.
GIT_ENVIRONMENT = {"GIT_CONFIG_GLOBAL": os.devnull, "GIT_CONFIG_NOSYSTEM": "1",
                   "GIT_AUTHOR_NAME": "test", "GIT_AUTHOR_EMAIL": "test@example.org",
                   "GIT_COMMITTER_NAME": "test", "GIT_COMMITTER_EMAIL": "test@example.org"}


def git(directory, *arguments):
    """Run git in the directory; its output."""
    return subprocess.run(["git", "-C", directory, *arguments], check=True, capture_output=True,
                          text=True, env=dict(os.environ, **GIT_ENVIRONMENT),
                          timeout=GIT_SECONDS).stdout


def committed(directory):
    """Make the directory a git checkout with everything in it committed."""
    git(directory, "init", "--quiet")
    git(directory, "add", "--all")
    git(directory, "commit", "--quiet", "-m", "fixture")


def write(path, text):
    """Write a file, making its directory."""
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "w", encoding="utf-8") as stream:
        stream.write(text)


def c_string(text):
    """Text as a C string literal."""
    return '"' + text.replace("\\", "\\\\").replace('"', '\\"').replace("\n", "\\n") + '"'


def stand_in_driver():
    """A program in place of the benchmark's driver: the report of a run at
    the rate STAND_IN_RATE (GFLOPS) that its build defines, at once; its
    build fails where STAND_IN_BREAK is defined. Built with STAND_IN_HOLD,
    every run after the first (which leaves the file that the environment's
    STAND_IN_HOLD names) writes its process id to that file's name with
    .held and waits until it is ended, as a long run would."""
    # The report's records around its seconds, which are those of the rate.
    lines = report(5.0).splitlines(keepends=True)
    before, after = lines[2].split(f"{5.0:10.3f}")
    return f"""// A stand-in that prints a chosen rate at once.
#include <cstdio>
#ifndef STAND_IN_RATE
#define STAND_IN_RATE 1.0
#endif
#ifdef STAND_IN_BREAK
#error broken on purpose
#endif
#ifdef STAND_IN_HOLD
#include <cstdlib>
#include <string>
#include <unistd.h>
#endif
int main() {{
#ifdef STAND_IN_HOLD
  const char* mark = std::getenv("STAND_IN_HOLD");
  if (mark == nullptr) return 2;
  if (access(mark, F_OK) == 0) {{
    const std::string held = std::string(mark) + ".held";
    std::FILE* file = std::fopen((held + ".new").c_str(), "w");
    if (file == nullptr) return 2;
    std::fprintf(file, "%d\\n", static_cast<int>(getpid()));
    std::fclose(file);
    std::rename((held + ".new").c_str(), held.c_str());
    for (;;) pause();
  }}
  std::FILE* first = std::fopen(mark, "w");
  if (first == nullptr) return 2;
  std::fclose(first);
#endif
  std::fputs({c_string(lines[0] + lines[1] + before)}, stdout);
  std::printf("%10.3f", 17179869184.0 / STAND_IN_RATE * 1e-9);
  std::fputs({c_string(after)}, stdout);
  std::printf("%10.3f (GFlops)\\n", STAND_IN_RATE);
  return 0;
}}
"""


def tree_files():
    """The relative paths of the source tree's files that the copy takes:
    git's list in a checkout (the working copies of tracked and new files),
    else every file."""
    try:
        listed = subprocess.run(["git", "-C", SOURCE, "ls-files", "--cached", "--others",
                                 "--exclude-standard", "-z"], capture_output=True, check=True,
                                timeout=GIT_SECONDS)
        found = [path for path in listed.stdout.decode().split("\0") if path]
    except (OSError, subprocess.CalledProcessError):
        found = [os.path.relpath(os.path.join(root, name), SOURCE)
                 for root, _, names in os.walk(SOURCE) for name in names]
    return [path for path in found if path.split("/")[0] in COPIED
            and "__pycache__" not in path and os.path.isfile(os.path.join(SOURCE, path))]


def copy_tree(target):
    """A copy of the source tree with the stand-in driver."""
    for path in tree_files():
        os.makedirs(os.path.dirname(os.path.join(target, path)), exist_ok=True)
        shutil.copy2(os.path.join(SOURCE, path), os.path.join(target, path))
    write(os.path.join(target, "src", "benchmark", "driver.cpp"), stand_in_driver())


def steps(lines):
    """The progress lines' steps (configure, build, reuse, run) and their
    variants, in order."""
    found = []
    for line in lines:
        step, _, rest = line.partition(" ")
        if step in ("configure", "build", "reuse", "run"):
            found.append((step, rest.split(":")[0].split(",")[0]))
    return found


def least_tree(tree):
    """The least source tree of matbench: the parts it must hold, empty but
    its CMakeLists.txt."""
    for part in source_tree.REQUIRED:
        write(os.path.join(tree, part), "project(matbench VERSION 0.1)\n"
              if part == "CMakeLists.txt" else "")


def missing_parts():
    """What the real builds need and this machine lacks, or None."""
    for program in ("git", "cmake", "c++"):
        if shutil.which(program) is None:
            return f"{program} is not installed"
    if importlib.util.find_spec("scipy") is None:
        return "SciPy is not installed"
    return None


class Settings(unittest.TestCase):
    """NAME=SETTINGS arguments, --list products and what is refused."""

    def test_variants_read(self):
        cases = [
            ("gcc=CXX=g++", "gcc", {"CXX": "g++"}),
            ("gcc-O2=CXX=g++ CXXFLAGS=-O2", "gcc-O2", {"CXX": "g++", "CXXFLAGS": "-O2"}),
            ("native=CXXFLAGS='-O2 -march=native'", "native", {"CXXFLAGS": "-O2 -march=native"}),
            ("plain=CXXFLAGS=", "plain", {"CXXFLAGS": ""}),
            ("mark=CXXFLAGS=-DMARK=1", "mark", {"CXXFLAGS": "-DMARK=1"}),
            ("w=MATBENCH_WERROR=on CMAKE_BUILD_TYPE=Debug", "w",
             {"MATBENCH_WERROR": "ON", "CMAKE_BUILD_TYPE": "Debug"}),
        ]
        for text, name, expected in cases:
            with self.subTest(text=text):
                self.assertEqual(settings.parse_variant(text, KEYS),
                                 settings.Variant(name, expected))

    def test_variants_refused(self):
        cases = [
            ("cc=CC=gcc", "variant cc: unknown key CC; the keys are CXX, CXXFLAGS, "
                          "CMAKE_BUILD_TYPE, MATBENCH_WERROR, MATBENCH_TESTS"),
            ("s=MATBENCH_SANITIZE=ON", "unknown key MATBENCH_SANITIZE"),
            ("lower=cxx=g++", "unknown key cxx"),
            ("two=CXX=g++ CXX=clang++", "variant two sets CXX twice"),
            ("bare=", "variant bare has no settings"),
            ("=CXX=g++", "is no variant: give NAME=SETTINGS"),
            ("a/b=CXX=g++", "is no variant"),
            ("CXX", "is no variant"),
            ("flags=CXXFLAGS=-O2 -g", "'-g' is no KEY=VALUE (quote a value"),
            ("word=CXX", "'CXX' is no KEY=VALUE"),
            ("quote=CXXFLAGS='-O2", "variant quote: No closing quotation"),
            ("type=CMAKE_BUILD_TYPE=Fast", "CMAKE_BUILD_TYPE Fast is none of Debug, Release"),
            ("case=CMAKE_BUILD_TYPE=release", "CMAKE_BUILD_TYPE release is none of"),
            ("switch=MATBENCH_WERROR=maybe", "MATBENCH_WERROR is ON or OFF, not maybe"),
            ("empty=CXX=", "variant empty: CXX has no value"),
            ("line=CXXFLAGS='-O2\n-g'", "holds a character that is not printable"),
        ]
        for text, fragment in cases:
            with self.subTest(text=text), self.assertRaises(UsageError) as raised:
                settings.parse_variant(text, KEYS)
            self.assertIn(fragment, str(raised.exception))

    def test_products_named_by_their_values(self):
        cases = [
            (["CXX=g++,clang++", "CMAKE_BUILD_TYPE=Release,RelWithDebInfo"],
             [("g++ Release", {"CXX": "g++", "CMAKE_BUILD_TYPE": "Release"}),
              ("g++ RelWithDebInfo", {"CXX": "g++", "CMAKE_BUILD_TYPE": "RelWithDebInfo"}),
              ("clang++ Release", {"CXX": "clang++", "CMAKE_BUILD_TYPE": "Release"}),
              ("clang++ RelWithDebInfo",
               {"CXX": "clang++", "CMAKE_BUILD_TYPE": "RelWithDebInfo"})]),
            (["CXXFLAGS=,-O2", "MATBENCH_WERROR=on"],
             [("no CXXFLAGS MATBENCH_WERROR=ON", {"CXXFLAGS": "", "MATBENCH_WERROR": "ON"}),
              ("-O2 MATBENCH_WERROR=ON", {"CXXFLAGS": "-O2", "MATBENCH_WERROR": "ON"})]),
        ]
        for lists, expected in cases:
            with self.subTest(lists=lists):
                self.assertEqual(settings.variants([], lists, KEYS),
                                 [settings.Variant(*variant) for variant in expected])

    def test_sets_of_variants_refused(self):
        cases = [
            (["a=CXX=g++"], ["CXX=g++,clang++"], "as NAME=SETTINGS or as --list"),
            ([], [], "0 variants: give two or more"),
            (["a=CXX=g++"], [], "1 variant: give two or more"),
            ([], ["CXX=g++"], "1 variant: give two or more"),
            (["a=CXX=g++", "a=CXX=clang++"], [], "two variants are named a"),
            ([], ["CXX=g++,clang++", "CXX=c++"], "--list of CXX is given twice"),
            ([], ["CXX=g++,g++"], "--list CXX=g++,g++ gives a value twice"),
            ([], ["CC=gcc,clang"], "--list CC=gcc,clang: unknown key CC"),
            ([], ["CXX"], "--list CXX: give KEY=V1,V2"),
            ([], ["CMAKE_BUILD_TYPE=Release,Fast"], "CMAKE_BUILD_TYPE Fast is none of"),
        ]
        for given, lists, fragment in cases:
            with self.subTest(given=given, lists=lists), self.assertRaises(UsageError) as raised:
                settings.variants(given, lists, KEYS)
            self.assertIn(fragment, str(raised.exception))

    def test_a_level_the_build_type_overrides(self):
        # The last level counts, in the CXXFLAGS and in the program's flags.
        release = "-O2 -O3 -DNDEBUG -Wall"
        cases = [
            ({"CXXFLAGS": "-O2"}, release, ("-O2", "-O3")),
            ({"CXXFLAGS": "-O3 -g"}, "-O3 -g -O3 -DNDEBUG", None),
            ({"CXXFLAGS": "-O3 -O2"}, "-O3 -O2 -g", None),
            ({"CXXFLAGS": "-O1 -Os"}, "-O1 -Os -O2 -g -DNDEBUG", ("-Os", "-O2")),
            ({"CXXFLAGS": "-O"}, "-O -O3", ("-O", "-O3")),
            ({"CXXFLAGS": "-Ofast"}, "-Ofast", None),
            ({"CXXFLAGS": "-O2"}, "-O2 -g -O0", ("-O2", "-O0")),
            ({"CXXFLAGS": "-march=native -Only"}, "-march=native -Only -O3", None),
            ({"CXXFLAGS": ""}, "-O3 -DNDEBUG", None),
            ({"CXX": "g++"}, "-O3 -DNDEBUG", None),
        ]
        for given, flags, expected in cases:
            with self.subTest(given=given, flags=flags):
                self.assertEqual(settings.overridden_level(given, {"flags": flags}), expected)
        self.assertIsNone(settings.overridden_level({"CXXFLAGS": "-O2"}, None))

    def test_keys_from_the_tree(self):
        # The project's options as declared, in order, once each; neither a
        # commented option nor a variable of the project's name.
        with tempfile.TemporaryDirectory() as scratch:
            write(os.path.join(scratch, "CMakeLists.txt"), "\n".join([
                'option(MATBENCH_FAST "fast" OFF)', '  OPTION (MATBENCH_SLOW "slow" ON)',
                '# option(MATBENCH_OLD "gone" OFF)', "set(MATBENCH_ARCH x86_64)",
                'option(MATBENCH_FAST "again" OFF)', 'option(OTHER_THING "theirs" OFF)', ""]))
            self.assertEqual(settings.keys_of(scratch),
                             settings.BASE_KEYS + ("MATBENCH_FAST", "MATBENCH_SLOW"))
        self.assertIn("MATBENCH_WERROR", settings.keys_of(SOURCE))


class Refused(unittest.TestCase):
    """What the command refuses with status 2 before it builds anything."""

    def test_refused_before_any_build(self):
        with tempfile.TemporaryDirectory() as scratch:
            other = os.path.join(scratch, "other")
            write(os.path.join(other, "CMakeLists.txt"), "project(other LANGUAGES CXX)\n")
            cases = [
                (["a=CC=gcc", "b=CXX=c++"], "matbench-runs: variant a: unknown key CC"),
                (["--source", other, "a=CXX=c++", "b=CXXFLAGS=-O2"],
                 f"matbench-runs: {other} is not a matbench source tree"),
                (["--source", os.path.join(scratch, "none"), "a=CXX=c++", "b=CXXFLAGS=-O2"],
                 f"{os.path.join(scratch, 'none')} is not a matbench source tree"),
                (["a=CXX=no-such-compiler++", "b=CXX=c++"],
                 "variant a: the compiler no-such-compiler++ is not found"),
                (["--list", "CXX=c++", "a=CXX=c++"], "as NAME=SETTINGS or as --list"),
                (["--json", os.path.join(scratch, "none", "x.json"), "a=CXX=c++",
                  "b=CXXFLAGS=-O2"], "cannot write"),
            ]
            environment = dict(os.environ, XDG_CACHE_HOME=os.path.join(scratch, "cache"))
            for arguments, fragment in cases:
                with self.subTest(arguments=arguments):
                    status, out, err = run_tool(TOOL, "builds", "-n", "2", *arguments,
                                                env=environment)
                    self.assertEqual((status, out), (2, ""), err)
                    self.assertIn(fragment, err)
                    self.assertNotIn("configure", err)
            self.assertFalse(os.path.exists(os.path.join(scratch, "cache", "matbench", "builds")))


class Key(unittest.TestCase):
    """The cache's key: another for any change of the source state, of a
    setting or of a tool; the same for the same."""

    STATE = state.State("git", "a" * 40, False, 0, "b" * 64)
    SETTINGS = {"CXX": "g++", "CXXFLAGS": "-O2", "CMAKE_BUILD_TYPE": "Release",
                "MATBENCH_WERROR": "ON"}
    TOOLS = {"compiler": ["/usr/bin/g++", "g++ 12.2.0"], "cmake": ["/usr/bin/cmake", "3.25.1"]}

    def test_key(self):
        base = cache.key(self.STATE, self.SETTINGS, self.TOOLS)
        changed = {
            "revision": (self.STATE._replace(revision="c" * 40), self.SETTINGS, self.TOOLS),
            "changes": (self.STATE._replace(digest="d" * 64), self.SETTINGS, self.TOOLS),
            "dirty": (self.STATE._replace(dirty=True), self.SETTINGS, self.TOOLS),
            "files": (state.State("files", None, None, None, "b" * 64), self.SETTINGS,
                      self.TOOLS),
            "compiler": (self.STATE, self.SETTINGS,
                         dict(self.TOOLS, compiler=["/usr/bin/g++", "g++ 13.1.0"])),
            "cmake": (self.STATE, self.SETTINGS, dict(self.TOOLS, cmake=["/opt/cmake", "3.25.1"])),
        }
        for key in self.SETTINGS:
            changed[key] = (self.STATE, dict(self.SETTINGS, **{key: "OFF"}), self.TOOLS)
            changed[f"no {key}"] = (self.STATE, {name: value for name, value
                                                 in self.SETTINGS.items() if name != key},
                                    self.TOOLS)
        changed["MATBENCH_TESTS"] = (self.STATE, dict(self.SETTINGS, MATBENCH_TESTS="OFF"),
                                     self.TOOLS)
        keys = {what: cache.key(*inputs) for what, inputs in changed.items()}
        for what, found in keys.items():
            with self.subTest(changed=what):
                self.assertNotEqual(found, base)
        self.assertEqual(len(set(keys.values())), len(keys))
        reordered = dict(reversed(list(self.SETTINGS.items())))
        self.assertEqual(cache.key(self.STATE, reordered, dict(self.TOOLS)), base)

    def test_cache_root(self):
        cases = [({"XDG_CACHE_HOME": "/var/cache/me"}, "/var/cache/me/matbench/builds"),
                 ({"XDG_CACHE_HOME": "relative"}, os.path.expanduser("~/.cache/matbench/builds")),
                 ({}, os.path.expanduser("~/.cache/matbench/builds"))]
        for environ, expected in cases:
            with self.subTest(environ=environ):
                self.assertEqual(cache.root(environ, make.CACHE_KIND), expected)


@unittest.skipIf(shutil.which("git") is None, "git is not installed")
class SourceState(unittest.TestCase):
    """A checkout's revision, its uncommitted changes and untracked files;
    a tree that is no checkout by its files."""

    def setUp(self):
        scratch = tempfile.TemporaryDirectory()
        self.addCleanup(scratch.cleanup)
        self.tree = os.path.join(scratch.name, "tree")
        for path in ("CMakeLists.txt", "src/a.cpp", "README.md"):
            write(os.path.join(self.tree, path), f"// {path}\n")

    def test_checkout(self):
        committed(self.tree)
        head = git(self.tree, "rev-parse", "HEAD").strip()
        clean = state.of(self.tree)
        self.assertEqual(clean[:4], ("git", head, False, 0))
        source = os.path.join(self.tree, "src", "a.cpp")
        write(source, "// changed\n")
        changed = state.of(self.tree)
        self.assertEqual(changed[:4], ("git", head, True, 0))
        write(source, "// changed again\n")
        again = state.of(self.tree)
        os.remove(source)
        deleted = state.of(self.tree)
        git(self.tree, "checkout", "--quiet", "--", "src/a.cpp")
        self.assertEqual(state.of(self.tree), clean)
        write(os.path.join(self.tree, "src", "new.hpp"), "// new\n")
        write(os.path.join(self.tree, "src", "__pycache__", "x.pyc"), "cache")
        untracked = state.of(self.tree)
        self.assertEqual(untracked[:4], ("git", head, False, 1))
        digests = [found.digest for found in (clean, changed, again, deleted, untracked)]
        self.assertEqual(len(set(digests)), len(digests))

    def test_a_subdirectory_of_a_checkout_is_no_checkout_of_its_own(self):
        committed(os.path.dirname(self.tree))
        self.assertEqual(state.of(self.tree).kind, "files")

    def test_files(self):
        first = state.of(self.tree)
        self.assertEqual(first[:4], ("files", None, None, None))
        write(os.path.join(self.tree, "README.md"), "not read by a build\n")
        self.assertEqual(state.of(self.tree), first)
        # The same size, other bytes: the contents count, not only sizes.
        write(os.path.join(self.tree, "src", "a.cpp"), "// src/b.cpp\n")
        self.assertNotEqual(state.of(self.tree).digest, first.digest)
        write(os.path.join(self.tree, "src", "a.cpp"), "// changed\n")
        self.assertNotEqual(state.of(self.tree).digest, first.digest)


    def test_a_files_path_counts_with_its_bytes(self):
        # Each change keeps the bytes in the order of the paths, so that
        # only the paths tell the trees apart; the two files' sizes match.
        changes = {"renamed": lambda src: os.rename(f"{src}/y.hpp", f"{src}/z.hpp"),
                   "swapped": lambda src: (write(f"{src}/x.hpp", "// two\n"),
                                           write(f"{src}/y.hpp", "// one\n"))}
        for kind in ("files", "git"):
            for change, changed in changes.items():
                with self.subTest(kind=kind, change=change):
                    tree = os.path.join(self.tree, kind, change)
                    write(os.path.join(tree, "CMakeLists.txt"), "project(p)\n")
                    if kind == "git":
                        committed(tree)
                    # Untracked in a checkout: only the paths differ.
                    write(os.path.join(tree, "src", "x.hpp"), "// one\n")
                    write(os.path.join(tree, "src", "y.hpp"), "// two\n")
                    before = state.of(tree)
                    changed(os.path.join(tree, "src"))
                    after = state.of(tree)
                    self.assertEqual((before.kind, after[:4]), (kind, before[:4]))
                    self.assertNotEqual(cache.key(after, Key.SETTINGS, Key.TOOLS),
                                        cache.key(before, Key.SETTINGS, Key.TOOLS))


@unittest.skipIf(shutil.which("cmake") is None, "cmake is not installed")
class KeptBuilds(unittest.TestCase):
    """What lies in the cache at a variant's key is reused only where it is
    a finished build of that key; a directory an earlier version kept there,
    or any other, is built anew (here by a compiler that fails, so that a
    build shows as its failure)."""

    def test_only_a_finished_build_of_its_key_is_reused(self):
        scratch = tempfile.TemporaryDirectory()
        self.addCleanup(scratch.cleanup)
        tree, compiler = os.path.join(scratch.name, "tree"), os.path.join(scratch.name, "cxx")
        least_tree(tree)
        write(compiler, "#!/bin/sh\nexit 1\n")
        os.chmod(compiler, 0o755)
        environment = dict(os.environ, XDG_CACHE_HOME=os.path.join(scratch.name, "cache"))
        variant = settings.parse_variant(f"a=CXX={compiler}", settings.keys_of(tree))
        directory = make.plan_variant(variant, state.of(tree), environment).directory
        key = os.path.basename(directory)
        cases = [
            ("an earlier version's build", {"settings": variant.settings, "source": {},
                                            "tools": {}}),
            ("a record of another key", {"key": "0" * 64, "programs": [{"path": "matbench"}]}),
            ("a program that is not there", {"key": key, "programs": [{"path": "none"}]}),
            ("a finished build", {"key": key, "programs": [{"path": "matbench"}]}),
        ]
        for what, record in cases:
            with self.subTest(what):
                shutil.rmtree(os.path.join(scratch.name, "cache"), ignore_errors=True)
                os.makedirs(directory)
                StandIn(directory, "matbench", [at_rate(4.0)])
                write(os.path.join(directory, "build.json"), json.dumps(record))
                status, out, err = run_tool(TOOL, "builds", "--source", tree, "-n", "1",
                                            f"a=CXX={compiler}", f"b=CXX={compiler}",
                                            env=environment)
                if what == "a finished build":
                    self.assertEqual(status, 0, err)
                    self.assertEqual(steps(err.splitlines())[:2], [("reuse", "a"), ("reuse", "b")])
                    self.assertIn(f"reuse a: the build in {directory}\n", err)
                else:
                    self.assertEqual((status, out), (2, ""), err)
                    self.assertEqual(steps(err.splitlines()), [("configure", "a")])
                    self.assertIn("variant a failed to configure", err)


@unittest.skipIf(shutil.which("git") is None or not building.installed_compilers()
                 or shutil.which("cmake") is None, "git, cmake or a compiler is not installed")
class OneKey(unittest.TestCase):
    """Both commands name their builds by the cache's one key of the
    tree's state: in a checkout, any change git sees is a new build of
    each, a change of revision too; each in its command's cache."""

    def test_both_commands_key_by_the_state(self):
        scratch = tempfile.TemporaryDirectory()
        self.addCleanup(scratch.cleanup)
        tree = os.path.join(scratch.name, "tree")
        least_tree(tree)
        write(os.path.join(tree, "README.md"), "a\n")
        committed(tree)
        environment = dict(os.environ, XDG_CACHE_HOME=os.path.join(scratch.name, "cache"))
        variant = settings.Variant("a", {"CXX": "c++"})
        changes = [("clean", lambda: None),
                   ("README.md changed", lambda: write(os.path.join(tree, "README.md"), "b\n")),
                   ("committed", lambda: git(tree, "commit", "--quiet", "-am", "b")),
                   ("a file added", lambda: write(os.path.join(tree, "tests", "new.py"), ""))]
        found = {}
        for what, change in changes:
            change()
            planned = make.plan_variant(variant, state.of(tree), environment)
            limits = building.plan_builds(tree, environment)
            self.assertEqual(os.path.basename(planned.directory),
                             cache.key(state.of(tree), variant.settings, planned.tools))
            self.assertEqual(os.path.basename(limits.directory),
                             cache.key(state.of(tree, building.BUILT_FROM),
                                       building.settings_of(environment),
                                       limits.tools))
            found[what] = (planned.directory, limits.directory)
        for kind, position in (("builds", 0), ("limits", 1)):
            with self.subTest(kind):
                directories = [pair[position] for pair in found.values()]
                self.assertEqual({os.path.dirname(path) for path in directories},
                                 {cache.root(environment, kind)})
                self.assertEqual(len(set(directories)), len(changes), found)


class RealBuilds(unittest.TestCase):
    """Real builds of a copy of the source tree, its driver a stand-in,
    run by the copy's own tool (so from the tree that holds it): three
    variants, six rounds, a file and a store."""

    VARIANTS = {"a": "CMAKE_BUILD_TYPE=Debug CXXFLAGS=-DSTAND_IN_RATE=1.0",
                "b": "CMAKE_BUILD_TYPE=Release CXXFLAGS=-DSTAND_IN_RATE=2.0",
                "c": "CMAKE_BUILD_TYPE=Release CXXFLAGS=-DSTAND_IN_RATE=1.9 MATBENCH_WERROR=ON",
                "held": "CMAKE_BUILD_TYPE=Release CXXFLAGS=-DSTAND_IN_HOLD"}

    @classmethod
    def setUpClass(cls):
        missing = missing_parts()
        if missing:
            raise unittest.SkipTest(missing)
        cls.scratch = tempfile.mkdtemp(prefix="runs-builds-")
        cls.tree = os.path.join(cls.scratch, "tree")
        copy_tree(cls.tree)
        committed(cls.tree)
        cls.tool = os.path.join(cls.tree, "tools", "matbench-runs")
        cls.environment = dict(os.environ, XDG_CACHE_HOME=os.path.join(cls.scratch, "cache"))
        cls.file, cls.store = cls.path("first.json"), cls.path("store.sqlite")
        cls.first = cls.builds("-n", "6", "--fail-if-slower", "2", "--json", cls.file,
                               "--db", f"sqlite:///{cls.store}", *cls.variants("a", "b", "c"))

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.scratch, ignore_errors=True)

    @classmethod
    def path(cls, name):
        return os.path.join(cls.scratch, name)

    @classmethod
    def variants(cls, *names):
        return [f"{name}={cls.VARIANTS[name]}" for name in names]

    @classmethod
    def builds(cls, *arguments):
        """(status, stdout, stderr's lines) of the copy's tool's `builds`."""
        status, out, err = run_tool(cls.tool, "builds", *arguments, env=cls.environment)
        return status, out, err.splitlines()

    def test_every_build_before_the_first_run(self):
        status, _, err = self.first
        self.assertEqual(status, 0, err)
        self.assertTrue(err[0].startswith(f"source {self.tree}: git revision "), err)
        builds = [("configure", "a"), ("build", "a"), ("configure", "b"), ("build", "b"),
                  ("configure", "c"), ("build", "c")]
        runs = [("run", name) for number in range(6) for name in "abc"]
        self.assertEqual(sorted(steps(err)[6:]), sorted(runs))
        self.assertEqual(steps(err)[:6], builds)
        self.assertIn("run a, round 6 of 6: 1.000 GFLOPS (17.180 s)", err)

    def test_the_document(self):
        status, out, err = self.first
        self.assertEqual(status, 0, err)
        document = read_json(self.file)
        head = git(self.tree, "rev-parse", "HEAD").strip()
        self.assertEqual([part["name"] for part in document["programs"]], ["a", "b", "c"])
        descriptions = []
        for part in document["programs"]:
            context = part["context"]
            self.assertEqual(context["settings"], settings.parse_variant(
                f"{part['name']}={self.VARIANTS[part['name']]}", KEYS).settings)
            self.assertEqual(context["source"], {
                "path": self.tree, "kind": "git", "revision": head, "dirty": False,
                "untracked_files": 0, "changes_sha256": state.hash_files(self.tree, [])})
            descriptions.append(context["build"])
            self.assertEqual(context["build"]["revision"], head[:len(context["build"]["revision"])])
            builds = os.path.join(self.scratch, "cache", "matbench", "builds", "")
            self.assertTrue(part["binary"].startswith(builds), part["binary"])
            # The program, its log and its record: nothing of the build's tree.
            self.assertEqual(sorted(os.listdir(os.path.dirname(part["binary"]))),
                             ["build.json", "build.log", "matbench"])
        self.assertEqual([found["build_type"] for found in descriptions],
                         ["Debug", "Release", "Release"])
        for found, rate in zip(descriptions, ("1.0", "2.0", "1.9")):
            self.assertIn(f"-DSTAND_IN_RATE={rate}", found["flags"].split())
        self.assertEqual(["-Werror" in found["flags"].split() for found in descriptions],
                         [False, False, True])
        self.assertEqual([[run["gflops"] for run in part["runs"]] for part in document["programs"]],
                         [[1.0] * 6, [2.0] * 6, [1.9] * 6])
        # Against the first, not against the one before (c / b is 0.95).
        self.assertIn("gate passed: b is not slower than a by more than 2%", out)
        self.assertIn("gate passed: c is not slower than a by more than 2%", out)
        with sqlite3.connect(self.store) as db:
            kept = [(kind, json.loads(text)) for kind, text
                    in db.execute("SELECT kind, document FROM series")]
        self.assertEqual([(kind, found["programs"]) for kind, found in kept],
                         [("interleaved", document["programs"])])
        status, compared, err = run_tool(TOOL, "compare", self.file)
        self.assertEqual(status, 0, err)
        self.assertIn("c / a: median ratio 1.900 of 6 rounds", compared)

    def test_an_interrupt_keeps_what_was_measured(self):
        # The held variant's run in round 2, which it starts, waits to be
        # ended: round 1 is written and kept, marked interrupted.
        mark, output, store = self.path("hold"), self.path("held.json"), self.path("held.sqlite")
        tool = subprocess.Popen([self.tool, "builds", "-n", "4", "--json", output, "--db",
                                 f"sqlite:///{store}", *self.variants("a", "held")],
                                env=dict(self.environment, STAND_IN_HOLD=mark),
                                stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                                stderr=subprocess.PIPE, text=True)
        try:
            deadline = time.monotonic() + TOOL_SECONDS
            while not os.path.exists(mark + ".held"):
                self.assertIsNone(tool.poll(), "builds ended before the held run")
                self.assertLess(time.monotonic(), deadline, "the held run never started")
                time.sleep(0.05)
            tool.send_signal(signal.SIGINT)
            _, err = tool.communicate(timeout=ENDING_SECONDS)
        finally:
            if tool.poll() is None:
                reaped(tool, "builds, after SIGINT")
        self.assertEqual(tool.returncode, 130, err)
        self.assertIn("matbench-runs: interrupted by SIGINT", err)
        document = read_json(output)
        self.assertEqual((document["status"], document["interrupted_by"]),
                         ("interrupted", "SIGINT"))
        self.assertEqual([len(part["runs"]) for part in document["programs"]], [1, 1])
        with sqlite3.connect(store) as db:
            kept = [(kind, json.loads(text)) for kind, text
                    in db.execute("SELECT kind, document FROM series")]
        self.assertEqual(kept, [("interleaved", document)])
        with open(mark + ".held", encoding="ascii") as stream:
            self.assertFalse(os.path.exists(f"/proc/{stream.read().strip()}"),
                             "the interrupted run was left running")

    def test_the_gate_fails_a_slower_variant(self):
        status, out, err = self.builds("-n", "6", "--fail-if-slower", "2",
                                       *self.variants("b", "a"))
        self.assertEqual(status, 3, err)
        self.assertIn("gate failed: a is slower than b by more than 2%", out)
        self.assertEqual(steps(err)[:2], [("reuse", "b"), ("reuse", "a")])

    def test_reused_while_the_same_and_built_anew_when_not(self):
        before = {part["name"]: os.stat(part["binary"]).st_mtime_ns
                  for part in read_json(self.file)["programs"]}
        names = ["-DSTAND_IN_RATE=1.0 Debug", "-DSTAND_IN_RATE=1.0 Release",
                 "-DSTAND_IN_RATE=2.0 Debug", "-DSTAND_IN_RATE=2.0 Release"]
        # A setting changed is a new build; the settings of a and b again are theirs.
        listed = self.path("listed.json")
        status, _, err = self.builds("-n", "1", "--json", listed,
                                     "--list", "CXXFLAGS=-DSTAND_IN_RATE=1.0,-DSTAND_IN_RATE=2.0",
                                     "--list", "CMAKE_BUILD_TYPE=Debug,Release")
        self.assertEqual(status, 0, err)
        self.assertEqual(steps(err)[:6], [
            ("reuse", names[0]), ("configure", names[1]), ("build", names[1]),
            ("configure", names[2]), ("build", names[2]), ("reuse", names[3])])
        first = {part["name"]: part["binary"] for part in read_json(self.file)["programs"]}
        found = {part["name"]: part["binary"] for part in read_json(listed)["programs"]}
        self.assertEqual((found[names[0]], found[names[3]]), (first["a"], first["b"]))
        self.assertEqual(len(set(found.values())), 4)
        self.assertEqual({name: os.stat(first[name]).st_mtime_ns for name in before}, before)
        # A source file changed (not committed) is a new build of each.
        changed = os.path.join(self.tree, "src", "report", "field.cpp")
        with open(changed, encoding="utf-8") as stream:
            original = stream.read()
        try:
            write(changed, original + "// changed\n")
            dirty = self.path("dirty.json")
            status, _, err = self.builds("-n", "1", "--json", dirty, *self.variants("a", "b"))
        finally:
            write(changed, original)
        self.assertEqual(status, 0, err)
        self.assertIn("with uncommitted changes", err[0])
        self.assertEqual(steps(err)[:4], [("configure", "a"), ("build", "a"),
                                               ("configure", "b"), ("build", "b")])
        parts = read_json(dirty)["programs"]
        self.assertTrue(all(part["binary"] != first[part["name"]] for part in parts))
        self.assertTrue(all(part["context"]["source"]["dirty"] for part in parts))
        self.assertTrue(all(part["context"]["build"]["revision"].endswith("-dirty")
                            for part in parts))

    def test_a_failed_build_stops_everything(self):
        cases = [("CXXFLAGS=-fbogus-flag", "configure", "-fbogus-flag"),
                 ("CXXFLAGS=-DSTAND_IN_BREAK", "build", "broken on purpose")]
        for setting, step, fragment in cases:
            with self.subTest(step=step):
                output = self.path(f"failed-{step}.json")
                status, out, err = self.builds("-n", "2", "--json", output,
                                               *self.variants("a"), f"broken={setting}")
                self.assertEqual((status, out), (2, ""), err)
                text = "\n".join(err)
                self.assertIn(f"matbench-runs: variant broken failed to {step}: cmake ended with "
                              "exit status", text)
                self.assertEqual([found for found, _ in steps(err)],
                                 ["reuse", "configure"] + (["build"] if step == "build" else []))
                log = err[-1].removeprefix("its log: ")
                self.assertTrue(log.startswith(os.path.join(self.scratch, "cache")), err)
                with open(log, encoding="utf-8") as stream:
                    self.assertIn(fragment, stream.read())
                shown = err[err.index(next(line for line in err if "failed to" in line)) + 1:-1]
                self.assertTrue(shown and any(fragment in line for line in shown), err)
                self.assertFalse(os.path.exists(output))


if __name__ == "__main__":
    unittest.main()
