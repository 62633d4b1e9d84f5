"""Pictures of series: each series' runs as points over a box of their
spread, or each run's rate against its number (drift over time); and of
scaling curves: the aggregate and per-copy rates against the copies, with
the ideal and the memory bound. The drawings take labelled data, (label,
good runs) or (label, points); reading the labels off files is separate, so
that other callers can draw data of their own."""
import math
import os
import textwrap
import warnings

from .. import UsageError
from ..files import atomic
from ..statistics import summary
from ..documents.tables import shown_program
from ..text.numbers import number
from ..text.counted import runs_of
from ..running.programs import name_by_path
from ..files.provenance import program_label
from .placing import extent, grown, overlaps
from ..statistics import scaling
from ..documents import curve_file
from ..files import fields

# A fixed size, so that a plot is the same picture wherever it is drawn.
WIDTH_INCHES, HEIGHT_INCHES, DPI = 8.0, 5.0, 100
FORMATS = (".png", ".svg")
# One colour per series from a palette that readers with a colour vision
# deficiency tell apart too; it repeats after its ten colours. Marks that
# are no series' own are neutral, so that a colour always means a series.
PALETTE = "tab10"
BOX_COLOUR, MEDIAN_COLOUR = "dimgrey", "black"
# Outliers keep their series' colour and differ in shape.
POINT_MARKER, OUTLIER_MARKER = "o", "X"
OUTLIER_LABEL = "outlier: far from its series' median"
RATE_LABEL = "GFLOPS (higher is better)"
COPIES_LABEL = "copies at once"
# The lines of a scaling curve, each in a style and marker of its own:
# (key of the point, style, marker, what it is, depth); the measured ones
# over the limits. One curve draws each line in a colour of its own too;
# several, each curve in its colour.
CURVE_LINES = (("aggregate", "-", "o", "aggregate", 3), ("per_copy", "--", "s", "per copy", 3),
               ("ideal", ":", "D", "ideal: copies × one copy", 2),
               ("bound", "-.", "^", "memory bound", 2),
               ("capped", (0, (1, 1, 4, 1)), "v", "memory bound, streams capped at one copy", 2),
               ("exceeded", "none", "X", "aggregate above a bound: that bound is no bound", 4))
CURVE_MARKER_SIZE = 5
# The mark of an aggregate above a bound, drawn over the aggregate's point.
EXCEEDED_MARKER_SIZE = 11
ZOOM_NOTE = "axis does not start at 0"
# The rate axis starts at 0 where the smallest value drawn is below this
# share of the largest, so that the data span most of it anyway; else it
# fits the data, with this share of their span above and below them, and
# data closer together than FLAT_SPAN of their largest value get that span.
FROM_ZERO_BELOW = 1 / 3
FIT_MARGIN, FLAT_SPAN = 0.08, 0.02
# Legends stand apart from the data, never over them: LEGEND_DROP points
# below the axes (under a row of numbers along x and the axis' label), in
# LEGEND_COLUMNS, their entries wrapped at words to LEGEND_CHARS, at most
# LEGEND_MOST of them (the others counted in a last entry), so that work
# and room grow with what is shown.
LEGEND_DROP, LEGEND_COLUMNS = 34.0, 2
LEGEND_CHARS, LEGEND_MOST = 56, 10
# Text stays text in an SVG, which can then be searched, read aloud and
# restyled, in a font every system has or replaces without a fetch; the ids
# of its elements come from a fixed salt rather than chance. Every picture
# of the tool is drawn with these.
STYLE = {"svg.fonttype": "none", "svg.hashsalt": "matbench-runs",
         "font.family": "sans-serif", "font.sans-serif": ["DejaVu Sans"]}
# The same input gives the same bytes: no date of drawing in an SVG (a PNG
# from Matplotlib carries none).
METADATA = {".svg": {"Date": None}, ".png": {}}
# The labels along x are fitted to the picture, measured as the renderer
# draws them: as they read, then across with their lines wrapped at words
# to each of WRAP_CHARS, then upright, then every second, third... label
# across of those left out, the first and the last always kept; upright
# and thinned only where nothing across fits. Two labels keep TICK_ROOM
# pixels apart; labels may take at most UPRIGHT_SHARE of the picture's
# height, so that the data keep the rest.
TICK_ROOM = 2.0
WRAP_CHARS = (28, 18, 12)
# Labels are thinned to every second, third, fifth... of them, each step
# this much the one before, so that few ways are tried at any count.
THIN_GROWTH = 1.5
UPRIGHT, UPRIGHT_SHARE = 90, 0.3


