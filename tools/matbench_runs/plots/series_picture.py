"""Pictures of series: each series' runs as points over a box of their
spread, or each run's rate against its number (drift over time); and of
scaling curves: the aggregate and per-copy rates against the copies, with
the ideal and the memory bound. The drawings take labelled data, (label,
good runs) or (label, points); reading the labels off files is separate, so
that other callers can draw data of their own."""
import math
import os
import warnings

from .. import UsageError
from ..files import atomic
from ..statistics import summary
from ..documents.tables import labels as program_labels
from ..text.numbers import number
from ..text.counted import runs_of
from ..running.programs import name_by_path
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
# The lines of a scaling curve, all in the curve's colour: (key of the
# point, style, marker, what it is, depth); the measured ones over the limits.
CURVE_LINES = (("aggregate", "-", "o", "aggregate", 3), ("per_copy", "--", "s", "per copy", 3),
               ("ideal", ":", "", "ideal: copies × one copy", 2),
               ("bound", "-.", "^", "memory bound", 2),
               ("capped", (0, (1, 1, 4, 1)), "v", "memory bound, streams capped at one copy", 2),
               ("exceeded", "none", "X", "aggregate above a bound: that bound is no bound", 4))
# The mark of an aggregate above a bound, drawn over the aggregate's point.
EXCEEDED_MARKER_SIZE = 11
ZOOM_NOTE = "axis does not start at 0"
# Text stays text in an SVG, which can then be searched and restyled; the
# ids of its elements come from a fixed salt rather than chance.
STYLE = {"svg.fonttype": "none", "svg.hashsalt": "matbench-runs"}
# The same input gives the same bytes: no date of drawing in an SVG (a PNG
# from Matplotlib carries none).
METADATA = {".svg": {"Date": None}, ".png": {}}
# The labels along x are fitted to the picture, measured as the renderer
# draws them: as they read, then upright, then upright with each line cut
# to SHORT_CHARS, then every second, third... label of those left out, the
# first and the last always kept. Two labels keep TICK_ROOM pixels apart;
# upright labels may take at most UPRIGHT_SHARE of the picture's height,
# so that the data keep the rest.
TICK_ROOM = 2.0
SHORT_CHARS = 16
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


def series_labels(paths, all_series):
    """Host, build type and compiler per series (and what else tells their
    builds apart: files.exports.labels), with the shortest trailing part of its
    file's path (or its program's name) that tells it from the others where
    two would otherwise read the same, and a mark on incomplete series."""
    plain = program_labels([series["context"] for series in all_series])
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


def labelled_series(paths, all_series):
    """(label, good runs) of each series read from `paths`; UsageError for a
    series without a run to draw."""
    result = []
    for path, series, text in zip(paths, all_series, series_labels(paths, all_series)):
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


def legend(axes, any_outlier):
    """The series' entries, if they have any, and one naming the outliers."""
    from matplotlib.lines import Line2D
    handles, _ = axes.get_legend_handles_labels()
    if any_outlier:
        handles.append(Line2D([], [], marker=OUTLIER_MARKER, linestyle="none", color=BOX_COLOUR,
                              markeredgecolor=MEDIAN_COLOUR, markersize=9, label=OUTLIER_LABEL))
    if handles:
        axes.legend(handles=handles, fontsize="small")


def fit_rate_axis(axes, zoom):
    """The rate axis from zero; zoomed, it fits the data and, where that
    leaves out zero, says so and breaks the axis at its foot."""
    axes.set_ylabel(RATE_LABEL)
    if not zoom or axes.get_ylim()[0] <= 0:
        axes.set_ylim(bottom=0)
        return
    axes.set_ylabel(f"{RATE_LABEL}\n({ZOOM_NOTE})")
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


def draw(paths, all_series, output, by_run=False, zoom=False):
    """Draw the series read from `paths` into `output`, a .png or .svg file."""
    draw_series(labelled_series(paths, all_series), output, by_run, zoom)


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
        result.append((text if knee is None else f"{text}\n{knee}", points))
    return result


def draw_curve(axes, labelled, colours):
    """Each curve's lines against the copies, in the curve's colour."""
    from matplotlib.ticker import MaxNLocator
    for (text, points), colour in zip(labelled, colours):
        for key, style, marker, what, depth in CURVE_LINES:
            known = [(point["copies"], point[key]) for point in points if point[key] is not None]
            if known:
                axes.plot([x for x, _ in known], [y for _, y in known], linestyle=style,
                          marker=marker, color=colour, zorder=depth,
                          markersize=EXCEEDED_MARKER_SIZE if key == "exceeded" else 5,
                          label=f"{text}\n{what}" if key == "aggregate" else what)
    axes.xaxis.set_major_locator(MaxNLocator(integer=True))
    axes.set_xlim(left=0, right=max(point["copies"] for _, points in labelled
                                    for point in points) * 1.05)
    axes.set_xlabel(COPIES_LABEL)
    axes.set_ylabel(RATE_LABEL)
    axes.set_ylim(bottom=0)
    axes.set_title("matbench: the throughput of copies at once")


def curve_picture(labelled):
    """The figure of (label, points) pairs: each curve's aggregate and
    per-copy rates, ideal and bound against the copies, from 0."""
    plt = pyplot()
    from matplotlib import colormaps
    palette = colormaps[PALETTE].colors
    colours = [palette[i % len(palette)] for i in range(len(labelled))]
    figure, axes = plt.subplots(figsize=(WIDTH_INCHES, HEIGHT_INCHES), dpi=DPI)
    draw_curve(axes, labelled, colours)
    axes.legend(fontsize="small")
    axes.grid(alpha=0.3)
    fit_x_labels(figure, axes)
    return figure


def draw_curves(paths, documents, output):
    """Draw the scaling curves read from `paths` into `output`."""
    labelled = labelled_curves(paths, documents)
    save(lambda: curve_picture(labelled), output)


def shortened(text):
    """A label with each of its lines cut to SHORT_CHARS."""
    return "\n".join(line if len(line) <= SHORT_CHARS else line[:SHORT_CHARS - 1] + "…"
                     for line in text.split("\n"))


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


def x_labels_fit(figure, axes, rotation):
    """Whether the x labels, laid out, are apart, and upright ones short
    enough to leave the data room."""
    laid_out(figure)
    boxes = label_boxes(axes)
    tall = rotation and any(box[3] - box[1] > UPRIGHT_SHARE * figure.bbox.height for box in boxes)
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


def fit_x_labels(figure, axes):
    """Lay the figure out with x labels that none overlaps: as they read,
    upright, cut short, then thinned (see TICK_ROOM). The labels are fixed
    where they are, so that a later drawing shows what was measured."""
    laid_out(figure)
    positions, texts, offset = x_labels(axes)
    ways = [(texts, 0), (texts, UPRIGHT), ([shortened(text) for text in texts], UPRIGHT)]
    ways += [([text if i in kept else "" for i, text in enumerate(ways[-1][0])], UPRIGHT)
             for kept in (set(thinned(len(texts), step)) for step in range(2, len(texts)))]
    for shown, rotation in ways:
        axes.set_xticks(positions, shown)
        axes.xaxis.get_major_formatter().set_offset_string(offset)
        axes.tick_params(axis="x", labelrotation=rotation)
        if x_labels_fit(figure, axes, rotation):
            return
