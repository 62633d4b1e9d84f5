"""The command line: `run`, `scale`, `compare`, `plot`, `fleet`, `store`
and `history`."""
import argparse
import functools
import math
import os
import signal
import sys

from . import EXIT_OK, EXIT_RUN_FAILED, EXIT_SIGNAL, EXIT_SLOWER, EXIT_USAGE, TOOL_VERSION
from . import UsageError
from . import context as machine
from . import aggregate, bound, compare, copies, exports, files, gate, interleaved, interrupt
from . import paired, plot, programs, rounds, runcount, scale, series, stats, topology
from . import fleet, fleetexports, fleetfiles, nodelist, store, storefiles, storeurl
from . import history, historyexports, historyplot
from . import limits_command
from .limits import installed
from .elf import short_name

# The files `run` can write: option, argument and writer.
EXPORTS = (("--json", "json", exports.write_json), ("--csv", "csv", exports.write_csv),
           ("--markdown", "markdown", exports.write_markdown))
# How a stored series is named where a file's path would be.
STORED = "stored:"
# The files `history` can write: option and argument.
HISTORY_EXPORTS = (("--json", "json"), ("--markdown", "markdown"))
# The files `fleet` can write.
FLEET_EXPORTS = (("--json", "json", fleetexports.write_json),
                 ("--csv", "csv", fleetexports.write_csv),
                 ("--markdown", "markdown", fleetexports.write_markdown))


def positive(text):
    """An argparse type: an integer of at least 1."""
    try:
        value = int(text)
    except ValueError:
        value = 0
    if value < 1:
        raise argparse.ArgumentTypeError(f"must be a whole number of at least 1, not {text!r}")
    return value


def percentage(zero):
    """An argparse type: a percentage below 100, and above 0 or, where
    `zero` allows it, 0 itself."""
    def parse(text):
        try:
            value = float(text)
        except ValueError:
            value = math.nan
        if not (0 < value < 100 or (zero and value == 0)):
            raise argparse.ArgumentTypeError(
                f"must be a percentage {'from' if zero else 'above'} 0 to below 100, "
                f"not {text!r}")
        return value
    return parse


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


def node_list(text):
    """An argparse type: the node names of a list in Slurm's syntax."""
    try:
        return nodelist.expand(text)
    except UsageError as error:
        raise argparse.ArgumentTypeError(str(error)) from None


def moment(text):
    """An argparse type: a date or time in ISO 8601 (2026-12-22,
    2026-12-22T10:00), in UTC unless it says otherwise."""
    value = fleetfiles.parse_time(text)
    if value is None:
        raise argparse.ArgumentTypeError("must be a date or time such as 2026-12-22 or "
                                         f"2026-12-22T10:00, not {text!r}")
    return value


def db_option(command, default):
    """The --db option of a command that uses the store; `default` says
    what it uses without one."""
    command.add_argument("--db", metavar="URL", help="the results store, sqlite:///PATH or "
                         "postgresql://[USER@]HOST[:PORT]/DATABASE (default: the MATBENCH_DB "
                         f"environment variable, else {default})")


def store_parser(commands):
    """The `store` command's options."""
    keep = commands.add_parser("store", help="keep series files written before in the results "
                               "store, each once")
    keep.add_argument("results", metavar="RESULTS", nargs="+",
                      help="files written with --json, and directories of them")
    db_option(keep, storeurl.default_url())


def history_parser(commands):
    """The `history` command's options."""
    past = commands.add_parser("history", help="each host's stored series over time: the "
                               "steps of their level, what changed at each, and regressions "
                               "against the accepted baseline")
    db_option(past, storeurl.default_url())
    past.add_argument("--host", metavar="H", help="only the series of this node")
    past.add_argument("--build", metavar="TEXT",
                      help="only the series whose build description contains TEXT")
    past.add_argument("--since", type=moment, metavar="DATE",
                      help="only the series begun at or after DATE")
    past.add_argument("--threshold", type=percentage(zero=False), metavar="PCT",
                      default=history.THRESHOLD, help="a step is a change of level by more than "
                      f"PCT percent (default {history.THRESHOLD:g})")
    past.add_argument("--hold", type=positive, metavar="N", default=history.HOLD,
                      help="a step holds for N series in a row, its first included "
                      f"(default {history.HOLD})")
    past.add_argument("--fail-on-regression", action="store_true",
                      help="exit with status 3 when a line's level lies more than the "
                      "threshold below its baseline's")
    past.add_argument("--accept", action="store_true", help="make the newest complete series "
                      "of each line shown its baseline")
    past.add_argument("--json", metavar="FILE", help="write the history as JSON")
    past.add_argument("--markdown", metavar="FILE", help="write the tables as Markdown")


