"""The command line: `run`, `compare` and `plot`."""
import argparse
import signal
import sys

from . import EXIT_INTERRUPTED, EXIT_OK, EXIT_RUN_FAILED, EXIT_USAGE, TOOL_VERSION, UsageError
from . import context as machine
from . import compare, exports, plot, series, stats
from .elf import short_name


def positive(text):
    """An argparse type: an integer of at least 1."""
    try:
        value = int(text)
    except ValueError:
        value = 0
    if value < 1:
        raise argparse.ArgumentTypeError(f"must be a whole number of at least 1, not {text!r}")
    return value


def processor(text):
    """An argparse type: a processor number."""
    if not text.isdigit():
        raise argparse.ArgumentTypeError(f"must be a processor number, not {text!r}")
    return int(text)


def parser():
    """The parser of the whole command line."""
    top = argparse.ArgumentParser(prog="matbench-runs", description=(
        "Series of matbench runs with the machine's context, statistics and warnings; "
        "their comparison and plots."))
    top.add_argument("--version", action="version", version=f"matbench-runs {TOOL_VERSION}")
    commands = top.add_subparsers(dest="command", required=True, metavar="COMMAND")
    run = commands.add_parser("run", help="run matbench several times and summarise the runs")
    run.add_argument("-n", "--runs", type=positive, default=10, help="number of runs (default 10)")
    run.add_argument("-c", "--cpu", type=processor, help="pin the runs to this processor")
    run.add_argument("--warmup", action="store_true", help="one run first that is not counted")
    run.add_argument("--json", metavar="FILE", help="write the series as JSON")
    run.add_argument("--csv", metavar="FILE", help="write one CSV row per run")
    run.add_argument("--markdown", metavar="FILE", help="write a Markdown summary table")
    run.add_argument("matbench", nargs="?", help="the program to run (default: the matbench "
                     "beside this tool, else on PATH, else build/matbench)")
    cmp = commands.add_parser("compare", help="compare two series written with --json")
    cmp.add_argument("first", metavar="A.json")
    cmp.add_argument("second", metavar="B.json")
    drawing = commands.add_parser("plot", help="draw series written with --json side by side")
    drawing.add_argument("files", metavar="FILE.json", nargs="+")
    drawing.add_argument("-o", "--output", metavar="FILE", required=True,
                         help="the picture to write, .png or .svg")
    drawing.add_argument("--by-run", action="store_true",
                         help="each run's rate against its number, to show drift over time")
    drawing.add_argument("--zoom", action="store_true",
                         help="fit the rate axis to the data rather than start it at 0")
    return top


def main(argv, tool_dir):
    """Run the command; return its exit status."""
    arguments = parser().parse_args(argv)
    try:
        if arguments.command == "run":
            return command_run(arguments, tool_dir)
        if arguments.command == "compare":
            return command_compare(arguments)
        return command_plot(arguments)
    except UsageError as error:
        print(f"matbench-runs: {error}", file=sys.stderr)
        return EXIT_USAGE
    except KeyboardInterrupt:
        return EXIT_INTERRUPTED


def exports_wanted(arguments):
    """(writer, path) for every export asked for."""
    writers = ((exports.write_json, arguments.json), (exports.write_csv, arguments.csv),
               (exports.write_markdown, arguments.markdown))
    return [(writer, path) for writer, path in writers if path]


def check_writable(wanted):
    """Refuse before the series an export file that could not be written after it."""
    for _, path in wanted:
        try:
            with open(path, "a", encoding="utf-8"):
                pass
        except OSError as error:
            raise UsageError(f"cannot write {path}: {error.strerror}") from None


def command_run(arguments, tool_dir):
    """`run`: the series, its summary and warnings, its files."""
    binary = series.find_binary(arguments.matbench, tool_dir)
    series.check_cpu(arguments.cpu)
    wanted = exports_wanted(arguments)
    check_writable(wanted)
    context = machine.collect(binary, arguments.cpu, arguments.warmup, arguments.runs)
    runs, failed, status = [], None, "complete"
    steal_before = machine.steal_ticks()
    try:
        failed = series.run_series(binary, arguments.runs, arguments.cpu, arguments.warmup, runs)
    except KeyboardInterrupt:
        status = "interrupted"
    # A second Ctrl-C must not cut the files short.
    signal.signal(signal.SIGINT, signal.SIG_IGN)
    if failed is not None:
        status = "failed"
    context["load_average_after"] = machine.load_average()
    context["steal_seconds"] = machine.steal_seconds(steal_before, machine.steal_ticks())
    summary = stats.summarize(runs)
    warnings = stats.warnings(context, summary, runs)
    document = exports.document(context, runs, summary, warnings, status)
    for writer, path in wanted:
        try:
            writer(path, document)
        except OSError as error:
            raise UsageError(f"cannot write {path}: {error.strerror}") from None
    print_series(document)
    for warning in warnings:
        print(f"warning: {warning}", file=sys.stderr)
    return finish(document, failed)


def finish(document, failed):
    """Say how a series ended that did not end well; its exit status."""
    if failed is not None:
        total = document["context"]["runs_requested"]
        which = "the warm-up run" if failed["index"] == 0 else f"run {failed['index']} of {total}"
        print(f"matbench-runs: {which} failed: {failed['failure']}\n--- standard output:\n"
              f"{ended(failed['stdout'])}--- standard error:\n{ended(failed['stderr'])}",
              end="", file=sys.stderr)
        return EXIT_RUN_FAILED
    if document["status"] == "interrupted":
        print("matbench-runs: interrupted; the summary and the files hold the runs so far, "
              "marked incomplete", file=sys.stderr)
        return EXIT_INTERRUPTED
    return EXIT_OK


def ended(text):
    """Output shown as it was, with a line feed after its last line."""
    return text if not text or text.endswith("\n") else text + "\n"


def print_series(document):
    """The series on standard output: what ran where, and the summary."""
    context = document["context"]
    pinned = "" if context["pinned_cpu"] is None else f", pinned to CPU {context['pinned_cpu']}"
    print(f"matbench: {context['binary']} ({short_name(context['compiler'])}){pinned}")
    print(f"machine: {exports.machine_line(context)}")
    print(exports.status_line(document).replace("**", ""))
    if document["summary"] is None:
        return
    print(f"{'':8} {'min':>9} {'median':>9} {'mean':>9} {'max':>9} {'stddev':>9} {'CV %':>6}")
    for row in exports.summary_rows(document["summary"]):
        print(f"{row[0]:8} " + " ".join(f"{cell:>9}" for cell in row[1:-1]) + f" {row[-1]:>6}")


def command_compare(arguments):
    """`compare`: two series' medians, ratio, U test and verdict."""
    first = exports.load(arguments.first)
    second = exports.load(arguments.second)
    for line in compare.compare(arguments.first, first, arguments.second, second):
        print(line)
    for warning in compare.differences(arguments.first, first, arguments.second, second):
        print(f"warning: {warning}", file=sys.stderr)
    return EXIT_OK


def command_plot(arguments):
    """`plot`: the series side by side, or run by run, in one picture."""
    loaded = [exports.load(path) for path in arguments.files]
    plot.draw(arguments.files, loaded, arguments.output, by_run=arguments.by_run,
              zoom=arguments.zoom)
    print(f"wrote {arguments.output}")
    return EXIT_OK
