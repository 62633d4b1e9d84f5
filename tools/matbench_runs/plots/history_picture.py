"""The picture of a history: each line's rate (the median GFLOPS of each
complete series) over time in the line's colour, with the series' spread
from its slowest to its fastest run, a marker shape per build, failed and
interrupted series as crosses at the foot of the axis, each step as a
dashed vertical line labelled with its change, and a pending change of the
newest series as a dotted one labelled as pending. The drawing takes labelled
data, (label, points, steps); reading them off the history is apart."""
import collections
import datetime
from typing import NamedTuple

from ..history import steps as history_steps
from . import series_picture
from ..history.history_report import brief, line_name, pending_label, step_label

TITLE = "matbench: the rate over time, per host and copy count"
# Builds take these shapes in the order they first appear, across lines,
# so that a shape names one build in the whole picture.
BUILD_MARKERS = ("o", "s", "D", "^", "v", "P", "*", "h")
FAILED_MARKER = "x"
FAILED_LABEL = "failed or interrupted series"
# Failed series sit this far up the axis (a fraction of its height), where
# any zoom shows them.
FOOT = 0.03
STEP_CHARS = 60
LEGEND_CHARS = 70
# Series begun at the same moment are drawn side by side, in the lines'
# order around their moment, this fraction of the time shown apart (of
# ONE_MOMENT where every series began at once): at the picture's width,
# wider than a marker. Many at once keep within MOST_SIDE_BY_SIDE of it, near
# their moment.
SIDE_BY_SIDE, MOST_SIDE_BY_SIDE = 0.015, 0.1
ONE_MOMENT = datetime.timedelta(hours=1)


class Point(NamedTuple):
    """A series as drawn: its time, median, slowest and fastest run's rate
    (None where unknown), build (None where unknown), and whether it
    counts (complete, with a median) or is marked as failed."""
    date: object
    median: object
    low: object
    high: object
    build: object
    counts: bool


class StepMark(NamedTuple):
    """A step as drawn: where (between its two series), its label and
    whether it is a pending change, not yet held."""
    date: object
    text: str
    pending: bool = False


def labelled(lines):
    """(label, points, steps) of each history line (any iterable of them,
    one at a time): only what is drawn of it is kept."""
    found = []
    for line in lines:
        points = [Point(stored.date, stored.median, stored.min, stored.max, stored.build,
                        history_steps.counts(stored))
                  for stored in line.points]
        steps = [StepMark(step.before.date + (step.after.date - step.before.date) / 2,
                          f"{line_name(line)}: {step_label(step)}")
                 for step in line.steps]
        if line.pending is not None:
            steps.append(StepMark(line.pending.after.date,
                                  f"{line_name(line)}: {pending_label(line.pending)}", True))
        found.append((line_name(line), points, steps))
    return found


def side_by_side(labelled_lines):
    """The lines with the points of series begun at the same moment moved
    apart (SIDE_BY_SIDE), the others where they are."""
    dates = [point.date for _, points, _ in labelled_lines for point in points]
    if not dates:
        return labelled_lines
    together, placed = collections.Counter(dates), collections.Counter()
    most = max(together.values())
    span = (max(dates) - min(dates)) or ONE_MOMENT
    gap = span * min(SIDE_BY_SIDE, MOST_SIDE_BY_SIDE / max(most - 1, 1))
    moved_lines = []
    for label, points, steps in labelled_lines:
        moved = []
        for point in points:
            offset = placed[point.date] - (together[point.date] - 1) / 2
            placed[point.date] += 1
            moved.append(point._replace(date=point.date + gap * offset))
        moved_lines.append((label, moved, steps))
    return moved_lines


def marker_of(builds):
    """{build: marker shape} in the order the builds first appear."""
    shapes = {}
    for build in builds:
        if build not in shapes:
            shapes[build] = BUILD_MARKERS[len(shapes) % len(BUILD_MARKERS)]
    return shapes