def fleet_parser(commands):
    """The `fleet` command's options."""
    flock = commands.add_parser("fleet", help="judge the series of many nodes against their "
                                "peers and name the slow and the failed ones")
    flock.add_argument("results", metavar="RESULTS", nargs="*",
                       help="series files written with --json, and directories of them "
                       "(default: the store's series)")
    flock.add_argument("--tolerance", type=percentage(zero=True), metavar="PCT",
                       default=fleet.DEFAULT_TOLERANCE, help="flag a node more than PCT percent "
                       f"below its group's median (default {fleet.DEFAULT_TOLERANCE:g})")
    flock.add_argument("--expect", type=node_list, metavar="NODELIST",
                       help="the nodes that should have reported, as n[1-16],gpu[01-04]; "
                       "one without a usable series is flagged as missing")
    flock.add_argument("--since", type=moment, metavar="DATE",
                       help="every series begun at or after DATE counts, not only each node's "
                       "newest")
    flock.add_argument("--json", metavar="FILE", help="write the report as JSON")
    flock.add_argument("--csv", metavar="FILE", help="write one CSV row per node")
    flock.add_argument("--markdown", metavar="FILE", help="write the report as Markdown")
    db_option(flock, "the default store, when no RESULTS are given; with --db or without "
              "RESULTS the store's series count too")


