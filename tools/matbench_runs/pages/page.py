"""The whole page: a title, a table of its sections that links to each
(links within the page only), the sections, and the one style sheet, inline,
for a screen of 1200 pixels and narrower and for paper. No script, no font,
picture or style from outside: the page is one file that can be mailed or
served as it is, and the same sections give the same bytes."""
from typing import NamedTuple

from .html import Markup, element, join
from .pictures import PAGE_STYLE
from .. import TOOL_VERSION

STYLE = Markup("\n".join((
    "body{font-family:sans-serif;color:#111;background:#fff;line-height:1.4;"
    "max-width:1140px;margin:0 auto;padding:1em 2em}",
    "h1{font-size:1.5em}h2{font-size:1.25em;border-bottom:1px solid #bbb;margin-top:1.6em}",
    "h3{font-size:1.05em}",
    "table{border-collapse:collapse;margin:.5em 0}",
    "th,td{border:1px solid #ccc;padding:.15em .5em;text-align:left;vertical-align:top}",
    "th{background:#f2f2f2}",
    ".figure{text-align:right;font-variant-numeric:tabular-nums;white-space:nowrap}",
    ".wide{overflow-x:auto;max-width:100%}",
    ".name{white-space:nowrap}",
    "pre.commands{white-space:pre;overflow-x:auto}",
    "details>summary{cursor:pointer;margin:.5em 0}",
    ".warnings li{color:#7a4100}",
    "pre{white-space:pre-wrap;overflow-wrap:anywhere;font-size:.9em}",
    "p,li,td{overflow-wrap:anywhere}",
    "svg.picture{display:block;max-width:100%;height:auto;margin:1em 0}",
    PAGE_STYLE,
    "nav ol{columns:2}",
    "@media print{nav{display:none}body{max-width:none;padding:0;font-size:10pt}"
    "h2,h3{break-after:avoid}svg.picture,tr{break-inside:avoid}"
    ".wide{overflow:visible}a{color:inherit;text-decoration:none}"
    "@page{margin:15mm}}",
)))


class Section(NamedTuple):
    """A part of the page: its heading and its HTML."""
    heading: str
    body: str


def anchor(position):
    """The id of the section at this position: chosen here, never taken
    from a file."""
    return f"s{position}"


def page(title, sections):
    """The page's HTML of its title and sections."""
    contents = element("nav", element("h2", "Contents"), element("ol", *(
        element("li", element("a", section.heading, href=f"#{anchor(position)}"))
        for position, section in enumerate(sections, 1))))
    body = join(element("section", element("h2", section.heading), section.body,
                        id=anchor(position))
                for position, section in enumerate(sections, 1))
    made = element("p", f"Made by matbench-runs {TOOL_VERSION}.", class_="made")
    head = element("head", element("meta", charset="utf-8"),
                   element("meta", name="viewport", content="width=device-width, initial-scale=1"),
                   element("title", title), element("style", STYLE))
    return ("<!DOCTYPE html>\n"
            + element("html", head, element("body", element("h1", title), contents, body, made),
                      lang="en") + "\n")

