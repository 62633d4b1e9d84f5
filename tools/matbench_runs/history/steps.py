"""A host's results over time: its series in lines (one per node and copy
count, and one per program of its interleaved runs, oldest first), the
steps of each line's level, what changed in the machine's context at each
step, and whether the line's level now lies below its baseline. Pure logic
over the store's Points, a line at a time: of the documents, only those of
the two sides of each step are read, for what changed between them.

A line's level is the median of its series' medians since its last step.
Its steps are found by significance (changes.py): a step counts when the
levels either side of it differ significantly at ALPHA, judged against the
line's own noise, and by at least MIN_CHANGE percent; each level holds for
at least HOLD series, so one noisy series is never a step, and a step at
the line's end is found only once it has held. Until then a significant
change in the newest series is the line's pending change: shown, never
among its steps, and moving neither its level nor its verdict."""
import itertools
import math
from typing import NamedTuple, Optional

from ..statistics import summary
from . import changes
from .changes import ALPHA, HOLD, MIN_CHANGE, change_points

# Only these move a level; failed and interrupted series are shown beside.
COMPLETE = "complete"
# What of the context may explain a step: (key in the context, words); the
# build's fields are read from context.build.
CONTEXT_FIELDS = (("kernel", "Linux kernel"), ("transparent_huge_pages", "transparent huge pages"),
                  ("governor", "governor"), ("cpu_model", "processor"))
BUILD_FIELDS = (("revision", "revision"), ("compiler", "compiler"), ("flags", "flags"))
DOWN, UP = "down", "up"


class Segment(NamedTuple):
    """Series of one level: the complete series (Points) and their level."""
    series: list
    level: float


class Step(NamedTuple):
    """A change of level: the last series before it and the first after it,
    the two levels, their relative change (after / before - 1), what of
    the context changed between the two series, as (field, before, after),
    the fields both knew and had alike, the p-value of the step and its
    interval (low, high) of the change at 1 - alpha."""
    direction: str
    before: object
    after: object
    level_before: float
    level_after: float
    change: float
    changes: list
    unchanged: list
    p: float
    interval: tuple


class Pending(NamedTuple):
    """A change in the newest series that no step holds yet: its direction,
    the newest series (a Point), the level of the others of its segment,
    the newest median, their relative change, its p-value and its interval
    (low, high) at 1 - alpha."""
    direction: str
    after: object
    level_before: float
    level_after: float
    change: float
    p: float
    interval: tuple


class Line(NamedTuple):
    """A node's series of one copy count (of one program of its interleaved
    runs, else None), oldest first as Points, with its segments, its steps,
    the segment that is its baseline, whether its level now lies at
    least the minimum change below the baseline's and its Pending change
    (None without one)."""
    node: str
    copies: int
    points: list
    segments: list
    steps: list
    baseline: object
    regressed: bool
    program: Optional[str] = None
    pending: Optional[Pending] = None

    @property
    def pending_drop(self):
        """Whether the line's pending change is a drop."""
        return self.pending is not None and self.pending.direction == DOWN

    @property
    def level(self):
        """The level now: the newest segment's; None without one."""
        return self.segments[-1].level if self.segments else None


def counts(point):
    """Whether a series moves its line's level: complete, with a finite
    median above 0 (a level is a rate)."""
    median = point.median
    return (point.status == COMPLETE and isinstance(median, (int, float))
            and not isinstance(median, bool) and math.isfinite(summary.as_rate(median))
            and median > 0)


class Key(NamedTuple):
    """What makes a line: a node, a copy count and a program (None for the
    node's series)."""
    node: str
    copies: int
    program: Optional[str]


def key_of(point):
    """The line of a Point."""
    return Key(point.node, point.copies, point.program)


def by_line(points):
    """(Key, Points) of each line, from Points in the
    store's order (node, copies, program, time): consecutive ones of a line
    make it."""
    for key, found in itertools.groupby(points, key_of):
        yield key, list(found)


def level_of(series):
    """The median of the series' medians."""
    return summary.median([point.median for point in series])


def split(series, alpha, min_change, hold):
    """The complete series of a line, oldest first, cut into segments at
    its change points."""
    bounds = [0] + change_points([point.median for point in series], alpha, min_change,
                                 hold) + [len(series)]
    return [series[start:end] for start, end in zip(bounds, bounds[1:]) if end > start]


def part(value):
    """A value of a document that should be an object; {} where it is not."""
    return value if isinstance(value, dict) else {}


def context_of(document, program):
    """The context of a series' document; of an interleaved run's program,
    the machine's with the program's own. {} where it has none."""
    context = part(part(document).get("context"))
    if program is None:
        return context
    programs = part(document).get("programs")
    for found in programs if isinstance(programs, list) else []:
        if isinstance(found, dict) and found.get("name") == program:
            return {**context, **part(found.get("context"))}
    return {}


