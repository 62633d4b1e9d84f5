"""A host's results over time: its series in lines (one per node and copy
count, and one per program of its interleaved runs, oldest first), the
steps of each line's level, what changed in the machine's context at each
step, and whether the line's level now lies below its baseline. Pure logic
over the store's entries.

A line's level is the median of its series' medians since its last step.
Its steps are found by significance (changes.py): a step counts when the
levels either side of it differ significantly at ALPHA, judged against the
line's own noise, and by at least MIN_CHANGE percent; each level holds for
at least HOLD series, so one noisy series is never a step, and a step at
the line's end is found only once it has held."""
import math
from typing import NamedTuple, Optional

from ..statistics import interleaved, summary
from ..store.database import build_line, median_of
from . import changes
from .changes import ALPHA, HOLD, MIN_CHANGE, change_points

KIND = "history"
# The kinds of stored run that history reads: a series is one line's
# point, an interleaved run one point of each of its programs' lines.
SERIES, INTERLEAVED = "series", "interleaved"
STORED_KINDS = (SERIES, INTERLEAVED)
# The kind of an interleaved run's program taken as a series of its own.
PROGRAM = "program"
# Only these move a level; failed and interrupted series are shown beside.
COMPLETE = "complete"
# What of the context may explain a step: (key in the context, words); the
# build's fields are read from context.build.
CONTEXT_FIELDS = (("kernel", "Linux kernel"), ("transparent_huge_pages", "transparent huge pages"),
                  ("governor", "governor"), ("cpu_model", "processor"))
BUILD_FIELDS = (("revision", "revision"), ("compiler", "compiler"), ("flags", "flags"))
DOWN, UP = "down", "up"


class Segment(NamedTuple):
    """Series of one level: the complete series (entries) and their level."""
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


class Line(NamedTuple):
    """A node's series of one copy count (of one program of its interleaved
    runs, else None), oldest first, with its segments, its steps, the
    segment that is its baseline and whether its level now lies at least
    the minimum change below the baseline's."""
    node: str
    copies: int
    entries: list
    segments: list
    steps: list
    baseline: object
    regressed: bool
    program: Optional[str] = None

    @property
    def level(self):
        """The level now: the newest segment's; None without one."""
        return self.segments[-1].level if self.segments else None


def counts(entry):
    """Whether a series moves its line's level: complete, with a finite
    median above 0 (a level is a rate)."""
    median = entry.median
    return (entry.status == COMPLETE and isinstance(median, (int, float))
            and not isinstance(median, bool) and math.isfinite(median) and median > 0)


def program_entries(entry):
    """An interleaved run's entry as one entry per program, each of its
    runs as a series of their own that names the program."""
    return [entry._replace(kind=PROGRAM, build=build_line(document["context"].get("build")),
                           median=median_of(document), document={**document, PROGRAM: name})
            for name, document in interleaved.program_series(entry.document)]


def expanded(entries):
    """The entries that make lines: series, and each interleaved run's
    programs; other kinds of run are left out."""
    found = []
    for entry in entries:
        if entry.kind == INTERLEAVED:
            found += program_entries(entry)
        elif entry.kind in (SERIES, PROGRAM):
            found.append(entry)
    return found


def program_of(entry):
    """The program of an interleaved run an entry measured; None for a
    series."""
    return entry.document[PROGRAM] if entry.kind == PROGRAM else None


def grouped(entries):
    """The entries in lines: {(node, copies, program): entries in the order
    given}, sorted by node, copies and program (series first)."""
    found = {}
    for entry in expanded(entries):
        found.setdefault((entry.node, entry.copies, program_of(entry)), []).append(entry)
    return dict(sorted(found.items(), key=lambda item: (item[0][:2], item[0][2] or "")))


def level_of(series):
    """The median of the series' medians."""
    return summary.median([entry.median for entry in series])


def split(series, alpha, min_change, hold):
    """The complete series of a line, oldest first, cut into segments at
    its change points."""
    bounds = [0] + change_points([entry.median for entry in series], alpha, min_change,
                                 hold) + [len(series)]
    return [series[start:end] for start, end in zip(bounds, bounds[1:]) if end > start]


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


def steps_between(segments, alpha, hold):
    """The steps between consecutive segments, with their tests."""
    found = []
    medians = [entry.median for segment in segments for entry in segment.series]
    splits = [0]
    for segment in segments[:-1]:
        splits.append(splits[-1] + len(segment.series))
    tests = changes.tests(medians, splits[1:], hold)
    for earlier, later, test in zip(segments, segments[1:], tests):
        before, after = earlier.series[-1], later.series[0]
        pairs = compared(before, after)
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
        if any(entry.id in accepted for entry in segment.series):
            return segment
    return segments[0] if segments else None


def below(level, base, min_change):
    """Whether a level lies at least `min_change` percent below a base."""
    change = relative(level, base)
    return change is not None and change <= -min_change / 100 + changes.ROUNDING


def line(key, entries, accepted, alpha=ALPHA, min_change=MIN_CHANGE, hold=HOLD):
    """The line of a node's series of one copy count and program, oldest
    first; `key` is (node, copies, program)."""
    cut = split([entry for entry in entries if counts(entry)], alpha, min_change, hold)
    segments = [Segment(series, level_of(series)) for series in cut]
    baseline = baseline_of(segments, accepted)
    regressed = baseline is not None and below(segments[-1].level, baseline.level, min_change)
    node, copies, program = key
    return Line(node, copies, entries, segments, steps_between(segments, alpha, hold), baseline,
                regressed, program)


def lines(entries, accepted, alpha=ALPHA, min_change=MIN_CHANGE, hold=HOLD):
    """The lines of the store's entries (oldest first) by node, copies and
    program."""
    return [line(key, found, accepted, alpha, min_change, hold)
            for key, found in grouped(entries).items()]


def newest_complete(found):
    """The newest series of a line that moves its level; None without one."""
    return found.segments[-1].series[-1] if found.segments else None


def matching(entries, build):
    """The entries that make lines (expanded()) whose build description
    contains `build` (all of them where it is None)."""
    found = expanded(entries)
    if build is None:
        return found
    return [entry for entry in found if entry.build is not None and build in entry.build]
