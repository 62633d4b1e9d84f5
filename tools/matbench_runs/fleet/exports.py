"""The fleet report: its table for the terminal, its JSON, CSV and Markdown
files, each written whole or not at all, and its JSON read back, checked,
for the picture."""
import csv
import io
import json

from .. import FORMAT, UsageError
from ..files import exports, atomic as files
from ..statistics.compare import shown
from ..files.elf import short_name
from .judge import KIND, MIN_PEERS, NOT_SENT, TOO_FEW, flagged, unusual
from ..files.received import Refused, is_name, read_document

CSV_FIELDS = ("node", "group", "median", "ratio", "flagged", "reason", "unusual", "runs",
              "warnings", "file")
HEADINGS = ("node", "group", "median GFLOPS", "ratio", "runs", "warnings", "status")


def copies_of(count):
    """'1 copy', '4 copies'."""
    return f"{count} copy" if count == 1 else f"{count} copies"


def group_words(group):
    """What a group's nodes share, in words: processor, build and copies."""
    build = group["build"]
    if build is None:
        made = short_name(group["compiler"])
    else:
        made = (f"{short_name(build['compiler'])}, revision {shown(build['revision'] or 'unknown')}"
                f", flags {shown(build['flags'] or 'unknown')}")
    model = shown(group["cpu_model"]) if group["cpu_model"] is not None else "unknown processor"
    return f"{model}; {made}; {copies_of(group['copies'])}"


def group_line(group):
    """A group's line above the table."""
    median = exports.number(group["median"])
    judged = "" if group["judged"] else f"; {TOO_FEW} (fewer than {MIN_PEERS} healthy nodes)"
    count = len(group["nodes"])
    return (f"group {group['id']}: {count} node{'s' if count > 1 else ''}, "
            f"median {median} GFLOPS{judged}: {group_words(group)}")


def state(node, group):
    """A node's state in words for the table."""
    if node["flagged"]:
        return f"FLAGGED: {node['reason']}"
    if node["unusual"]:
        return f"unusual: {100 * (node['ratio'] - 1):.1f}% above its group's median"
    return TOO_FEW if not group["judged"] else "ok"


def rows(document):
    """The table's rows: the nodes by ratio, then the missing ones."""
    groups = {group["id"]: group for group in document["groups"]}
    found = [[node["node"], str(node["group"]), exports.number(node["median"]),
              exports.number(node["ratio"]), str(sum(1 for _ in node["runs"])),
              str(len(node["warnings"])), state(node, groups[node["group"]])]
             for node in document["nodes"]]
    return found + [[name, "-", "-", "-", "-", "-", f"FLAGGED: {NOT_SENT}"]
                    for name in document["missing"]]


def table(document):
    """The lines printed on standard output."""
    count, flags = len(document["nodes"]), flagged(document)
    lines = [f"fleet: {count} node{'s' if count != 1 else ''} in {len(document['groups'])} "
             f"group{'s' if len(document['groups']) != 1 else ''}, tolerance "
             f"{document['tolerance']:g}%; {len(flags)} flagged"]
    lines += [group_line(group) for group in document["groups"]]
    found = [list(HEADINGS)] + rows(document)
    widths = [max(len(row[i]) for row in found) for i in range(len(HEADINGS) - 1)]
    for row in found:
        cells = [row[0].ljust(widths[0])] + [cell.rjust(width)
                                             for cell, width in zip(row[1:-1], widths[1:])]
        lines.append("  ".join(cells + [row[-1]]).rstrip())
    lines.append(f"flagged: {','.join(flags) or 'none'}")
    if unusual(document):
        lines.append(f"unusual: {','.join(unusual(document))}")
    return lines


def csv_rows(document):
    """One row per node, the missing ones included."""
    found = [[node["node"], node["group"], "" if node["median"] is None else node["median"],
              "" if node["ratio"] is None else node["ratio"], "yes" if node["flagged"] else "no",
              node["reason"] or "", "yes" if node["unusual"] else "no", len(node["runs"]),
              len(node["warnings"]), node["file"]] for node in document["nodes"]]
    return found + [[name, "", "", "", "yes", NOT_SENT, "no", 0, 0, ""]
                    for name in document["missing"]]


