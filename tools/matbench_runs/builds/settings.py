"""The variants of `builds`: NAME=SETTINGS arguments, or the product of
--list KEY=V1,V2,... options, each a name and its settings; the keys a
variant may set, the project's own options read from the source tree's
CMakeLists.txt; and what is refused before anything is built."""
import itertools
import os
import re
import shlex
import typing

from .. import UsageError
from ..running.programs import NAME

# The keys of every source tree; the project's own options come from it.
BASE_KEYS = ("CXX", "CXXFLAGS", "CMAKE_BUILD_TYPE")
# A misspelt build type would give a build without its flags: refused.
BUILD_TYPES = ("Debug", "Release", "RelWithDebInfo", "MinSizeRel")
SWITCHES = ("ON", "OFF")
# The project's options as its CMakeLists.txt declares them; a commented
# line does not start with the command.
OPTION = re.compile(r"^[ \t]*option[ \t]*\([ \t]*(MATBENCH_[A-Za-z0-9_]+)[ \t]",
                    re.MULTILINE | re.IGNORECASE)
KEY = re.compile(r"[A-Za-z_][A-Za-z0-9_]*")
# An optimisation level; of several, the compiler takes the last.
LEVEL = re.compile(r"-O([0-9]+|s|z|g|fast)?")
# The only key that may be empty: the build type's flags alone.
MAY_BE_EMPTY = ("CXXFLAGS",)


class Variant(typing.NamedTuple):
    """A build to compare: its name and its settings {KEY: VALUE}, in the
    order given."""
    name: str
    settings: dict


def keys_of(directory):
    """The keys a variant may set in the source tree: BASE_KEYS and the
    MATBENCH_ options of its CMakeLists.txt, in the order declared."""
    with open(os.path.join(directory, "CMakeLists.txt"), encoding="utf-8") as stream:
        declared = OPTION.findall(stream.read())
    return BASE_KEYS + tuple(dict.fromkeys(declared))


def checked_value(key, value, keys, where):
    """The value of a setting as it is kept (a switch in capitals);
    UsageError for an unknown key or a value the key cannot take."""
    if key not in keys:
        raise UsageError(f"{where}: unknown key {key}; the keys are {', '.join(keys)}")
    if not value.isprintable():
        raise UsageError(f"{where}: the value of {key} holds a character that is not printable")
    if not value and key not in MAY_BE_EMPTY:
        raise UsageError(f"{where}: {key} has no value")
    if key == "CMAKE_BUILD_TYPE" and value not in BUILD_TYPES:
        raise UsageError(f"{where}: CMAKE_BUILD_TYPE {value} is none of {', '.join(BUILD_TYPES)}")
    if key.startswith("MATBENCH_"):
        if value.upper() not in SWITCHES:
            raise UsageError(f"{where}: {key} is ON or OFF, not {value}")
        return value.upper()
    return value


def parse_variant(text, keys):
    """The Variant of a NAME=SETTINGS argument: SETTINGS one KEY=VALUE or
    several separated by spaces, quoted as a shell quotes them."""
    name, equals, rest = text.partition("=")
    if not equals or not NAME.fullmatch(name):
        raise UsageError(f"{text!r} is no variant: give NAME=SETTINGS, the name of letters, "
                         "digits and ._+-")
    where = f"variant {name}"
    try:
        words = shlex.split(rest)
    except ValueError as error:
        raise UsageError(f"{where}: {error} in {rest!r}") from None
    if not words:
        raise UsageError(f"{where} has no settings: give KEY=VALUE")
    settings = {}
    for word in words:
        key, equals, value = word.partition("=")
        if not equals or not KEY.fullmatch(key):
            raise UsageError(f"{where}: {word!r} is no KEY=VALUE (quote a value that holds "
                             "spaces: \"NAME=CXXFLAGS='-O2 -g'\")")
        if key in settings:
            raise UsageError(f"{where} sets {key} twice")
        settings[key] = checked_value(key, value, keys, where)
    return Variant(name, settings)


def parse_list(text, keys):
    """(KEY, [values]) of a --list KEY=V1,V2,... option."""
    key, equals, values = text.partition("=")
    where = f"--list {text}"
    if not equals or not KEY.fullmatch(key):
        raise UsageError(f"{where}: give KEY=V1,V2,...")
    found = [checked_value(key, value, keys, where) for value in values.split(",")]
    if len(set(found)) < len(found):
        raise UsageError(f"{where} gives a value twice")
    return key, found


def value_name(key, value):
    """How a value names a variant of a product: the value itself; a switch
    with its key, an empty value as the key's absence."""
    if key.startswith("MATBENCH_"):
        return f"{key}={value}"
    return value if value else f"no {key}"


def product(lists, keys):
    """The variants of the --list options: every combination of their
    values, the first list's varying slowest, each named by its values."""
    parsed = [parse_list(text, keys) for text in lists]
    chosen = [key for key, _ in parsed]
    twice = [key for key in chosen if chosen.count(key) > 1]
    if twice:
        raise UsageError(f"--list of {twice[0]} is given twice: give its values in one")
    return [Variant(" ".join(value_name(key, value) for (key, _), value in zip(parsed, values)),
                    dict(zip(chosen, values)))
            for values in itertools.product(*(values for _, values in parsed))]


def variants(given, lists, keys):
    """The variants to build and compare, from NAME=SETTINGS arguments or
    from --list options: two or more, each named apart."""
    if given and lists:
        raise UsageError("give the variants as NAME=SETTINGS or as --list KEY=V1,V2,..., "
                         "not both")
    found = product(lists, keys) if lists else [parse_variant(text, keys) for text in given]
    if len(found) < 2:
        raise UsageError(f"{len(found)} variant{'' if len(found) == 1 else 's'}: give two or "
                         "more to compare (NAME=SETTINGS ..., or --list KEY=V1,V2,...)")
    names = [variant.name for variant in found]
    twice = [name for name in names if names.count(name) > 1]
    if twice:
        raise UsageError(f"two variants are named {twice[0]}")
    return found


def settings_text(settings):
    """Settings as one line, each KEY=VALUE quoted as the shell would need."""
    return " ".join(shlex.quote(f"{key}={value}") for key, value in settings.items())


def last_level(flags):
    """The last optimisation level among the flags (the one the compiler
    takes), or None."""
    levels = [flag for flag in flags if LEVEL.fullmatch(flag)]
    return levels[-1] if levels else None


def overridden_level(settings, description):
    """Where the level a variant's CXXFLAGS ask for is not the one its
    program was built with (a build type's own, such as Release's -O3, comes
    after the CXXFLAGS): (asked, built). None where it is, where none is
    asked, or without the program's description."""
    asked = last_level(shlex.split(settings.get("CXXFLAGS", "")))
    if asked is None or description is None:
        return None
    built = last_level(description["flags"].split())
    return None if built == asked else (asked, built)
