"""The fleet report: its document made from the judge's verdicts, its
table for the terminal, its JSON, CSV and Markdown files, each written
whole or not at all, and its JSON read back, checked, for the picture."""
import datetime
import io
import json

from .. import FORMAT, VERSION, UsageError
from ..files import atomic, dates
from ..text import printable
from ..text.printable import shown
from ..text.counted import copy_word
from ..files.elf import short_name
from .judge import BAD_STATES, BELOW_BASELINE, DEFAULT_MAX_AGE, MIN_PEERS, NOT_SENT, STATES, TOO_FEW
from .judge import DEFAULT_ALPHA, DEFAULT_MAX_WALL_RATIO, DEFAULT_TOLERANCE
from .judge import aged, baseline_check, judged_groups, natural, node_entry, node_record
from .nodelist import compressed
from ..files.received import Refused, is_name, read_document
from ..text import numbers
from ..documents import kinds
from ..documents import versions
from ..documents.taken import BASELINE, FLEET, kind_of
from ..files import fields
from ..files import spreadsheet
from ..files import decoding
from ..documents import tables

# The kind of the fleet report's JSON document.
KIND = FLEET
CSV_FIELDS = ("node", "group", "state", "median", "ratio", "wall_ratio", "steal_seconds",
              "p_value", "flagged", "reason", "unusual", "runs", "warnings", "file", "age_hours")
HEADINGS = ("node", "group", "median GFLOPS", "ratio", "wall", "runs", "warnings", "state")
# A drain's reason: this long at most, from these characters; the rest of
# a reason, which may hold another machine's text, is cut or replaced.
MAX_REASON = 100
DRAIN_PREFIX = "matbench: "
# Drains for more than this share of the judged nodes are not printed
# unless asked for: one fact of many nodes (a firmware, a kernel, a
# damaged baseline) is no reason to drain a tenth of a cluster.
DRAIN_SHARE = 0.10
# A group's states, as its record in an earlier report may hold them.
GROUP_STATES = ("ok", BELOW_BASELINE)
# Within double quotes the shell still reads these, so each is escaped;
# '!', a history expansion in an interactive bash, becomes '.'.
SHELL_SPECIAL = '"$`\\'
# The table's rows begin so, as no other line does: a drain line begins
# only where drain_commands begins one, whatever a node's file holds.
ROW_INDENT = "  "


def fleet_document(chosen, settings, expected=None, since=None, warnings=(), damaged=(),
                   baseline=None):
    """The fleet document of the series chosen for each node ({node:
    [Record, ...], newest first}) and the damaged files, judged; `settings`
    holds the tolerance, alpha, max_wall_ratio and max_age (hours; the
    default where it does not); `expected` names the nodes that should have
    reported; `baseline` maps key_text of a group to its earlier level
    ({"median", "date"})."""
    warnings = list(warnings)
    broken = {}
    for found in damaged:
        broken.setdefault(found.node, []).append(found)
    named = sorted(set(chosen) | {node for node in broken if node is not None}, key=natural)
    entries = [node_entry(node, chosen.get(node, []), broken.get(node, []), warnings)
               for node in named]
    max_age = settings.get("max_age", DEFAULT_MAX_AGE)
    aged(entries, max_age)
    groups = judged_groups(entries, settings)
    nodes = []
    for group, assessed, members in groups:
        baseline_check(group, baseline, settings["tolerance"])
        nodes += [node_record(entry, group, assessed.nodes.get(entry["node"]))
                  for entry in members]
    nodes += [node_record(entry, None, None) for entry in entries if entry["key"] is None]
    nodes.sort(key=lambda node: (node["ratio"] is not None, node["ratio"] or 0,
                                 natural(node["node"])))
    missing = [name for name in expected or () if name not in named]
    return {"format": FORMAT, "version": VERSION, "kind": KIND,
            "tolerance": settings["tolerance"], "alpha": settings["alpha"],
            "max_wall_ratio": settings["max_wall_ratio"], "max_age_hours": max_age,
            "since": None if since is None else since.isoformat(),
            "expected": None if expected is None else list(expected),
            "date": max((node["date"] for node in nodes if node["date"]), default=None,
                        key=datetime.datetime.fromisoformat),
            "groups": [group for group, _, _ in groups], "nodes": nodes, "missing": missing,
            "damaged": [{"file": found.path, "reason": found.reason}
                        for found in broken.get(None, [])],
            "warnings": warnings}