def pyplot():
    """Matplotlib's pyplot on a backend that needs no display."""
    try:
        import matplotlib
    except ImportError:
        raise UsageError("plot needs Matplotlib (Debian: python3-matplotlib)") from None
    matplotlib.use("Agg")
    import matplotlib.pyplot
    return matplotlib.pyplot


def drawn_text(text):
    """Text from a file drawn as it reads: a dollar sign would start
    Matplotlib's mathematics."""
    return text.replace("$", r"\$")


def drawn_rate(run):
    """A run's rate, or None where it has no finite one to draw."""
    value = run.get("gflops")
    finite = isinstance(value, (int, float)) and not isinstance(value, bool)
    return value if finite and math.isfinite(value) else None


def series_labels(paths, all_series, names=None):
    """Host, build type and compiler per series (and what else tells their
    builds apart: files.provenance.program_label), or the name a program was
    given in its run (`names`, None where a series is no program's) in place
    of the host, with the shortest trailing part of its file's path that
    tells it from the others where two would otherwise read the same, and a
    mark on incomplete series."""
    names = [None] * len(paths) if names is None else names
    plain = program_label([shown_program(name or series["context"].get("host") or "unknown host",
                                         series["context"])
                           for name, series in zip(names, all_series)])
    result = []
    for path, series, text in zip(paths, all_series, plain):
        lines = [text]
        alike = [other for other, same in zip(paths, plain) if same == text and other != path]
        if alike:
            lines.append(name_by_path(path, alike))
        if series["status"] != "complete":
            lines.append(f"({series['status']})")
        result.append("\n".join(lines))
    return result


def labelled_series(paths, all_series, names=None):
    """(label, good runs) of each series read from `paths` (see
    series_labels for `names`); UsageError for a series without a run to
    draw."""
    result = []
    for path, series, text in zip(paths, all_series, series_labels(paths, all_series, names)):
        runs = [run for run in series["runs"] if run["ok"]]
        if not any(drawn_rate(run) is not None for run in runs):
            raise UsageError(f"{path}: the series has no good run to plot")
        result.append((text, runs))
    return result


def caption(text, runs):
    """A series' label with its number of good runs and their median rate,
    the figure its summary gives."""
    rates = [math.inf if drawn_rate(run) is None else drawn_rate(run) for run in runs]
    return f"{text}\n{runs_of(len(runs))}, median {number(summary.finite(summary.median(rates)))}"


def run_points(runs):
    """(run number, rate, outlier?) of each good run with a rate to draw;
    outliers by the rule of the series' warning, on the runs' seconds."""
    far = set(summary.outliers([run["seconds"] for run in runs]))
    return [(run["index"], drawn_rate(run), position in far)
            for position, run in enumerate(runs) if drawn_rate(run) is not None]


def offsets(count):
    """Horizontal offsets that set a series' points apart, without chance."""
    if count < 2:
        return [0.0] * count
    return [-0.15 + 0.3 * i / (count - 1) for i in range(count)]


def mark(axes, xs, ys, colour, outlier):
    """Points of a series: plain ones, or outliers in their own shape."""
    if not xs:
        return
    if outlier:
        axes.plot(xs, ys, OUTLIER_MARKER, color=colour, markeredgecolor=MEDIAN_COLOUR,
                  markersize=9, linestyle="none", zorder=4)
    else:
        axes.plot(xs, ys, POINT_MARKER, color=colour, alpha=0.8, markersize=5,
                  linestyle="none", zorder=3)


def draw_boxes(axes, labelled, colours):
    """Each series' rates as points over a neutral box of their spread."""
    series_points = [run_points(runs) for _, runs in labelled]
    positions = list(range(1, len(labelled) + 1))
    neutral = {"color": BOX_COLOUR}
    axes.boxplot([[value for _, value, _ in found] for found in series_points],
                 positions=positions, widths=0.5, whis=(0, 100), showfliers=False,
                 boxprops=neutral, whiskerprops=neutral, capprops=neutral,
                 medianprops={"color": MEDIAN_COLOUR})
    for position, found, colour in zip(positions, series_points, colours):
        placed = [(position + dx, value, far)
                  for dx, (_, value, far) in zip(offsets(len(found)), found)]
        for outlier in (False, True):
            chosen = [(x, y) for x, y, far in placed if far is outlier]
            mark(axes, [x for x, _ in chosen], [y for _, y in chosen], colour, outlier)
    axes.set_xticks(positions, [caption(text, runs) for text, runs in labelled])
    axes.set_xlim(0.5, len(labelled) + 0.5)
    axes.set_title("matbench: the rate of every run")


