"""The sections of a store's history: each line's table with its steps
between the rows, as `history` prints it; each line's level against its
baseline; and the lines over time in a picture."""
from . import pictures
from .html import bullet_list, element, html_table, join
from .page import Section
from ..history import history_report
from ..plots import history_picture

FIGURES = history_report.FIGURES


def line_table(line, alpha):
    """A line's table, each step a row across all columns."""
    rows = [[(element("strong", cells), len(history_report.HEADINGS))]
            if isinstance(cells, str) else cells
            for cells in history_report.rows(line, alpha)]
    return html_table(history_report.HEADINGS, rows, FIGURES)


def sections(lines, alpha, where, prefix):
    """The sections of the history's lines (a list), read from `where`."""
    found = [Section("history over time", join([
        element("p", f"{len(lines)} line{'' if len(lines) == 1 else 's'} of store {where}"),
        pictures.svg(lambda: history_picture.picture(history_picture.labelled(lines)), prefix,
                     "the rate over time"),
        element("h3", "Levels against the baselines"),
        bullet_list([history_report.line_verdict(line) for line in lines])]))]
    for line in lines:
        found.append(Section(f"history of {history_report.line_name(line)}", join([
            element("p", history_report.table(line, alpha)[0]), line_table(line, alpha)])))
    return found
