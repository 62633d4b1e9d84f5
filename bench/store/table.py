"""The benchmark's results as a Markdown table, a row per command of each
backend and size with its figure and peak resident memory, each against
its goal, then notes on what the commands found and why one failed."""
import typing

import goals

HEADER = ("backend", "series", "command", "measured", "goal", "verdict", "peak resident",
          "memory goal", "memory verdict")


class Row(typing.NamedTuple):
    """One command of one backend and size."""
    backend: str
    series: int
    command: str
    measured: str
    goal: goals.Verdict
    peak_bytes: typing.Optional[int]
    memory: goals.Verdict


def megabytes(count):
    """Bytes in MB, or '-' where nothing was measured."""
    return "-" if count is None else f"{count / goals.MEGABYTE:,.0f} MB"


def cell(text):
    """Text for a cell: its bars are not column breaks."""
    return str(text).replace("|", "\\|")


def line(cells):
    """One row of the Markdown table."""
    return "| " + " | ".join(cell(entry) for entry in cells) + " |"


def markdown(title, rows, notes):
    """The table under its title, then the notes as a list."""
    lines = [title, "", line(HEADER), "|" + "|".join("---" for _ in HEADER) + "|"]
    for row in rows:
        lines.append(line([row.backend, f"{row.series:,}", f"`{row.command}`", row.measured,
                           row.goal.goal, row.goal.verdict, megabytes(row.peak_bytes),
                           row.memory.goal, row.memory.verdict]))
    if notes:
        lines += [""] + [f"- {note}" for note in notes]
    return "\n".join(lines) + "\n"
