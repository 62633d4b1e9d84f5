"""The picture of a fleet report, read alike at ten nodes and at ten
thousand: each peer group a row on one GFLOPS axis, drawn as the
distribution of its nodes' medians (a small group as every run of every
node), its median and tolerance band over it; the worst flagged nodes
named, never one name over another, and the rest counted; where a group
has a baseline, the median it had then, dashed."""
import math

from ..fleet.fleet_report import group_words
from ..fleet.judge import BELOW_BASELINE
from ..text import numbers
from ..text.printable import shown
from . import placing
from .series_picture import BOX_COLOUR, DPI, HEIGHT_INCHES, MEDIAN_COLOUR, PALETTE, POINT_MARKER
from .series_picture import RATE_LABEL, WIDTH_INCHES, drawn_text, pyplot, save

FLEET_TITLE = "matbench fleet: each peer group's nodes on one axis"
# Up to this many nodes a group shows every run as a point, each node's
# runs on a line of their own; a larger one, its nodes' medians: the
# flagged nodes' as points, the others' as a histogram.
SMALL_GROUP = 30
# At most this many flagged nodes are named, the furthest below their
# group first; the others are counted.
MAX_NAMED = 20
# A node's name, from another machine, is cut to this many characters.
NAME_CHARS = 24
# A group's row spans this far either side of its line; its points, less.
ROW_HALF, POINT_ROOM = 0.4, 0.3
# The first and last rows have this much room beyond them, for names and
# the count.
EDGE_ROOM = 0.7
# The histograms' bins, as many across the whole axis and the same for
# every group, so that their shapes compare.
BINS_ON_AXIS = 200
# The points of a large group's flagged nodes are set apart up and down by
# the golden ratio's multiples: without chance, and evenly at any count.
GOLDEN = (math.sqrt(5) - 1) / 2
RIGHT_ROOM = 1.05
BAND_ALPHA = 0.15
HISTOGRAM_ALPHA = 0.55
POINT_SIZE, RUN_ALPHA = 4.0, 0.8
# A node in a group with no rate at all sits at the foot of the axis.
FOOT_MARKER = "x"
# What lies over what: the distribution, its points, then the band and the
# median over them (never hidden), the names on top.
HISTOGRAM_DEPTH, POINT_DEPTH, BAND_DEPTH, MEDIAN_DEPTH, LABEL_DEPTH = 2, 3, 4, 5, 7
MEDIAN_WIDTH, MEDIAN_OUTLINE = 1.8, 3.5
# A group's baseline: dashed, so that it is not taken for its median.
BASELINE_STYLE = {"color": MEDIAN_COLOUR, "linewidth": 1.2, "linestyle": (0, (4, 2)),
                  "zorder": MEDIAN_DEPTH}
# The baseline reaches this far beyond its row, above and below the median's
# line: a group that has not moved has its baseline under its median, and
# it shows all the same.
BASELINE_REACH = 0.06
LABEL_STYLE = {"fontsize": "x-small", "color": MEDIAN_COLOUR, "zorder": LABEL_DEPTH}
MAX_MISSING_SHOWN = 10
LEGEND_CHARS = 110


def legend_line(text):
    """A legend's line no wider than the picture."""
    return text if len(text) <= LEGEND_CHARS else text[:LEGEND_CHARS - 3] + "..."


def node_name(node):
    """A node's name as drawn: printable, on one line, cut short."""
    name = shown(node["node"])
    return name if len(name) <= NAME_CHARS else name[:NAME_CHARS - 1] + "…"


def flag_label(node):
    """A flagged node's short label: how far below, or its state (reports
    of earlier versions have none: their series' status tells)."""
    state = node.get("state") or ("flagged" if node["status"] == "complete" else node["status"])
    name = node_name(node)
    if state == "flagged" and node["ratio"] is not None \
            and "below its group's median" in (node["reason"] or ""):
        return f"{name}: {100 * (1 - node['ratio']):.1f}% below"
    if state == "flagged" and (node["reason"] or "").startswith("group "):
        return f"{name}: group below its baseline"
    return f"{name}: {state}"


def worst_flagged(document):
    """The flagged nodes, the lowest ratio to their group's median first;
    those of no rate (failed, damaged) after them: the picture names first
    the nodes whose place on the axis it shows."""
    return sorted((node for node in document["nodes"] if node["flagged"]),
                  key=lambda node: (node["ratio"] is None, node["ratio"] or 0))


def group_rows(document):
    """(group, its nodes in the table's order, the row's height) of each
    group with nodes, the first at the top."""
    by_group = {}
    for node in document["nodes"]:
        by_group.setdefault(node["group"], []).append(node)
    found = []
    for group in document["groups"]:
        members = by_group.get(group["id"])
        if members:
            found.append((group, members, -len(found)))
    return found


