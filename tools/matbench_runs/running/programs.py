"""The programs of an interleaved run: their names, from NAME=PATH or from
their paths, and the part of the context that is each program's own."""
import re

from .. import UsageError
from ..files import machine_context

# A name given as NAME=PATH: no '/', so that a path holding '=' in a later
# component stays a path (write ./a=b for a file named a=b here).
NAME = re.compile(r"[A-Za-z0-9_.+-]+")
# The fields of the context that belong to a program, not to the machine.
PROGRAM_FIELDS = ("binary", "binary_sha256", "compiler", "binary_comment", "build")


def split_argument(text):
    """(NAME, PATH) of 'NAME=PATH', else (None, the text)."""
    name, equals, path = text.partition("=")
    if equals and NAME.fullmatch(name) and path:
        return name, path
    return None, text


def name_by_path(path, others):
    """The shortest trailing part of the path, in whole components, that is
    no trailing part of any of the others (paths and names); the path itself
    where every part is."""
    parts = path.strip("/").split("/")
    for length in range(1, len(parts) + 1):
        tail = parts[-length:]
        if not any(other.strip("/").split("/")[-length:] == tail for other in others):
            return "/".join(tail)
    return path


def names(paths, given):
    """The names of the programs at these absolute paths: the one given
    (None where none was), else the shortest trailing part of the path that
    tells it from the others and from the names given. The same path given
    again (an A/A run) has the same name with '#2', '#3' after it."""
    taken = [name for name in given if name is not None]
    if len(set(taken)) < len(taken):
        twice = next(name for name in taken if taken.count(name) > 1)
        raise UsageError(f"the name {twice} is given to two programs")
    found, seen = [], {}
    for path, name in zip(paths, given):
        if name is None:
            others = [other for other in paths if other != path]
            name = name_by_path(path, others + taken)
            seen[path] = seen.get(path, 0) + 1
            if seen[path] > 1:
                name = f"{name}#{seen[path]}"
        found.append(name)
    if len(set(found)) < len(found):
        raise UsageError(f"two programs would be named alike ({', '.join(found)}): "
                         "name them with NAME=PATH")
    return found


def program_context(binary):
    """The context that is the program's own: its path, digest, compiler and
    build description."""
    return machine_context.program(binary)


def shared_context(collected):
    """The machine's context without the fields that are each program's own."""
    return {key: value for key, value in collected.items() if key not in PROGRAM_FIELDS}