def known(value):
    """Whether a value of the context is known: a string or a number."""
    return isinstance(value, (str, int, float)) and not isinstance(value, bool)


def compared_fields(before, after, contexts):
    """(field, before, after) of what both series know of the build's
    description, its revision, compiler and flags, and the machine's
    settings; `contexts` holds the two Points' contexts by (id, program)."""
    old_context, new_context = (contexts.get((side.id, side.program), {})
                                for side in (before, after))
    old_build, new_build = part(old_context.get("build")), part(new_context.get("build"))
    pairs = [("build", before.build, after.build)]
    pairs += [(field, old_build.get(field), new_build.get(field)) for field, _ in BUILD_FIELDS]
    pairs += [(field, old_context.get(field), new_context.get(field))
              for field, _ in CONTEXT_FIELDS]
    return [(field, old, new) for field, old, new in pairs if known(old) and known(new)]


def relative(value, base):
    """value / base - 1; None for a base of 0, from which no change is
    relative."""
    return value / base - 1 if base > 0 else None


def sides_of(segments):
    """(last series before, first after) of each step between segments."""
    return [(earlier.series[-1], later.series[0])
            for earlier, later in zip(segments, segments[1:])]


def contexts_of(sides, documents):
    """{(id, program): context} of the steps' sides, their documents read
    by documents(ids) ({id: document}), only where there are steps."""
    wanted = [point for pair in sides for point in pair]
    found = documents([point.id for point in wanted]) if wanted else {}
    return {(point.id, point.program): context_of(found.get(point.id), point.program)
            for point in wanted}


def steps_between(segments, documents, alpha, hold):
    """The steps between consecutive segments, with their tests and what
    changed between their sides."""
    medians = [point.median for segment in segments for point in segment.series]
    splits = [0]
    for segment in segments[:-1]:
        splits.append(splits[-1] + len(segment.series))
    tests = changes.tests(medians, splits[1:], hold,
                          changes.line_wander(changes.logs_of(medians), splits[1:]))
    sides = sides_of(segments)
    contexts = contexts_of(sides, documents)
    found = []
    for earlier, later, (before, after), test in zip(segments, segments[1:], sides, tests):
        pairs = compared_fields(before, after, contexts)
        found.append(Step(DOWN if later.level < earlier.level else UP, before, after,
                          earlier.level, later.level, relative(later.level, earlier.level),
                          [pair for pair in pairs if pair[1] != pair[2]],
                          [field for field, old, new in pairs if old == new],
                          test.p, test.interval(alpha)))
    return found


def baseline_of(segments, accepted):
    """The segment holding the newest accepted series, else the first; None
    without segments."""
    for segment in reversed(segments):
        if any(point.id in accepted for point in segment.series):
            return segment
    return segments[0] if segments else None


def lies_below(level, base, min_change):
    """Whether a level lies at least `min_change` percent below a base."""
    change = relative(level, base)
    return change is not None and change <= -min_change / 100 + changes.ROUNDING


def pending_of(segments, alpha, min_change):
    """The Pending change of the newest series of a line's segments; None
    without one."""
    series = [point for segment in segments for point in segment.series]
    medians = [point.median for point in series]
    splits = list(itertools.accumulate(len(segment.series) for segment in segments[:-1]))
    test = (changes.newest_test(medians, splits, alpha, min_change,
                                changes.line_wander(changes.logs_of(medians[:-1]), splits))
            if len(medians) > 1 else None)
    if test is None:
        return None
    others = medians[splits[-1] if splits else 0:-1]
    return Pending(DOWN if test.change < 0 else UP, series[-1], summary.median(others),
                   medians[-1], test.change, test.p, test.interval(alpha))


def history_line(key, points, accepted, documents, alpha=ALPHA, min_change=MIN_CHANGE, hold=HOLD):
    """The line of a node's series of one copy count and program, oldest
    first; `key` is its Key, documents(ids) reads the
    documents of its steps' sides."""
    cut = split([point for point in points if counts(point)], alpha, min_change, hold)
    segments = [Segment(series, level_of(series)) for series in cut]
    baseline = baseline_of(segments, accepted)
    regressed = baseline is not None and lies_below(segments[-1].level, baseline.level, min_change)
    node, copies, program = key
    return Line(node, copies, points, segments,
                steps_between(segments, documents, alpha, hold), baseline, regressed, program,
                pending_of(segments, alpha, min_change))


def judged_lines(points, accepted, documents, alpha=ALPHA, min_change=MIN_CHANGE, hold=HOLD):
    """The lines of Points in the store's order, one at a time."""
    for key, found in by_line(points):
        yield history_line(key, found, accepted, documents, alpha, min_change, hold)


def newest_complete(points):
    """The newest of a line's Points that moves its level; None without
    one."""
    return next((point for point in reversed(points) if counts(point)), None)