def draw_line(axes, points, colour, shapes):
    """One line's complete series: their medians joined, their spread, a
    shape per build; its failed ones as crosses at the foot."""
    good = [point for point in points if point.counts]
    axes.plot([point.date for point in good], [point.median for point in good], "-",
              color=colour, linewidth=1, zorder=2)
    spread = [point for point in good if point.low is not None and point.high is not None]
    if spread:
        axes.vlines([point.date for point in spread], [point.low for point in spread],
                    [point.high for point in spread], color=colour, alpha=0.6, zorder=2)
    for build, shape in shapes.items():
        chosen = [point for point in good if point.build == build]
        if chosen:
            axes.plot([point.date for point in chosen], [point.median for point in chosen],
                      shape, color=colour, markersize=6, linestyle="none", zorder=3)
    failed = [point.date for point in points if not point.counts]
    if failed:
        axes.plot(failed, [FOOT] * len(failed), FAILED_MARKER, color=colour, markersize=8,
                  linestyle="none", transform=axes.get_xaxis_transform(), clip_on=False,
                  zorder=4)


def draw_steps(axes, steps, colour):
    """Each step as a dashed vertical line in the line's colour, labelled."""
    for step in steps:
        axes.axvline(step.date, color=colour, linestyle=":" if step.pending else "--",
                     linewidth=1, zorder=1)
        axes.text(step.date, 0.97, series_picture.drawn_text(brief(step.text, STEP_CHARS)),
                  rotation=90, ha="right", va="top", fontsize="x-small", color=colour,
                  transform=axes.get_xaxis_transform())


def legend(axes, labelled_lines, colours, shapes):
    """One entry per line in its colour, one per build in its shape and the
    failed series' mark, all neutral."""
    from matplotlib.lines import Line2D
    handles = [Line2D([], [], color=colour,
                      label=series_picture.drawn_text(brief(label, LEGEND_CHARS)))
               for (label, _, _), colour in zip(labelled_lines, colours)]
    handles += [Line2D([], [], marker=shape, linestyle="none", color=series_picture.BOX_COLOUR,
                       label=series_picture.drawn_text(
                           brief("unknown build" if build is None else build, LEGEND_CHARS)))
                for build, shape in shapes.items()]
    if any(not point.counts for _, points, _ in labelled_lines for point in points):
        handles.append(Line2D([], [], marker=FAILED_MARKER, linestyle="none",
                              color=series_picture.BOX_COLOUR, label=FAILED_LABEL))
    axes.legend(handles=handles, fontsize="x-small", loc="best")


def picture(labelled_lines, zoom=False):
    """The figure of (label, points, steps) of each line."""
    plt = series_picture.pyplot()
    from matplotlib import colormaps, dates
    palette = colormaps[series_picture.PALETTE].colors
    colours = [palette[i % len(palette)] for i in range(len(labelled_lines))]
    shapes = marker_of(point.build for _, points, _ in labelled_lines for point in points
                       if point.counts)
    figure, axes = plt.subplots(figsize=(series_picture.WIDTH_INCHES,
                                         series_picture.HEIGHT_INCHES), dpi=series_picture.DPI)
    for (_, points, steps), colour in zip(side_by_side(labelled_lines), colours):
        draw_line(axes, points, colour, shapes)
        draw_steps(axes, steps, colour)
    locator = dates.AutoDateLocator()
    axes.xaxis.set_major_locator(locator)
    axes.xaxis.set_major_formatter(dates.ConciseDateFormatter(locator))
    axes.set_xlabel("date (UTC)")
    legend(axes, labelled_lines, colours, shapes)
    series_picture.fit_rate_axis(axes, zoom)
    axes.grid(axis="y", alpha=0.3)
    axes.set_title(TITLE)
    series_picture.fit_x_labels(figure, axes)
    return figure


def draw_history(labelled_lines, output, zoom=False):
    """Draw (label, points, steps) of each line into `output`, a .png or
    .svg file."""
    series_picture.save(lambda: picture(labelled_lines, zoom), output)