def parser():
    """The parser of the whole command line."""
    top = argparse.ArgumentParser(prog="matbench-runs", description=(
        "Series of matbench runs with the machine's context, statistics and warnings; "
        "their comparison and plots."))
    top.add_argument("--version", action="version", version=f"matbench-runs {TOOL_VERSION}")
    commands = top.add_subparsers(dest="command", required=True, metavar="COMMAND")
    run = commands.add_parser("run", help="run matbench several times and summarise the runs; "
                              "several programs in interleaved rounds")
    run.add_argument("-n", "--runs", type=positive, help="number of runs, or of rounds when "
                     f"interleaved (default {runcount.DEFAULT_RUNS})")
    run.add_argument("--precision", type=percentage(zero=False), metavar="PCT",
                     help="run until the 95%% interval of the median (of every median ratio, "
                     "when interleaved) lies within PCT percent of it")
    run.add_argument("--min-runs", type=positive, metavar="N", help="with --precision: at "
                     f"least N runs or rounds (default {runcount.MIN_RUNS})")
    run.add_argument("--max-runs", type=positive, metavar="N", help="with --precision: at "
                     f"most N runs or rounds (default {runcount.MAX_RUNS})")
    run.add_argument("-c", "--cpu", type=processor, help="pin the runs to this processor")
    run.add_argument("--copies", type=positive, metavar="N", help="run N copies at once, each "
                     "pinned to a processor of its own (by default one per physical core), "
                     "and count their summed rate")
    run.add_argument("--cpus", metavar="LIST", help="the copies' processors, one copy each, "
                     "such as 0-3,8")
    run.add_argument("--warmup", action="store_true",
                     help="one run (one round) first that is not counted")
    run.add_argument("--timeout", metavar="SECONDS", type=seconds, default=series.TIMEOUT_SECONDS,
                     help="end a run that takes longer, and fail it "
                     f"(default {series.TIMEOUT_SECONDS:g})")
    run.add_argument("--json", metavar="FILE", help="write the series as JSON")
    run.add_argument("--csv", metavar="FILE", help="write one CSV row per run")
    run.add_argument("--markdown", metavar="FILE", help="write a Markdown summary table")
    run.add_argument("matbench", nargs="*", metavar="MATBENCH",
                     help="the program to run (default: the matbench beside this tool, else on "
                     "PATH, else build/matbench); several, each [NAME=]PATH, run interleaved")
    curve = commands.add_parser("scale", help="runs of copies at once at counts from one up: "
                                "the throughput against the copies, its knee and bound")
    curve.add_argument("-n", "--rounds", type=positive, default=scale.DEFAULT_ROUNDS,
                       help="rounds, each running every step once "
                       f"(default {scale.DEFAULT_ROUNDS})")
    curve.add_argument("--steps", metavar="LIST", help="the copy counts, such as 1,2,4,6,8 "
                       "(default: 1, 2, 4, ... and the number of processors)")
    curve.add_argument("--cpus", metavar="LIST", help="the processors, in the order the steps "
                       "take them (default: one per physical core, across nodes and packages)")
    curve.add_argument("--bound", metavar="PROGRAM", nargs="?", const=installed.FOUND,
                       help="the memory-bound program (without PROGRAM: the installed or "
                       "built memory_bound), run once on each step's processors before the "
                       "rounds")
    curve.add_argument("--warmup", action="store_true",
                       help="one round first that is not counted")
    curve.add_argument("--timeout", metavar="SECONDS", type=seconds,
                       default=series.TIMEOUT_SECONDS, help="end a run that takes longer, and "
                       f"fail it (default {series.TIMEOUT_SECONDS:g})")
    curve.add_argument("--json", metavar="FILE", help="write the curve as JSON")
    curve.add_argument("--csv", metavar="FILE", help="write one CSV row per run")
    curve.add_argument("--markdown", metavar="FILE", help="write a Markdown summary table")
    curve.add_argument("matbench", nargs="?", metavar="MATBENCH", help="the program to run "
                       "(default: the matbench beside this tool, else on PATH, else "
                       "build/matbench)")
    cmp = commands.add_parser("compare", help="compare two series written with --json, or the "
                              "programs of an interleaved run")
    cmp.add_argument("first", metavar="A", help="a series file written with --json, or the id "
                     "of a stored series (its first hexadecimal digits, as history shows them)")
    cmp.add_argument("second", metavar="B", nargs="?", help="the same of the other series")
    db_option(cmp, "the default store; used for an A or B that is no file")
    cmp.add_argument("--fail-if-slower", type=percentage(zero=True), metavar="PCT",
                     help="exit with status 3 when B is slower than A by more than PCT percent "
                     "beyond doubt (the whole 95%% interval of B/A below 1 - PCT/100)")
    drawing = commands.add_parser("plot", help="draw series written with --json side by side, "
                                  "scaling curves, a fleet report, or the store's history")
    drawing.add_argument("files", metavar="FILE.json", nargs="*")
    drawing.add_argument("-o", "--output", metavar="FILE", required=True,
                         help="the picture to write, .png or .svg")
    drawing.add_argument("--by-run", action="store_true",
                         help="each run's rate against its number, to show drift over time")
    drawing.add_argument("--zoom", action="store_true",
                         help="fit the rate axis to the data rather than start it at 0")
    drawing.add_argument("--history", action="store_true",
                         help="the store's series over time instead of files")
    db_option(drawing, "the default store; with --history")
    drawing.add_argument("--host", metavar="H", help="with --history: only this node's series")
    drawing.add_argument("--since", type=moment, metavar="DATE",
                         help="with --history: only the series begun at or after DATE")
    db_option(run, "none")
    db_option(curve, "none")
    fleet_parser(commands)
    store_parser(commands)
    history_parser(commands)
    limits_command.add_parser(commands)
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
    if arguments.command == "scale":
        return command_scale(arguments, tool_dir)
    if arguments.command == "compare":
        return command_compare(arguments)
    if arguments.command == "fleet":
        return command_fleet(arguments)
    if arguments.command == "store":
        return command_store(arguments)
    if arguments.command == "history":
        return command_history(arguments)
    if arguments.command == "limits":
        return limits_command.run(arguments, tool_dir)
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


