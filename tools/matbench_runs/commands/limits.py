"""`limits`: the shipped program by each compiler, its plain builds and the
machine's limits for its kernel, in interleaved rounds; the table, the
files and the store. From a source tree (--source, or the directory it is
run in) everything is built first, into the cache; installed, it measures
the installed programs and names what it left out."""
import functools
import os
import sys

from .. import EXIT_OK, EXIT_RUN_FAILED, EXIT_USAGE, TOOL_VERSION
from ..builds import source_tree
from ..limits import building, installed, measures, tabulated
from ..running import one_run, rounds, runcount, session
from .session_settings import settings_of
from .shared_options import db_option, at_least_one, processor, seconds
from .terminal import line_ended
from ..files import machine_context
from ..documents import kinds
from ..documents import limits_file

DEFAULT_ROUNDS = 5
EXPORTS = (("--json", "json", kinds.write_json), ("--csv", "csv", tabulated.write_csv),
           ("--markdown", "markdown", tabulated.write_markdown))


def add_parser(commands):
    """The command's options."""
    limits = commands.add_parser("limits", help="the shipped program by each compiler against "
                                 "plain builds and the machine's limits for its kernel, in "
                                 "interleaved rounds")
    limits.add_argument("-n", "--rounds", type=at_least_one, default=DEFAULT_ROUNDS,
                        help=f"rounds, each running every program once (default {DEFAULT_ROUNDS})")
    limits.add_argument("-c", "--cpu", type=processor, help="pin the runs to this processor")
    limits.add_argument("--source", metavar="DIR", help="the source tree to build from into "
                        "the cache (default: the current directory if it is one; else the "
                        "installed programs are measured)")
    limits.add_argument("--timeout", metavar="SECONDS", type=seconds,
                        default=one_run.TIMEOUT_SECONDS, help="end a run that takes longer, "
                        f"and fail it (default {one_run.TIMEOUT_SECONDS:g})")
    limits.add_argument("--json", metavar="FILE", help="write the figures as JSON")
    limits.add_argument("--csv", metavar="FILE", help="write one CSV row per figure and round")
    limits.add_argument("--markdown", metavar="FILE", help="write the table as Markdown")
    db_option(limits, "none")
    limits.set_defaults(perform=perform)


def programs_of(arguments, tool_dir):
    """(programs, left out, compilers' version lines, cache directory or
    None): built from the source tree, else the installed ones."""
    directory = arguments.source
    if directory is None and source_tree.is_source_tree(os.curdir):
        directory = os.curdir
    if directory is None:
        found, left_out, compilers = installed.programs(tool_dir)
        return found, left_out, compilers, None
    built = building.build(source_tree.checked(directory), os.environ)
    print(f"builds {'reused from' if built.reused else 'made in'} {built.directory}",
          file=sys.stderr)
    return built.programs, built.left_out, built.compilers, built.directory


def failed_run(measured, failed):
    """The failed run in words, with its output."""
    names, _, done = measured
    position, record = failed
    return (f"the run of {names[position]} in round {record['index']} of {done} failed: "
            f"{record['failure']}\n--- standard output:\n{line_ended(record['stdout'])}"
            f"--- standard error:\n{line_ended(record['stderr'])}")


def perform(arguments, tool_dir):
    """`limits`: build (or find) the programs, run them in rounds, print
    the table, write the files and keep the document if asked."""
    one_run.check_cpu(arguments.cpu)
    settings = settings_of(arguments, runcount.Fixed(arguments.rounds), [], EXPORTS)
    programs, left_out, compilers, cache = programs_of(arguments, tool_dir)
    targets = measures.runners(programs, settings.cpu)
    names = [name for name, _ in targets]
    context = {**machine_context.machine(settings.cpu), "tool_version": TOOL_VERSION,
               "warmup": False, "runs_requested": arguments.rounds, "compilers": compilers,
               "source": None if cache is None else os.path.abspath(arguments.source or os.curdir),
               "cache": cache}
    own = [(program, machine_context.program(program.path)) for program in programs]
    runs, done = [[] for _ in targets], []
    work = functools.partial(rounds.run_rounds, [(name, None) for name in names], settings,
                             runs, done, [runner for _, runner in targets])
    ended = session.measure(settings, context, work, functools.partial(
        limits_file.document, context, own, left_out, (names, dict(zip(names, runs)), done)))
    return show_ending(ended.document, (names, runs, arguments.rounds), ended.failed,
                       ended.interruption, ended.unwritten)


def show_ending(found, measured, failed, interruption, unwritten):
    """Print the table and how the run ended; the exit status."""
    for line in tabulated.table(found):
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