def node_states(chosen):
    """{node: state} of the series chosen for each node ({node: [Record,
    ...], newest first}), judged as `fleet` judges them by default."""
    document = fleet_document(chosen, {"tolerance": DEFAULT_TOLERANCE, "alpha": DEFAULT_ALPHA,
                                       "max_wall_ratio": DEFAULT_MAX_WALL_RATIO,
                                       "max_age": DEFAULT_MAX_AGE})
    return {node["node"]: node["state"] for node in document["nodes"]}


def flagged(document):
    """The names of the nodes whose state needs an operator, the missing
    ones included."""
    return [node["node"] for node in document["nodes"] if node["flagged"]] + document["missing"]


def below_baseline(document):
    """The groups below their baseline (reports of earlier versions have no
    group states)."""
    return [group for group in document["groups"] if group.get("state") == BELOW_BASELINE]


def failing(document):
    """Whether the report gives status 3: a node needs an operator, a group
    lies below its baseline, or a file of no node's is damaged."""
    return bool(flagged(document) or below_baseline(document) or document["damaged"])


def unusual(document):
    """The names of the nodes far above their group's median."""
    return [node["node"] for node in document["nodes"] if node["unusual"]]


def counted_copies(count):
    """'1 copy', '4 copies'."""
    return f"{count} {copy_word(count)}"


def group_words(group):
    """What a group's nodes share, in words: processor, build and copies."""
    build = group["build"]
    if build is None:
        made = short_name(group["compiler"])
    else:
        made = (f"{short_name(build['compiler'])}, revision {shown(build['revision'] or 'unknown')}"
                f", flags {shown(build['flags'] or 'unknown')}")
    model = shown(group["cpu_model"]) if group["cpu_model"] is not None else "unknown processor"
    return f"{model}; {made}; {counted_copies(group['copies'])}"


def group_line(group):
    """A group's line above the table."""
    median = numbers.number(group["median"])
    judged = "" if group["judged"] else f"; {TOO_FEW} (fewer than {MIN_PEERS} healthy nodes)"
    count = len(group["nodes"])
    below = (f"; {BELOW_BASELINE.upper()}: {group['reason']}"
             if group.get("state") == BELOW_BASELINE else "")
    return (f"group {group['id']}: {count} node{'s' if count > 1 else ''}, "
            f"median {median} GFLOPS{judged}{baseline_words(group)}{below}: "
            f"{group_words(group)}")


def state(node, group):
    """A node's state in words for the table: the state, in capitals where
    it gives status 3, and its reason."""
    word = node["state"].upper() if node["state"] in BAD_STATES else node["state"]
    if node["state"] == "unusual":
        return f"{word}: {100 * (node['ratio'] - 1):.1f}% above its group's median"
    if node["state"] == "ok" and group is not None and not group["judged"]:
        return f"{word}: {TOO_FEW}"
    return f"{word}: {node['reason']}" if node["reason"] else word


def wall_text(node):
    """The wall ratio of a node, with the steal time where recorded."""
    if node["wall_ratio"] is None:
        return "-"
    stolen = "" if node["steal_seconds"] is None else f" (steal {node['steal_seconds']:.1f} s)"
    return f"{node['wall_ratio']:.2f}{stolen}"


