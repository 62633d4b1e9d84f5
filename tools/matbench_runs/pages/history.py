"""The sections of a store's history: each line's table with its steps
between the rows, as `history` prints it; each line's level against its
baseline; and the lines over time in a picture."""
from . import pictures
from .html import element, join, items, table
from .page import Section
from ..history import exports as history_exports
from ..plots import history as plots_history

FIGURES = history_exports.FIGURES


def line_table(line, alpha):
    """A line's table, each step a row across all columns."""
    rows = [[(element("strong", cells), len(history_exports.HEADINGS))]
            if isinstance(cells, str) else cells
            for cells in history_exports.rows(line, alpha)]
    return table(history_exports.HEADINGS, rows, FIGURES)


def sections(lines, alpha, where, prefix):
    """The sections of the history's lines (a list), read from `where`."""
    found = [Section("history over time", join([
        element("p", f"{len(lines)} line{'' if len(lines) == 1 else 's'} of store {where}"),
        pictures.svg(lambda: plots_history.picture(plots_history.labelled(lines)), prefix,
                     "the rate over time"),
        element("h3", "Levels against the baselines"),
        items([history_exports.verdict(line) for line in lines])]))]
    for line in lines:
        found.append(Section(f"history of {history_exports.line_name(line)}", join([
            element("p", history_exports.table(line, alpha)[0]), line_table(line, alpha)])))
    return found
