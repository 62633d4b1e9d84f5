"""`compare`: two series, or the programs of an interleaved run; the gate."""
import os
import sys

from .. import EXIT_OK, EXIT_USAGE
from ..comparison import interleaved_run, setting_differences, two_series
from ..comparison.gate_lines import gate_line
from ..documents import interleaved_file, kinds
from ..documents.taken import COMPARED
from ..files import dates
from ..statistics import gate
from ..statistics.intervals import LEVEL
from ..store import database, url
from ..text import printable
from .shared_options import STORED, db_option, percentage, quiet_option
from .terminal import print_warnings


def add_parser(commands):
    """The `compare` command's options."""
    cmp = commands.add_parser("compare", help="compare two series written with --json, or the "
                              "programs of an interleaved run")
    cmp.add_argument("first", metavar="A", help="a series file written with --json, or the id "
                     "of a stored series (its first hexadecimal digits, as history shows them)")
    cmp.add_argument("second", metavar="B", nargs="?", help="the same of the other series")
    db_option(cmp, "the default store; used for an A or B that is no file")
    quiet_option(cmp)
    cmp.add_argument("--fail-if-slower", type=percentage(zero=True), metavar="PCT",
                     help="exit with status 3 when B is slower than A by more than PCT percent "
                     "beyond doubt (the whole 95%% interval of B/A below 1 - PCT/100), 0 when "
                     "it is not (the interval above), 4 when the runs cannot tell")
    cmp.set_defaults(perform=perform)


def perform(arguments, tool_dir):
    """`compare`: two series' medians, ratio, U test and verdict, or each
    program of an interleaved run against the first; then the gate. Each
    line holds texts of the files: it is printed as one printable line."""
    moment = dates.now()
    first_name, first = compared(arguments.first, arguments.db, moment)
    warnings, level = [], LEVEL
    if arguments.second is None:
        lines = interleaved_run.interleaved_lines(first_name, first)
        gated = interleaved_run.interleaved_gate(first_name, first)
        level = interleaved_file.level_of(first)
    else:
        second_name, second = compared(arguments.second, arguments.db, moment)
        lines = two_series.compare_lines(first_name, first, second_name, second)
        gated = two_series.unpaired_gate(first_name, first, second_name, second)
        warnings = setting_differences.differences(first_name, first, second_name, second)
    for line in lines:
        print(printable.line(line))
    if not arguments.quiet:
        print_warnings(warnings)
    if arguments.fail_if_slower is None:
        return EXIT_OK
    return gated_status(gated, arguments.fail_if_slower, level)


def gated_status(gated, percent, level=LEVEL):
    """Gate each (B, A, A's rates, B's rates, whether paired) at PCT =
    `percent` on intervals at `level`, saying each decision; the command's
    status. `run` and `builds` gate their programs with it too."""
    decided = []
    for b, a, rates_a, rates_b, paired in gated:
        decision = gate.decide(rates_a, rates_b, percent, paired, level)
        if decision.status == EXIT_USAGE:
            print(f"matbench-runs: {printable.line(gate_line(decision, b, a))}", file=sys.stderr)
        else:
            print(printable.line(gate_line(decision, b, a)))
        decided.append(decision)
    return gate.status(decided)


def compared(argument, option, moment):
    """(name, document) of what `compare` is given: a file where one is
    named so, else the stored series of that id; checked at `moment`."""
    if os.path.exists(argument) or not database.HEX.fullmatch(argument):
        return argument, kinds.load(argument, moment, COMPARED)
    with database.opened(url.choose_url(option), create=False, write=False) as db:
        entry = db.find(argument)
    name = f"{STORED}{entry.id[:database.SHOWN_ID]}"
    return name, kinds.checked(name, entry.document, moment, COMPARED)
