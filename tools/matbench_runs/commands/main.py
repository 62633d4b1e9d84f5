"""The command line: `run`, `scale`, `compare`, `plot`, `fleet`, `store`,
`history`, `limits`, `builds`, `show` and `report`, each a module of its own; the parser
gathers theirs."""
import argparse
import os
import signal
import sys

from .. import EXIT_SIGNAL, EXIT_USAGE, TOOL_VERSION, UsageError
from ..text import printable
from ..running import interrupt
from . import builds, compare, fleet, history, limits, plot, report, run, scale, show, store

# The commands in the order --help lists them; each module adds its parser,
# which names the function that performs it.
COMMANDS = (run, scale, compare, plot, fleet, store, history, limits, builds, show, report)


def parser():
    """The parser of the whole command line."""
    top = argparse.ArgumentParser(prog="matbench-runs", description=(
        "Series of matbench runs with the machine's context, statistics and warnings; "
        "their comparison and plots."))
    top.add_argument("--version", action="version", version=f"matbench-runs {TOOL_VERSION}")
    commands = top.add_subparsers(dest="command", required=True, metavar="COMMAND")
    for module in COMMANDS:
        module.add_parser(commands)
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
        # An error may end with the lines of a build's log: each is shown
        # printable.
        shown = "\n".join(printable.line(line) for line in str(error).split("\n"))
        print(f"matbench-runs: {shown}", file=sys.stderr)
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
    return arguments.perform(arguments, tool_dir)
