"""The figures of a `limits` run as a table of min, median and max and the
ratios of the medians (printed, and in Markdown), as CSV (one row per
figure and round) and as JSON."""
import csv
import io
import re

from ..files import atomic
from ..documents.tables import cell, warning_lines
from ..documents.limits_file import CEILING_L2, CEILING_LLC, CORE_BOUND, GB_PER_S, GFLOPS, MEMORY_BOUND
from ..documents.limits_file import EXCEEDED, OUTSIDE_SHARE, PEAK_RSS, WIDEST_LOADS
from ..statistics.scaling import exceeds
from ..statistics.summary import median
from ..text.counted import cpus_of

LABEL_WIDTH = 52
NUMBER_WIDTH = 10
# The figures of the bounds program in the table's order, after the builds;
# the scalar streams come between the memory bound and its widest loads.
BOUND_ORDER = ((CORE_BOUND, GFLOPS), (MEMORY_BOUND, GFLOPS), (MEMORY_BOUND, GB_PER_S), None,
               (WIDEST_LOADS, GB_PER_S), (CEILING_L2, GFLOPS), (CEILING_LLC, GFLOPS))
STREAM_DISTANCE = re.compile(rf"{MEMORY_BOUND}, (?:no prefetch|prefetch ([0-9]+) B ahead)")
CSV_FIELDS = ("figure", "unit", "of", "round", "value", "limits_status", "exceeded")


def program_names(document, role):
    """The names of the programs of a role, in the document's order."""
    return [entry["name"] for entry in document["programs"] if entry["role"] == role]


def stream_rank(name):
    """Where a scalar stream goes among the others: by its prefetch
    distance, none first; None for another figure."""
    match = STREAM_DISTANCE.fullmatch(name)
    if match is None:
        return None
    return int(match.group(1) or 0)


def ordered(document):
    """(label, values) of each figure and ratio in the table's order: the
    shipped builds, the plain builds, the bounds, the ratios per round, and
    the outside share and peak RSS of each shipped build."""
    return [(label, values) for label, _, values in ordered_units(document)]


def ordered_units(document):
    """(label, unit, values) of each row of `ordered`, its unit None for a
    ratio."""
    figures = {(entry["name"], entry["unit"], entry["of"]): entry["values"]
               for entry in document["figures"]}
    scalar = {entry["name"]: entry["scalar"] for entry in document["programs"]}
    rows = []
    for role in ("shipped", "plain"):
        for name in program_names(document, role):
            label = name if scalar[name] is not False else f"{name} (not scalar form)"
            rows.append((f"{label} {GFLOPS}", GFLOPS, figures.get((name, GFLOPS, None))))
    streams = sorted((stream_rank(name), name, unit) for name, unit, of in figures
                     if of is None and stream_rank(name) is not None)
    for place in BOUND_ORDER:
        if place is None:
            rows += [(f"  {name} {unit}", unit, figures[(name, unit, None)])
                     for _, name, unit in streams]
        else:
            rows.append((f"{place[0]} {place[1]}", place[1], figures.get((*place, None))))
    rows += [(f"{entry['name']}, per round" + marked(document, entry["name"]), None,
              entry["values"]) for entry in document["ratios"]]
    for name in program_names(document, "shipped"):
        for figure, unit in ((OUTSIDE_SHARE, "%"), (PEAK_RSS, "MB")):
            rows.append((f"{figure} {unit} ({name})", unit, figures.get((figure, unit, name))))
    return [(label, unit, [value for value in values if value is not None])
            for label, unit, values in rows if values is not None
            and any(value is not None for value in values)]


def marked(document, name):
    """The mark of a ratio that exceeds its bound or ceiling, else nothing."""
    return f" {EXCEEDED}" if name in document.get("exceeded", []) else ""


def spread(values):
    """(min, median, max) of a non-empty list."""
    return min(values), median(values), max(values)


def heading(document):
    """The lines before the table: the machine, the compilers, the rounds,
    what was left out."""
    context = document["context"]
    compilers = "; ".join(f"{name}: {line}" if line else name
                          for name, line in context["compilers"].items())
    requested, done = context["runs_requested"], len(document["rounds"])
    rounds = f"{requested}" if done == requested else f"{done} of {requested}"
    lines = [f"machine: {context['cpu_model'] or 'unknown'}, "
             f"{cpus_of(len(context['allowed_cpus']))} available to the run",
             f"compilers: {compilers}",
             f"rounds: {rounds}, interleaved" + (f", pinned to CPU {context['pinned_cpu']}"
                                                 if context["pinned_cpu"] is not None else "")]
    lines += [f"left out: {line}" for line in document["left_out"]]
    return lines


def medians_lines(document):
    """The ratios of the medians, one line each."""
    width = max((len(entry["name"]) for entry in document["medians"]), default=0) + 1
    return [f"medians: {(entry['name'] + ':').ljust(width)} "
            + ("unknown" if entry["value"] is None else f"{entry['value']:.3f}")
            + (f" {EXCEEDED}" if exceeds(entry["value"], 1.0) and marked(document, entry["name"])
               else "")
            for entry in document["medians"]]


def table(document):
    """The lines printed: the heading, the table and the ratios of the medians."""
    lines = heading(document)
    lines.append(f"{'figure':<{LABEL_WIDTH}} " + " ".join(
        f"{title:>{NUMBER_WIDTH}}" for title in ("min", "median", "max")))
    for label, values in ordered(document):
        lines.append(f"{label:<{LABEL_WIDTH}} " + " ".join(
            f"{value:{NUMBER_WIDTH}.3f}" for value in spread(values)))
    found = medians_lines(document)
    return lines + ([""] + found if found else [])


def write_csv(path, document):
    """One row per figure or ratio and round, in the table's order of
    figures; every row carries the run's status."""
    stream = io.StringIO()
    writer = csv.writer(stream, lineterminator="\n")
    writer.writerow(CSV_FIELDS)
    entries = document["figures"] + [dict(entry, unit="ratio", of=None)
                                     for entry in document["ratios"]]
    for entry in entries:
        over = entry["unit"] == "ratio" and marked(document, entry["name"])
        for position, value in enumerate(entry["values"], 1):
            writer.writerow((entry["name"], entry["unit"], entry["of"] or "", position,
                             "" if value is None else repr(value), document["status"],
                             "yes" if over and exceeds(value, 1.0) else ""))
    atomic.write_text(path, stream.getvalue())


def markdown(document):
    """The table and the ratios of the medians in Markdown."""
    lines = [f"**matbench limits** ({document['status']}): " + "; ".join(
        cell(line) for line in heading(document)), "",
        "| figure | min | median | max |", "|---|---:|---:|---:|"]
    lines += [f"| {cell(label.strip())} | " + " | ".join(f"{value:.3f}" for value in spread(values))
              + " |" for label, values in ordered(document)]
    found = medians_lines(document)
    lines += [""] + [f"- {cell(line)}" for line in found] if found else []
    lines += warning_lines(lines, [cell(line) for line in document["warnings"]])
    return "\n".join(lines) + "\n"


def write_markdown(path, document):
    """Write the Markdown table to a file."""
    atomic.write_text(path, markdown(document))