def draw_by_run(axes, labelled, colours):
    """Each series' rates against the runs' numbers, one line per series."""
    from matplotlib.ticker import MaxNLocator
    for (text, runs), colour in zip(labelled, colours):
        found = run_points(runs)
        axes.plot([index for index, _, _ in found], [value for _, value, _ in found],
                  "-" + POINT_MARKER, color=colour, markersize=4, label=caption(text, runs))
        far = [(index, value) for index, value, outlier in found if outlier]
        mark(axes, [x for x, _ in far], [y for _, y in far], colour, True)
    axes.xaxis.set_major_locator(MaxNLocator(integer=True))
    axes.set_xlabel("run number")
    axes.set_title("matbench: the rate of each run in turn")


def wrapped(text, chars):
    """A text with each of its lines wrapped at spaces to `chars`, never
    within a word."""
    return "\n".join("\n".join(textwrap.wrap(line, chars, break_long_words=False,
                                             break_on_hyphens=False) or [""])
                     for line in text.split("\n"))


def bounded(handles, what, most=LEGEND_MOST, total=None):
    """At most `most` of the handles, the others (of `total`, where only
    some were made) counted in a last entry without a mark ('and 4 more
    series')."""
    from matplotlib.lines import Line2D
    total = len(handles) if total is None else total
    if total <= most:
        return handles
    kept = handles[:most - 1]
    return kept + [Line2D([], [], linestyle="none",
                          label=f"and {total - len(kept)} more {what}")]


def below(axes, handles, fontsize="small", chars=LEGEND_CHARS):
    """The legend of these handles below the axes, where it hides no data,
    each entry wrapped at words to `chars`: LEGEND_DROP points under the
    axes, however the layout sizes them."""
    from matplotlib.transforms import ScaledTranslation
    for handle in handles:
        handle.set_label(wrapped(handle.get_label(), chars))
    drop = ScaledTranslation(0, -LEGEND_DROP / 72, axes.figure.dpi_scale_trans)
    return axes.legend(handles=handles, loc="upper center", bbox_to_anchor=(0.5, 0.0),
                       bbox_transform=axes.transAxes + drop, borderaxespad=0.0,
                       ncol=min(LEGEND_COLUMNS, len(handles)), fontsize=fontsize,
                       frameon=False)


def legend(axes, any_outlier):
    """The series' entries, if they have any, below the axes; the one
    naming the outliers, alone, above them at the right."""
    from matplotlib.lines import Line2D
    handles, _ = axes.get_legend_handles_labels()
    outlier = Line2D([], [], marker=OUTLIER_MARKER, linestyle="none", color=BOX_COLOUR,
                     markeredgecolor=MEDIAN_COLOUR, markersize=9, label=OUTLIER_LABEL)
    if handles:
        below(axes, bounded(handles, "series") + ([outlier] if any_outlier else []))
    elif any_outlier:
        axes.legend(handles=[outlier], fontsize="small", loc="lower right",
                    bbox_to_anchor=(1.0, 1.0), borderaxespad=0.2, frameon=False)


def rate_limits(low, high, zoom):
    """(bottom, top) of a rate axis for data from `low` to `high`: from 0
    where the smallest is below FROM_ZERO_BELOW of the largest (unless
    zoomed) or where room below the data would reach 0; else fitted."""
    middle, span = (low + high) / 2, max(high - low, FLAT_SPAN * abs(high))
    low, high = min(low, middle - span / 2), max(high, middle + span / 2)
    bottom, top = low - FIT_MARGIN * span, high + FIT_MARGIN * span
    if bottom <= 0 or (not zoom and low < FROM_ZERO_BELOW * high):
        return 0.0, high * (1 + FIT_MARGIN)
    return bottom, top


def fit_rate_axis(axes, zoom=False):
    """The rate axis fitted to what is drawn on it (see rate_limits); where
    that leaves out zero, its label says so with the data's range, and the
    axis is broken at its foot. `zoom` fits it even where the data reach
    down near 0."""
    axes.set_ylabel(RATE_LABEL)
    low, high = axes.dataLim.y0, axes.dataLim.y1
    if not (math.isfinite(low) and math.isfinite(high)) or high <= 0:
        axes.set_ylim(bottom=0)
        return
    bottom, top = rate_limits(low, high, zoom)
    axes.set_ylim(bottom, top)
    if bottom == 0:
        return
    axes.set_ylabel(f"{RATE_LABEL}\n({ZOOM_NOTE}; data {number(low)} to {number(high)})")
    for foot in (0.01, 0.035):
        axes.plot([-0.012, 0.012], [foot - 0.012, foot + 0.012], color=MEDIAN_COLOUR,
                  linewidth=1, transform=axes.transAxes, clip_on=False)


