"""Sections of a program's ELF image by name, and the compiler that built it,
read from its .comment section, where compilers and the start-up objects
leave their identification."""
import struct

ELF_MAGIC = b"\x7fELF"


def section(data, name):
    """The contents of the named section of a 64- or 32-bit ELF image, or None."""
    if data[:4] != ELF_MAGIC or data[4] not in (1, 2) or data[5] not in (1, 2):
        return None
    wide = data[4] == 2
    order = "<" if data[5] == 1 else ">"
    # e_shoff, then e_shentsize, e_shnum and e_shstrndx.
    shoff = struct.unpack_from(order + ("Q" if wide else "I"), data, 0x28 if wide else 0x20)[0]
    entsize, count, names = struct.unpack_from(order + "HHH", data, 0x3A if wide else 0x2E)
    layout = order + ("IIQQQQ" if wide else "IIIIII")
    # Section headers that run past the end are of a file cut short.
    if entsize < struct.calcsize(layout) or shoff + count * entsize > len(data):
        return None

    def header(index):
        # sh_name, sh_type, sh_flags, sh_addr, sh_offset, sh_size
        fields = struct.unpack_from(layout, data, shoff + index * entsize)
        return fields[0], fields[4], fields[5]

    _, names_offset, _ = header(names)
    wanted = name.encode() + b"\0"
    for index in range(count):
        name_offset, offset, size = header(index)
        start = names_offset + name_offset
        if data[start:start + len(wanted)] == wanted:
            # A section that runs past the end is of a file cut short.
            return data[offset:offset + size] if offset + size <= len(data) else None
    return None


def read_section(path, name):
    """The contents of the named section of the program at `path`; None where
    the file cannot be read, is no ELF image or is cut short."""
    try:
        with open(path, "rb") as stream:
            return section(stream.read(), name)
    except (OSError, struct.error, IndexError):
        return None


def comments(path):
    """The distinct strings of a program's .comment section, or None."""
    contents = read_section(path, ".comment")
    if contents is None:
        return None
    strings = [s.decode("ascii", "replace") for s in contents.split(b"\0") if s]
    return list(dict.fromkeys(strings)) or None


def compiler(strings):
    """The program's own compiler among the .comment strings: a clang build
    also carries the GCC string of the C library's start-up objects."""
    if not strings:
        return None
    clang = [s for s in strings if "clang" in s]
    return (clang or strings)[-1]


def short_name(text):
    """'GCC 12.2.0' or 'clang 14.0.6' for labels; the text itself otherwise."""
    if not text:
        return "unknown compiler"
    words = text.split()
    if text.startswith("GCC:"):
        return f"GCC {words[-1]}"
    if "clang" in words and "version" in words:
        return f"clang {words[words.index('version') + 1]}"
    return text