def write_csv(path, document):
    """The nodes as CSV."""
    stream = io.StringIO()
    writer = csv.writer(stream)
    writer.writerow(CSV_FIELDS)
    writer.writerows(csv_rows(document))
    files.write_text(path, stream.getvalue())


def markdown(document):
    """The report as Markdown: the groups, the nodes' table, the flagged."""
    lines = [exports.cell(table(document)[0]) + ".", ""]
    lines += [f"- {exports.cell(group_line(group))}" for group in document["groups"]]
    lines += ["", "| " + " | ".join(HEADINGS) + " |", "|---|---:|---:|---:|---:|---:|---|"]
    lines += ["| " + " | ".join(exports.cell(cell) for cell in row) + " |"
              for row in rows(document)]
    lines += ["", f"Flagged: {', '.join(flagged(document)) or 'none'}."]
    if unusual(document):
        lines.append(f"Unusual: {', '.join(unusual(document))}.")
    return "\n".join(lines) + "\n"


def write_markdown(path, document):
    """The Markdown report to a file."""
    files.write_text(path, markdown(document))


def write_json(path, document):
    """The fleet document as JSON."""
    files.write_text(path, json.dumps(document, indent=2, allow_nan=False) + "\n")


def is_fleet(path):
    """Whether the file is a fleet report (else something for the other
    readers, who say what is wrong with it)."""
    try:
        _, document = read_document(path)
    except Refused:
        return False
    return isinstance(document, dict) and document.get("kind") == KIND


def load(path):
    """A fleet report read back, with the fields the picture draws checked;
    UsageError otherwise. Another machine may have written it."""
    try:
        _, document = read_document(path)
    except Refused as refused:
        raise UsageError(str(refused)) from None
    if not isinstance(document, dict) or document.get("format") != FORMAT \
            or document.get("kind") != KIND:
        raise UsageError(f"{path} is not a matbench-runs fleet report")
    exports.check_version(path, document)
    try:
        check(document)
    except exports.Damage as damage:
        raise UsageError(f"{path}: damaged fleet report: {damage}") from None
    return document


def check(document):
    """Raise Damage where a field that the picture reads is of a wrong kind."""
    tolerance = exports.field(document, "tolerance", ("a number",))
    if not 0 <= tolerance < 100:
        raise exports.Damage(f"tolerance is {tolerance}, not a percentage below 100")
    ids = set()
    for position, group in enumerate(exports.field(document, "groups", ("a list",))):
        where = f"groups[{position}]."
        if not isinstance(group, dict):
            raise exports.Damage(f"groups[{position}] is {exports.kind(group)}, not an object")
        ids.add(exports.field(group, "id", ("a number",), where))
        exports.field(group, "judged", ("true or false",), where)
        exports.figure(group, "median", ("a number", "null"), where)
        exports.field(group, "cpu_model", ("a string", "null"), where)
        exports.field(group, "compiler", ("a string", "null"), where)
        exports.field(group, "build", ("an object", "null"), where)
    for position, node in enumerate(exports.field(document, "nodes", ("a list",))):
        check_node(node, position, ids)
    for position, name in enumerate(exports.field(document, "missing", ("a list",))):
        if not is_name(name):
            raise exports.Damage(f"missing[{position}] is not a node name")


def check_node(node, position, ids):
    """Raise Damage where a node's record is not one the picture can draw."""
    where = f"nodes[{position}]."
    if not isinstance(node, dict):
        raise exports.Damage(f"nodes[{position}] is {exports.kind(node)}, not an object")
    if not is_name(node.get("node")):
        raise exports.Damage(f"{where}node is not a node name")
    if exports.field(node, "group", ("a number",), where) not in ids:
        raise exports.Damage(f"{where}group is no group's id")
    for key in ("flagged", "unusual"):
        exports.field(node, key, ("true or false",), where)
    exports.field(node, "reason", ("a string", "null"), where)
    exports.figure(node, "ratio", ("a number", "null"), where)
    runs = exports.field(node, "runs", ("a list",), where)
    for index, rate in enumerate(runs):
        exports.figure({"rate": rate}, "rate", ("a number", "null"), f"{where}runs[{index}].")
