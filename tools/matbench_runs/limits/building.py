"""What `limits` builds from a source tree, all before the first
measurement: the shipped program by each installed compiler, the plain
-O2/-O3 builds of the same sources, and the reference programs (by the
first compiler). The builds are kept together in the builds' cache under
one key, of the source state, the environment's flags and the tools, and
reused while it stays the same."""
import functools
import os
import platform
import shutil
import subprocess
import typing

from .. import UsageError
from ..builds import cache, state, step
from ..documents.limits_file import BOUNDS, COMPILERS
from ..running.run_check import status_text

CACHE_KIND = "limits"
# What the builds read in a tree that is no git checkout.
BUILT_FROM = ("CMakeLists.txt", "cmake", "src", "bench", "tests/core/scalar_kernel_check.sh")
# Vectorisation and contraction off, nothing else: the kernel as a plain
# build of its source compiles it.
PLAIN_FLAGS = {
    "g++": ("-fno-tree-vectorize", "-fno-tree-slp-vectorize", "-ffp-contract=off"),
    "clang++": ("-fno-vectorize", "-fno-slp-vectorize", "-ffp-contract=off"),
}
LEVELS = ("-O2", "-O3")
# The environment that changes what a build makes.
BUILD_VARIABLES = ("CXXFLAGS", "CPPFLAGS", "LDFLAGS")
LOGS = "logs"
# How the record names the cache directory in what it keeps of the
# programs left out, so that a moved cache still names its own logs.
CACHE_PLACE = "{cache}"


class Program(typing.NamedTuple):
    """A program that `limits` measures: its name in the figures, its role
    ("shipped", "plain" or "bounds"), its path, and for a plain build
    whether its kernel kept the scalar form (None for the others)."""
    name: str
    role: str
    path: str
    scalar: typing.Optional[bool] = None


class Built(typing.NamedTuple):
    """What the builds gave: the programs, what was left out and why, the
    compilers' version lines, the cache directory and whether it was reused."""
    programs: list
    left_out: list
    compilers: dict
    directory: str
    reused: bool


class Plan(typing.NamedTuple):
    """The builds to make or reuse: the compilers ([(name, path)]), cmake's
    path, the tools (as the key takes them), the builds' directory in the
    cache and what its record says they were built from."""
    compilers: list
    cmake: str
    tools: dict
    directory: str
    described: dict


def installed_compilers():
    """(name, path) of each of COMPILERS on PATH."""
    found = [(name, shutil.which(name)) for name in COMPILERS]
    return [(name, path) for name, path in found if path]


def tools_of(compilers, cmake):
    """The tools that build: each compiler's name, path and version line,
    and cmake's path and version line."""
    return {"compilers": [[name, path, step.version_line(path)] for name, path in compilers],
            "cmake": [cmake, step.version_line(cmake)]}


def settings_of(environ):
    """What beside the sources and the tools the builds depend on."""
    return {"environment": {name: environ.get(name) for name in BUILD_VARIABLES}}


def plan_builds(directory, environ):
    """The Plan of the builds from the source tree; UsageError where no
    compiler or no cmake is found."""
    compilers = installed_compilers()
    if not compilers:
        raise UsageError(f"neither {' nor '.join(COMPILERS)} found on PATH: nothing to build")
    cmake = step.cmake_path("cmake not found on PATH: the shipped program cannot be built")
    tools, settings = tools_of(compilers, cmake), settings_of(environ)
    tree = state.of(directory, BUILT_FROM)
    final = os.path.join(cache.root(environ, CACHE_KIND), cache.key(tree, settings, tools))
    return Plan(compilers, cmake, tools, final,
                {"settings": settings, "source": state.record(tree), "tools": tools})


def build(directory, environ):
    """The programs built from the source tree, from the cache where it has
    them; UsageError where no compiler or no cmake is found, or a build
    fails (naming the build and its log)."""
    plan = plan_builds(directory, environ)
    final = plan.directory
    versions = {name: line for name, _, line in plan.tools["compilers"]}
    kept = kept_programs(final, cache.finished(final))
    if kept is not None:
        return Built(*kept, versions, final, True)
    record = cache.make_and_keep(final, functools.partial(
        make_all, directory=directory, compilers=plan.compilers, cmake=plan.cmake,
        environ=environ), plan.described, [LOGS], failure)
    return Built(*kept_programs(final, record), versions, final, False)