def rows(document):
    """The table's rows: the nodes by ratio, then the damaged files of no
    node, then the missing nodes."""
    groups = {group["id"]: group for group in document["groups"]}
    found = [[node["node"], "-" if node["group"] is None else str(node["group"]),
              "-" if node["state"] == "damaged" else numbers.number(node["median"]),
              "-" if node["state"] == "damaged" else numbers.number(node["ratio"]),
              wall_text(node), str(len(node["runs"])), str(len(node["warnings"])),
              state(node, groups.get(node["group"]))]
             for node in document["nodes"]]
    found += [["-", "-", "-", "-", "-", "-", "-", f"DAMAGED: {entry['reason']}"]
              for entry in document["damaged"]]
    return found + [[name, "-", "-", "-", "-", "-", "-", f"MISSING: {NOT_SENT[len('missing: '):]}"]
                    for name in document["missing"]]


def summary_line(document):
    """The table's first line: what was judged and how many need an operator."""
    count, flags = len(document["nodes"]), flagged(document)
    count_damaged = len(document["damaged"])
    damaged = (f", {count_damaged} damaged file{'s' if count_damaged != 1 else ''} of no node"
               if count_damaged else "")
    count_below = len(below_baseline(document))
    if count_below:
        damaged += (f", {count_below} group{'s' if count_below != 1 else ''} "
                    f"{BELOW_BASELINE}")
    return (f"fleet: {count} node{'s' if count != 1 else ''} in {len(document['groups'])} "
            f"group{'s' if len(document['groups']) != 1 else ''}, tolerance "
            f"{document['tolerance']:g}%, alpha {document['alpha']:g}, wall ratio at most "
            f"{document['max_wall_ratio']:g}; {len(flags)} flagged{damaged}")


def baseline_words(group):
    """A group's baseline in words, or nothing."""
    level = group.get("baseline")
    if level is None:
        return ""
    return (f"; baseline {numbers.number(level['median'])} GFLOPS of {level['date'][:10]} "
            f"(ratio {level['ratio']:.3f})")


def table(document):
    """The lines printed on standard output, each of them one printable
    line, beginning with a word or an indentation of the tool's."""
    document = printable.texts(document)
    lines = [summary_line(document)]
    lines += [group_line(group) for group in document["groups"]]
    found = [list(HEADINGS)] + rows(document)
    widths = [max(len(row[i]) for row in found) for i in range(len(HEADINGS) - 1)]
    for row in found:
        cells = [row[0].ljust(widths[0])] + [cell.rjust(width)
                                             for cell, width in zip(row[1:-1], widths[1:])]
        lines.append(ROW_INDENT + "  ".join(cells + [row[-1]]).rstrip())
    lines.append(f"flagged: {','.join(flagged(document)) or 'none'}")
    if unusual(document):
        lines.append(f"unusual: {','.join(unusual(document))}")
    return lines


def drain_reason(reason):
    """A reason for Slurm: printable ASCII, short, and quoted for the
    shell's double quotes."""
    text = DRAIN_PREFIX + printable.line(reason).replace("!", ".")
    if len(text) > MAX_REASON:
        text = text[:MAX_REASON - 3] + "..."
    return "".join("\\" + char if char in SHELL_SPECIAL else char for char in text)


def default_max_drains(document):
    """The most nodes drained unless asked for more: DRAIN_SHARE of the
    judged nodes, the missing ones included, and at least one."""
    return max(1, int(DRAIN_SHARE * (len(document["nodes"]) + len(document["missing"]))))


def to_drain(document):
    """{state: [node name, ...]} of the nodes whose state needs an
    operator, in the order of the states; only names the tool takes for
    node names, as every name in a drain line must be."""
    found = {}
    for node in document["nodes"]:
        if node["flagged"] and is_name(node["node"]):
            found.setdefault(node["state"], []).append(node["node"])
    missing = [name for name in document["missing"] if is_name(name)]
    if missing:
        found.setdefault("missing", []).extend(missing)
    return {state: found[state] for state in STATES if state in found}


