"""A source tree of matbench: whether a directory is one, and what it
lacks where it is not."""
import os

from .. import UsageError

# What a source tree of matbench holds, at the least.
REQUIRED = ("CMakeLists.txt", "src/benchmark/kernel.cpp", "bench/bounds.cpp",
            "bench/memory_bound.cpp", "tests/scalar_kernel_check.sh")
PROJECT_LINE = "project(matbench "


def is_source_tree(directory):
    """Whether the directory holds matbench's sources."""
    return missing_part(directory) is None


def missing_part(directory):
    """The first part of a source tree that the directory lacks, or None."""
    for part in REQUIRED:
        if not os.path.isfile(os.path.join(directory, part)):
            return part
    try:
        with open(os.path.join(directory, "CMakeLists.txt"), encoding="utf-8") as stream:
            if PROJECT_LINE not in stream.read():
                return "CMakeLists.txt of the matbench project"
    except (OSError, UnicodeDecodeError):
        return "a readable CMakeLists.txt"
    return None


def checked(directory):
    """The directory's absolute path; UsageError, naming it and what it
    lacks, where it is no source tree of matbench."""
    if not os.path.isdir(directory):
        raise UsageError(f"{directory} is not a matbench source tree: no such directory")
    missing = missing_part(directory)
    if missing is not None:
        raise UsageError(f"{directory} is not a matbench source tree: it has no {missing}")
    return os.path.abspath(directory)
