"""The picture of a fleet report: every node's runs by peer group, each
group's band of tolerance around its median, and the flagged nodes named."""
from ..fleet.exports import group_words
from .series import BOX_COLOUR, DPI, HEIGHT_INCHES, MEDIAN_COLOUR, PALETTE, POINT_MARKER
from .series import WIDTH_INCHES, fit_rate_axis, mark, plain, pyplot, save, spread

# The fleet's picture: each node's runs as points, nodes side by side in
# their peer groups, one colour per group; each group's median and its
# tolerance band in neutral marks; flagged nodes named beside their points.
FLEET_TITLE = "matbench fleet: every node's runs, by peer group"
BAND_ALPHA = 0.15
# Node names under the axis while they can be read; past this, only the
# flagged nodes are named there.
MAX_NODE_TICKS = 40
MAX_MISSING_SHOWN = 10
LEGEND_CHARS = 110


def cut(text):
    """A legend's line no wider than the picture."""
    return text if len(text) <= LEGEND_CHARS else text[:LEGEND_CHARS - 3] + "..."


def flag_label(node):
    """A flagged node's short label: how far below, or its state (reports
    of earlier versions have none: their series' status tells)."""
    state = node.get("state") or ("flagged" if node["status"] == "complete" else node["status"])
    if state == "flagged" and node["ratio"] is not None \
            and "below its group's median" in (node["reason"] or ""):
        return f"{node['node']}: {100 * (1 - node['ratio']):.1f}% below"
    if state == "flagged" and (node["reason"] or "").startswith("group "):
        return f"{node['node']}: group below its baseline"
    return f"{node['node']}: {state}"


def fleet_positions(document):
    """(x, node) for every node, its group's nodes side by side in the
    table's order, a gap between groups; and (group, first x, last x)."""
    placed, spans, x = [], [], 0
    for group in document["groups"]:
        members = [node for node in document["nodes"] if node["group"] == group["id"]]
        if not members:
            continue
        x += 1
        first = x
        for node in members:
            placed.append((x, node))
            x += 1
        spans.append((group, first, x - 1))
    return placed, spans


def draw_fleet_groups(axes, spans, tolerance):
    """Each group's median over its nodes and, where it judges them, the
    tolerance band around it."""
    for group, first, last in spans:
        median = group["median"]
        if median is None:
            continue
        axes.plot([first - 0.4, last + 0.4], [median, median], color=MEDIAN_COLOUR, linewidth=1.5,
                  zorder=2)
        if group["judged"]:
            axes.fill_between([first - 0.4, last + 0.4], median * (1 - tolerance / 100),
                              median * (1 + tolerance / 100), color=BOX_COLOUR, alpha=BAND_ALPHA,
                              linewidth=0, zorder=1)


def draw_fleet_nodes(axes, placed, colours):
    """Each node's runs as points in its group's colour; flagged nodes
    named beside their lowest point (at the foot of the axis without one)."""
    for x, node in placed:
        rates = [rate for rate in node["runs"] if rate is not None]
        xs = [x + dx for dx in spread(len(rates))]
        mark(axes, xs, rates, colours[node["group"]], False)
        if node["flagged"]:
            axes.annotate(flag_label(node), xy=(x, min(rates, default=0)), xytext=(6, 0),
                          textcoords="offset points", fontsize="small", rotation=90,
                          ha="left", va="bottom" if not rates else "top", color=MEDIAN_COLOUR)


def fleet_ticks(axes, placed):
    """The nodes' names under the axis, flagged ones in bold."""
    named = [(x, node) for x, node in placed
             if len(placed) <= MAX_NODE_TICKS or node["flagged"]]
    axes.set_xticks([x for x, _ in named], [node["node"] for _, node in named],
                    rotation=90 if len(named) > 8 else 0, fontsize="small")
    for tick, (_, node) in zip(axes.get_xticklabels(), named):
        if node["flagged"]:
            tick.set_fontweight("bold")


def fleet_legend(axes, spans, tolerance, colours):
    """One entry per group, and the median's and the band's."""
    from matplotlib.lines import Line2D
    from matplotlib.patches import Patch
    handles = [Line2D([], [], marker=POINT_MARKER, linestyle="none", color=colours[group["id"]],
                      label=plain(cut(f"group {group['id']} ({len(group['nodes'])} nodes"
                                      f"{'' if group['judged'] else ', too few to judge'}): "
                                      f"{group_words(group)}")))
               for group, _, _ in spans]
    handles.append(Line2D([], [], color=MEDIAN_COLOUR, label="group median"))
    handles.append(Patch(color=BOX_COLOUR, alpha=BAND_ALPHA * 2,
                         label=f"within {tolerance:g}% of the median"))
    axes.legend(handles=handles, fontsize="x-small", loc="best")


def fleet_picture(document):
    """The figure of a fleet report."""
    plt = pyplot()
    from matplotlib import colormaps
    palette = colormaps[PALETTE].colors
    colours = {group["id"]: palette[(group["id"] - 1) % len(palette)]
               for group in document["groups"]}
    figure, axes = plt.subplots(figsize=(WIDTH_INCHES, HEIGHT_INCHES), dpi=DPI)
    placed, spans = fleet_positions(document)
    draw_fleet_groups(axes, spans, document["tolerance"])
    draw_fleet_nodes(axes, placed, colours)
    fleet_ticks(axes, placed)
    fleet_legend(axes, spans, document["tolerance"], colours)
    title = FLEET_TITLE
    missing = document["missing"]
    if missing:
        more = (f" and {len(missing) - MAX_MISSING_SHOWN} more"
                if len(missing) > MAX_MISSING_SHOWN else "")
        title += f"\nmissing: {', '.join(missing[:MAX_MISSING_SHOWN])}{more}"
    axes.set_title(title)
    axes.set_xlim(0.5, max((x for x, _ in placed), default=1) + 0.5)
    fit_rate_axis(axes, zoom=False)
    axes.grid(axis="y", alpha=0.3)
    figure.tight_layout()
    return figure


def draw_fleet(document, output):
    """Draw a fleet report into `output`, a .png or .svg file."""
    save(lambda: fleet_picture(document), output)
