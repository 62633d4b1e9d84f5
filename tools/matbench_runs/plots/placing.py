"""Texts placed beside the points they name, none over another text, a
mark of the picture or another text's leader line. Every extent is the
renderer's; a text with no free place near its point is left out, for the
caller to count."""
import math
from typing import NamedTuple

# Room between a text and its point, and kept free around every text, in
# pixels.
GAP, PAD = 6.0, 2.0
# How far a text may move sideways from its point, in halves of its width,
# and how far from its point it may stand, in pixels: a longer leader line
# is not read.
MAX_SIDEWAYS = 6
MAX_LEADER = 90.0
# A leader line is drawn to a text further than this from its point, in
# pixels; it is checked against the texts at points this far apart.
LEADER_FROM, LEADER_STEP = 2.5 * GAP, 3.0
LEADER_COLOUR, LEADER_WIDTH = "grey", 0.6


class Callout(NamedTuple):
    """A text to place and the point it names, in data coordinates."""
    x: float
    y: float
    text: str


def grown(box, pad):
    """(x0, y0, x1, y1) widened by `pad` on every side."""
    return (box[0] - pad, box[1] - pad, box[2] + pad, box[3] + pad)


def overlaps(box, boxes):
    """Whether the box meets any of the boxes."""
    import numpy
    if len(boxes) == 0:
        return False
    found = numpy.asarray(boxes, dtype=float).reshape(-1, 4)
    return bool(numpy.any((found[:, 0] < box[2]) & (found[:, 2] > box[0])
                          & (found[:, 1] < box[3]) & (found[:, 3] > box[1])))


def inside(box, bounds):
    """Whether the box lies within the bounds."""
    return (box[0] >= bounds[0] and box[1] >= bounds[1] and box[2] <= bounds[2]
            and box[3] <= bounds[3])


def nearest(anchor, box):
    """The point of the box nearest the anchor."""
    return (min(max(anchor[0], box[0]), box[2]), min(max(anchor[1], box[1]), box[3]))


def distance(anchor, box):
    """How far the box lies from the anchor."""
    x, y = nearest(anchor, box)
    return math.hypot(x - anchor[0], y - anchor[1])


def candidates(anchor, width, height, bounds):
    """Boxes of this size beside the anchor, left and right of it, moved up
    or down by rows of their height and sideways by halves of their width,
    nearest first (left before right at the same distance): a fixed order,
    so that the same picture places its texts the same way."""
    step = height + PAD + 1
    rows = int((bounds[3] - bounds[1]) / step) + 1
    found = []
    for row in range(-rows, rows + 1):
        bottom = anchor[1] - height / 2 + row * step
        for shift in range(MAX_SIDEWAYS + 1):
            for left in (anchor[0] - GAP - width - shift * width / 2,
                         anchor[0] + GAP + shift * width / 2):
                found.append((left, bottom, left + width, bottom + height))
    found = [box for box in found if inside(box, bounds) and distance(anchor, box) <= MAX_LEADER]
    return sorted(found, key=lambda box: distance(anchor, box))


def leader(anchor, box):
    """Points along the line from the anchor to the box, LEADER_STEP apart."""
    end = nearest(anchor, box)
    count = max(1, int(math.hypot(end[0] - anchor[0], end[1] - anchor[1]) / LEADER_STEP))
    return [(anchor[0] + (end[0] - anchor[0]) * i / count,
             anchor[1] + (end[1] - anchor[1]) * i / count) for i in range(count + 1)]


def turn(a, b, c):
    """Which way the path a, b, c turns: 1 left, -1 right, 0 straight."""
    cross = (b[0] - a[0]) * (c[1] - a[1]) - (b[1] - a[1]) * (c[0] - a[0])
    return int(cross > 0) - int(cross < 0)


def intersect(first, second):
    """Whether two segments ((x, y), (x, y)) cross (touching ends do not)."""
    (a, b), (c, d) = first, second
    return turn(a, b, c) * turn(a, b, d) < 0 and turn(c, d, a) * turn(c, d, b) < 0


def crosses(points, boxes):
    """Whether any of the points lies in any of the boxes."""
    import numpy
    if len(points) == 0 or len(boxes) == 0:
        return False
    xs, ys = numpy.asarray(points, dtype=float).reshape(-1, 2).T[:, :, None]
    found = numpy.asarray(boxes, dtype=float).reshape(-1, 4).T[:, None, :]
    return bool(numpy.any((xs > found[0]) & (xs < found[2]) & (ys > found[1]) & (ys < found[3])))


def extent(artist, renderer):
    """The artist's box on the canvas as (x0, y0, x1, y1)."""
    box = artist.get_window_extent(renderer)
    return (box.x0, box.y0, box.x1, box.y1)


def fits(box, anchor, taken):
    """Whether a text's box is free of the marks, texts and leader lines
    `taken` holds, and its own leader line of the texts and the other
    leader lines."""
    texts = taken["texts"] + (-PAD, -PAD, PAD, PAD)
    if overlaps(grown(box, PAD), taken["marks"]) or overlaps(box, texts) \
            or crosses(taken["leaders"], [box]):
        return False
    if distance(anchor, box) <= LEADER_FROM:
        return True
    own = (anchor, nearest(anchor, box))
    return not crosses(leader(anchor, box)[1:], texts) \
        and not any(intersect(own, other) for other in taken["segments"])


def place_one(axes, callout, taken, style):
    """The callout's text at the nearest free place, with its leader line
    where it stands off; None, with nothing drawn, where none is free."""
    import numpy
    renderer = axes.figure.canvas.get_renderer()
    to_data = axes.transData.inverted()
    anchor = tuple(axes.transData.transform((callout.x, callout.y)))
    text = axes.text(callout.x, callout.y, callout.text, ha="left", va="bottom",
                     parse_math=False, **style)
    first = extent(text, renderer)
    bounds = grown(extent(axes, renderer), -PAD)
    for box in candidates(anchor, first[2] - first[0], first[3] - first[1], bounds):
        text.set_position(tuple(to_data.transform(box[:2])))
        # Where the text lands, as the renderer draws it, is what must be free.
        drawn = extent(text, renderer)
        if inside(drawn, bounds) and fits(drawn, anchor, taken):
            taken["texts"] = numpy.vstack([taken["texts"], drawn])
            if distance(anchor, drawn) > LEADER_FROM:
                line = leader(anchor, drawn)
                taken["leaders"] = numpy.vstack([taken["leaders"], line])
                taken["segments"].append((anchor, line[-1]))
                ends = to_data.transform([line[0], line[-1]])
                axes.plot(ends[:, 0], ends[:, 1], color=LEADER_COLOUR, linewidth=LEADER_WIDTH,
                          zorder=style.get("zorder", 1) - 0.5, scalex=False, scaley=False)
            return text
    text.remove()
    return None


def place(axes, callouts, marks, style):
    """Place the callouts in turn, the first nearest their points, each
    clear of the marks ((x0, y0, x1, y1) on the canvas) and of the texts and
    leader lines before it; the Text artists of those placed. The axes'
    layout and limits must be final: the texts keep their places in data
    coordinates."""
    import numpy
    taken = {"marks": numpy.asarray(marks, dtype=float).reshape(-1, 4),
             "texts": numpy.empty((0, 4)), "leaders": numpy.empty((0, 2)), "segments": []}
    placed = []
    for callout in callouts:
        text = place_one(axes, callout, taken, style)
        if text is not None:
            placed.append(text)
    return placed
