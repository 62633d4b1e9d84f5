"""The section of a fleet report: its summary and groups, the nodes'
table as `fleet` prints it, the flagged and unusual nodes, the warnings and
the fleet in a picture."""
from . import context_table, pictures
from .html import bullet_list, html_table, join, paragraphs
from .page import Section
from ..fleet import fleet_report
from ..plots import fleet_picture

FIGURES = (1, 2, 3, 4, 5, 6)


def body(document, prefix):
    """The report's section."""
    flagged, unusual = fleet_report.flagged(document), fleet_report.unusual(document)
    return join([
        paragraphs([fleet_report.summary_line(document)]),
        bullet_list([fleet_report.group_line(group) for group in document["groups"]]),
        html_table(fleet_report.HEADINGS, fleet_report.rows(document), FIGURES),
        paragraphs([f"flagged: {', '.join(flagged) or 'none'}"]
                   + ([f"unusual: {', '.join(unusual)}"] if unusual else [])),
        pictures.svg(lambda: fleet_picture.fleet_picture(document), prefix,
                     "the fleet's nodes by group"),
        context_table.warnings_list(document.get("warnings"))])


def sections(name, document, prefix):
    """The report's one section."""
    return [Section(f"fleet {name}", body(document, prefix))]
