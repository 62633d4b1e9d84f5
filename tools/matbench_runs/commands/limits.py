"""`limits`: the shipped program by each compiler, its plain builds and the
machine's limits for its kernel, in interleaved rounds; the table, the
files and the store. From a source tree (--source, or the directory it is
run in) everything is built first, into the cache; installed, it measures
the installed programs and names what it left out."""
import os
import sys

from .. import EXIT_OK, EXIT_RUN_FAILED, EXIT_USAGE, TOOL_VERSION
from ..limits import builds, installed, measures, output, source
from ..running import interrupt, rounds, runcount, series
from .options import db_option, positive, processor, seconds
from .output import after_runs, check_outputs, check_store, ended as ended_text, keep, status_of
from .output import write_all
from ..documents import kinds
from ..documents import limits_file
from ..files import machine_context

DEFAULT_ROUNDS = 5
EXPORTS = (("--json", "json", kinds.write_json), ("--csv", "csv", output.write_csv),
           ("--markdown", "markdown", output.write_markdown))


def add_parser(commands):
    """The command's options."""
    limits = commands.add_parser("limits", help="the shipped program by each compiler against "
                                 "plain builds and the machine's limits for its kernel, in "
                                 "interleaved rounds")
    limits.add_argument("-n", "--rounds", type=positive, default=DEFAULT_ROUNDS,
                        help=f"rounds, each running every program once (default {DEFAULT_ROUNDS})")
    limits.add_argument("-c", "--cpu", type=processor, help="pin the runs to this processor")
    limits.add_argument("--source", metavar="DIR", help="the source tree to build from into "
                        "the cache (default: the current directory if it is one; else the "
                        "installed programs are measured)")
    limits.add_argument("--timeout", metavar="SECONDS", type=seconds,
                        default=series.TIMEOUT_SECONDS, help="end a run that takes longer, "
                        f"and fail it (default {series.TIMEOUT_SECONDS:g})")
    limits.add_argument("--json", metavar="FILE", help="write the figures as JSON")
    limits.add_argument("--csv", metavar="FILE", help="write one CSV row per figure and round")
    limits.add_argument("--markdown", metavar="FILE", help="write the table as Markdown")
    db_option(limits, "none")


def programs_of(arguments, tool_dir):
    """(programs, left out, compilers' version lines, cache directory or
    None): built from the source tree, else the installed ones."""
    directory = arguments.source
    if directory is None and source.is_source_tree(os.curdir):
        directory = os.curdir
    if directory is None:
        found, left_out, compilers = installed.programs(tool_dir)
        return found, left_out, compilers, None
    built = builds.build(source.checked(directory), os.environ)
    print(f"builds {'reused from' if built.reused else 'made in'} {built.directory}",
          file=sys.stderr)
    return built.programs, built.left_out, built.compilers, built.directory


def failed_run(measured, failed):
    """The failed run in words, with its output."""
    names, _, done = measured
    position, record = failed
    return (f"the run of {names[position]} in round {record['index']} of {done} failed: "
            f"{record['failure']}\n--- standard output:\n{ended_text(record['stdout'])}"
            f"--- standard error:\n{ended_text(record['stderr'])}")


def run(arguments, tool_dir):
    """`limits`: build (or find) the programs, run them in rounds, print
    the table, write the files and keep the document if asked."""
    series.check_cpu(arguments.cpu)
    wanted = [(option, getattr(arguments, name), writer) for option, name, writer in EXPORTS
              if getattr(arguments, name) is not None]
    check_outputs([(option, path) for option, path, _ in wanted], [])
    kept = check_store(arguments.db)
    programs, left_out, compilers, cache = programs_of(arguments, tool_dir)
    targets = measures.runners(programs, arguments.cpu)
    names = [name for name, _ in targets]
    context = {**machine_context.machine(arguments.cpu), "tool_version": TOOL_VERSION, "warmup": False,
               "runs_requested": arguments.rounds, "compilers": compilers,
               "source": None if cache is None else os.path.abspath(arguments.source or os.curdir),
               "cache": cache}
    own = [(program, machine_context.program(program.path)) for program in programs]
    runs, done, failed, interruption = [[] for _ in targets], [], None, None
    steal_before = machine_context.steal_ticks()
    with interrupt.deferred() as mask:
        try:
            with interrupt.allowed(mask):
                failed = rounds.run_rounds([(name, None) for name in names],
                                           runcount.Fixed(arguments.rounds), arguments.cpu,
                                           False, runs, done, [runner for _, runner in targets],
                                           timeout=arguments.timeout)
        except interrupt.Interrupted as signalled:
            interruption = signalled
        after_runs(context, steal_before)
        status = status_of(failed, interruption)
        found = limits_file.document(context, own, left_out,
                                  (names, dict(zip(names, runs)), done), status,
                                  None if interruption is None else interruption.name)
        unwritten = write_all(wanted, found) + keep(kept, found)
    return ended(found, (names, runs, arguments.rounds), failed, interruption, unwritten)


def ended(found, measured, failed, interruption, unwritten):
    """Print the table and how the run ended; the exit status."""
    for line in output.table(found):
        print(line)
    for warning in found["warnings"]:
        print(f"warning: {warning}", file=sys.stderr)
    status = EXIT_OK
    if failed is not None:
        print(f"matbench-runs: {failed_run(measured, failed)}", end="", file=sys.stderr)
        status = EXIT_RUN_FAILED
    elif interruption is not None:
        print(f"matbench-runs: interrupted by {interruption.name}; the table and the files "
              "hold the rounds so far, marked incomplete", file=sys.stderr)
        status = interruption.status
    for line in unwritten:
        print(f"matbench-runs: {line}", file=sys.stderr)
    return EXIT_USAGE if unwritten else status
