"""Pictures inside the page: Matplotlib's SVG of a figure, made to be the
same bytes for the same input (a fixed salt for its ids, no date or other
metadata), and made fit to sit inline among others: without its prolog,
comments (Matplotlib writes a text there unescaped) and style sheet (which
the page's own holds), its ids prefixed so that two pictures' ids never
meet. Nothing of it is loaded from anywhere."""
import io
import re
import xml.etree.ElementTree as ElementTree

from .html import Markup, escaped
from ..plots import series_picture

# Matplotlib's metadata names its version, a date and links; None leaves
# each out, and with them the whole block.
METADATA = {"Date": None, "Creator": None, "Format": None, "Type": None}
PROLOG = re.compile(r"\A.*?(?=<svg\b)", re.DOTALL)
COMMENT = re.compile(r"<!--.*?-->\n?", re.DOTALL)
STYLE = re.compile(r"<style\b.*?</style>\n?", re.DOTALL)
IDENTITY = re.compile(r' id="([^"]*)"')
# References to an element of the picture itself, all there are in it.
REFERENCE = re.compile(r'(xlink:href="#|href="#|url\(#)([^")]*)')
# The style sheet Matplotlib puts in each picture, in the page's own.
PAGE_STYLE = "svg.picture *{stroke-linejoin:round;stroke-linecap:butt}"


class Unfit(Exception):
    """A picture that is no well-formed SVG once made fit: never shown."""


def svg(make, prefix, title):
    """The inline SVG of the figure that `make` returns, its ids beginning
    with `prefix` (letters and digits the page chose), named `title` for
    readers that do not see it."""
    plt = series_picture.pyplot()
    with plt.rc_context(series_picture.STYLE):
        figure = make()
        try:
            stream = io.BytesIO()
            figure.savefig(stream, dpi=series_picture.DPI, format="svg", metadata=METADATA)
        finally:
            plt.close(figure)
    return inline(stream.getvalue().decode("utf-8"), prefix, title)


def inline(text, prefix, title):
    """An SVG document as an element of a page."""
    text = STYLE.sub("", COMMENT.sub("", PROLOG.sub("", text)))
    ids = set(IDENTITY.findall(text))
    text = IDENTITY.sub(lambda match: f' id="{prefix}-{match.group(1)}"', text)
    text = REFERENCE.sub(lambda match: match.group(1) + (
        f"{prefix}-{match.group(2)}" if match.group(2) in ids else match.group(2)), text)
    try:
        ElementTree.fromstring(text)
    except ElementTree.ParseError as error:
        raise Unfit(f"the picture is no well-formed SVG: {error}") from None
    head = f'<svg class="picture" role="img" aria-label="{escaped(title)}"'
    return Markup(head + text.strip()[len("<svg"):])

