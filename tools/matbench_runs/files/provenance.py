"""How a program was built, as the build wrote it into the program's
.matbench.build section: NUL-terminated key=value lines of printable ASCII.
The program may come from another machine, so the text is checked first and
anything else than that form is unknown (None)."""
import re

from . import elf

SECTION = ".matbench.build"
KEYS = ("compiler", "build_type", "target", "flags", "kernel_flags", "revision")
# A real description takes some 400 bytes, its flags most of them; these
# leave room for long flags and keep a damaged section out of the series.
MAX_VALUE_BYTES = 2048
MAX_SECTION_BYTES = 8192
PRINTABLE = re.compile(rb"[ -~]*")


def build_description(path):
    """The build description of the program at `path`: every key of KEYS
    with its text; None where the program has none or a damaged one."""
    contents = elf.read_section(path, SECTION)
    return None if contents is None else parse(contents)


def parse(contents):
    """The fields of a section's bytes, or None: its text must end in a NUL
    (the linker may pad it with more) and hold each key once, in lines that
    each end in a line feed."""
    if len(contents) > MAX_SECTION_BYTES:
        return None
    text, nul, padding = contents.partition(b"\0")
    if not nul or padding.strip(b"\0") or not text.endswith(b"\n"):
        return None
    fields = {}
    for line in text[:-1].split(b"\n"):
        key, equals, value = line.partition(b"=")
        name = key.decode("ascii", "replace")
        if (not equals or name not in KEYS or name in fields or len(value) > MAX_VALUE_BYTES
                or not PRINTABLE.fullmatch(line)):
            return None
        fields[name] = value.decode("ascii")
    return {key: fields[key] for key in KEYS} if len(fields) == len(KEYS) else None


# The fields of a build that tell programs apart beyond their build type
# and compiler, in the order a label shows them, with their words there.
TELLING_KEYS = (("flags", "flags"), ("kernel_flags", "kernel flags"), ("target", "target"),
                ("revision", "revision"))
# The kernel's flags begin with all the others: shown only where those agree.
SAME_KERNEL_FLAGS = ("flags", "kernel_flags")
# A warning option changes what the compiler says, not the program, so it
# tells no programs apart (the build adds some for one compiler alone); the
# options -W passes on to the preprocessor, assembler or linker do.
WARNING_OPTION = re.compile(r"-W(?![pal],)\S*")
UNKNOWN_BUILD = "unknown build"
NO_BUILD_TYPE = "no build type"


def program_label(programs):
    """The label of each of the programs shown together, in their order,
    for table headers, legends and pages. `programs` is a sequence of
    (name, build) pairs: the name a program goes by there (its host for a
    series, its name in an interleaved run), its build description (as
    build_description gives it) or None. A pair may carry a third item,
    the compiler the program's comment names ('GCC 12.2.0'), which names
    the compiler in place of the description's; a program without a known
    build is named by that compiler alone (as before builds described
    themselves), else as of an unknown build.

    A label is 'name, build type, compiler', and where the programs shown
    differ in them, their flags (the words not common to all of them, but
    for warning options, which change no program), the kernel's flags
    (where the flags agree, among the builds of one compiler), target and
    revision. 'vm,
    Release, GCC 12.2.0' and 'vm, MinSizeRel, GCC 12.2.0'; 'vm, Release,
    GCC 12.2.0, flags -O2' and 'vm, Release, GCC 12.2.0, flags -O3'."""
    return [", ".join([str(name)] + words)
            for (name, *_), words in zip(programs, label_words(programs))]


def build_label(programs):
    """The labels of program_label without the names: 'Release, GCC
    12.2.0', for where the name stands apart."""
    return [", ".join(words) for words in label_words(programs)]


def label_words(programs):
    """The parts of each program's label after its name."""
    entries = [tuple(entry) + (None,) * (3 - len(entry)) for entry in programs]
    builds = [build for _, build, _ in entries if isinstance(build, dict)]
    telling = telling_keys(builds)
    return [build_words(build, compiler, telling) for _, build, compiler in entries]


def peer_values(key, builds):
    """{the builds' compiler, or None for all: the values of the key among
    which a build's is told apart}. The kernel's flags add options of its
    compiler's own, so they are told apart among one compiler's builds."""
    grouped = {}
    for build in builds:
        group = build["compiler"] if key == SAME_KERNEL_FLAGS[1] else None
        grouped.setdefault(group, []).append(build[key])
    return grouped


def telling_keys(builds):
    """[(key, its words, peer_values)] of the keys of TELLING_KEYS in whose
    values some known builds differ that the label is to tell apart."""
    found = {}
    for key, words in TELLING_KEYS:
        grouped = peer_values(key, builds)
        if any(len({telling_value(key, value) for value in values}) > 1
               for values in grouped.values()):
            found[key] = (key, words, grouped)
    if SAME_KERNEL_FLAGS[0] in found:
        found.pop(SAME_KERNEL_FLAGS[1], None)
    return list(found.values())


def telling_value(key, value):
    """A build's value of the key as it tells builds apart: flags without
    their warning options."""
    return " ".join(program_flags(value)) if key in SAME_KERNEL_FLAGS else value


def program_flags(flags):
    """The words of the flags that may change the program."""
    return [word for word in flags.split() if not WARNING_OPTION.fullmatch(word)]


def build_words(build, compiler, telling):
    """The parts of one label after the name."""
    if not isinstance(build, dict):
        return [compiler or UNKNOWN_BUILD]
    parts = [build["build_type"] or NO_BUILD_TYPE, compiler or build["compiler"]]
    for key, words, grouped in telling:
        values = grouped[build["compiler"] if key == SAME_KERNEL_FLAGS[1] else None]
        if len({telling_value(key, value) for value in values}) < 2:
            continue
        if key in SAME_KERNEL_FLAGS:
            parts.append(f"{words} {flag_difference(build[key], values)}")
        else:
            parts.append(f"{words} {build[key]}")
    return parts


def flag_difference(flags, all_flags):
    """What sets one program's flags apart from those of all shown: its words
    that some lack; else the words others have that it lacks ('without
    -flto'); else, the same words in another order, the flags whole;
    warning options left out throughout."""
    split = [program_flags(text) for text in all_flags]
    common = set.intersection(*(set(words) for words in split))
    own = [word for word in program_flags(flags) if word not in common]
    if own:
        return " ".join(own)
    others = list(dict.fromkeys(word for words in split for word in words if word not in common))
    if others:
        return "without " + " ".join(others)
    return " ".join(program_flags(flags)) or "none"
