"""The sections of series: for each, what ran where, its summary table, its
provenance, its warnings and its runs in a picture; for several, a section
that compares them, with their runs side by side (and, for two, the lines
`compare` prints)."""
from . import context_table, pictures
from .html import element, html_table, join, paragraphs
from .page import Section
from ..plots import series_picture
from ..files.elf import short_name
from .. import UsageError
from ..documents import tables
from ..documents import series_file
from ..comparison import two_series
from ..comparison import setting_differences

SUMMARY_HEADINGS = ("", "min", "median", "mean", "max", "stddev", "CV %")
SUMMARY_FIGURES = (1, 2, 3, 4, 5, 6)
NO_PICTURE = "No good run to draw."


def summary_figures(summary):
    """A summary's figures as the terminal's table shows them."""
    return html_table(SUMMARY_HEADINGS, tables.summary_rows(summary), SUMMARY_FIGURES)


def run_lines(document):
    """What ran where and how the series ended, as the terminal says it."""
    context = document["context"]
    found = [f"matbench: {context_table.value_text(context.get('binary'))} "
             f"({short_name(context.get('compiler'))}){tables.pinned(context)}",
             series_file.status_line(document).replace("**", "")]
    if document.get("stopped") is not None:
        found.append(f"stopped: {document['stopped']}")
    return found


def runs_picture(names, documents, prefix, programs=None):
    """The picture of the series' good runs side by side, each program of
    an interleaved run by the name it was given (`programs`); a line saying
    so where a series has none to draw."""
    try:
        labelled = series_picture.labelled_series(names, documents, programs)
    except UsageError:
        return element("p", NO_PICTURE)
    return pictures.svg(lambda: series_picture.picture(labelled), prefix,
                        "the rate of every run")


def body(label, document, prefix):
    """One series' section."""
    context, summary = document["context"], document.get("summary")
    parts = [paragraphs(run_lines(document)[:1]), context_table.machine_paragraph(context),
             paragraphs(run_lines(document)[1:])]
    if summary is not None:
        parts.append(summary_figures(summary))
        if tables.copy_count(context) is not None:
            parts.append(paragraphs(series_file.copies_lines(context, summary)))
    parts += [runs_picture([label], [document], prefix),
              context_table.provenance_table([(label, context)]),
              context_table.warnings_list(document.get("warnings"))]
    return join(parts)


def sections(named, prefix):
    """The sections of (name, series) pairs: one each, and one comparing
    them where there are several."""
    labels = context_table.build_labels([(context_table.value_text(document["context"].get("host")),
                                   document["context"]) for _, document in named])
    found = [Section(f"series {name}: {label}", body(label, document, f"{prefix}{position}"))
             for position, (label, (name, document)) in enumerate(zip(labels, named), 1)]
    if len(named) > 1:
        found.append(Section("the series compared", comparison(labels, named, prefix)))
    return found


def comparison(labels, named, prefix):
    """The runs of every series side by side; for two, what `compare`
    prints of them, with its warnings."""
    parts = [runs_picture(labels, [document for _, document in named], f"{prefix}c")]
    if len(named) == 2:
        (name_a, a), (name_b, b) = named
        parts.append(element("pre", "\n".join(two_series.compare_lines(name_a, a, name_b, b))))
        parts.append(context_table.warnings_list(setting_differences.differences(name_a, a, name_b, b)))
    return join(parts)
