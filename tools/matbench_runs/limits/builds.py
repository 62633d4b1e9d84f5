"""What `limits` builds from a source tree, all before the first
measurement: the shipped program by each installed compiler, the plain
-O2/-O3 builds of the same sources, and the reference programs (by the
first compiler). The builds are kept in the cache under the digest of the
source state and the settings, and reused while both stay the same; two
tools building at once each build apart, and the first to finish is kept."""
import json
import os
import platform
import shutil
import subprocess
import tempfile
import typing

from .. import UsageError
from ..documents.limits_file import BOUNDS, COMPILERS
from ..running.report import status_text
from . import source

# Vectorisation and contraction off, nothing else: the kernel as a plain
# build of its source compiles it.
PLAIN_FLAGS = {
    "g++": ("-fno-tree-vectorize", "-fno-tree-slp-vectorize", "-ffp-contract=off"),
    "clang++": ("-fno-vectorize", "-fno-slp-vectorize", "-ffp-contract=off"),
}
LEVELS = ("-O2", "-O3")
# The environment that changes what a build makes.
BUILD_VARIABLES = ("CXXFLAGS", "CPPFLAGS", "LDFLAGS")
# A change to how the builds are made is a change of the cache's key too.
RECIPE = 1
MANIFEST = "programs.json"
FAILED_SUFFIX = ".failed"
LOGS = "logs"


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


class BuildFailed(Exception):
    """A build that did not succeed: what it was, its exit status, its log."""

    def __init__(self, what, returncode, log):
        super().__init__(what)
        self.what, self.returncode, self.log = what, returncode, log


def installed_compilers():
    """(name, path) of each of COMPILERS on PATH."""
    found = [(name, shutil.which(name)) for name in COMPILERS]
    return [(name, path) for name, path in found if path]


def version_line(path):
    """The first line a program prints for --version; None where it prints none."""
    try:
        done = subprocess.run([path, "--version"], capture_output=True, text=True,
                              stdin=subprocess.DEVNULL, check=False, errors="replace")
    except OSError:
        return None
    lines = done.stdout.splitlines()
    return lines[0] if lines else None


def settings(compilers, cmake, environ):
    """Everything beside the sources that the builds depend on."""
    return {"recipe": RECIPE, "machine": platform.machine(),
            "compilers": [[name, path, version_line(path)] for name, path in compilers],
            "cmake": [cmake, version_line(cmake)],
            "environment": {name: environ.get(name) for name in BUILD_VARIABLES}}


def build(directory, environ):
    """The programs built from the source tree, from the cache where it has
    them; UsageError where no compiler or no cmake is found, or a build
    fails (naming the build and its log)."""
    compilers = installed_compilers()
    if not compilers:
        raise UsageError(f"neither {' nor '.join(COMPILERS)} found on PATH: nothing to build")
    cmake = shutil.which("cmake")
    if cmake is None:
        raise UsageError("cmake not found on PATH: the shipped program cannot be built")
    chosen = settings(compilers, cmake, environ)
    versions = {name: line for name, _, line in chosen["compilers"]}
    root = source.cache_root(environ)
    final = os.path.join(root, source.digest(directory, chosen))
    kept = read_manifest(final)
    if kept is not None:
        return Built(*kept, versions, final, True)
    os.makedirs(root, exist_ok=True)
    work = tempfile.mkdtemp(dir=root, prefix=os.path.basename(final) + ".part-")
    try:
        programs, left_out = build_into(work, directory, compilers, cmake, environ)
    except BuildFailed as failed:
        log = keep_failed(work, final, failed.log)
        raise UsageError(f"the build of {failed.what} failed with "
                         f"{status_text(failed.returncode)}; its log: {log}") from None
    except BaseException:
        shutil.rmtree(work, ignore_errors=True)
        raise
    write_manifest(work, programs, left_out)
    try:
        os.rename(work, final)
    except OSError:
        # Another tool finished the same builds first: theirs are kept.
        shutil.rmtree(work, ignore_errors=True)
    return Built(*read_manifest(final), versions, final, False)


def keep_failed(work, final, log):
    """Keep a failed build's directory beside the cache's builds, in place
    of the last failed one; the path of its log there."""
    failed = final + FAILED_SUFFIX
    shutil.rmtree(failed, ignore_errors=True)
    try:
        os.rename(work, failed)
    except OSError:
        return log
    return os.path.join(failed, os.path.relpath(log, work))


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


def run_logged(command, log, environ, what):
    """Run a build step with its output appended to its log; BuildFailed
    where it fails."""
    with open(log, "a", encoding="utf-8") as stream:
        stream.write("$ " + " ".join(command) + "\n")
        stream.flush()
        try:
            done = subprocess.run(command, stdin=subprocess.DEVNULL, stdout=stream,
                                  stderr=subprocess.STDOUT, env=environ, check=False)
        except OSError as error:
            stream.write(f"could not be started: {error.strerror}\n")
            raise BuildFailed(what, 127, log) from None
    if done.returncode != 0:
        raise BuildFailed(what, done.returncode, log)


def shipped(work, directory, compiler, cmake, environ, with_references):
    """The shipped program built by the compiler as the project builds it
    (Release), with the reference programs where asked; its path."""
    name, path = compiler
    binary_dir = os.path.join(work, name)
    log = log_path(work, name)
    what = f"the shipped program by {name}"
    environment = dict(environ, CXX=path)
    switch = "ON" if with_references else "OFF"
    run_logged([cmake, "-S", directory, "-B", binary_dir, "-DCMAKE_BUILD_TYPE=Release",
                "-DMATBENCH_TESTS=OFF", f"-DMATBENCH_BENCH={switch}"], log, environment, what)
    run_logged([cmake, "--build", binary_dir, "--parallel", str(os.cpu_count() or 1)],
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
    run_logged([path, "-std=c++20", level, *PLAIN_FLAGS[name], "-I",
                os.path.join(directory, "src"), *plain_sources(directory), "-o", binary],
               log, environ, f"the plain build {what}")
    check = subprocess.run(["bash", os.path.join(directory, "tests", "scalar_kernel_check.sh"),
                            binary], stdin=subprocess.DEVNULL, capture_output=True,
                           check=False)
    return Program(what, "plain", binary, check.returncode == 0)


def write_manifest(work, programs, left_out):
    """Record the programs (their paths relative to the cache directory)."""
    entries = [dict(program._asdict(), path=os.path.relpath(program.path, work))
               for program in programs]
    with open(os.path.join(work, MANIFEST), "w", encoding="utf-8") as stream:
        json.dump({"programs": entries,
                   "left_out": [line.replace(work, "{cache}") for line in left_out]}, stream)


def read_manifest(directory):
    """([Program], left out) of a finished cache directory; None where there
    is none or it is not whole (another tool's, half removed)."""
    try:
        with open(os.path.join(directory, MANIFEST), encoding="utf-8") as stream:
            found = json.load(stream)
        programs = [Program(entry["name"], entry["role"],
                            os.path.join(directory, entry["path"]), entry["scalar"])
                    for entry in found["programs"]]
        left_out = [line.replace("{cache}", directory) for line in found["left_out"]]
    except (OSError, ValueError, KeyError, TypeError):
        return None
    if not all(os.access(program.path, os.X_OK) for program in programs):
        return None
    return programs, left_out
