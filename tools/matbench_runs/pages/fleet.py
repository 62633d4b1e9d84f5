"""The section of a fleet report: its summary and groups, the nodes'
table as `fleet` prints it, the flagged and unusual nodes, the warnings and
the fleet in a picture."""
from . import context as page_context, pictures
from .html import join, items, paragraphs, table
from .page import Section
from ..fleet import exports as fleet_exports, judge
from ..plots import fleet as plots_fleet

FIGURES = (1, 2, 3, 4, 5, 6)


def body(document, prefix):
    """The report's section."""
    flagged, unusual = judge.flagged(document), judge.unusual(document)
    return join([
        paragraphs([fleet_exports.summary_line(document)]),
        items([fleet_exports.group_line(group) for group in document["groups"]]),
        table(fleet_exports.HEADINGS, fleet_exports.rows(document), FIGURES),
        paragraphs([f"flagged: {', '.join(flagged) or 'none'}"]
                   + ([f"unusual: {', '.join(unusual)}"] if unusual else [])),
        pictures.svg(lambda: plots_fleet.fleet_picture(document), prefix,
                     "the fleet's nodes by group"),
        page_context.warnings(document.get("warnings"))])


def sections(name, document, prefix):
    """The report's one section."""
    return [Section(f"fleet {name}", body(document, prefix))]
