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
