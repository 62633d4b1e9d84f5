"""The section of a scaling curve: what ran where, a row per step, its
knee, the provenance, the warnings and the curve in a picture."""
from . import context_table, pictures
from .html import element, html_table, join, paragraphs
from .page import Section
from .. import UsageError
from ..plots import series_picture
from ..files.elf import short_name
from ..text import cpus
from ..documents import curve_file


def picture(label, document, prefix):
    """The curve's picture; a line saying so where it has nothing to draw."""
    try:
        labelled = series_picture.labelled_curves([label], [document])
    except UsageError:
        return element("p", "No good run to draw.")
    return pictures.svg(lambda: series_picture.curve_picture(labelled), prefix,
                        "the throughput of copies at once")


def body(label, document, prefix):
    """The curve's section."""
    context = document["context"]
    rows = curve_file.scale_rows(document)
    return join([
        paragraphs([f"matbench: {context_table.value_text(context.get('binary'))} "
                    f"({short_name(context.get('compiler'))}), copies on "
                    f"{cpus.cpus_text(context['copy_cpus'])} in the order the steps take them"]),
        context_table.machine_paragraph(context),
        paragraphs([curve_file.status_line(document).replace("**", "")]),
        html_table(rows[0], rows[1:], tuple(range(len(rows[0])))),
        paragraphs([curve_file.knee_line(document)]),
        picture(label, document, prefix),
        context_table.provenance_table([(label, context)]),
        context_table.warnings_list(document["warnings"])])


def sections(name, document, prefix):
    """The curve's one section."""
    label = context_table.build_labels([(name, document["context"])])[0]
    return [Section(f"scaling curve {label}", body(label, document, prefix))]
