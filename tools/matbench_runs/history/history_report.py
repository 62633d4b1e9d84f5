"""The history of results: its tables for the terminal, its JSON and
Markdown files, in parts as its lines come (a head, a part per line, a
tail). Text from the store came from other machines and is shown as
printable ASCII, cut short."""
import datetime
import json

from .. import FORMAT, VERSION
from ..text import printable
from ..fleet.fleet_report import counted_copies
from .steps import BUILD_FIELDS, CONTEXT_FIELDS, relative
from ..store.database import SHOWN_ID
from ..text import numbers
from ..documents import tables
from ..documents.taken import HISTORY

# The kind of the history's JSON document.
KIND = HISTORY
HEADINGS = ("date (UTC)", "id", "build", "median GFLOPS", "CV %", "status", "warnings")
# The columns of figures, aligned to the right.
FIGURES = (3, 4, 6)
# How much of a build and a value of the context a table shows.
BUILD_CHARS = 48
VALUE_CHARS = 60
# Steps always say whether these changed, the usual suspects.
ALWAYS_SAID = ("build", "kernel")
WORDS = dict((("build", "build"),) + BUILD_FIELDS + CONTEXT_FIELDS)
# The JSON file's indentation.
INDENT = 2


def brief(value, limit=VALUE_CHARS):
    """A value from the store as printable ASCII of at most `limit` chars."""
    return printable.cut(value, limit)


def minute(moment):
    """A time in UTC, to the minute."""
    return moment.astimezone(datetime.timezone.utc).strftime("%Y-%m-%d %H:%M")


def line_name(line):
    """'n1, 1 copy'; 'n1, 1 copy, interleaved B' for a program's line."""
    program = "" if line.program is None else f", interleaved {brief(line.program)}"
    return f"{brief(line.node)}, {counted_copies(line.copies)}{program}"


def percent_change(change):
    """'18.2%' of a relative change, unsigned; 'unknown' without one."""
    return "unknown" if change is None else f"{100 * abs(change):.1f}%"


def signed(change):
    """'-18.2%', '+3.0%'; 'unknown' without a change."""
    return "unknown" if change is None else f"{100 * change:+.1f}%"


def significance(step):
    """'p = 3.2e-07' of a step."""
    return f"p = {step.p:.2g}"


def interval_words(step, alpha):
    """'99% interval -21.3% to -18.6%' of a step's change."""
    low, high = step.interval
    return f"{100 * (1 - alpha):g}% interval {signed(low)} to {signed(high)}"


def shown_changes(step):
    """(field, before, after) of the changes a step names. The build's
    description holds its compiler and revision, which are named apart only
    where it did not change."""
    fields = {field for field, _, _ in step.changes}
    return [(field, old, new) for field, old, new in step.changes
            if not (field in ("revision", "compiler") and "build" in fields)]


def changed_words(step):
    """What changed in the context at a step, in words, and whether the
    build and the kernel did not."""
    changes = {field: (old, new) for field, old, new in shown_changes(step)}
    said = []
    for field, words in WORDS.items():
        if field in changes:
            old, new = changes[field]
            said.append(f"{words} {brief(old)} -> {brief(new)}")
        elif field in ALWAYS_SAID:
            said.append(f"{words} {'unchanged' if field in step.unchanged else 'unknown'}")
    return "; ".join(said)


def step_label(step):
    """A step in a few words: 'down 20.0% (p = 1e-06): build, flags changed'."""
    fields = [WORDS[field] for field, _, _ in shown_changes(step)]
    cause = f"{', '.join(fields)} changed" if fields else "nothing known changed"
    return f"{step.direction} {percent_change(step.change)} ({significance(step)}): {cause}"


def step_line(step, alpha):
    """'-- step down 18.2% (10.000 -> 8.180 GFLOPS; 99% interval -19.0% to
    -17.4%; p = 1e-06): build A -> B; kernel unchanged'."""
    return (f"-- step {step.direction} {percent_change(step.change)} "
            f"({numbers.number(step.level_before)} -> {numbers.number(step.level_after)} "
            f"GFLOPS; {interval_words(step, alpha)}; {significance(step)}): "
            f"{changed_words(step)}")