def failure(failed, log):
    """A failed build in words: what it was, how it ended, its log."""
    return (f"the build of {failed.what} failed with {status_text(failed.returncode)}; "
            f"its log: {log}")


def make_all(work, directory, compilers, cmake, environ):
    """Every build, in the directory `work`, as the cache's record keeps
    them."""
    return recorded(work, *build_into(work, directory, compilers, cmake, environ))


def build_into(work, directory, compilers, cmake, environ):
    """Every build, in the directory `work`: ([Program], left out)."""
    os.makedirs(os.path.join(work, LOGS))
    programs, left_out = [], []
    for position, (name, path) in enumerate(compilers):
        built = shipped(work, directory, (name, path), cmake, environ, position == 0)
        programs.append(Program(name, "shipped", built))
    for name, path in compilers:
        for level in LEVELS:
            programs.append(plain(work, directory, (name, path), level, environ))
    first = compilers[0][0]
    bounds = os.path.join(work, first, "bench", BOUNDS)
    if os.access(bounds, os.X_OK):
        programs.append(Program(BOUNDS, "bounds", bounds))
    else:
        left_out.append(f"the core bound, the memory bound and the ceilings: {BOUNDS} was "
                        f"not built (its log: {log_path(work, first)})")
    names = {name for name, _ in compilers}
    left_out += [f"the builds by {name}: not installed" for name in COMPILERS
                 if name not in names]
    return programs, left_out


def log_path(work, what):
    """The log of a build."""
    return os.path.join(work, LOGS, what.replace(" ", "") + ".log")


def shipped(work, directory, compiler, cmake, environ, with_references):
    """The shipped program built by the compiler as the project builds it
    (Release), with the reference programs where asked; its path."""
    name, path = compiler
    binary_dir = os.path.join(work, name)
    log = log_path(work, name)
    what = f"the shipped program by {name}"
    environment = dict(environ, CXX=path)
    switch = "ON" if with_references else "OFF"
    step.run_logged([cmake, "-S", directory, "-B", binary_dir, "-DCMAKE_BUILD_TYPE=Release",
              "-DMATBENCH_TESTS=OFF", f"-DMATBENCH_BENCH={switch}"], log, environment, what)
    step.run_logged([cmake, "--build", binary_dir, "--parallel", str(step.jobs())],
             log, environment, what)
    return os.path.join(binary_dir, "matbench")


def plain_sources(directory):
    """The program's sources, with the floating-point mode of this
    machine's processor only."""
    found = []
    for root, _, names in os.walk(os.path.join(directory, "src")):
        found += [os.path.join(root, name) for name in names
                  if name.endswith(".cpp") and not name.startswith("float_mode_")]
    mode = os.path.join(directory, "src", "benchmark", f"float_mode_{platform.machine()}.cpp")
    return sorted(found) + [mode]


def plain(work, directory, compiler, level, environ):
    """The plain build of the program by the compiler at this level, and
    whether its kernel kept the scalar form (a build that lost it measures
    another program: it is shown, not compared)."""
    name, path = compiler
    what = f"{name} {level}"
    binary = os.path.join(work, "plain", f"matbench-{name}{level}")
    os.makedirs(os.path.dirname(binary), exist_ok=True)
    log = log_path(work, what)
    step.run_logged([path, "-std=c++20", level, *PLAIN_FLAGS[name], "-I",
              os.path.join(directory, "src"), *plain_sources(directory), "-o", binary],
             log, environ, f"the plain build {what}")
    script = os.path.join(directory, "tests", "core", "scalar_kernel_check.sh")
    check = subprocess.run(["bash", script, binary], stdin=subprocess.DEVNULL,
                           capture_output=True, check=False)
    return Program(what, "plain", binary, check.returncode == 0)


def recorded(work, programs, left_out):
    """The programs (their paths relative to the cache directory) and what
    was left out, as the cache's record keeps them."""
    return {"programs": [dict(program._asdict(), path=os.path.relpath(program.path, work))
                         for program in programs],
            "left_out": [line.replace(work, CACHE_PLACE) for line in left_out]}


def kept_programs(directory, record):
    """([Program], left out) of a finished build's record; None where there
    is none, or it is not one of these builds."""
    if record is None:
        return None
    try:
        programs = [Program(entry["name"], entry["role"], os.path.join(directory, entry["path"]),
                            entry["scalar"]) for entry in record["programs"]]
        left_out = [line.replace(CACHE_PLACE, directory) for line in record["left_out"]]
    except (KeyError, TypeError, AttributeError):
        return None
    return programs, left_out
