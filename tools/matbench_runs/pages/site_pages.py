"""The static site of a store: an index of its nodes and groups, with
their states in the newest fleet report and a small picture of each line;
a page per line, with its history, steps and pending change as `history`
finds them; the fleet's states night after night; and the newest fleet
report as `report` shows one. Each page is self-contained (the style
inline, no script, nothing from outside) and links only to the site's
other pages by relative names that this module makes: a line's page is
named by a digest of its key, never by a name from the store. Lines are
written as they come; the index keeps a short row of each."""
import hashlib
import json
import typing

from . import fleet_page, history_page
from .html import Markup, bullet_list, element, html_table, join, paragraphs
from .page import Section, page
from ..fleet import fleet_report, judge
from ..history import history_report
from ..plots import sparkline_picture
from ..text import numbers, printable

INDEX, FLEET, NIGHTS = "index.html", "fleet.html", "nights.html"
PAGES = ((INDEX, "nodes and lines"), (FLEET, "newest fleet report"),
         (NIGHTS, "fleet night after night"))
# A line's page: its key's digest, as many hexadecimal digits as keep two
# lines of a site apart.
LINE_PREFIX, DIGEST_CHARS = "line-", 24
# The newest medians of a line that the index draws.
SPARK_SERIES = 60
INDEX_HEADINGS = ("node", "group", "state", "line", "series", "level GFLOPS", "steps",
                  "newest", "rates", "page")
INDEX_FIGURES = (4, 5, 6)
NO_STATE = "not in the fleet report"
TITLE = "matbench-runs site"


class IndexRow(typing.NamedTuple):
    """What the index shows of a line: its node, its name, figures and
    words, its picture and its page."""
    node: str
    name: str
    series: int
    level: typing.Optional[float]
    steps: int
    newest: str
    picture: str
    page: str


def line_page_name(line):
    """The file of a line's page: a digest of its node, copies and
    program."""
    key = json.dumps([line.node, line.copies, line.program], ensure_ascii=True)
    digest = hashlib.sha256(key.encode("ascii")).hexdigest()[:DIGEST_CHARS]
    return f"{LINE_PREFIX}{digest}.html"


def links(current):
    """The section that links to the site's other pages."""
    return Section("site", element("ul", *(
        element("li", words if name == current else element("a", words, href=name))
        for name, words in PAGES)))


def site_page(title, current, sections):
    """A whole page of the site."""
    return page(f"{TITLE}: {title}", [links(current)] + sections)


def newest_words(line):
    """How a line stands now, in a few words."""
    if line.regressed:
        return "REGRESSED"
    if line.pending is not None:
        return history_report.pending_label(line.pending)
    return "no complete series" if line.baseline is None else "holds"


def line_page(line, alpha, where):
    """A line's page and its index row."""
    name = history_report.line_name(line)
    medians = [point.median for point in line.points]
    picture = Markup(sparkline_picture.svg(medians, large=True))
    body = join([paragraphs([f"of store {where}", history_report.line_verdict(line)]),
                 element("div", picture, role="img", **{
                             "aria-label": f"the median rate of each series of {name}, oldest first"}),
                 element("p", history_report.heading(line)),
                 history_page.line_table(line, alpha)])
    text = site_page(f"line {name}", None, [Section(f"history of {name}", body)])
    row = IndexRow(printable.line(line.node), name, len(line.points), line.level,
                   len(line.steps), newest_words(line),
                   sparkline_picture.svg(medians[-SPARK_SERIES:]), line_page_name(line))
    return text, row


def node_states(document):
    """{node: (state, group)} of a fleet report; {} without one."""
    if document is None:
        return {}
    return {node["node"]: (node["state"], node["group"]) for node in document["nodes"]}


def row_order(states):
    """The index's order: the lines of nodes that need an operator first,
    then regressed and pending lines, then by node."""
    def key(row):
        state = states.get(row.node, (None, None))[0]
        return (state not in judge.BAD_STATES, row.newest == "holds", judge.natural(row.node),
                row.name)
    return key