def drain_commands(document, max_drains=None):
    """(lines, refusal): one scontrol line per state that needs an
    operator, draining its nodes as one host list in single quotes, which
    no shell expands; none, and why, where they would drain more than
    `max_drains` nodes (default_max_drains where None)."""
    limit = default_max_drains(document) if max_drains is None else max_drains
    states = to_drain(document)
    count = sum(len(names) for names in states.values())
    if count > limit:
        return [], (f"no drain commands: {count} nodes need an operator, more than the "
                    f"{limit} that --max-drains allows; see the table (a cause that many "
                    "nodes share is seldom in each node)")
    return [f"scontrol update NodeName='{compressed(names)}' State=DRAIN "
            f'Reason="{drain_reason(state)}"' for state, names in states.items()], None


def csv_rows(document):
    """One row per node, the missing ones and the damaged files included."""
    def cell(value):
        return "" if value is None else value
    found = [[node["node"], cell(node["group"]), node["state"], cell(node["median"]),
              cell(node["ratio"]), cell(node["wall_ratio"]), cell(node["steal_seconds"]),
              cell(node["p_value"]), "yes" if node["flagged"] else "no", node["reason"] or "",
              "yes" if node["unusual"] else "no", len(node["runs"]), len(node["warnings"]),
              node["file"], cell(node.get("age_hours"))] for node in document["nodes"]]
    found += [["", "", "damaged", "", "", "", "", "", "yes", entry["reason"], "no", 0, 0,
               entry["file"], ""] for entry in document["damaged"]]
    return found + [[name, "", "missing", "", "", "", "", "", "yes", NOT_SENT, "no", 0, 0, "", ""]
                    for name in document["missing"]]


def write_csv(path, document):
    """The nodes as CSV."""
    stream = io.StringIO()
    writer = spreadsheet.SpreadsheetWriter(stream)
    writer.writerow(CSV_FIELDS)
    writer.writerows(csv_rows(document))
    atomic.write_text(path, stream.getvalue())


def markdown(document):
    """The report as Markdown: the groups, the nodes' table, the flagged."""
    document = printable.texts(document, printable.markdown_text)
    lines = [tables.cell(table(document)[0]) + ".", ""]
    lines += [f"- {tables.cell(group_line(group))}" for group in document["groups"]]
    lines += ["", "| " + " | ".join(HEADINGS) + " |", "|---|---:|---:|---:|---:|---:|---:|---|"]
    lines += ["| " + " | ".join(tables.cell(cell) for cell in row) + " |"
              for row in rows(document)]
    lines += ["", f"Flagged: {', '.join(flagged(document)) or 'none'}."]
    if unusual(document):
        lines.append(f"Unusual: {', '.join(unusual(document))}.")
    return "\n".join(lines) + "\n"


def write_markdown(path, document):
    """The Markdown report to a file."""
    atomic.write_text(path, markdown(document))


def write_json(path, document):
    """The fleet document as JSON."""
    atomic.write_text(path, json.dumps(document, indent=2, allow_nan=False) + "\n")


def read_report(path):
    """The JSON document of a file of the tool's read back, with the limit
    for one: a fleet report of any size a site has, not a series file's."""
    return read_document(path, kinds.MAX_REPORT_BYTES, kinds.REPORT)[1]


def is_fleet(path):
    """Whether the file is a fleet report (else something for the other
    readers, who say what is wrong with it)."""
    try:
        document = read_report(path)
    except Refused:
        return False
    return isinstance(document, dict) and document.get("kind") == KIND


def load(path, moment=None, taken=BASELINE):
    """A fleet report read back, with the fields the picture draws checked
    and its date no later than `moment`, the command's (else now), beyond
    the clocks' skew; UsageError otherwise, a file of another kind refused
    as the reader `taken` refuses it. Another machine may have written it,
    and named it."""
    name = printable.line(path)
    try:
        document = read_report(path)
    except Refused as refused:
        raise UsageError(str(refused)) from None
    if kind_of(document) != KIND:
        raise UsageError(taken.refusal(name, document))
    versions.check_version(name, document)
    try:
        check_fleet(document, moment)
    except decoding.Damage as damage:
        raise UsageError(f"{name}: damaged fleet report: {damage}") from None
    return document


