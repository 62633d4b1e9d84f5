"""What `run`, `scale` and `builds` show on the terminal: the summary and
the warnings, how a measurement ended, and which of its files or the store
could not be written."""
import sys

from .. import EXIT_OK, EXIT_RUN_FAILED, EXIT_USAGE
from ..text import printable
from ..files.elf import short_name
from ..text import cpus
from ..documents import tables
from ..documents import series_file
from ..documents import interleaved_file
from ..documents import curve_file
from ..comparison import interleaved_run
from ..text import counted


def say(text):
    """A line of progress on standard error, in place of the rounds' own
    line where that is shown."""
    print(("\r\033[K" if sys.stderr.isatty() else "") + text, file=sys.stderr, flush=True)


def ended_with(ended, quiet=False):
    """Show the document of a session that ended, say how it ended and
    which files could not be written; the exit status. `quiet` leaves the
    warnings out."""
    show(ended.document, quiet)
    status = report_ending(ended.document, ended.failed, ended.interruption)
    for line in ended.unwritten:
        print(f"matbench-runs: {line}", file=sys.stderr)
    return EXIT_USAGE if ended.unwritten else status


def show(document, quiet=False):
    """The summary on standard output, the warnings on standard error
    unless `quiet`."""
    if curve_file.is_scale(document):
        print_scale(document)
        warnings = document["warnings"]
    elif interleaved_file.is_interleaved(document):
        print_interleaved(document)
        warnings = [f"{names}: {warning}" for names, warning in tables.grouped(
            [(part["name"], warning) for part in document["programs"]
             for warning in part["warnings"]])] + document["warnings"]
    else:
        print_series(document)
        warnings = document["warnings"]
    if not quiet:
        print_warnings(warnings)


def print_warnings(warnings):
    """Each warning on standard error, in one printable line."""
    for warning in warnings:
        print(f"warning: {printable.line(warning)}", file=sys.stderr)


def failed_run(document, failed):
    """The failed run in words: which run of which program."""
    position, record = failed
    total = document["context"]["runs_requested"]
    if curve_file.is_scale(document):
        name = counted.step_name(document["steps"][position]["copies"])
        if record["index"] == 0:
            return f"the warm-up run of {name}"
        return f"the run of {name} in round {record['index']} of {total}"
    if not interleaved_file.is_interleaved(document):
        return "the warm-up run" if record["index"] == 0 else f"run {record['index']} of {total}"
    name = document["programs"][position]["name"]
    if record["index"] == 0:
        return f"the warm-up run of {name}"
    return f"the run of {name} in round {record['index']} of {total}"


def report_ending(document, failed, interruption):
    """Say how a run ended that did not end well; its exit status."""
    if failed is not None:
        record = failed[1]
        print(f"matbench-runs: {failed_run(document, failed)} failed: {record['failure']}\n"
              f"--- standard output:\n{line_ended(record['stdout'])}"
              f"--- standard error:\n{line_ended(record['stderr'])}", end="", file=sys.stderr)
        return EXIT_RUN_FAILED
    if document["status"] == "interrupted":
        print(f"matbench-runs: interrupted by {interruption.name}; the summary and the files "
              "hold the runs so far, marked incomplete", file=sys.stderr)
        return interruption.status
    return EXIT_OK


def line_ended(text):
    """Output shown as it was, with a line feed after its last line."""
    return text if not text or text.endswith("\n") else text + "\n"


def built(context):
    """'GCC 12.2.0' of the context's compiler, with the build type where
    the binary describes its build: 'GCC 12.2.0, Release'."""
    build = context.get("build")
    kind = build.get("build_type") if isinstance(build, dict) else None
    name = short_name(context["compiler"])
    return f"{name}, {kind}" if isinstance(kind, str) and kind else name


def print_series(document):
    """The series on standard output: what ran where, and the summary."""
    context = document["context"]
    print(f"matbench: {context['binary']} ({built(context)}){tables.pinned(context)}")
    print(f"machine: {tables.machine_line(context)}")
    print(series_file.status_line(document).replace("**", ""))
    print_stopped(document)
    if document["summary"] is not None:
        print_table(document["summary"])
        if tables.copy_count(context) is not None:
            for line in series_file.copies_lines(context, document["summary"]):
                print(line)


def print_stopped(document):
    """Why a series of a chosen precision stopped."""
    if document["stopped"] is not None:
        print(f"stopped: {document['stopped']}")


def print_table(summary):
    """A summary's figures as a table."""
    print(f"{'':8} {'min':>9} {'median':>9} {'mean':>9} {'max':>9} {'stddev':>9} {'CV %':>6}")
    for row in tables.summary_rows(summary):
        print(f"{row[0]:8} " + " ".join(f"{cell:>9}" for cell in row[1:-1]) + f" {row[-1]:>6}")


def print_interleaved(document):
    """An interleaved run on standard output: what ran where, a summary per
    program and each program against the first."""
    context = document["context"]
    print(f"matbench, interleaved{tables.pinned(context)}:")
    for part, built in zip(document["programs"], tables.part_builds(document)):
        print(f"  {part['name']}: {part['binary']} ({built})")
    print(f"machine: {tables.machine_line(context)}")
    print(interleaved_file.status_line(document).replace("**", ""))
    print_stopped(document)
    for part in document["programs"]:
        print(f"{part['name']}:")
        if part["summary"] is not None:
            print_table(part["summary"])
    for entry in document["paired"]:
        for line in interleaved_run.entry_lines(entry):
            print(line)


def print_scale(document):
    """The curve on standard output: what ran where, and a line per step."""
    context = document["context"]
    print(f"matbench: {context['binary']} ({built(context)}), copies on "
          f"{cpus.cpus_text(context['copy_cpus'])} in the order the steps take them")
    print(f"machine: {tables.machine_line(context)}")
    print(curve_file.status_line(document).replace("**", ""))
    rows = curve_file.scale_rows(document)
    widths = [max(len(row[column]) for row in rows) for column in range(len(rows[0]))]
    for row in rows:
        print("  ".join(cell.rjust(width) for cell, width in zip(row, widths)).rstrip())
    print(curve_file.knee_line(document))
