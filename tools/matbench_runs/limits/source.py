"""A source tree of matbench, and the digest of its state and of the
settings it is built with, which names its builds in the cache."""
import hashlib
import json
import os

from .. import UsageError

# What a source tree of matbench holds, at the least.
REQUIRED = ("CMakeLists.txt", "src/benchmark/kernel.cpp", "bench/bounds.cpp",
            "bench/memory_bound.cpp", "tests/core/scalar_kernel_check.sh")
PROJECT_LINE = "project(matbench "
# What the builds are made of: a change to any of these is another build.
BUILT_FROM = ("CMakeLists.txt", "cmake", "src", "bench", "tests/core/scalar_kernel_check.sh")
CACHE, LIMITS_CACHE = "matbench", "limits"
HASH_BLOCK_BYTES = 1 << 16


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


def files_of(directory, parts=BUILT_FROM):
    """The relative paths of the files under `parts` of the tree (files or
    folders; what the builds are made of by default), sorted."""
    found = []
    for part in parts:
        top = os.path.join(directory, part)
        if os.path.isfile(top):
            found.append(part)
            continue
        for root, dirs, names in os.walk(top):
            dirs[:] = [name for name in dirs if name != "__pycache__"]
            found += [os.path.relpath(os.path.join(root, name), directory) for name in names]
    return sorted(found)


def digest(directory, settings):
    """The SHA-256 of every file the builds are made of (its path, its size
    and its bytes) and of the settings (a JSON value)."""
    hashed = hashlib.sha256(json.dumps(settings, sort_keys=True).encode("utf-8"))
    for path in files_of(directory):
        full = os.path.join(directory, path)
        hashed.update(f"{path}\0{os.path.getsize(full)}\0".encode("utf-8"))
        hash_contents(hashed, full)
    return hashed.hexdigest()


def hash_contents(hashed, path):
    """Feed a file's bytes to a hash, a block at a time."""
    with open(path, "rb") as stream:
        for block in iter(lambda: stream.read(HASH_BLOCK_BYTES), b""):
            hashed.update(block)


def cache_root(environ, kind=LIMITS_CACHE):
    """Where the builds of a kind are kept: $XDG_CACHE_HOME/matbench/KIND,
    else ~/.cache/matbench/KIND."""
    base = environ.get("XDG_CACHE_HOME") or ""
    if not os.path.isabs(base):
        base = os.path.join(os.path.expanduser("~"), ".cache")
    return os.path.join(base, CACHE, kind)
