"""The picture of a history: each line's rate (the median GFLOPS of each
complete series) over time in the line's colour, with the series' spread
from its slowest to its fastest run, a marker shape per build, failed and
interrupted series as crosses at the foot of the axis, each step as a
dashed vertical line tagged with its number, its change in words in the
legend, and a pending change of the newest series as a dotted one, its
words saying it is pending; all text across, none over the data but the
tags. The drawing takes labelled data, (label, points, steps); reading them
off the history is apart."""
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
# A step's tag sits at the top of its line, the tags of steps close
# together a row apart, in TAG_ROWS rows (fractions of the axis' height).
TAG_TOP, TAG_ROW, TAG_ROWS = 0.98, 0.06, 3
# The legend lists at most this many lines, builds and steps each; the
# others are counted (the steps are all in the history's table).
MOST_OF_EACH = 6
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


def numbered_steps(labelled_lines, colours):
    """(number, step, colour) of every step of every line, numbered from 1
    in the lines' order."""
    found = [(step, colour) for (_, _, steps), colour in zip(labelled_lines, colours)
             for step in steps]
    return [(number, step, colour) for number, (step, colour) in enumerate(found, 1)]


def step_style(step):
    """A step's line: dashed, a pending one dotted."""
    return ":" if step.pending else "--"


def draw_steps(axes, numbered):
    """Each step as a vertical line in its line's colour, tagged with its
    number across, at the top; those of the legend's only."""
    for number, step, colour in numbered:
        axes.axvline(step.date, color=colour, linestyle=step_style(step), linewidth=1, zorder=1)
        if number <= MOST_OF_EACH:
            axes.text(step.date, TAG_TOP - TAG_ROW * ((number - 1) % TAG_ROWS), str(number),
                      ha="center", va="top", fontsize="small", fontweight="bold", color=colour,
                      transform=axes.get_xaxis_transform(), zorder=5,
                      bbox={"boxstyle": "round,pad=0.15", "facecolor": "white",
                            "edgecolor": colour, "linewidth": 0.6})


def legend(axes, labelled_lines, colours, shapes, numbered):
    """One entry per line in its colour, one per build in its shape, the
    failed series' mark, all neutral, and one per step by its number, in
    its line's colour; below the axes."""
    from matplotlib.lines import Line2D
    bounded, below = series_picture.bounded, series_picture.below
    handles = bounded([Line2D([], [], color=colour,
                              label=series_picture.drawn_text(brief(label, LEGEND_CHARS)))
                       for (label, _, _), colour in zip(labelled_lines, colours)],
                      "lines", MOST_OF_EACH)
    handles += bounded([Line2D([], [], marker=shape, linestyle="none",
                               color=series_picture.BOX_COLOUR,
                               label=series_picture.drawn_text(
                                   brief("unknown build" if build is None else build,
                                         LEGEND_CHARS)))
                        for build, shape in shapes.items()], "builds", MOST_OF_EACH)
    if any(not point.counts for _, points, _ in labelled_lines for point in points):
        handles.append(Line2D([], [], marker=FAILED_MARKER, linestyle="none",
                              color=series_picture.BOX_COLOUR, label=FAILED_LABEL))
    handles += bounded([Line2D([], [], color=colour, linestyle=step_style(step), linewidth=1,
                               label=f"{number}: " + series_picture.drawn_text(
                                   brief(step.text, STEP_CHARS)))
                        for number, step, colour in numbered[:MOST_OF_EACH + 1]],
                       "steps, in the history's table", MOST_OF_EACH,
                       len(numbered))
    below(axes, handles, fontsize="x-small", chars=LEGEND_CHARS + STEP_CHARS)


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
    for (_, points, _), colour in zip(side_by_side(labelled_lines), colours):
        draw_line(axes, points, colour, shapes)
    numbered = numbered_steps(labelled_lines, colours)
    draw_steps(axes, numbered)
    locator = dates.AutoDateLocator()
    axes.xaxis.set_major_locator(locator)
    axes.xaxis.set_major_formatter(dates.ConciseDateFormatter(locator))
    axes.set_xlabel("date (UTC)")
    legend(axes, labelled_lines, colours, shapes, numbered)
    series_picture.fit_rate_axis(axes, zoom)
    axes.grid(axis="y", alpha=0.3)
    axes.set_title(TITLE)
    series_picture.fit_x_labels(figure, axes)
    return figure


def draw_history(labelled_lines, output, zoom=False):
    """Draw (label, points, steps) of each line into `output`, a .png or
    .svg file."""
    series_picture.save(lambda: picture(labelled_lines, zoom), output)