def chosen_programs(given, tool_dir):
    """(name, binary) of each program to run: the default matbench alone
    when none is given."""
    if not given:
        return [(None, series.find_binary(None, tool_dir))]
    split = [programs.split_argument(text) for text in given]
    binaries = [series.find_binary(path, tool_dir) for _, path in split]
    return list(zip(programs.names(binaries, [name for name, _ in split]), binaries))


def command_run(arguments, tool_dir):
    """`run`: the series or interleaved run, its summary and warnings, its
    files. The signals that end it are let in only while the runs go on: the
    files are written with what was measured, whenever a signal comes."""
    rule = runcount.choose(arguments.runs, arguments.precision, arguments.min_runs,
                           arguments.max_runs)
    chosen = chosen_programs(arguments.matbench, tool_dir)
    series.check_cpu(arguments.cpu)
    cpus = topology.for_run(arguments.copies, arguments.cpus, arguments.cpu)
    if len(chosen) > 1 and cpus is not None:
        raise UsageError("copies run one program: run each program's copies in a series of its "
                         "own")
    if len(chosen) > 1:
        paired.wilcoxon_test()
    wanted = wanted_files(arguments)
    check_outputs([(option, path) for option, path, _ in wanted],
                  [("the matbench to run", binary) for _, binary in chosen])
    kept = check_store(arguments.db)
    plan = (arguments.cpu, arguments.warmup, rule.limit)
    context = machine.collect(chosen[0][1], *plan, affinity=cpus)
    runners = None
    if cpus is not None:
        context.update(copies=len(cpus), copy_cpus=cpus)
        runners = [functools.partial(copies.run_copies, chosen[0][1], cpus)]
    runs, done, failed, interruption = [[] for _ in chosen], [], None, None
    steal_before = machine.steal_ticks()
    with interrupt.deferred() as mask:
        try:
            with interrupt.allowed(mask):
                failed = rounds.run_rounds(chosen, rule, arguments.cpu, arguments.warmup, runs,
                                           done, runners, timeout=arguments.timeout)
        except interrupt.Interrupted as signalled:
            interruption = signalled
        context["steal_seconds"] = machine.steal_seconds(steal_before, machine.steal_ticks())
        document = conclude(context, chosen, (runs, done, rule), failed, interruption)
        unwritten = write_all(wanted, document) + keep(kept, document)
    return ended_with(document, failed, interruption, unwritten)


def check_store(option):
    """The store that a run keeps its series in, opened once before the
    first run so that a store that cannot be used is found at once; None
    where no store is named."""
    url = storeurl.given_url(option)
    if url is not None:
        with store.opened(url):
            pass
    return url


def keep(url, document):
    """Keep the document in the store if one is named; why it could not
    be kept, as write_all says it of files."""
    if url is None:
        return []
    try:
        with store.opened(url) as db:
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


def ended_with(document, failed, interruption, unwritten):
    """Show the document, say how it ended and which files could not be
    written; the exit status."""
    show(document)
    status = finish(document, failed, interruption)
    for line in unwritten:
        print(f"matbench-runs: {line}", file=sys.stderr)
    return EXIT_USAGE if unwritten else status


def curve_plan(arguments, tool_dir):
    """(matbench, [(copies, processors)] of each step, bound program or
    None) of `scale`; UsageError for what cannot be run."""
    binary = series.find_binary(arguments.matbench, tool_dir)
    pool = topology.pool(arguments.cpus)
    steps = (scale.default_steps(len(pool)) if arguments.steps is None
             else scale.parse_steps(arguments.steps))
    topology.check_fit(max(steps), pool, arguments.cpus)
    given = installed.memory_bound(tool_dir) if arguments.bound is installed.FOUND else arguments.bound
    program = None if given is None else bound.check_program(given)
    return binary, [(count, pool[:count]) for count in steps], program


