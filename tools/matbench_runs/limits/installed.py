"""The programs of an installed matbench, without a source tree: the
program beside the tool and the reference programs in libexec/matbench/,
and what cannot be measured without building."""
import os

from .. import UsageError
from ..documents.limits_file import BOUNDS, COMPILERS, MEMORY_BOUND_PROGRAM
from ..running import one_run
from .building import Program
from ..files import machine_context

# Where the reference programs are installed, from the tool's bin/.
LIBEXEC = (os.pardir, "libexec", "matbench")
# Where a source tree's default build keeps them, from its tools/.
BUILT = (os.pardir, "build", "bench")
# scale --bound without a program: the one found here.
FOUND = object()


def libexec(tool_dir):
    """The directory of the installed reference programs."""
    return os.path.normpath(os.path.join(tool_dir, *LIBEXEC))


def executable(path):
    """Whether the path is of an executable file."""
    return os.path.isfile(path) and os.access(path, os.X_OK)


def compiler_name(compiler):
    """The name of the compiler of a program's ELF comment, as COMPILERS
    name it; None where it is neither."""
    text = compiler or ""
    if text.startswith("GCC:"):
        return "g++"
    if "clang" in text.split():
        return "clang++"
    return None


def programs(tool_dir):
    """(programs, left out, compilers' version lines) of the installed
    matbench; UsageError where there is no program to measure."""
    binary = one_run.find_binary(None, tool_dir)
    compiler = machine_context.program(binary)["compiler"]
    name = compiler_name(compiler) or "matbench"
    found = [Program(name, "shipped", binary)]
    left_out = [f"the shipped build by {other}: built from a source tree only "
                "(--source DIR)" for other in COMPILERS if other != name]
    left_out.append("the plain -O2 and -O3 builds: built from a source tree only "
                    "(--source DIR)")
    bounds = os.path.join(libexec(tool_dir), BOUNDS)
    if executable(bounds):
        found.append(Program(BOUNDS, "bounds", bounds))
    else:
        left_out.append(f"the core bound, the memory bound and the ceilings: no {BOUNDS} "
                        f"program in {libexec(tool_dir)}")
    return found, left_out, {name: compiler}


def memory_bound(tool_dir):
    """The many-core memory bound program: the installed one, else that of
    the default build of the source tree this tool lies in; UsageError
    where there is neither."""
    places = [os.path.join(libexec(tool_dir), MEMORY_BOUND_PROGRAM),
              os.path.normpath(os.path.join(tool_dir, *BUILT, MEMORY_BOUND_PROGRAM))]
    for place in places:
        if executable(place):
            return place
    raise UsageError(f"no {MEMORY_BOUND_PROGRAM} found in {' or '.join(map(os.path.dirname, places))}"
                     "; give its path: --bound PROGRAM")