def drawn_rates(node):
    """A node's runs with a rate to draw."""
    return [rate for rate in node["runs"] if rate is not None]


def right_end(rows, tolerance):
    """The rate axis' end: past every run, median and band."""
    values = [rate for _, members, _ in rows for node in members for rate in drawn_rates(node)]
    values += [node["median"] for _, members, _ in rows for node in members
               if node["median"] is not None]
    values += [group["median"] * (1 + tolerance / 100) for group, _, _ in rows
               if group["median"] is not None]
    values += [level for level in map(baseline_level, (group for group, _, _ in rows))
               if level is not None]
    return max(values, default=1.0) * RIGHT_ROOM


class Marks:
    """What a row drew that names must keep clear of, in data coordinates:
    boxes, and the centres of points; and where each drawn node's name
    would point."""

    def __init__(self):
        self.boxes, self.points, self.anchors, self.feet = [], [], {}, 0
        self.baselines = []

    def anchor(self, node, x, y):
        """Where the node's name points."""
        self.anchors[node["node"]] = (x, y)

    def point(self, x, y):
        """A point drawn at (x, y)."""
        self.points.append((x, y))


def draw_foot(axes, node, y, colour, marks):
    """A node of no rate at the foot of the axis, at `y` on its row."""
    axes.plot([0], [y], FOOT_MARKER, color=colour, markeredgecolor=MEDIAN_COLOUR,
              markersize=POINT_SIZE + 2, zorder=POINT_DEPTH, clip_on=False)
    marks.point(0, y)
    marks.feet += 1
    marks.anchor(node, 0, y)


def draw_runs(axes, members, y, colour, marks):
    """A small group: every run as a point, each node's runs on a line of
    their own within the row; a name points at the node's slowest run."""
    for index, node in enumerate(members):
        line = y + (POINT_ROOM * (2 * index / (len(members) - 1) - 1) if len(members) > 1 else 0)
        found = drawn_rates(node)
        if not found:
            draw_foot(axes, node, line, colour, marks)
            continue
        axes.plot(found, [line] * len(found), POINT_MARKER, color=colour, alpha=RUN_ALPHA,
                  markersize=POINT_SIZE, linestyle="none", zorder=POINT_DEPTH)
        for rate in found:
            marks.point(rate, line)
        marks.anchor(node, min(found), line)


