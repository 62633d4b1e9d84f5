"""Node names and lists of them in Slurm's syntax: `n[1-16]`,
`n[1-3,7],gpu[01-04]`, `rack[1-2]-n[1-4]`; a range keeps the width of its
first number (`n[08-10]` is n08, n09, n10). Names are read from such a list
and written as one, compressed on the number each ends in."""
import itertools
import re

from .. import UsageError
from ..files.received import is_name

# An item of a list: text and [ranges] in turn.
PART = re.compile(r"\[([^\[\]]*)\]|([^\[\]]+)")
RANGE = re.compile(r"([0-9]{1,9})(?:-([0-9]{1,9}))?")
# The number a name ends in, which a compressed list puts in brackets; at
# most as long as a range's numbers may be.
TRAILING = re.compile(r"[0-9]{1,9}$")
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


def split_number(name):
    """(the name before its trailing digits, those digits); digits empty
    for a name that does not end in one."""
    match = TRAILING.search(name)
    return (name, "") if match is None else (name[:match.start()], match.group())


def joined_ranges(digits):
    """A bracket's text of these numbers (text, each once): consecutive
    numbers as ranges, each range written as the width of its first
    number gives back every one of them."""
    ordered = sorted(set(digits), key=lambda text: (int(text), len(text)))
    ranges = []
    for text in ordered:
        last = ranges[-1] if ranges else None
        if last is not None and int(text) == int(last[1]) + 1 \
                and str(int(text)).zfill(len(last[0])) == text:
            last[1] = text
        else:
            ranges.append([text, text])
    return ",".join(low if low == high else f"{low}-{high}" for low, high in ranges)


def compressed(names):
    """The names as one list of this syntax, which expand reads back: the
    names of a prefix numbered in brackets (n[0001-0004,0009]), the
    prefixes in natural order joined by commas, a name without a number
    as it is."""
    by_prefix, plain = {}, set()
    for name in names:
        prefix, digits = split_number(name)
        if digits:
            by_prefix.setdefault(prefix, set()).add(digits)
        else:
            plain.add(name)
    items = [(prefix, next(iter(digits)) if len(digits) == 1 else f"[{joined_ranges(digits)}]")
             for prefix, digits in by_prefix.items()] + [(name, "") for name in plain]
    return ",".join(prefix + numbered for prefix, numbered in sorted(items, key=item_order))


def item_order(item):
    """Items by their prefix, a name before its numbered ones."""
    return item[0].lower(), item[0], item[1]
