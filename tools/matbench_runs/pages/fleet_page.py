"""The section of a fleet report, in the order an operator reads it: the
summary, the groups and the fleet in a picture; then the nodes that are not
ok, the worst first, with the drain commands as `fleet` writes them; then
the ok nodes, folded, which at a site are nearly all of them; the warnings
last. Node names are never broken across lines."""
from . import context_table, pictures
from .html import bullet_list, element, html_table, join, paragraphs
from .page import Section
from ..fleet import fleet_report
from ..fleet.judge import STATES
from ..plots import fleet_picture

FIGURES = (1, 2, 3, 4, 5, 6)
NAMES = (0,)
OK = "ok"


def node_word(count):
    """'1 node', '10,000 nodes'."""
    return f"{count:,} node{'s' if count != 1 else ''}"


def by_state(document):
    """{state: [node, ...]} of the nodes, each state's in the report's
    order (the lowest ratio to its group's median first)."""
    found = {}
    for node in document["nodes"]:
        found.setdefault(node["state"], []).append(node)
    return found


def state_rows(document, state, nodes):
    """The table's rows of one state: its nodes, and for the damaged and
    the missing states the damaged files of no node and the missing nodes."""
    return fleet_report.rows(dict(
        document, nodes=nodes, damaged=document["damaged"] if state == "damaged" else [],
        missing=document["missing"] if state == "missing" else []))


def worst_first(document, states):
    """The rows of every node not ok, in the order of the states, the one
    decided first (damaged, missing, ...) first."""
    found = []
    for state in STATES:
        if state != OK:
            found += state_rows(document, state, states.get(state, []))
    return found


def names_line(label, names):
    """'flagged: a, b' with each name kept on one line."""
    return element("p", f"{label}: ", join((element("span", name, class_="name")
                                             for name in names), ", ") if names else "none")


def drains(document):
    """The drain commands `fleet --drain-commands` prints, or why none."""
    lines, refusal = fleet_report.drain_commands(document)
    if refusal is not None:
        return paragraphs([refusal])
    if not lines:
        return join([])
    return join([paragraphs(["drain commands, as fleet --drain-commands prints them:"]),
                 element("pre", "\n".join(lines), class_="commands")])


def not_ok(document, states):
    """The nodes that are not ok, the worst first, and the drains."""
    found = worst_first(document, states)
    if not found:
        return paragraphs([f"every node ok ({node_word(len(states.get(OK, [])))})"])
    unusual = fleet_report.unusual(document)
    nodes = len(found) - len(document["damaged"])
    files = len(document["damaged"])
    damaged = f", and {files:,} damaged file{'s' if files != 1 else ''} of no node" if files else ""
    return join([
        element("h3", f"{node_word(nodes)} not ok{damaged}, the worst first"),
        html_table(fleet_report.HEADINGS, found, FIGURES, NAMES),
        names_line("flagged", fleet_report.flagged(document)),
        names_line("unusual", unusual) if unusual else "",
        drains(document)])


def folded(document, states):
    """The ok nodes' table, folded under a line that counts them."""
    nodes = states.get(OK, [])
    if not nodes:
        return join([])
    found = state_rows(document, OK, nodes)
    return element("details", element("summary", f"{node_word(len(nodes))} ok"),
                   html_table(fleet_report.HEADINGS, found, FIGURES, NAMES))


def body(document, prefix):
    """The report's section."""
    states = by_state(document)
    return join([
        paragraphs([fleet_report.summary_line(document)]),
        bullet_list([fleet_report.group_line(group) for group in document["groups"]]),
        pictures.svg(lambda: fleet_picture.fleet_picture(document), prefix,
                     "the fleet's nodes by group"),
        not_ok(document, states),
        folded(document, states),
        context_table.warnings_list(document.get("warnings"))])


def sections(name, document, prefix):
    """The report's one section."""
    return [Section(f"fleet {name}", body(document, prefix))]