def picture(labelled, by_run=False, zoom=False):
    """The figure of (label, good runs) pairs, each series with at least one
    finite rate: boxes side by side, or by run."""
    plt = pyplot()
    from matplotlib import colormaps
    palette = colormaps[PALETTE].colors
    colours = [palette[i % len(palette)] for i in range(len(labelled))]
    figure, axes = plt.subplots(figsize=(WIDTH_INCHES, HEIGHT_INCHES), dpi=DPI)
    (draw_by_run if by_run else draw_boxes)(axes, labelled, colours)
    legend(axes, any(far for _, runs in labelled for _, _, far in run_points(runs)))
    fit_rate_axis(axes, zoom)
    axes.grid(axis="y", alpha=0.3)
    fit_x_labels(figure, axes)
    return figure


def save(make, output):
    """Draw the figure that `make` returns into `output`, a .png or .svg file."""
    extension = os.path.splitext(output.lower())[1]
    if extension not in FORMATS:
        raise UsageError(f"the plot's file must end in .png or .svg, not {output}")
    plt = pyplot()
    with plt.rc_context(STYLE):
        figure = make()
        try:
            with atomic.replacing(output) as stream:
                figure.savefig(stream, dpi=DPI, format=extension[1:], metadata=METADATA[extension])
        except OSError as error:
            raise UsageError(f"cannot write {output}: {error.strerror}") from None
        finally:
            plt.close(figure)


def draw_series(labelled, output, by_run=False, zoom=False):
    """Draw (label, good runs) pairs into `output`, a .png or .svg file."""
    save(lambda: picture(labelled, by_run, zoom), output)


def draw(paths, all_series, output, by_run=False, zoom=False, names=None):
    """Draw the series read from `paths` into `output`, a .png or .svg file
    (see series_labels for `names`)."""
    draw_series(labelled_series(paths, all_series, names), output, by_run, zoom)


def capped_bound(part):
    """A step's memory bound with its streams capped at one copy, where it
    was measured and is a finite number above 0; else None."""
    value = part.get("bound", {}).get("capped_gflops")
    return value if fields.is_positive(value) else None


def labelled_curves(paths, documents):
    """(label, points) of each scaling curve read from `paths`, its points
    scale.curve's; UsageError for a curve without an aggregate to draw."""
    result = []
    for path, document, text in zip(paths, documents, series_labels(paths, documents)):
        points = scaling.curve(document["steps"])
        for point, part in zip(points, document["steps"]):
            point["capped"] = capped_bound(part)
            point["exceeded"] = (point["aggregate"]
                                 if part.get("bound", {}).get("exceeded") else None)
        if all(point["aggregate"] is None for point in points):
            raise UsageError(f"{path}: the scaling curve has no good run to plot")
        knee = curve_file.knee_label(document)
        result.append(("; ".join(text.split("\n") + ([] if knee is None else [knee])), points))
    return result


def marker_size(key):
    """The size of a curve's line's markers: the mark of an exceeded bound
    larger, over the aggregate's point."""
    return EXCEEDED_MARKER_SIZE if key == "exceeded" else CURVE_MARKER_SIZE


def line_colour(palette, curve, line, several):
    """A line's colour: its curve's where several are drawn, else its own."""
    return palette[(curve if several else line) % len(palette)]


def draw_curve(axes, labelled, palette):
    """Each curve's lines against the copies, each line in its style and
    marker, in a colour of its own (one curve) or the curve's (several)."""
    from matplotlib.ticker import MaxNLocator
    for curve, (text, points) in enumerate(labelled):
        for line, (key, style, marker, what, depth) in enumerate(CURVE_LINES):
            known = [(point["copies"], point[key]) for point in points if point[key] is not None]
            if known:
                axes.plot([x for x, _ in known], [y for _, y in known], linestyle=style,
                          marker=marker, markersize=marker_size(key), zorder=depth,
                          color=line_colour(palette, curve, line, len(labelled) > 1),
                          label=what)
    axes.xaxis.set_major_locator(MaxNLocator(integer=True))
    axes.set_xlim(left=0, right=max(point["copies"] for _, points in labelled
                                    for point in points) * 1.05)
    axes.set_xlabel(COPIES_LABEL)
    title = "matbench: the throughput of copies at once"
    axes.set_title(title if len(labelled) > 1 else f"{title}\n{labelled[0][0]}")


