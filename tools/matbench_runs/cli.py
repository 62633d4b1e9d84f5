"""The command line: `run`, `compare` and `plot`."""
import argparse
import math
import os
import signal
import sys

from . import EXIT_OK, EXIT_RUN_FAILED, EXIT_SIGNAL, EXIT_USAGE, UsageError
from . import context as machine
from . import compare, exports, files, interrupt, plot, series, stats
from .elf import short_name

# The files `run` can write: option, argument and writer.
EXPORTS = (("--json", "json", exports.write_json), ("--csv", "csv", exports.write_csv),
           ("--markdown", "markdown", exports.write_markdown))


def positive(text):
    """An argparse type: an integer of at least 1."""
    try:
        value = int(text)
    except ValueError:
        value = 0
    if value < 1:
        raise argparse.ArgumentTypeError(f"must be a whole number of at least 1, not {text!r}")
    return value


def seconds(text):
    """An argparse type: a number of seconds above 0."""
    try:
        value = float(text)
    except ValueError:
        value = math.nan
    if not (math.isfinite(value) and value > 0):
        raise argparse.ArgumentTypeError(f"must be a number of seconds above 0, not {text!r}")
    return value


def processor(text):
    """An argparse type: a processor number."""
    if not (text.isascii() and text.isdigit()):
        raise argparse.ArgumentTypeError(f"must be a processor number, not {text!r}")
    return int(text)


def parser():
    """The parser of the whole command line."""
    top = argparse.ArgumentParser(prog="matbench-runs", description=(
        "Series of matbench runs with the machine's context, statistics and warnings; "
        "their comparison and plots."))
    commands = top.add_subparsers(dest="command", required=True, metavar="COMMAND")
    run = commands.add_parser("run", help="run matbench several times and summarise the runs")
    run.add_argument("-n", "--runs", type=positive, default=10, help="number of runs (default 10)")
    run.add_argument("-c", "--cpu", type=processor, help="pin the runs to this processor")
    run.add_argument("--warmup", action="store_true", help="one run first that is not counted")
    run.add_argument("--timeout", metavar="SECONDS", type=seconds, default=series.TIMEOUT_SECONDS,
                     help="end a run that takes longer, and fail it "
                     f"(default {series.TIMEOUT_SECONDS:g})")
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
    return top


def main(argv, tool_dir):
    """Run the command; return its exit status."""
    interrupt.catch()
    try:
        try:
            return command(parser().parse_args(argv), tool_dir)
        finally:
            if sys.stdout is not None:
                sys.stdout.flush()
    except UsageError as error:
        print(f"matbench-runs: {error}", file=sys.stderr)
        return EXIT_USAGE
    except interrupt.Interrupted as ended:
        return ended.status
    except BrokenPipeError:
        # The reader went away: end as SIGPIPE would have ended the tool,
        # without a complaint when Python flushes the stream at exit.
        if sys.stdout is not None:
            os.dup2(os.open(os.devnull, os.O_WRONLY), sys.stdout.fileno())
        return EXIT_SIGNAL + signal.SIGPIPE


def command(arguments, tool_dir):
    """The command asked for; its exit status."""
    if arguments.command == "run":
        return command_run(arguments, tool_dir)
    if arguments.command == "compare":
        return command_compare(arguments)
    return command_plot(arguments)


def check_outputs(outputs, inputs):
    """Refuse, before any work, an output that could not be written, that
    another output names too, or that is an input. Both are lists of
    (what, path)."""
    for position, (what, path) in enumerate(outputs):
        for other, other_path in outputs[:position] + inputs:
            if files.same(path, other_path):
                raise UsageError(f"{what} {path} is the same file as {other} {other_path}")
        try:
            files.check(path)
        except OSError as error:
            raise UsageError(cannot_write(path, error)) from None


def cannot_write(path, error):
    """Why a file cannot be written, in one line."""
    return f"cannot write {path}: {error.strerror or error}"


def command_run(arguments, tool_dir):
    """`run`: the series, its summary and warnings, its files. The signals
    that end it are let in only while the runs go on: the files are written
    with what was measured, whenever a signal comes."""
    binary = series.find_binary(arguments.matbench, tool_dir)
    series.check_cpu(arguments.cpu)
    wanted = [(option, getattr(arguments, name), writer) for option, name, writer in EXPORTS
              if getattr(arguments, name) is not None]
    check_outputs([(option, path) for option, path, _ in wanted],
                  [("the matbench to run", binary)])
    context = machine.collect(binary, arguments.cpu, arguments.warmup, arguments.runs)
    runs, failed, interruption = [], None, None
    with interrupt.deferred() as mask:
        try:
            with interrupt.allowed(mask):
                failed = series.run_series(binary, arguments.runs, arguments.cpu,
                                           arguments.warmup, runs, arguments.timeout)
        except interrupt.Interrupted as signalled:
            interruption = signalled
        document = conclude(context, runs, failed, interruption)
        unwritten = []
        for _, path, writer in wanted:
            try:
                writer(path, document)
            except OSError as error:
                unwritten.append(cannot_write(path, error))
    print_series(document)
    for warning in document["warnings"]:
        print(f"warning: {warning}", file=sys.stderr)
    status = finish(document, failed, interruption)
    for line in unwritten:
        print(f"matbench-runs: {line}", file=sys.stderr)
    return EXIT_USAGE if unwritten else status


def conclude(context, runs, failed, interruption):
    """The document of the series as it ended: failed at a run, ended by a
    signal, or complete."""
    status = ("failed" if failed is not None else
              "complete" if interruption is None else "interrupted")
    context["load_average_after"] = machine.load_average()
    summary = stats.summarize(runs)
    warnings = stats.warnings(context, summary, runs)
    return exports.document(context, runs, summary, warnings, status,
                            interruption.name if status == "interrupted" else None)


def finish(document, failed, interruption):
    """Say how a series ended that did not end well; its exit status."""
    if failed is not None:
        total = document["context"]["runs_requested"]
        which = "the warm-up run" if failed["index"] == 0 else f"run {failed['index']} of {total}"
        print(f"matbench-runs: {which} failed: {failed['failure']}\n--- standard output:\n"
              f"{ended(failed['stdout'])}--- standard error:\n{ended(failed['stderr'])}",
              end="", file=sys.stderr)
        return EXIT_RUN_FAILED
    if document["status"] == "interrupted":
        print(f"matbench-runs: interrupted by {interruption.name}; the summary and the files "
              "hold the runs so far, marked incomplete", file=sys.stderr)
        return interruption.status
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
    return EXIT_OK


def command_plot(arguments):
    """`plot`: the series side by side in one picture."""
    check_outputs([("-o", arguments.output)], [("the series", path) for path in arguments.files])
    loaded = [exports.load(path) for path in arguments.files]
    plot.draw(arguments.files, loaded, arguments.output)
    print(f"wrote {arguments.output}")
    return EXIT_OK