def histogram(medians, width):
    """(edges, counts) of the medians in bins of `width` from 0, every bin
    between the lowest and the highest."""
    bins = [int(value // width) for value in medians]
    first, last = min(bins), max(bins)
    counts = [0] * (last - first + 1)
    for found in bins:
        counts[found - first] += 1
    return [(first + i) * width for i in range(len(counts) + 1)], counts


def draw_histogram(axes, medians, y, width, colour, marks):
    """The nodes' medians as a histogram mirrored about the row's line."""
    edges, counts = histogram(medians, width)
    heights = [ROW_HALF * count / max(counts) for count in counts]
    axes.stairs([y + height for height in heights], edges,
                baseline=[y - height for height in heights], fill=True, color=colour,
                alpha=HISTOGRAM_ALPHA, linewidth=0, zorder=HISTOGRAM_DEPTH)
    marks.boxes += [(edges[i], y - height, edges[i + 1], y + height)
                    for i, height in enumerate(heights) if height]


def draw_medians(axes, members, y, width, colour, marks):
    """A large group: its flagged nodes' medians as points, the others' as a
    histogram (a node of a few among thousands would be a sliver in it), the
    nodes of no rate at the foot."""
    medians = [node["median"] for node in members
               if node["median"] is not None and not node["flagged"]]
    if medians:
        draw_histogram(axes, medians, y, width, colour, marks)
    points = []
    for index, node in enumerate(node for node in members if node["flagged"]):
        line = y + POINT_ROOM * (2 * ((index * GOLDEN) % 1) - 1)
        if node["median"] is None:
            draw_foot(axes, node, line, colour, marks)
            continue
        points.append((node["median"], line))
        marks.point(node["median"], line)
        marks.anchor(node, node["median"], line)
    if points:
        axes.plot([x for x, _ in points], [height for _, height in points], POINT_MARKER,
                  color=colour, markeredgecolor=MEDIAN_COLOUR, markeredgewidth=0.5,
                  markersize=POINT_SIZE, linestyle="none", zorder=POINT_DEPTH)


def draw_band(axes, group, y, tolerance, marks):
    """The group's median over its row and, where it judges its nodes, the
    tolerance band around it; both over the points."""
    from matplotlib import patheffects
    median = group["median"]
    if median is None:
        return
    low, high = y - ROW_HALF, y + ROW_HALF
    if group["judged"]:
        left, right = median * (1 - tolerance / 100), median * (1 + tolerance / 100)
        axes.fill_betweenx([low, high], left, right, color=BOX_COLOUR, alpha=BAND_ALPHA,
                           linewidth=0, zorder=BAND_DEPTH)
        marks.boxes.append((left, low, right, high))
    axes.plot([median, median], [low, high], color=MEDIAN_COLOUR, linewidth=MEDIAN_WIDTH,
              zorder=MEDIAN_DEPTH, solid_capstyle="butt",
              path_effects=[patheffects.withStroke(linewidth=MEDIAN_OUTLINE, foreground="white")])
    marks.boxes.append((median, low, median, high))


def baseline_level(group):
    """The median of the group's baseline, or None where it has none."""
    level = group.get("baseline")
    return level["median"] if isinstance(level, dict) else None


def draw_baseline(axes, group, y, marks):
    """The group's baseline across its row and a little beyond, dashed,
    where it has one; its label is to point at its top."""
    level = baseline_level(group)
    if level is None:
        return
    reach = ROW_HALF + BASELINE_REACH
    axes.plot([level, level], [y - reach, y + reach], **BASELINE_STYLE)
    marks.boxes.append((level, y - reach, level, y + reach))
    marks.baselines.append(placing.Callout(level, y + reach,
                                           f"baseline {numbers.number(level)}"))


def draw_rows(axes, rows, tolerance, colours, width):
    """Every group's row; what the names must keep clear of."""
    marks = Marks()
    for group, members, y in rows:
        if len(members) <= SMALL_GROUP:
            draw_runs(axes, members, y, colours[group["id"]], marks)
        else:
            draw_medians(axes, members, y, width, colours[group["id"]], marks)
        draw_band(axes, group, y, tolerance, marks)
        draw_baseline(axes, group, y, marks)
    return marks


def canvas_marks(axes, marks, extra):
    """The marks as boxes on the canvas: each point as big as it is drawn."""
    radius = POINT_SIZE * DPI / 72 / 2 + 1
    to_canvas = axes.transData.transform
    found = []
    for x0, y0, x1, y1 in marks.boxes:
        (a, b), (c, d) = to_canvas([(x0, y0), (x1, y1)])
        found.append((min(a, c), min(b, d), max(a, c), max(b, d)))
    if marks.points:
        found += [(x - radius, y - radius, x + radius, y + radius)
                  for x, y in to_canvas(marks.points)]
    return found + extra


def count_words(rest, named):
    """The line that counts the flagged nodes left unnamed."""
    if not named:
        return f"{rest:,} flagged node{'s' if rest != 1 else ''}: see the table"
    return (f"{named} flagged node{'s' if named != 1 else ''} named, "
            f"and {rest:,} more: see the table")


def name_flagged(axes, document, marks):
    """Name the worst flagged nodes that are drawn where there is room, and
    count the others in the corner."""
    renderer = axes.figure.canvas.get_renderer()
    flagged = worst_flagged(document)
    # The count's corner is kept first, as wide as its widest words.
    count = axes.text(0.01, 0.99, count_words(len(flagged), MAX_NAMED), transform=axes.transAxes,
                      ha="left", va="top", fontsize="small", color=MEDIAN_COLOUR,
                      zorder=LABEL_DEPTH)
    corner = placing.extent(count, renderer)
    # The groups' baselines are labelled first: a few, each where it is
    # drawn; the names keep clear of their labels.
    kept = canvas_marks(axes, marks, [corner])
    labels = placing.place(axes, marks.baselines, kept, LABEL_STYLE)
    kept += [placing.extent(label, renderer) for label in labels]
    callouts = [placing.Callout(*marks.anchors[node["node"]], flag_label(node))
                for node in flagged[:MAX_NAMED] if node["node"] in marks.anchors]
    named = placing.place(axes, callouts, kept, LABEL_STYLE)
    rest = len(flagged) - len(named)
    if rest:
        count.set_text(count_words(rest, len(named)))
    else:
        count.remove()
    return named


def fleet_legend(axes, rows, tolerance, colours, marks):
    """One entry per group, one for the points and one for the median in
    its band; below the axes, where it hides nothing."""
    from matplotlib.legend_handler import HandlerTuple
    from matplotlib.lines import Line2D
    from matplotlib.patches import Patch
    handles = [Patch(color=colours[group["id"]],
                     label=drawn_text(legend_line(f"group {group['id']} ({len(members):,} node"
                                     f"{'s' if len(members) != 1 else ''}"
                                     f"{'' if group['judged'] else ', too few to judge'}"
                                     f"{below_words(group)}): "
                                     f"{group_words(group)}")))
               for group, members, _ in rows]
    sizes = {len(members) <= SMALL_GROUP for _, members, _ in rows}
    if True in sizes:
        handles.append(Line2D([], [], marker=POINT_MARKER, linestyle="none", color=BOX_COLOUR,
                              alpha=RUN_ALPHA, label=f"a run (groups of up to {SMALL_GROUP} "
                                                     "nodes: a node's runs on a line)"))
    if False in sizes:
        handles.append(Line2D([], [], marker=POINT_MARKER, linestyle="none", color=BOX_COLOUR,
                              markeredgecolor=MEDIAN_COLOUR, markeredgewidth=0.5,
                              label="a flagged node's median (larger groups: the others' "
                                    "as a histogram)"))
    if any(baseline_level(group) is not None for group, _, _ in rows):
        handles.append(Line2D([], [], label="a group's baseline: its median in an earlier "
                              "report or the accepted series", **BASELINE_STYLE))
    if marks.feet:
        handles.append(Line2D([], [], marker=FOOT_MARKER, linestyle="none", color=BOX_COLOUR,
                              markeredgecolor=MEDIAN_COLOUR,
                              label="a node without a rate to show (failed, damaged)"))
    band = Patch(color=BOX_COLOUR, alpha=BAND_ALPHA * 2)
    median = Line2D([], [], color=MEDIAN_COLOUR, linewidth=MEDIAN_WIDTH)
    handles.append((band, median))
    axes.legend(handles=handles, labels=[handle.get_label() for handle in handles[:-1]]
                + [f"group median, and within {tolerance:g}% of it"],
                handler_map={tuple: HandlerTuple(ndivide=1)}, fontsize="x-small",
                loc="upper center", bbox_to_anchor=(0.5, -0.11), frameon=False,
                labelspacing=0.3)


def below_words(group):
    """', baseline 4.400 GFLOPS of 2026-12-20' for a group with a baseline,
    ', below its baseline ...' for one below it, else nothing."""
    level = baseline_level(group)
    below = ", below its baseline" if group.get("state") == BELOW_BASELINE else ""
    if level is None:
        return below
    date = group["baseline"].get("date")
    dated = f" of {shown(date[:10])}" if isinstance(date, str) else ""
    return f"{below or ', baseline'} {numbers.number(level)} GFLOPS{dated}"


def fleet_title(document):
    """The title, with the nodes that sent nothing."""
    missing = document["missing"]
    if not missing:
        return FLEET_TITLE
    more = (f" and {len(missing) - MAX_MISSING_SHOWN:,} more"
            if len(missing) > MAX_MISSING_SHOWN else "")
    return f"{FLEET_TITLE}\nmissing: {', '.join(missing[:MAX_MISSING_SHOWN])}{more}"


def fleet_axes(axes, rows, right):
    """The rate axis from 0, a row per group named on the left."""
    axes.set_xlim(0, right)
    axes.set_ylim(1 - len(rows) - EDGE_ROOM, EDGE_ROOM)
    axes.set_yticks([y for _, _, y in rows],
                    [f"group {group['id']}\n{len(members):,} node"
                     f"{'s' if len(members) != 1 else ''}" for group, members, _ in rows],
                    fontsize="small")
    axes.set_xlabel(RATE_LABEL)
    axes.grid(axis="x", alpha=0.3)
    axes.set_autoscale_on(False)


def fleet_picture(document):
    """The figure of a fleet report."""
    plt = pyplot()
    from matplotlib import colormaps
    palette = colormaps[PALETTE].colors
    colours = {group["id"]: palette[(group["id"] - 1) % len(palette)]
               for group in document["groups"]}
    figure, axes = plt.subplots(figsize=(WIDTH_INCHES, HEIGHT_INCHES), dpi=DPI)
    rows = group_rows(document)
    right = right_end(rows, document["tolerance"])
    marks = draw_rows(axes, rows, document["tolerance"], colours, right / BINS_ON_AXIS)
    fleet_axes(axes, rows, right)
    fleet_legend(axes, rows, document["tolerance"], colours, marks)
    axes.set_title(fleet_title(document))
    figure.tight_layout()
    # The names go last, on the final layout: they keep their places.
    name_flagged(axes, document, marks)
    return figure


def draw_fleet(document, output):
    """Draw a fleet report into `output`, a .png or .svg file."""
    save(lambda: fleet_picture(document), output)