def curve_legend(axes, labelled, palette):
    """An entry of one line per kind of line drawn; with several curves,
    the kinds in grey and an entry per curve in its colour."""
    from matplotlib.lines import Line2D
    from matplotlib.patches import Patch
    drawn = {line.get_label(): line for line in axes.lines}
    several = len(labelled) > 1
    handles = [Line2D([], [], linestyle=style, marker=marker, markersize=CURVE_MARKER_SIZE,
                      color=BOX_COLOUR if several else drawn[what].get_color(), label=what)
               for _, style, marker, what, _ in CURVE_LINES if what in drawn]
    if several:
        handles = bounded([Patch(color=line_colour(palette, curve, 0, True), label=text)
                           for curve, (text, _) in enumerate(labelled)], "curves") + handles
    below(axes, handles)


def curve_picture(labelled):
    """The figure of (label, points) pairs: each curve's aggregate and
    per-copy rates, ideal and bound against the copies."""
    plt = pyplot()
    from matplotlib import colormaps
    palette = colormaps[PALETTE].colors
    figure, axes = plt.subplots(figsize=(WIDTH_INCHES, HEIGHT_INCHES), dpi=DPI)
    draw_curve(axes, labelled, palette)
    curve_legend(axes, labelled, palette)
    fit_rate_axis(axes)
    axes.grid(alpha=0.3)
    fit_x_labels(figure, axes)
    return figure


def draw_curves(paths, documents, output):
    """Draw the scaling curves read from `paths` into `output`."""
    labelled = labelled_curves(paths, documents)
    save(lambda: curve_picture(labelled), output)


def thinned(count, step):
    """The indices of `count` labels kept at every `step`-th: the first and
    the last always, and none of the others nearer the last than `step`."""
    return [i for i in range(0, count, step) if i == 0 or count - 1 - i >= step] + \
        ([count - 1] if count > 1 else [])


def label_boxes(axes):
    """The extents of the x labels drawn with a text, in pixels."""
    renderer = axes.figure.canvas.get_renderer()
    return [extent(label, renderer) for label in axes.get_xticklabels()
            if label.get_visible() and label.get_text()]


def any_overlap(boxes):
    """Whether any two of the boxes come nearer than TICK_ROOM."""
    return any(overlaps(grown(box, TICK_ROOM / 2), [grown(other, TICK_ROOM / 2)
                                                  for other in boxes[:i]])
               for i, box in enumerate(boxes))


def laid_out(figure):
    """The figure laid out and drawn, without a word where a way of writing
    the labels left no room for the data: that way is then not taken."""
    with warnings.catch_warnings():
        warnings.filterwarnings("ignore", message="Tight layout not applied")
        figure.tight_layout()
    figure.draw_without_rendering()


def x_labels_fit(figure, axes):
    """Whether the x labels, laid out, are apart and short enough to leave
    the data room."""
    laid_out(figure)
    boxes = label_boxes(axes)
    tall = any(box[3] - box[1] > UPRIGHT_SHARE * figure.bbox.height for box in boxes)
    return not tall and not any_overlap(boxes)


def x_labels(axes):
    """(positions, texts, offset) of the x labels as the axis' own locator
    and formatter make them, within its limits."""
    axis = axes.xaxis
    low, high = sorted(axis.get_view_interval())
    room = (high - low) * 1e-9
    positions = [float(p) for p in axis.get_majorticklocs() if low - room <= p <= high + room]
    formatter = axis.get_major_formatter()
    texts = formatter.format_ticks(positions)
    return positions, texts, formatter.get_offset()


def label_ways(texts):
    """(texts, rotation) of each way to write the x labels, in the order
    they are tried (see TICK_ROOM)."""
    narrowest = [wrapped(text, WRAP_CHARS[-1]) for text in texts]
    ways = [(texts, 0)] + [([wrapped(text, chars) for text in texts], 0) for chars in WRAP_CHARS]
    ways += [(texts, UPRIGHT)]
    steps = sorted({max(2, round(THIN_GROWTH ** k)) for k in range(1, len(texts))
                    if THIN_GROWTH ** k < len(texts)})
    for rotation in (0, UPRIGHT):
        ways += [([text if i in kept else "" for i, text in enumerate(narrowest)], rotation)
                 for kept in (set(thinned(len(texts), step)) for step in steps)]
    return ways


def fit_x_labels(figure, axes):
    """Lay the figure out with x labels that none overlaps: as they read,
    wrapped at words, upright, then thinned (see TICK_ROOM). The labels are
    fixed where they are, so that a later drawing shows what was measured."""
    laid_out(figure)
    positions, texts, offset = x_labels(axes)
    for shown, rotation in label_ways(texts):
        axes.set_xticks(positions, shown)
        axes.xaxis.get_major_formatter().set_offset_string(offset)
        axes.tick_params(axis="x", labelrotation=rotation)
        if x_labels_fit(figure, axes):
            return
