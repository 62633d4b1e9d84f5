"""What the summaries of every kind of document share: the machine in one
line, the summary's table, the warnings' list and how programs are named."""
import re

from ..files.decoding import Damage
from ..files.elf import short_name
from ..files.fields import field
from ..files.provenance import KEYS as BUILD_KEYS, build_label, program_label
from ..text import printable
from ..text.counted import copy_word, counted_noun
from ..text.cpus import cpus_text
from ..text.numbers import number


# The figures of a warning, which differ between warnings of one kind.
FIGURE = re.compile(r"\d+(?:\.\d+)?%?")


def copy_count(context):
    """The number of copies each run ran at once; None for a series of
    single runs (or a file that does not say)."""
    return context.get("copies")


def pinned(context):
    """', pinned to CPU c', ', N copies at once on CPUs ...', or nothing."""
    if copy_count(context) is not None:
        return (f", {copy_count(context)} {copy_word(copy_count(context))} at once on "
                f"{cpus_text(context['copy_cpus'])}")
    return "" if context["pinned_cpu"] is None else f", pinned to CPU {context['pinned_cpu']}"


def shown_program(name, context):
    """(name, build, compiler) of a program for program_label, from its
    context; a file's build field is checked as it is used."""
    build = context.get("build")
    build = build if isinstance(build, dict) and all(
        isinstance(build.get(key), str) for key in BUILD_KEYS) else None
    compiler = context.get("compiler")
    return name, build, short_name(compiler) if compiler or build is None else None


def labels(contexts):
    """How series shown together are named in tables and plots: host, build
    type and compiler, and what else tells their builds apart."""
    return program_label([shown_program(context.get("host") or "unknown host", context)
                          for context in contexts])


def part_builds(document):
    """How each program of an interleaved run is named after its name:
    build type and compiler, and what else tells their builds apart."""
    return build_label([shown_program(part["name"], part["context"])
                        for part in document["programs"]])


def unknown(value):
    """A context value in words."""
    return "unknown" if value is None else str(value)


def cores_text(count):
    """'1 physical core', '15 physical cores', 'unknown physical cores'."""
    if count is None:
        return "unknown physical cores"
    return counted_noun(count, "physical core", "physical cores")


def machine_line(context):
    """The machine of a series in one line."""
    memory = context.get("memory_bytes")
    memory = None if memory is None else f"{memory / (1 << 30):.1f} GiB"
    load = context.get("load_average_before")
    return (f"{unknown(context.get('host'))}, {unknown(context.get('cpu_model'))}, "
            f"{unknown(context.get('logical_cpus'))} logical / "
            f"{cores_text(context.get('physical_cores'))}, {unknown(memory)}, "
            f"Linux {unknown(context.get('kernel'))}, governor {unknown(context.get('governor'))}, "
            f"boost {unknown(context.get('boost'))}, huge pages "
            f"{unknown(context.get('transparent_huge_pages'))}, load average "
            f"{unknown(load and load[0])} before")


def summary_rows(summary):
    """(name, min, median, mean, max, stddev, CV%) for seconds and GFLOPS."""
    rows = []
    for name, key in (("seconds", "seconds"), ("GFLOPS", "gflops")):
        part = summary[key]
        cv = None if part["cv"] is None else 100 * part["cv"]
        rows.append([name] + [number(part[k]) for k in ("min", "median", "mean", "max", "stddev")]
                    + [number(cv, 1)])
    return rows


def grouped(named):
    """Warnings of one kind once, naming the series they concern: of
    (series' name, warning) pairs, (the names, as 'a, b', and the warning)
    of each kind, in the order the kinds first come. A kind is a warning's words with its
    figures left out; where the figures differ, the first series' stand in
    the line and the others' follow it."""
    kinds = {}
    for name, text in named:
        kinds.setdefault(FIGURE.sub("#", text), []).append((name, text))
    lines = []
    for members in kinds.values():
        names = ", ".join(dict.fromkeys(name for name, _ in members))
        first = FIGURE.findall(members[0][1])
        others = [f"{name}: {', '.join(own)}" for name, own in
                  ((name, [f for f, mine in zip(FIGURE.findall(text), first) if f != mine])
                   for name, text in members[1:]) if own]
        shown = f" (as of {members[0][0]}; {'; '.join(others)})" if others else ""
        lines.append((names, f"{members[0][1]}{shown}"))
    return lines


def warning_lines(lines, warnings):
    """The warnings as a list after what `lines` hold, or nothing."""
    if not warnings:
        return []
    # A blank line after a table; a paragraph has one already.
    return (["", "Warnings:", ""] if lines[-1] else ["Warnings:", ""]) + [f"- {w}" for w in warnings]


def stopped_lines(document):
    """Why a series of a chosen precision stopped, as a paragraph."""
    stopped = document.get("stopped")
    return [] if stopped is None else [f"Stopped: {stopped}.", ""]


def summary_table(summary):
    """The summary's Markdown table."""
    return (["| | min | median | mean | max | stddev | CV % |",
             "|---|---:|---:|---:|---:|---:|---:|"]
            + ["| " + " | ".join(row) + " |" for row in summary_rows(summary)])


def cell(text):
    """Text for a Markdown table's cell: its bars are not column breaks."""
    return printable.table_cell(str(text))


def check_machine_line(context):
    """Raise Damage where a field of the machine's line is of a wrong kind."""
    field(context, "memory_bytes", ("a number", "null"), "context.", required=False)
    load = field(context, "load_average_before", ("a list", "null"), "context.", required=False)
    if load and not isinstance(load[0], (int, float)):
        raise Damage("context.load_average_before holds no number first")
