"""Configuring and building a variant: CMake with the variant's settings,
then the program's target alone with a job for each processor this tool
may use, each step's output appended to the build's log. The environment
variables through which CMake would take other flags are left out, so that
the settings alone say how the program was built."""
import functools
import os
import shutil
import typing

from .. import UsageError
from ..running.run_check import status_text
from . import cache, state, step
from .settings import settings_text

TARGET = "matbench"
CACHE_KIND = "builds"
LOG = "build.log"
# The compiler of a variant that names none: the system's C++ compiler.
DEFAULT_COMPILER = "c++"
LEFT_OUT = ("CXX", "CXXFLAGS", "CPPFLAGS", "LDFLAGS")
# The project's options that add only what the program does not need:
# off, unless a variant sets them.
OFF_UNLESS_SET = ("MATBENCH_TESTS", "MATBENCH_BENCH")
LOG_LINES = 20


def tools(settings):
    """{what: [path, version line]} of the compiler a variant's settings
    name and of cmake; UsageError where either is not found."""
    compiler = settings.get("CXX", DEFAULT_COMPILER)
    found = shutil.which(compiler)
    if found is None:
        raise UsageError(f"the compiler {compiler} is not found")
    cmake = step.cmake_path("cmake is not found on PATH: nothing can be built")
    return {"compiler": [found, step.version_line(found)],
            "cmake": [cmake, step.version_line(cmake)]}


def configure_command(cmake, source, binary_dir, compiler, settings, keys):
    """CMake's configure command for the settings: the compiler found, the
    flags (none but the build type's where none are set), the build type
    and the project's options."""
    command = [cmake, "-S", source, "-B", binary_dir, f"-DCMAKE_CXX_COMPILER={compiler}",
               f"-DCMAKE_CXX_FLAGS={settings.get('CXXFLAGS', '')}"]
    options = {key: "OFF" for key in OFF_UNLESS_SET if key in keys}
    options.update({key: value for key, value in settings.items()
                    if key not in ("CXX", "CXXFLAGS")})
    return command + [f"-D{key}={value}" for key, value in options.items()]


def build_command(cmake, binary_dir):
    """The build of the program's target alone."""
    return [cmake, "--build", binary_dir, "--target", TARGET, "--parallel", str(step.jobs())]


def environment(environ):
    """The environment of the build steps."""
    return {name: value for name, value in environ.items() if name not in LEFT_OUT}


def last_lines(log):
    """The last lines of a log."""
    try:
        with open(log, encoding="utf-8", errors="replace") as stream:
            lines = stream.read().splitlines()
    except OSError:
        return []
    return lines[-LOG_LINES:]


def failure(name, failed, log):
    """A failed step in words: the variant, the step, the last lines of its
    log and where the log is."""
    lines = "".join(f"  {line}\n" for line in last_lines(log))
    return (f"variant {name} failed to {failed.what}: cmake ended with "
            f"{status_text(failed.returncode)}; the last lines of its log:\n{lines}"
            f"its log: {log}")


class Planned(typing.NamedTuple):
    """A variant ready to build: the Variant, its tools ({what: [path,
    version line]}), its directory in the cache and what that directory
    records of how it was built."""
    variant: object
    tools: dict
    directory: str
    record: dict


def make_variant(work, planned, source, keys, environ, say):
    """Configure and build the variant from the source tree in `work`,
    saying each step with `say`; its program, as the cache records it."""
    variant, log, steps = planned.variant, os.path.join(work, LOG), environment(environ)
    cmake, compiler = planned.tools["cmake"][0], planned.tools["compiler"][0]
    say(f"configure {variant.name}: {settings_text(variant.settings)}")
    step.run_logged(configure_command(cmake, source, work, compiler, variant.settings, keys),
                    log, steps, "configure")
    say(f"build {variant.name}: target {TARGET}, {step.jobs()} jobs")
    step.run_logged(build_command(cmake, work), log, steps, "build")
    return {"programs": [{"path": TARGET}]}


def build(planned, source, keys, environ, say):
    """Build the variant into its directory in the cache; the program's
    path. UsageError, with the log's end and its path, where a step fails."""
    cache.make_and_keep(planned.directory,
                        functools.partial(make_variant, planned=planned, source=source,
                                          keys=keys, environ=environ, say=say),
                        planned.record, [LOG], functools.partial(failure, planned.variant.name))
    return os.path.join(planned.directory, TARGET)


def plan_variant(variant, tree, environ):
    """The variant ready to build from a tree in the State `tree`: its
    tools found and its directory in the cache; UsageError, naming the
    variant, where a tool is not found."""
    try:
        found = tools(variant.settings)
    except UsageError as error:
        raise UsageError(f"variant {variant.name}: {error}") from None
    directory = os.path.join(cache.root(environ, CACHE_KIND),
                             cache.key(tree, variant.settings, found))
    return Planned(variant, found, directory,
                   {"settings": variant.settings, "source": state.record(tree), "tools": found})


def obtained(ready, source, keys, environ, say):
    """The program of a Planned variant: the cache's where it has it, else
    built now; each saying so with `say`."""
    if cache.finished(ready.directory) is not None:
        say(f"reuse {ready.variant.name}: the build in {ready.directory}")
        return os.path.join(ready.directory, TARGET)
    return build(ready, source, keys, environ, say)
