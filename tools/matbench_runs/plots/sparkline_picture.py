"""A line's rates as a small inline SVG: a polyline of its medians in the
order they came, drawn by hand rather than by Matplotlib, since a site
draws one for each of thousands of lines. Its only text is its figures,
as SVG text; nothing of a store or a file is in it."""
import math

from ..text import numbers

# The size of an index's picture and of a line page's, in pixels.
SMALL = (120, 24)
LARGE = (720, 180)
# Room for the figures of a large picture, left of it and above and below.
LABEL_WIDTH = 100
PAD = 4
FONT_SIZE = 11
# The least share of the highest rate that the picture's height spans:
# noise of a thousandth is not drawn as a cliff.
MIN_SPAN = 0.02
STROKE = "#1f5fa8"
NEWEST = "#b00020"


def rate(value):
    """A median that can be drawn: a finite number above 0, else None."""
    usable = isinstance(value, (int, float)) and not isinstance(value, bool)
    return float(value) if usable and math.isfinite(value) and value > 0 else None


def coordinates(values, left, top, width, height):
    """(x, y) of each usable value, x by its place among all values; the
    lowest value at the bottom and the highest at the top."""
    found = [(position, rate(value)) for position, value in enumerate(values)]
    found = [(position, value) for position, value in found if value is not None]
    if not found:
        return []
    low, high = span([value for _, value in found])
    spread = high - low
    across = max(len(values) - 1, 1)
    return [(left + width * position / across, top + height * (1 - (value - low) / spread))
            for position, value in found]


def span(values):
    """(low, high) of the picture's height: the values', widened about
    their middle to at least MIN_SPAN of the highest."""
    low, high = min(values), max(values)
    least = MIN_SPAN * high
    if high - low >= least:
        return low, high
    middle = (low + high) / 2
    return middle - least / 2, middle + least / 2


def points_text(places):
    """The points of a polyline."""
    return " ".join(f"{x:.1f},{y:.1f}" for x, y in places)


def svg(values, large=False):
    """The SVG element of a line's medians (None where a series has none),
    oldest first; the large one names the rates at its top and bottom."""
    width, height = LARGE if large else SMALL
    left = LABEL_WIDTH if large else PAD
    inner = (width - left - PAD, height - 2 * PAD - (2 * FONT_SIZE if large else 0))
    top = PAD + (FONT_SIZE if large else 0)
    places = coordinates(values, left, top, *inner)
    parts = [f'<svg class="spark" width="{width}" height="{height}" '
             f'viewBox="0 0 {width} {height}">']
    if places:
        parts.append(f'<polyline fill="none" stroke="{STROKE}" stroke-width="1.5" '
                     f'points="{points_text(places)}"/>')
        x, y = places[-1]
        parts.append(f'<circle cx="{x:.1f}" cy="{y:.1f}" r="2.5" fill="{NEWEST}"/>')
    if large:
        parts += labels(values, top, inner[1])
    parts.append("</svg>")
    return "".join(parts)


def labels(values, top, height):
    """The texts of a large picture: the rates at its top and its bottom,
    or that there is none."""
    usable = [value for value in map(rate, values) if value is not None]
    if not usable:
        return [f'<text x="{PAD}" y="{top + height / 2:.1f}" font-size="{FONT_SIZE}">'
                "no complete series with a rate</text>"]
    low, high = span(usable)
    return [f'<text x="{PAD}" y="{top + FONT_SIZE / 2:.1f}" font-size="{FONT_SIZE}">'
            f"{numbers.number(high)} GFLOPS</text>",
            f'<text x="{PAD}" y="{top + height:.1f}" font-size="{FONT_SIZE}">'
            f"{numbers.number(low)} GFLOPS</text>"]
