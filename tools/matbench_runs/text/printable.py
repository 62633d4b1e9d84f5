"""Text that came from a file or a store, as it may be shown: another
machine may have written anything, so every text it holds is shown as one
line: on a terminal of printable ASCII (a control character, a line break,
an escape sequence, a C1 control or anything else outside it becomes '?'),
in a file of UTF-8 of printable characters; and in an export as a
spreadsheet's text and as Markdown's text."""
import html
import json
import re

UNPRINTABLE = re.compile(r"[^ -~]")
# What stands for each character outside printable ASCII.
STAND_IN = "?"
# The tool's own words that a file may hold, in ASCII.
SPELLED = (("±", "+/-"),)
# A spreadsheet's cell beginning so is a formula; a leading ' makes it text.
FORMULA_STARTS = ("=", "+", "-", "@", "\t", "\r")
TEXT_MARK = "'"
# Text from a file is shown in one terminal line, as printable ASCII, cut to
# this, which leaves the tool's own warnings whole.
SHOWN_CHARS = 240


def line(value):
    """A value as one printable line: a text as it reads, anything else as
    JSON."""
    text = value if isinstance(value, str) else json.dumps(value)
    for char, ascii_text in SPELLED:
        text = text.replace(char, ascii_text)
    return UNPRINTABLE.sub(STAND_IN, text)


def file_line(value):
    """A value as one line of printable characters for a file in UTF-8,
    where text of any script reads as it is."""
    text = value if isinstance(value, str) else json.dumps(value)
    return "".join(char if char.isprintable() else STAND_IN for char in text)


def cut(value, limit):
    """line(value) of at most `limit` characters, '...' where it is cut."""
    text = line(value)
    return text if len(text) <= limit else text[:limit - 3] + "..."


def shown(value):
    """A value of a file for one line on a terminal."""
    return cut(value, SHOWN_CHARS)


def texts(value, change=line):
    """A document with each of its texts, keys and values, changed by
    `change` (one printable line each); numbers, truth values and null as
    they are."""
    if isinstance(value, str):
        return change(value)
    if isinstance(value, dict):
        return {texts(key, change): texts(item, change) for key, item in value.items()}
    if isinstance(value, (list, tuple)):
        return [texts(item, change) for item in value]
    return value


def spreadsheet(value):
    """A CSV cell: a text as one printable line that a spreadsheet reads
    as text, never as a formula; a number as it is."""
    if not isinstance(value, str):
        return value
    text = file_line(value)
    return TEXT_MARK + text if value.startswith(FORMULA_STARTS) else text


def spreadsheet_rows(rows):
    """The rows of a CSV file, each cell made a spreadsheet's."""
    return [[spreadsheet(cell) for cell in row] for row in rows]


def markdown_text(value):
    """A text for Markdown: one printable line whose HTML reads as text."""
    return html.escape(file_line(value), quote=False)


def table_cell(value):
    """Text for a Markdown table's cell: one line, whose bars are no column
    breaks."""
    return file_line(value).replace("|", "\\|")
