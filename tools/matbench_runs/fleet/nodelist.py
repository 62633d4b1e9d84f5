"""Node names and lists of them in Slurm's syntax: `n[1-16]`,
`n[1-3,7],gpu[01-04]`, `rack[1-2]-n[1-4]`; a range keeps the width of its
first number (`n[08-10]` is n08, n09, n10)."""
import itertools
import re

from .. import UsageError
from ..files.received import is_name

# An item of a list: text and [ranges] in turn.
PART = re.compile(r"\[([^\[\]]*)\]|([^\[\]]+)")
RANGE = re.compile(r"([0-9]{1,9})(?:-([0-9]{1,9}))?")
# More names than any cluster has: a typo such as n[1-100000000] is refused
# before it fills the memory.
MAX_NAMES = 100000


def list_items(text):
    """The comma-separated items of a list, commas within brackets kept."""
    found, depth, start = [], 0, 0
    for position, char in enumerate(text):
        depth += {"[": 1, "]": -1}.get(char, 0)
        if depth not in (0, 1):
            raise UsageError(f"node list {text!r}: brackets do not match")
        if char == "," and depth == 0:
            found.append(text[start:position].strip())
            start = position + 1
    if depth:
        raise UsageError(f"node list {text!r}: brackets do not match")
    return found + [text[start:].strip()]


def numbers(ranges, text):
    """The numbers of a bracket's ranges as text, each padded to the width
    of its range's first number."""
    found = []
    for part in ranges.split(","):
        match = RANGE.fullmatch(part.strip())
        if match is None:
            raise UsageError(f"node list {text!r}: [{ranges}] is not a list of numbers and ranges")
        low, high = match.group(1), match.group(2) or match.group(1)
        if int(high) < int(low):
            raise UsageError(f"node list {text!r}: the range {part.strip()} runs backwards")
        if int(high) - int(low) >= MAX_NAMES:
            raise UsageError(f"node list {text!r} names more than {MAX_NAMES} nodes")
        found += [str(number).zfill(len(low)) for number in range(int(low), int(high) + 1)]
    return found


def expand_item(item, text):
    """The names of one item: each bracket's numbers in turn, all combined."""
    if not item:
        raise UsageError(f"node list {text!r} has an empty item")
    choices, end = [], 0
    for match in PART.finditer(item):
        if match.start() != end:
            break
        end = match.end()
        choices.append(numbers(match.group(1), text) if match.group(1) is not None
                       else [match.group(2)])
    if end != len(item):
        raise UsageError(f"node list {text!r}: brackets do not match")
    count = 1
    for choice in choices:
        count *= len(choice)
    if count > MAX_NAMES:
        raise UsageError(f"node list {text!r} names more than {MAX_NAMES} nodes")
    return ["".join(parts) for parts in itertools.product(*choices)]


def expand(text):
    """The node names of a list, each once, in the list's order; UsageError
    for a list that is not of this syntax or names what is no node name."""
    names = []
    for item in list_items(text):
        names += expand_item(item, text)
        if len(names) > MAX_NAMES:
            raise UsageError(f"node list {text!r} names more than {MAX_NAMES} nodes")
    for name in names:
        if not is_name(name):
            raise UsageError(f"node list {text!r}: {name!r} is not a node name")
    return list(dict.fromkeys(names))
