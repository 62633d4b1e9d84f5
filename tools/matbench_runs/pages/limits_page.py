"""The section of a `limits` run: the machine, compilers and rounds, the
table of figures with their min, median and max, the ratios of the medians
and the warnings, and the medians in a picture, a panel per unit."""
from . import context_table, pictures
from .html import html_table, join, paragraphs
from .page import Section
from ..limits import tabulated
from ..plots import limits_picture

HEADINGS = ("figure", "min", "median", "max")
FIGURES = (1, 2, 3)


def rows(document):
    """The table's rows as `limits` prints them."""
    return [[label.strip()] + [f"{value:.3f}" for value in tabulated.spread(values)]
            for label, values in tabulated.ordered(document)]


def body(document, prefix):
    """The run's section."""
    parts = [paragraphs(tabulated.heading(document)), html_table(HEADINGS, rows(document), FIGURES),
             paragraphs(tabulated.medians_lines(document))]
    if tabulated.ordered(document):
        parts.append(pictures.svg(lambda: limits_picture.picture(document), prefix,
                                  "the limits' figures"))
    parts.append(context_table.warnings_list(document.get("warnings")))
    return join(parts)


def sections(name, document, prefix):
    """The run's one section."""
    return [Section(f"limits {name}", body(document, prefix))]