def check_fleet(document, moment=None):
    """Raise Damage where a field that the picture reads is of a wrong kind,
    or the report is dated later than `moment` (else now)."""
    date = fields.field(document, "date", ("a string", "null"), required=False)
    found = dates.future_problem(date, moment or dates.now())
    if found is not None:
        raise decoding.Damage(found)
    tolerance = fields.field(document, "tolerance", ("a number",))
    if not 0 <= tolerance < 100:
        raise decoding.Damage(f"tolerance is {tolerance}, not a percentage below 100")
    ids = set()
    for position, group in enumerate(fields.field(document, "groups", ("a list",))):
        where = f"groups[{position}]."
        if not isinstance(group, dict):
            raise decoding.Damage(f"groups[{position}] is {fields.kind(group)}, not an object")
        ids.add(fields.field(group, "id", ("a number",), where))
        fields.field(group, "judged", ("true or false",), where)
        fields.figure(group, "median", ("a number", "null"), where)
        if fields.field(group, "state", ("a string",), where, required=False) \
                not in GROUP_STATES + (None,):
            raise decoding.Damage(f"{where}state is not one of {', '.join(GROUP_STATES)}")
        level = fields.field(group, "baseline", ("an object", "null"), where, required=False)
        if level is not None:
            fields.figure(level, "median", ("a number",), f"{where}baseline.")
        fields.field(group, "cpu_model", ("a string", "null"), where)
        fields.field(group, "compiler", ("a string", "null"), where)
        build = fields.field(group, "build", ("an object", "null"), where)
        for key in ("compiler", "flags", "revision"):
            if build is not None:
                fields.field(build, key, ("a string", "null"), f"{where}build.", required=False)
        copies = fields.field(group, "copies", ("a number",), where, required=False)
        if copies is not None and (type(copies) is not int or copies < 1):
            raise decoding.Damage(f"{where}copies is {copies}, not a whole number of at least 1")
    for position, node in enumerate(fields.field(document, "nodes", ("a list",))):
        check_node(node, position, ids)
    for position, name in enumerate(fields.field(document, "missing", ("a list",))):
        if not is_name(name):
            raise decoding.Damage(f"missing[{position}] is not a node name")


def check_node(node, position, ids):
    """Raise Damage where a node's record is not one the picture can draw.
    Reports of earlier versions have no state; a damaged node may have no
    group."""
    where = f"nodes[{position}]."
    if not isinstance(node, dict):
        raise decoding.Damage(f"nodes[{position}] is {fields.kind(node)}, not an object")
    if not is_name(node.get("node")):
        raise decoding.Damage(f"{where}node is not a node name")
    found = fields.field(node, "state", ("a string",), where, required=False)
    if found is not None and found not in STATES:
        raise decoding.Damage(f"{where}state is not one of {', '.join(STATES)}")
    group = fields.field(node, "group", ("a number", "null"), where)
    if group not in ids and not (group is None and found == "damaged"):
        raise decoding.Damage(f"{where}group is no group's id")
    for key in ("flagged", "unusual"):
        fields.field(node, key, ("true or false",), where)
    fields.field(node, "reason", ("a string", "null"), where)
    fields.figure(node, "median", ("a number", "null"), where)
    fields.field(node, "date", ("a string", "null"), where, required=False)
    fields.figure(node, "ratio", ("a number", "null"), where)
    runs = fields.field(node, "runs", ("a list",), where)
    for index, rate in enumerate(runs):
        fields.figure({"rate": rate}, "rate", ("a number", "null"), f"{where}runs[{index}].")
