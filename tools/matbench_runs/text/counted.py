"""Counted nouns: '1 run', '2 runs'."""


def counted_noun(count, one, many):
    """`count` with its noun: `one` for 1, else `many`."""
    return f"{count} {one if count == 1 else many}"


def runs_of(count):
    """'1 run', '2 runs'."""
    return counted_noun(count, "run", "runs")


def rounds_of(count):
    """'1 round', '2 rounds'."""
    return counted_noun(count, "round", "rounds")


def cpus_of(count):
    """'1 CPU', '2 CPUs'."""
    return counted_noun(count, "CPU", "CPUs")


def bytes_of(count):
    """'1 byte', '2 bytes'."""
    return counted_noun(count, "byte", "bytes")


def copy_word(count):
    """'copy' or 'copies'."""
    return "copy" if count == 1 else "copies"


def step_name(copies):
    """A step of copies in words: '1 copy', '4 copies'."""
    return counted_noun(copies, "copy", "copies")
