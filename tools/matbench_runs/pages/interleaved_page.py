"""The section of an interleaved run: what ran where, each program's summary
under its label, each program against the first, the provenance, the
warnings and the programs' runs side by side."""
from . import context_table, series_page
from .html import element, html_table, join, paragraphs
from .page import Section
from ..text import numbers
from ..documents import tables
from ..documents import interleaved_file
from ..comparison import interleaved_run

PAIRED_HEADINGS = ("program", "against", "median ratio", "95% CI", "coverage %", "p", "verdict")
PAIRED_FIGURES = (2, 4, 5)


def paired_headings(document):
    """The paired table's headings, its interval's at the run's level."""
    return tuple(f"{numbers.level(interleaved_file.level_of(document))} CI"
                 if heading == "95% CI" else heading for heading in PAIRED_HEADINGS)


def paired_rows(document, labels):
    """A row per program against the first, as the Markdown file has it."""
    by_name = dict(zip((part["name"] for part in document["programs"]), labels))
    rows = []
    for entry in document["paired"]:
        interval = "none" if entry["interval"] is None else numbers.bracket(entry["interval"])
        coverage = None if entry["coverage"] is None else 100 * entry["coverage"]
        p_value = entry["wilcoxon"]["p_value"]
        rows.append([by_name.get(entry["program"], entry["program"]),
                     by_name.get(entry["baseline"], entry["baseline"]),
                     numbers.number(entry["median_ratio"]), interval, numbers.number(coverage, 1),
                     "unknown" if p_value is None else f"{p_value:.3g}", entry["verdict"]])
    return rows


def printed_warnings(document):
    """The warnings as the terminal prints them: each program's, named,
    then the run's."""
    return ([f"{part['name']}: {warning}" for part in document["programs"]
             for warning in part["warnings"]] + document["warnings"])


def body(document, prefix):
    """The run's section."""
    context = document["context"]
    parts_of = [(part["name"], {**context, **part["context"]}) for part in document["programs"]]
    labels = context_table.build_labels(parts_of)
    found = [paragraphs([f"matbench, interleaved{tables.pinned(context)}"]),
             context_table.machine_paragraph(context),
             paragraphs([interleaved_file.status_line(document).replace("**", "")]
                        + ([f"stopped: {document['stopped']}"] if document.get("stopped")
                           else []))]
    for label, part in zip(labels, document["programs"]):
        found.append(element("h3", label))
        if part["summary"] is not None:
            found.append(series_page.summary_figures(part["summary"]))
    found += [element("h3", "Each program against the first"),
              html_table(paired_headings(document), paired_rows(document, labels),
                         PAIRED_FIGURES),
              element("pre", "\n".join(line for entry in document["paired"]
                                       for line in interleaved_run.entry_lines(entry))),
              series_page.runs_picture(labels, [piece for _, piece in
                                                interleaved_file.program_series(document)], prefix,
                                       [part["name"] for part in document["programs"]]),
              context_table.provenance_table(list(zip(labels, (own for _, own in parts_of)))),
              context_table.warnings_list(printed_warnings(document))]
    return join(found)


def sections(name, document, prefix):
    """The run's one section."""
    return [Section(f"interleaved run {name}", body(document, prefix))]
