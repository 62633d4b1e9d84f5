"""A host's results over time: its series in lines (one per node and copy
count, oldest first), the steps of each line's level, what changed in the
machine's context at each step, and whether the line's level now lies
below its baseline. Pure logic over the store's entries.

A line's level is the median of its series' medians since its last step.
A step begins at a series more than the threshold away from the level when
the series after it, to make HOLD in all, stay that far on the same side:
one noisy series is never a step, and a step at the line's end is found
only once it has held."""
import math
from typing import NamedTuple

from ..statistics import summary as stats
from .changes import change_points

KIND = "history"
# How far (percent) from the level a series must lie to begin a step, and
# how many series in a row must lie that far on one side.
THRESHOLD = 10.0
HOLD = 2
# Only these move a level; failed and interrupted series are shown beside.
COMPLETE = "complete"
# What of the context may explain a step: (key in the context, words); the
# build's fields are read from context.build.
CONTEXT_FIELDS = (("kernel", "Linux kernel"), ("transparent_huge_pages", "transparent huge pages"),
                  ("governor", "governor"), ("cpu_model", "processor"))
BUILD_FIELDS = (("revision", "revision"), ("compiler", "compiler"), ("flags", "flags"))
DOWN, UP = "down", "up"


class Segment(NamedTuple):
    """Series of one level: the complete series (entries), their level and
    the side of the step that began it (None for a line's first)."""
    series: list
    level: float
    direction: object


class Step(NamedTuple):
    """A change of level: the last series before it and the first after it,
    the two levels, their relative change (after / before - 1, None from
    a level of 0), what of
    the context changed between the two series, as (field, before, after),
    and the fields both knew and had alike."""
    direction: str
    before: object
    after: object
    level_before: float
    level_after: float
    change: float
    changes: list
    unchanged: list


class Line(NamedTuple):
    """A node's series of one copy count, oldest first, with its segments,
    its steps, the segment that is its baseline and whether its level now
    lies more than the threshold below the baseline's."""
    node: str
    copies: int
    entries: list
    segments: list
    steps: list
    baseline: object
    regressed: bool

    @property
    def level(self):
        """The level now: the newest segment's; None without one."""
        return self.segments[-1].level if self.segments else None


def counts(entry):
    """Whether a series moves its line's level: complete, with a finite
    median."""
    median = entry.median
    return (entry.status == COMPLETE and isinstance(median, (int, float))
            and not isinstance(median, bool) and math.isfinite(median))


def grouped(entries):
    """The series entries in lines: {(node, copies): entries in the order
    given}, sorted by node and copies."""
    found = {}
    for entry in entries:
        if entry.kind == "series":
            found.setdefault((entry.node, entry.copies), []).append(entry)
    return dict(sorted(found.items()))


def side(median, level, threshold):
    """DOWN or UP where a median lies more than `threshold` percent of the
    level below or above it, else None."""
    if median < level * (1 - threshold / 100):
        return DOWN
    if median > level * (1 + threshold / 100):
        return UP
    return None


def level_of(series):
    """The median of the series' medians."""
    return stats.median([entry.median for entry in series])


def split(series, threshold, hold):
    """The complete series of a line, oldest first, cut into segments at
    each step: [(direction of the step that began it, entries)]."""
    segments = []
    for position, entry in enumerate(series):
        if not segments:
            segments.append((None, [entry]))
            continue
        level = level_of(segments[-1][1])
        direction = side(entry.median, level, threshold)
        held = series[position:position + hold]
        if (direction is not None and len(held) == hold
                and all(side(other.median, level, threshold) == direction for other in held)):
            segments.append((direction, [entry]))
        else:
            segments[-1][1].append(entry)
    return segments


def build_of(entry):
    """The build description's fields of a series, {} where it has none."""
    build = entry.document["context"].get("build")
    return build if isinstance(build, dict) else {}


def known(value):
    """Whether a value of the context is known: a string or a number."""
    return isinstance(value, (str, int, float)) and not isinstance(value, bool)


def compared(before, after):
    """(field, before, after) of what both series know of the build's
    description, its revision, compiler and flags, and the machine's
    settings."""
    pairs = [("build", before.build, after.build)]
    pairs += [(field, build_of(before).get(field), build_of(after).get(field))
              for field, _ in BUILD_FIELDS]
    pairs += [(field, before.document["context"].get(field), after.document["context"].get(field))
              for field, _ in CONTEXT_FIELDS]
    return [(field, old, new) for field, old, new in pairs if known(old) and known(new)]


def relative(value, base):
    """value / base - 1; None for a base of 0, from which no change is
    relative."""
    return value / base - 1 if base > 0 else None


def steps_between(segments):
    """The steps between consecutive segments."""
    found = []
    for earlier, later in zip(segments, segments[1:]):
        before, after = earlier.series[-1], later.series[0]
        pairs = compared(before, after)
        found.append(Step(later.direction, before, after,
                          earlier.level, later.level, relative(later.level, earlier.level),
                          [pair for pair in pairs if pair[1] != pair[2]],
                          [field for field, old, new in pairs if old == new]))
    return found


def baseline_of(segments, accepted):
    """The segment holding the newest accepted series, else the first; None
    without segments."""
    for segment in reversed(segments):
        if any(entry.id in accepted for entry in segment.series):
            return segment
    return segments[0] if segments else None


def line(node, copies, entries, accepted, threshold=THRESHOLD, hold=HOLD):
    """The line of a node's series of one copy count, oldest first."""
    cut = split([entry for entry in entries if counts(entry)], threshold, hold)
    segments = [Segment(series, level_of(series), direction) for direction, series in cut]
    baseline = baseline_of(segments, accepted)
    regressed = (baseline is not None
                 and side(segments[-1].level, baseline.level, threshold) == DOWN)
    return Line(node, copies, entries, segments, steps_between(segments), baseline, regressed)


def lines(entries, accepted, threshold=THRESHOLD, hold=HOLD):
    """The lines of the store's entries (oldest first) by node and copies."""
    return [line(node, copies, found, accepted, threshold, hold)
            for (node, copies), found in grouped(entries).items()]


def newest_complete(found):
    """The newest series of a line that moves its level; None without one."""
    return found.segments[-1].series[-1] if found.segments else None


def matching(entries, build):
    """The entries whose build description contains `build` (all of them
    where it is None)."""
    if build is None:
        return list(entries)
    return [entry for entry in entries if entry.build is not None and build in entry.build]
