"""The section of a `limits` run: the machine, compilers and rounds, the
table of figures with their min, median and max, the ratios of the medians
and the warnings, and the medians in a picture."""
from . import context_table, pictures
from .html import html_table, join, paragraphs
from .page import Section
from ..limits import tabulated
from ..plots import series_picture

HEADINGS = ("figure", "min", "median", "max")
FIGURES = (1, 2, 3)


def rows(document):
    """The table's rows as `limits` prints them."""
    return [[label.strip()] + [f"{value:.3f}" for value in tabulated.spread(values)]
            for label, values in tabulated.ordered(document)]


def picture(document):
    """The figures' medians as bars, their min to max as a line across
    each; the first of the table at the top."""
    plt = series_picture.pyplot()
    found = [(label.strip(), tabulated.spread(values))
             for label, values in tabulated.ordered(document)]
    figure, axes = plt.subplots(figsize=(series_picture.WIDTH_INCHES,
                                         max(2.0, 0.3 * len(found) + 1.0)), dpi=series_picture.DPI)
    places = list(range(len(found)))
    axes.barh(places, [median for _, (_, median, _) in found], color=series_picture.BOX_COLOUR,
              alpha=0.5)
    axes.hlines(places, [low for _, (low, _, _) in found], [high for _, (_, _, high) in found],
                color=series_picture.MEDIAN_COLOUR)
    axes.set_yticks(places, [series_picture.drawn_text(label) for label, _ in found],
                    fontsize="small")
    axes.invert_yaxis()
    axes.set_xlabel("median of the rounds (min to max across)")
    axes.set_title("matbench limits")
    axes.grid(axis="x", alpha=0.3)
    figure.tight_layout()
    return figure


def body(document, prefix):
    """The run's section."""
    parts = [paragraphs(tabulated.heading(document)), html_table(HEADINGS, rows(document), FIGURES),
             paragraphs(tabulated.medians_lines(document))]
    if tabulated.ordered(document):
        parts.append(pictures.svg(lambda: picture(document), prefix, "the limits' figures"))
    parts.append(context_table.warnings_list(document.get("warnings")))
    return join(parts)


def sections(name, document, prefix):
    """The run's one section."""
    return [Section(f"limits {name}", body(document, prefix))]
