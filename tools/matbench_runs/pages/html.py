"""HTML made from text that may come from another machine: every text is
escaped as it goes in (quotes too, so that it is safe in an attribute), and
what this module builds is Markup, which goes in as it is. Nothing else
makes Markup from outside text."""
import html

# Elements that have no content and no end tag.
VOID = ("meta",)


class Markup(str):
    """HTML built here, safe to put in a page as it is."""


def escaped(value):
    """A value as HTML: Markup as it is, anything else escaped."""
    if isinstance(value, Markup):
        return value
    return Markup(html.escape(str(value), quote=True))


def join(parts, between=""):
    """Parts of HTML one after the other, each escaped unless Markup."""
    return Markup(between.join(escaped(part) for part in parts))


def element(tag, *children, **attributes):
    """<tag attributes>children</tag>; an attribute named with a trailing
    underscore (class_) loses it, one of None is left out."""
    shown = "".join(f' {name.rstrip("_")}="{escaped(value)}"'
                    for name, value in attributes.items() if value is not None)
    if tag in VOID:
        return Markup(f"<{tag}{shown}>")
    return Markup(f"<{tag}{shown}>{join(children)}</{tag}>")


def paragraphs(lines, class_=None):
    """A paragraph per line of text."""
    return join(element("p", line, class_=class_) for line in lines)


def bullet_list(lines, class_=None):
    """A list of lines; nothing for none."""
    if not lines:
        return Markup("")
    return element("ul", *(element("li", line) for line in lines), class_=class_)


def html_table(headings, rows, figures=(), names=()):
    """A table of a row of headings and rows of cells (each a text, or a
    (text, column span) pair for a cell across columns); the columns at the
    positions in `figures` hold numbers and are aligned to the right, those
    in `names` names, never broken across lines. It scrolls on its own
    where the page is narrower than it."""
    def cell(tag, value, position):
        content, span = value if isinstance(value, tuple) else (value, None)
        kind = "figure" if position in figures else "name" if position in names else None
        return element(tag, content, colspan=span, class_=kind if span is None else None)
    head = element("tr", *(cell("th", value, position) for position, value in enumerate(headings)))
    body = [element("tr", *(cell("td", value, position) for position, value in enumerate(row)))
            for row in rows]
    return element("div", element("table", element("thead", head), element("tbody", *body)),
                   class_="wide")


def preformatted(lines):
    """Lines shown as the terminal shows them, in a fixed-width font."""
    return element("pre", "\n".join(lines))