def command_scale(arguments, tool_dir):
    """`scale`: the bound of each step if asked, then the rounds of every
    step; the curve, its knee and its files, written with what was measured
    whenever a signal comes."""
    binary, plan, program = curve_plan(arguments, tool_dir)
    wanted = wanted_files(arguments)
    check_outputs([(option, path) for option, path, _ in wanted],
                  [("the matbench to run", binary)]
                  + ([] if program is None else [("the bound program", program)]))
    kept = check_store(arguments.db)
    cpus = plan[-1][1]
    context = machine.collect(binary, None, arguments.warmup, arguments.rounds, affinity=cpus)
    context.update(copies=len(cpus), copy_cpus=cpus, bound_program=program)
    targets = [(scale.step_name(count), binary) for count, _ in plan]
    runners = [functools.partial(copies.run_copies, binary, own) for _, own in plan]
    runs, done, bounds, failed, interruption = [[] for _ in plan], [], {}, None, None
    steal_before = machine.steal_ticks()
    with interrupt.deferred() as mask:
        try:
            with interrupt.allowed(mask):
                for count, own in plan if program is not None else ():
                    bounds[count] = bound.measure(program, own, arguments.timeout)
                failed = rounds.run_rounds(targets, runcount.Fixed(arguments.rounds), None,
                                           arguments.warmup, runs, done, runners,
                                           timeout=arguments.timeout)
        except interrupt.Interrupted as signalled:
            interruption = signalled
        context["steal_seconds"] = machine.steal_seconds(steal_before, machine.steal_ticks())
        context["load_average_after"] = machine.load_average()
        status = ("failed" if failed is not None else
                  "complete" if interruption is None else "interrupted")
        document = scale.document(context, plan, runs, done, bounds, status,
                                  None if interruption is None else interruption.name)
        unwritten = write_all(wanted, document) + keep(kept, document)
    return ended_with(document, failed, interruption, unwritten)


def conclude(context, chosen, measured, failed, interruption):
    """The document of the series or interleaved run as it ended: failed at
    a run, ended by a signal, or complete. `measured` is (each program's
    runs, the rounds, the rule that chose their number)."""
    runs, done, rule = measured
    status = ("failed" if failed is not None else
              "complete" if interruption is None else "interrupted")
    context["load_average_after"] = machine.load_average()
    stopped = rule.stopped(len(done), runs) if status == "complete" else None
    interrupted_by = interruption.name if status == "interrupted" else None
    if len(chosen) == 1:
        measures = aggregate if exports.copies_of(context) is not None else stats
        summary = measures.summarize(runs[0])
        warnings = measures.warnings(context, summary, runs[0])
        return exports.document(context, runs[0], summary, warnings, status, stopped,
                                interrupted_by)
    shared = programs.shared_context(context)
    parts = [interleaved.program(name, programs.program_context(binary), shared, own)
             for (name, binary), own in zip(chosen, runs)]
    return interleaved.document(shared, parts, done, status, stopped, interrupted_by)


def show(document):
    """The summary on standard output, the warnings on standard error."""
    if exports.is_scale(document):
        print_scale(document)
        warnings = document["warnings"]
    elif exports.is_interleaved(document):
        print_interleaved(document)
        warnings = [f"{part['name']}: {warning}" for part in document["programs"]
                    for warning in part["warnings"]] + document["warnings"]
    else:
        print_series(document)
        warnings = document["warnings"]
    for warning in warnings:
        print(f"warning: {warning}", file=sys.stderr)


def failed_run(document, failed):
    """The failed run in words: which run of which program."""
    position, record = failed
    total = document["context"]["runs_requested"]
    if exports.is_scale(document):
        name = scale.step_name(document["steps"][position]["copies"])
        if record["index"] == 0:
            return f"the warm-up run of {name}"
        return f"the run of {name} in round {record['index']} of {total}"
    if not exports.is_interleaved(document):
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


def ended(text):
    """Output shown as it was, with a line feed after its last line."""
    return text if not text or text.endswith("\n") else text + "\n"


