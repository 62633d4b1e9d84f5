"""The section of a scaling curve: what ran where, a row per step, its
knee, the provenance, the warnings and the curve in a picture."""
from . import context as page_context, pictures
from .html import element, join, paragraphs, table
from .page import Section
from .. import UsageError
from ..plots import series as plots_series
from ..files.elf import short_name
from ..text.cpus import cpus_text
from ..documents import curve_file


def picture(label, document, prefix):
    """The curve's picture; a line saying so where it has nothing to draw."""
    try:
        labelled = plots_series.labelled_curves([label], [document])
    except UsageError:
        return element("p", "No good run to draw.")
    return pictures.svg(lambda: plots_series.curve_picture(labelled), prefix,
                        "the throughput of copies at once")


def body(label, document, prefix):
    """The curve's section."""
    context = document["context"]
    rows = curve_file.scale_rows(document)
    return join([
        paragraphs([f"matbench: {page_context.shown(context.get('binary'))} "
                    f"({short_name(context.get('compiler'))}), copies on "
                    f"{cpus_text(context['copy_cpus'])} in the order the steps take them"]),
        page_context.machine(context),
        paragraphs([curve_file.status_line(document).replace("**", "")]),
        table(rows[0], rows[1:], tuple(range(len(rows[0])))),
        paragraphs([curve_file.knee_line(document)]),
        picture(label, document, prefix),
        page_context.provenance_table([(label, context)]),
        page_context.warnings(document["warnings"])])


def sections(name, document, prefix):
    """The curve's one section."""
    label = page_context.labels([(name, document["context"])])[0]
    return [Section(f"scaling curve {label}", body(label, document, prefix))]
