"""Where the results of `run` and `scale` go: the summary and warnings on the
terminal, the files asked for and the store; and how a command says what
it could not write."""
import sys

from .. import EXIT_OK, EXIT_RUN_FAILED, EXIT_USAGE, UsageError
from ..files import atomic
from ..text import printable
from ..store import database, url as store_url
from ..files.elf import short_name
from ..text.counted import step_name
from ..text.cpus import cpus_text
from ..documents import kinds
from ..documents import tables
from ..documents import series_file
from ..documents import interleaved_file
from ..documents import curve_file
from ..comparison import interleaved_run
from ..files import machine_context


# The files `run` can write: option, argument and writer.
EXPORTS = (("--json", "json", kinds.write_json), ("--csv", "csv", kinds.write_csv),
           ("--markdown", "markdown", kinds.write_markdown))


# How a stored series is named where a file's path would be.
STORED = "stored:"


def quiet_option(command):
    """--quiet, of the commands that show progress or warnings."""
    command.add_argument("-q", "--quiet", action="store_true",
                         help="print only the result and the errors: no progress, no warnings")


def check_outputs(outputs, inputs):
    """Refuse, before any work, an output that could not be written, that
    another output names too, or that is an input. Both are lists of
    (what, path)."""
    for position, (what, path) in enumerate(outputs):
        for other, other_path in outputs[:position] + inputs:
            if atomic.same(path, other_path):
                raise UsageError(f"{what} {path} is the same file as {other} {other_path}")
        try:
            atomic.check(path)
        except OSError as error:
            raise UsageError(cannot_write(path, error)) from None


def cannot_write(path, error):
    """Why a file cannot be written, in one line."""
    return f"cannot write {path}: {error.strerror or error}"


def check_store(option):
    """The store that a run keeps its series in, opened once before the
    first run so that a store that cannot be used is found at once; None
    where no store is named."""
    url = store_url.given_url(option)
    if url is not None:
        with database.opened(url):
            pass
    return url


def keep(url, document):
    """Keep the document in the store if one is named; why it could not
    be kept, as write_all says it of files."""
    if url is None:
        return []
    try:
        with database.opened(url) as db:
            db.add([document])
    except UsageError as error:
        return [f"the series was not kept: {error}"]
    return []


def wanted_files(arguments):
    """(option, path, writer) of each file asked for."""
    return [(option, getattr(arguments, name), writer) for option, name, writer in EXPORTS
            if getattr(arguments, name) is not None]


def write_all(wanted, document):
    """Write the document to every file wanted; why each that could not be
    written was not."""
    unwritten = []
    for _, path, writer in wanted:
        try:
            writer(path, document)
        except OSError as error:
            unwritten.append(cannot_write(path, error))
    return unwritten


def ended_with(document, failed, interruption, unwritten, quiet=False):
    """Show the document, say how it ended and which files could not be
    written; the exit status. `quiet` leaves the warnings out."""
    show(document, quiet)
    status = finish(document, failed, interruption)
    for line in unwritten:
        print(f"matbench-runs: {line}", file=sys.stderr)
    return EXIT_USAGE if unwritten else status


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
        name = step_name(document["steps"][position]["copies"])
        if record["index"] == 0:
            return f"the warm-up run of {name}"
        return f"the run of {name} in round {record['index']} of {total}"
    if not interleaved_file.is_interleaved(document):
        return "the warm-up run" if record["index"] == 0 else f"run {record['index']} of {total}"
    name = document["programs"][position]["name"]
    if record["index"] == 0:
        return f"the warm-up run of {name}"
    return f"the run of {name} in round {record['index']} of {total}"


def finish(document, failed, interruption):
    """Say how a run ended that did not end well; its exit status."""
    if failed is not None:
        record = failed[1]
        print(f"matbench-runs: {failed_run(document, failed)} failed: {record['failure']}\n"
              f"--- standard output:\n{ended(record['stdout'])}"
              f"--- standard error:\n{ended(record['stderr'])}", end="", file=sys.stderr)
        return EXIT_RUN_FAILED
    if document["status"] == "interrupted":
        print(f"matbench-runs: interrupted by {interruption.name}; the summary and the files "
              "hold the runs so far, marked incomplete", file=sys.stderr)
        return interruption.status
    return EXIT_OK


def after_runs(context, steal_before):
    """The machine's figures once the runs have ended: the time stolen from
    it during them and its load."""
    context["steal_seconds"] = machine_context.steal_seconds(steal_before,
                                                           machine_context.steal_ticks())
    context["load_average_after"] = machine_context.load_average()


def status_of(failed, interruption):
    """A measurement's status: failed at a run, ended by a signal, or complete."""
    return "failed" if failed is not None else "complete" if interruption is None else "interrupted"


def ended(text):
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
          f"{cpus_text(context['copy_cpus'])} in the order the steps take them")
    print(f"machine: {tables.machine_line(context)}")
    print(curve_file.status_line(document).replace("**", ""))
    rows = curve_file.scale_rows(document)
    widths = [max(len(row[column]) for row in rows) for column in range(len(rows[0]))]
    for row in rows:
        print("  ".join(cell.rjust(width) for cell, width in zip(row, widths)).rstrip())
    print(curve_file.knee_line(document))