def index_cells(row, states):
    """A line's cells in the index."""
    state, group = states.get(row.node, (NO_STATE, None))
    return [row.node, "-" if group is None else str(group), state, row.name, str(row.series),
            numbers.number(row.level), str(row.steps), row.newest,
            element("span", Markup(row.picture), role="img",
                    **{"aria-label": f"the newest rates of {row.name}"}),
            element("a", "history", href=row.page)]


def group_counts(document):
    """Each group's line, with how many of its nodes are in each state."""
    counted = {}
    for node in document["nodes"]:
        found = counted.setdefault(node["group"], {})
        found[node["state"]] = found.get(node["state"], 0) + 1
    return [f"{fleet_report.group_line(group)} ({state_words(counted.get(group['id'], {}))})"
            for group in document["groups"]]


def state_words(counts):
    """'3 ok, 1 flagged' in the judge's order of states."""
    return ", ".join(f"{counts[state]} {state}" for state in judge.STATES if counts.get(state))


def index_page(rows, document, where, nights):
    """The index of the lines' rows, the newest fleet report (None without
    one) and how many nights the site shows."""
    states = node_states(document)
    nodes = len({row.node for row in rows})
    summary = [f"store {where}: {nodes} node{'' if nodes == 1 else 's'}, {len(rows)} "
               f"line{'' if len(rows) == 1 else 's'}, {nights} "
               f"night{'' if nights == 1 else 's'} of the fleet"]
    if document is None:
        summary.append("no usable series for a fleet report")
        groups = Markup("")
    else:
        summary.append(fleet_report.summary_line(document))
        groups = bullet_list(group_counts(document))
    ordered = sorted(rows, key=row_order(states))
    return site_page("nodes and lines", INDEX, [
        Section("store", paragraphs(summary)),
        Section("groups", groups),
        Section("lines", html_table(INDEX_HEADINGS, [index_cells(row, states) for row in ordered],
                                    INDEX_FIGURES))])


def nights_page(nights, where):
    """The page of (date, {state: nodes}) of each night, oldest first."""
    shown = [state for state in judge.STATES
             if any(counts.get(state) for _, counts in nights)]
    rows = [[date.isoformat(), str(sum(counts.values()))]
            + [str(counts.get(state, 0)) for state in shown] for date, counts in nights]
    figures = tuple(range(1, len(shown) + 2))
    words = (f"{len(nights)} night{'' if len(nights) == 1 else 's'} of store {where}, each "
             "judged as fleet judges its nodes' series by default; a night runs from noon "
             "to noon UTC and is named by its evening's date")
    return site_page("fleet night after night", NIGHTS, [Section("nodes in each state", join([
        paragraphs([words]),
        html_table(("night", "nodes") + tuple(shown), list(reversed(rows)), figures)]))])


def fleet_html(document, where):
    """The newest fleet report's page; None for no report."""
    if document is None:
        sections = [Section("fleet", paragraphs([f"store {where} holds no usable series "
                                                 "for a fleet report"]))]
    else:
        sections = fleet_page.sections(f"of store {where}", printable.texts(document), "f")
    return site_page("newest fleet report", FLEET, sections)


def write(site, lines, alpha, document, nights, where):
    """The site's pages written into `site` (files.site_directory.Site):
    a page per line as they come, the nights' page of (date, {state:
    nodes}) pairs, the fleet report's (None without one), the index."""
    rows = []
    for line in lines:
        text, row = line_page(line, alpha, where)
        site.write(row.page, text)
        rows.append(row)
    nights = list(nights)
    site.write(NIGHTS, nights_page(nights, where))
    site.write(FLEET, fleet_html(document, where))
    site.write(INDEX, index_page(rows, document, where, len(nights)))
    return len(rows)