def print_series(document):
    """The series on standard output: what ran where, and the summary."""
    context = document["context"]
    print(f"matbench: {context['binary']} ({short_name(context['compiler'])})"
          f"{exports.pinned(context)}")
    print(f"machine: {exports.machine_line(context)}")
    print(exports.status_line(document).replace("**", ""))
    print_stopped(document)
    if document["summary"] is not None:
        print_table(document["summary"])
        if exports.copies_of(context) is not None:
            for line in exports.copies_lines(context, document["summary"]):
                print(line)


def print_stopped(document):
    """Why a series of a chosen precision stopped."""
    if document["stopped"] is not None:
        print(f"stopped: {document['stopped']}")


def print_table(summary):
    """A summary's figures as a table."""
    print(f"{'':8} {'min':>9} {'median':>9} {'mean':>9} {'max':>9} {'stddev':>9} {'CV %':>6}")
    for row in exports.summary_rows(summary):
        print(f"{row[0]:8} " + " ".join(f"{cell:>9}" for cell in row[1:-1]) + f" {row[-1]:>6}")


def print_interleaved(document):
    """An interleaved run on standard output: what ran where, a summary per
    program and each program against the first."""
    context = document["context"]
    print(f"matbench, interleaved{exports.pinned(context)}:")
    for part in document["programs"]:
        print(f"  {part['name']}: {part['binary']} ({short_name(part['context']['compiler'])})")
    print(f"machine: {exports.machine_line(context)}")
    print(interleaved.status_line(document).replace("**", ""))
    print_stopped(document)
    for part in document["programs"]:
        print(f"{part['name']}:")
        if part["summary"] is not None:
            print_table(part["summary"])
    for entry in document["paired"]:
        for line in paired.lines(entry):
            print(line)


def print_scale(document):
    """The curve on standard output: what ran where, and a line per step."""
    context = document["context"]
    print(f"matbench: {context['binary']} ({short_name(context['compiler'])}), copies on "
          f"{exports.cpus_text(context['copy_cpus'])} in the order the steps take them")
    print(f"machine: {exports.machine_line(context)}")
    print(scale.status_line(document).replace("**", ""))
    rows = exports.scale_rows(document)
    widths = [max(len(row[column]) for row in rows) for column in range(len(rows[0]))]
    for row in rows:
        print("  ".join(cell.rjust(width) for cell, width in zip(row, widths)).rstrip())
    print(scale.knee_line(document))


def command_compare(arguments):
    """`compare`: two series' medians, ratio, U test and verdict, or each
    program of an interleaved run against the first; then the gate."""
    first_name, first = compared(arguments.first, arguments.db)
    warnings = []
    if arguments.second is None:
        lines = compare.interleaved(first_name, first)
        gated = compare.interleaved_gate(first_name, first)
    else:
        second_name, second = compared(arguments.second, arguments.db)
        lines = compare.compare(first_name, first, second_name, second)
        gated = compare.unpaired_gate(first_name, first, second_name, second)
        warnings = compare.differences(first_name, first, second_name, second)
    for line in lines:
        print(line)
    for warning in warnings:
        print(f"warning: {warning}", file=sys.stderr)
    if arguments.fail_if_slower is None:
        return EXIT_OK
    judged = gate.judge(gated, arguments.fail_if_slower)
    for status, line in judged:
        if status == EXIT_USAGE:
            print(f"matbench-runs: {line}", file=sys.stderr)
        else:
            print(line)
    return gate.status(judged)


def compared(argument, option):
    """(name, document) of what `compare` is given: a file where one is
    named so, else the stored series of that id."""
    if os.path.exists(argument) or not store.HEX.fullmatch(argument):
        return argument, exports.load(argument)
    with store.opened(storeurl.choose_url(option), create=False) as db:
        entry = db.find(argument)
    name = f"{STORED}{entry.id[:store.SHOWN_ID]}"
    return name, exports.checked(name, entry.document)