def pending_line(pending, alpha):
    """'-- pending down 7.0% (10.000 -> 9.300 GFLOPS; 99% interval -8.1% to
    -5.9%; p = 1e-05): the newest series only, no step holds it yet'."""
    return (f"-- pending {pending.direction} {percent_change(pending.change)} "
            f"({numbers.number(pending.level_before)} -> {numbers.number(pending.level_after)} "
            f"GFLOPS; {interval_words(pending, alpha)}; {significance(pending)}): "
            "the newest series only, no step holds it yet")


def pending_label(pending):
    """A pending change in a few words: 'pending down 7.0% (p = 1e-05), not
    yet held'."""
    return (f"pending {pending.direction} {percent_change(pending.change)} "
            f"({significance(pending)}), not yet held")


def pending_words(pending):
    """'a pending drop of 7.0%' of a line's pending change."""
    kind = "drop" if pending.change < 0 else "rise"
    return f"a pending {kind} of {percent_change(pending.change)}"


def table_row(point):
    """A series' cells in the table."""
    return [minute(point.date), point.id[:SHOWN_ID],
            "unknown" if point.build is None else brief(point.build, BUILD_CHARS),
            numbers.number(point.median),
            numbers.number(None if point.cv is None else 100 * point.cv, 1),
            brief(point.status), str(len(point.warnings))]


def rows(line, alpha):
    """The table's rows, oldest first, with each step as a line of text
    before the first series after it."""
    steps = {step.after.id: step for step in line.steps}
    pending = None if line.pending is None else line.pending.after.id
    found = []
    for point in line.points:
        if point.id in steps:
            found.append(step_line(steps[point.id], alpha))
        if point.id == pending:
            found.append(pending_line(line.pending, alpha))
        found.append(table_row(point))
    return found


def line_verdict(line):
    """The line's level now against its baseline's, in one line."""
    if line.baseline is None:
        return f"{line_name(line)}: no complete series, no level"
    level, base = line.level, line.baseline.level
    state = "REGRESSED" if line.regressed else "not regressed"
    if line.pending is not None:
        newest = "PENDING" if line.pending_drop else "pending"
        state += (f"; {newest}: {pending_words(line.pending)} in the newest series "
                  f"({significance(line.pending)}), not yet held")
    return (f"{line_name(line)}: level {numbers.number(level)} GFLOPS against the baseline's "
            f"{numbers.number(base)} ({signed(relative(level, base))}): {state}")


def accepted_line(line, point):
    """What --accept did for a line (or its Key), which took `point` (None
    for none)."""
    if point is None:
        return f"{line_name(line)}: no complete series to accept"
    return (f"accepted {point.id[:SHOWN_ID]} ({minute(point.date)}, median "
            f"{numbers.number(point.median)} GFLOPS) as the baseline of {line_name(line)}")


def aligned(cells, widths):
    """A table's row: figures to the right, words to the left."""
    return "  ".join(cell.rjust(width) if position in FIGURES else cell.ljust(width)
                     for position, (cell, width) in enumerate(zip(cells, widths))).rstrip()


def heading(line):
    """The line's name, its series and steps, and its pending drop if any."""
    pending = "" if line.pending is None else f", {pending_words(line.pending)}"
    return (f"{line_name(line)}: {len(line.points)} series, {len(line.steps)} "
            f"step{'' if len(line.steps) == 1 else 's'}{pending}")


def table(line, alpha):
    """A line's table, aligned, with its steps between the rows."""
    found = [list(HEADINGS)] + rows(line, alpha)
    widths = [max(len(cells[i]) for cells in found if isinstance(cells, list))
              for i in range(len(HEADINGS))]
    return ([heading(line)]
            + [cells if isinstance(cells, str) else aligned(cells, widths) for cells in found])


def terminal_lines(line, alpha):
    """The lines printed on standard output for a line: its table, then an
    empty line; intervals at 1 - alpha. The verdicts follow them all."""
    return table(line, alpha) + [""]


def entry_record(point, accepted):
    """A series in the JSON file."""
    return {"id": point.id, "date": point.date.isoformat(), "build": point.build,
            "median": point.median, "cv": point.cv, "min": point.min, "max": point.max,
            "status": point.status, "warnings": point.warnings,
            "accepted": point.id in accepted}


def point_record(point):
    """One side of a step in the JSON file."""
    return {"id": point.id, "date": point.date.isoformat(), "median": point.median}


