"""The picture of a `limits` run: the medians of its figures as bars, their
min to max across the rounds as a line over each, in a panel per unit
(GFLOPS, bandwidth, ratios, shares, memory), so that no figure is measured
against another's scale; the first of the table at the top of each."""
from ..limits import tabulated
from .series_picture import BOX_COLOUR, DPI, MEDIAN_COLOUR, WIDTH_INCHES, drawn_text, pyplot

TITLE = "matbench limits"
SPREAD = "median of the rounds (min to max across)"
# The axis of each unit's panel; a unit not named here is named as it is.
UNIT_AXES = {"GFLOPS": "GFLOPS", "GB/s": "GB/s", None: "ratio of the two", "%": "% of the time",
             "MB": "MB"}
# Where two programs are alike, a ratio is 1.
EVEN_RATIO = 1.0
# Inches per row of a panel and around each panel (its axis and label),
# and above them all (the title).
ROW_INCHES, PANEL_INCHES, TITLE_INCHES = 0.3, 0.75, 0.4
BAR_ALPHA = 0.5


def panels(document):
    """[(unit, [(label, (min, median, max))])] in the order the units first
    come in the table."""
    found = {}
    for label, unit, values in tabulated.ordered_units(document):
        found.setdefault(unit, []).append((label.strip(), tabulated.spread(values)))
    return list(found.items())


def draw_panel(axes, unit, rows):
    """One unit's figures, the first at the top."""
    places = list(range(len(rows)))
    axes.barh(places, [median for _, (_, median, _) in rows], color=BOX_COLOUR, alpha=BAR_ALPHA)
    axes.hlines(places, [low for _, (low, _, _) in rows], [high for _, (_, _, high) in rows],
                color=MEDIAN_COLOUR)
    if unit is None:
        axes.axvline(EVEN_RATIO, color=MEDIAN_COLOUR, linestyle=":", linewidth=1)
    axes.set_yticks(places, [drawn_text(label) for label, _ in rows], fontsize="small")
    axes.set_ylim(len(rows) - 0.5, -0.5)
    axes.set_xlim(left=0)
    axes.set_xlabel(f"{drawn_text(UNIT_AXES.get(unit, str(unit)))}: {SPREAD}", fontsize="small")
    axes.grid(axis="x", alpha=0.3)


def picture(document):
    """The figure of a limits run with at least one figure."""
    plt = pyplot()
    found = panels(document)
    heights = [len(rows) * ROW_INCHES + PANEL_INCHES for _, rows in found]
    figure, axes = plt.subplots(len(found), 1, squeeze=False, dpi=DPI,
                                figsize=(WIDTH_INCHES, sum(heights) + TITLE_INCHES),
                                gridspec_kw={"height_ratios": heights})
    for panel, (unit, rows) in zip(axes[:, 0], found):
        draw_panel(panel, unit, rows)
    figure.suptitle(TITLE)
    figure.tight_layout()
    return figure