def command_plot(arguments):
    """`plot`: the series side by side, or run by run, in one picture, each
    program of an interleaved run as a series of its own; or scaling
    curves, which are drawn only with each other; or the store's history."""
    if arguments.history:
        return plot_history(arguments)
    if not arguments.files:
        raise UsageError("plot draws FILE.json arguments, or the store's history with --history")
    if arguments.db is not None or arguments.host is not None or arguments.since is not None:
        raise UsageError("--db, --host and --since go with --history")
    check_outputs([("-o", arguments.output)], [("the series", path) for path in arguments.files])
    reports = [path for path in arguments.files if fleetexports.is_fleet(path)]
    if reports:
        return plot_fleet(arguments, reports[0])
    documents = [exports.load(path) for path in arguments.files]
    curves = [exports.is_scale(document) for document in documents]
    if any(curves):
        if not all(curves):
            raise UsageError("a scaling curve is drawn with other scaling curves only")
        if arguments.by_run or arguments.zoom:
            raise UsageError("--by-run and --zoom draw series, not scaling curves")
        plot.draw_curves(arguments.files, documents, arguments.output)
        print(f"wrote {arguments.output}")
        return EXIT_OK
    paths, loaded = [], []
    for path, document in zip(arguments.files, documents):
        pieces = (interleaved.program_series(document) if exports.is_interleaved(document)
                  else [(path, document)])
        for label, piece in pieces:
            paths.append(label)
            loaded.append(piece)
    plot.draw(paths, loaded, arguments.output, by_run=arguments.by_run, zoom=arguments.zoom)
    print(f"wrote {arguments.output}")
    return EXIT_OK


def plot_fleet(arguments, path):
    """`plot` of a fleet report, which is drawn on its own."""
    if len(arguments.files) > 1:
        raise UsageError(f"{path} is a fleet report: plot it on its own")
    if arguments.by_run or arguments.zoom:
        raise UsageError("--by-run and --zoom draw series, not a fleet report")
    plot.draw_fleet(fleetexports.load(path), arguments.output)
    print(f"wrote {arguments.output}")
    return EXIT_OK


def with_stored(found, url, since):
    """(the series found in files and those of the store, warnings): a
    stored series that a file holds too counts once."""
    with store.opened(url, create=False) as db:
        entries = db.latest(fleetfiles.FINISHED) if since is None else db.entries(since=since)
    files_ids = {store.series_id(entry.series) for entry in found}
    more, warnings = fleetfiles.stored(
        (f"{STORED}{entry.id[:store.SHOWN_ID]}", entry.document) for entry in entries
        if entry.id not in files_ids)
    return found + more, warnings


def command_fleet(arguments):
    """`fleet`: the nodes' series read and judged, the table printed, the
    files written; status 3 when a node is flagged, 2 when no series is
    usable."""
    wanted = [(option, getattr(arguments, name), writer) for option, name, writer in FLEET_EXPORTS
              if getattr(arguments, name) is not None]
    check_outputs([(option, path) for option, path, _ in wanted],
                  [("the results", path) for path in arguments.results])
    found, warnings = fleetfiles.read_all(arguments.results)
    url = arguments.db if arguments.results else storeurl.choose_url(arguments.db)
    if url is not None:
        found, more = with_stored(found, url, arguments.since)
        warnings += more
    chosen, more = fleetfiles.choose(found, arguments.since)
    if not chosen:
        for warning in warnings + more:
            print(f"warning: {warning}", file=sys.stderr)
        given = ", ".join(list(map(fleetfiles.shown, arguments.results))
                          + ([] if url is None else [f"store {storeurl.masked(url)}"]))
        raise UsageError(f"no usable series in {given}")
    document = fleet.judge(chosen, arguments.tolerance, arguments.expect, arguments.since,
                           warnings + more)
    for warning in document["warnings"]:
        print(f"warning: {warning}", file=sys.stderr)
    for line in fleetexports.table(document):
        print(line)
    unwritten = write_all(wanted, document)
    for line in unwritten:
        print(f"matbench-runs: {line}", file=sys.stderr)
    if unwritten:
        return EXIT_USAGE
    return fleet.EXIT_FLAGGED if fleet.flagged(document) else EXIT_OK