def step_record(step):
    """A step in the JSON file."""
    return {"direction": step.direction, "before": point_record(step.before),
            "after": point_record(step.after),
            "level_before": step.level_before, "level_after": step.level_after,
            "change": step.change, "interval": list(step.interval), "p": step.p,
            "changes": [{"field": field, "before": old, "after": new}
                        for field, old, new in step.changes],
            "unchanged": step.unchanged}


def pending_record(pending):
    """A line's pending change in the JSON file; None without one."""
    if pending is None:
        return None
    return {"direction": pending.direction, "after": point_record(pending.after),
            "level_before": pending.level_before, "level_after": pending.level_after,
            "change": pending.change, "interval": list(pending.interval), "p": pending.p}


def segment_record(segment):
    """A segment in the JSON file."""
    return {"first": segment.series[0].id, "last": segment.series[-1].id,
            "series": len(segment.series), "level": segment.level}


def line_record(line, accepted):
    """A line in the JSON file."""
    baseline = None if line.baseline is None else segment_record(line.baseline)
    return {"node": line.node, "copies": line.copies, "program": line.program,
            "level": line.level,
            "baseline": baseline, "regressed": line.regressed,
            "entries": [entry_record(point, accepted) for point in line.points],
            "segments": [segment_record(segment) for segment in line.segments],
            "steps": [step_record(step) for step in line.steps],
            "pending": pending_record(line.pending)}


def regressed_record(line):
    """A regressed line, or one with a pending drop, in the JSON file's
    closing lists."""
    return {"node": line.node, "copies": line.copies, "program": line.program}


def nested(value, depth):
    """JSON of a value as it reads `depth` levels into a document indented
    by INDENT: its lines after the first indented as deep."""
    return json.dumps(value, indent=INDENT, allow_nan=False).replace(
        "\n", "\n" + " " * (INDENT * depth))


class Json:
    """The JSON document of the history in parts; `settings` holds the rule
    (alpha, min_change and its older name threshold, hold) and the filters
    (host, build, since: None where not given). The parts make what
    json.dumps(indent=INDENT) makes of the whole document, {format,
    version, kind, settings, lines: [...], regressed: [...], pending_drops:
    [...]}."""

    def __init__(self, accepted, settings):
        self.accepted, self.settings = accepted, settings
        self.regressed, self.pending, self.count = [], [], 0

    def head(self):
        opening = nested({"format": FORMAT, "version": VERSION, "kind": KIND, **self.settings}, 0)
        return opening[:-len("\n}")] + ',\n  "lines": ['

    def line(self, line):
        if line.regressed:
            self.regressed.append(regressed_record(line))
        if line.pending_drop:
            self.pending.append(regressed_record(line))
        self.count += 1
        separator = "\n" if self.count == 1 else ",\n"
        return separator + " " * (2 * INDENT) + nested(line_record(line, self.accepted), 2)

    def tail(self):
        closing = "\n" + " " * INDENT + "]" if self.count else "]"
        return (f'{closing},\n  "regressed": {nested(self.regressed, 1)},\n'
                f'  "pending_drops": {nested(self.pending, 1)}\n}}\n')


class Markdown:
    """Each line's table as Markdown, its steps as rows of their own, then
    each line's level against its baseline, in parts."""

    def __init__(self, alpha):
        self.alpha, self.verdicts = alpha, []

    @staticmethod
    def head():
        return ""

    def line(self, line):
        self.verdicts.append(f"- {markdown_cell(line_verdict(line))}")
        found = [f"### {markdown_cell(line_name(line))}", "",
                 "| " + " | ".join(HEADINGS) + " |", "|---|---|---|---:|---:|---|---:|"]
        for cells in rows(line, self.alpha):
            if isinstance(cells, str):
                cells = ["", "", f"**{cells.lstrip('- ')}**", "", "", "", ""]
            found.append("| " + " | ".join(markdown_cell(cell) for cell in cells) + " |")
        return "\n".join(found) + "\n\n"

    def tail(self):
        return "\n".join(self.verdicts) + "\n"


def markdown_cell(text):
    """Text of the tables' for a Markdown table's cell."""
    return tables.cell(printable.markdown_text(text))


def parts(option, accepted, settings):
    """The writer of parts of an option's file, --json or --markdown."""
    return Json(accepted, settings) if option == "--json" else Markdown(settings["alpha"])