def command_store(arguments):
    """`store`: the files' series kept in the store, all in one transaction.
    A file given by name that cannot be stored gives status 2 (the others
    are kept); a directory's unusable files are passed over with a
    warning, status 2 only when nothing is left to store."""
    url = storeurl.choose_url(arguments.db)
    documents, refused, skipped = storefiles.read_all(arguments.results)
    for line in skipped:
        print(f"warning: not stored: {line}", file=sys.stderr)
    for line in refused:
        print(f"matbench-runs: not stored: {line}", file=sys.stderr)
    if not documents:
        if refused:
            return EXIT_USAGE
        raise UsageError("no usable series in "
                         + ", ".join(map(fleetfiles.shown, arguments.results)))
    with store.opened(url) as db:
        added, had = db.add(documents)
    print(f"stored {added} new series in {storeurl.masked(url)}"
          + (f"; {had} {'was' if had == 1 else 'were'} there already" if had else ""))
    return EXIT_USAGE if refused else EXIT_OK


def store_inputs(url):
    """The file of a SQLite store, as an input no output may name."""
    if storeurl.kind_of(url) != storeurl.SQLITE:
        return []
    return [("the store", storeurl.sqlite_path(url))]


def stored_series(db, url, arguments, build=None):
    """The store's series of the node and time asked for, whose build
    description contains `build`; UsageError where there is none."""
    entries = history.matching(db.entries(host=arguments.host, since=arguments.since), build)
    if not entries:
        asked = [f"of host {compare.shown(arguments.host)}" if arguments.host else "",
                 f"of a build with {compare.shown(build)}" if build else "",
                 f"since {arguments.since.isoformat()}" if arguments.since else ""]
        raise UsageError(" ".join([f"no series in store {storeurl.masked(url)}"]
                                  + [words for words in asked if words]))
    return entries


def command_history(arguments):
    """`history`: each line's table with its steps and its level against
    its baseline, the newest series accepted if asked, the files; status 3
    with --fail-on-regression when a line regressed."""
    url = storeurl.choose_url(arguments.db)
    wanted = [(option, getattr(arguments, name)) for option, name in HISTORY_EXPORTS
              if getattr(arguments, name) is not None]
    check_outputs(wanted, store_inputs(url))
    rule = (arguments.threshold, arguments.hold)
    with store.opened(url, create=False) as db:
        entries = stored_series(db, url, arguments, arguments.build)
        lines = history.lines(entries, db.accepted(), *rule)
        chosen = [(line, history.newest_complete(line)) for line in lines] if arguments.accept else []
        if chosen:
            db.accept([entry.id for _, entry in chosen if entry is not None])
            lines = history.lines(entries, db.accepted(), *rule)
        accepted = db.accepted()
    for text in historyexports.text(lines) + [historyexports.accepted_line(*pair)
                                              for pair in chosen]:
        print(text)
    settings = {"threshold": arguments.threshold, "hold": arguments.hold, "host": arguments.host,
                "build": arguments.build,
                "since": None if arguments.since is None else arguments.since.isoformat()}
    unwritten = []
    for option, path in wanted:
        try:
            historyexports.write(option, path, lines, accepted, settings)
        except OSError as error:
            unwritten.append(cannot_write(path, error))
    for line in unwritten:
        print(f"matbench-runs: {line}", file=sys.stderr)
    if unwritten:
        return EXIT_USAGE
    regressed = arguments.fail_on_regression and any(line.regressed for line in lines)
    return EXIT_SLOWER if regressed else EXIT_OK


def plot_history(arguments):
    """`plot --history`: the store's lines over time with their steps."""
    if arguments.files:
        raise UsageError("plot --history draws the store's series, not FILE.json arguments")
    if arguments.by_run:
        raise UsageError("--by-run draws series files, not a history")
    url = storeurl.choose_url(arguments.db)
    check_outputs([("-o", arguments.output)], store_inputs(url))
    with store.opened(url, create=False) as db:
        lines = history.lines(stored_series(db, url, arguments), db.accepted())
    historyplot.draw_history(historyplot.labelled(lines), arguments.output, zoom=arguments.zoom)
    print(f"wrote {arguments.output}")
    return EXIT_OK
