"""`run`: a series of one program, or several programs in interleaved rounds."""
import functools

from .. import EXIT_OK, UsageError
from ..statistics import aggregate, paired, summary as statistics_summary
from ..running import copies, one_run, programs, rounds, runcount, session, topology
from ..running import until_decided
from ..comparison import interleaved_run
from ..comparison.gate_lines import look_line
from ..text import printable
from . import compare
from .session_settings import settings_of
from .shared_options import db_option, percentage, at_least_one, processor, quiet_option, seconds
from .terminal import ended_with, say
from ..files import machine_context
from ..documents import run_warnings, tables
from ..documents import series_file
from ..documents import interleaved_file

# Where the gate's words name the run.
RUN_NAME = "the run"


def add_parser(commands):
    """The `run` command's options."""
    run = commands.add_parser("run", help="run matbench several times and summarise the runs; "
                              "several programs in interleaved rounds")
    measurement_options(run)
    run.add_argument("--copies", type=at_least_one, metavar="N", help="run N copies at once, each "
                     "pinned to a processor of its own (by default one per physical core), "
                     "and count their summed rate")
    run.add_argument("--cpus", metavar="LIST", help="the copies' processors, one copy each, "
                     "such as 0-3,8")
    gate_option(run, "a program is slower than the first")
    run.add_argument("matbench", nargs="*", metavar="MATBENCH",
                     help="the program to run (default: the matbench beside this tool, else on "
                     "PATH, else build/matbench); several, each [NAME=]PATH, run interleaved")
    db_option(run, "none")
    run.set_defaults(perform=perform)


def measurement_options(run):
    """The options of a series or of interleaved rounds, which `builds`
    shares."""
    run.add_argument("-n", "--runs", type=at_least_one, help="number of runs, or of rounds when "
                     f"interleaved (default {runcount.DEFAULT_RUNS})")
    run.add_argument("--precision", type=percentage(zero=False), metavar="PCT",
                     help="run until the 95%% interval of the median (of every median ratio, "
                     "when interleaved) lies within PCT percent of it")
    run.add_argument("--min-runs", type=at_least_one, metavar="N", help="with --precision: at "
                     f"least N runs or rounds (default {runcount.MIN_RUNS})")
    run.add_argument("--max-runs", type=at_least_one, metavar="N", help="with --precision: at "
                     f"most N runs or rounds (default {runcount.MAX_RUNS})")
    run.add_argument("--until-decided", action="store_true", help="with --fail-if-slower, "
                     "interleaved: run rounds until the gate decides (status 0 or 3), its "
                     "interval kept valid by a group-sequential design")
    run.add_argument("--max-rounds", type=at_least_one, metavar="N", help="with --until-decided: "
                     f"at most N rounds (default {until_decided.DEFAULT_MAX_ROUNDS})")
    run.add_argument("-c", "--cpu", type=processor, help="pin the runs to this processor")
    run.add_argument("--warmup", action="store_true",
                     help="one run (one round) first that is not counted")
    run.add_argument("--timeout", metavar="SECONDS", type=seconds, default=one_run.TIMEOUT_SECONDS,
                     help="end a run that takes longer, and fail it "
                     f"(default {one_run.TIMEOUT_SECONDS:g})")
    quiet_option(run)
    run.add_argument("--json", metavar="FILE", help="write the series as JSON")
    run.add_argument("--csv", metavar="FILE", help="write one CSV row per run")
    run.add_argument("--markdown", metavar="FILE", help="write a Markdown summary table")


def gate_option(command, slower):
    """--fail-if-slower of `run` and `builds`; `slower` says what fails."""
    command.add_argument("--fail-if-slower", type=percentage(zero=True), metavar="PCT",
                         help=f"exit with status 3 when {slower} by more than PCT percent "
                         "beyond doubt, 0 when none is, 4 when the runs cannot tell")


def chosen_programs(given, tool_dir):
    """(name, binary) of each program to run: the default matbench alone
    when none is given."""
    if not given:
        return [(None, one_run.find_binary(None, tool_dir))]
    split = [programs.split_argument(text) for text in given]
    binaries = [one_run.find_binary(path, tool_dir) for _, path in split]
    return list(zip(programs.names(binaries, [name for name, _ in split]), binaries))


def perform(arguments, tool_dir):
    """`run`: the series or interleaved run, its summary and warnings, its
    files."""
    rule = rule_of(arguments)
    chosen = chosen_programs(arguments.matbench, tool_dir)
    one_run.check_cpu(arguments.cpu)
    cpus = topology.for_run(arguments.copies, arguments.cpus, arguments.cpu)
    if len(chosen) > 1 and cpus is not None:
        raise UsageError("copies run one program: run each program's copies in a series of its "
                         "own")
    if len(chosen) == 1 and arguments.fail_if_slower is not None:
        raise UsageError("--fail-if-slower gates programs against the first: give two or more")
    settings = planned_settings(arguments, rule, len(chosen) > 1,
                                [("the matbench to run", binary) for _, binary in chosen])
    told(rule, [name for name, _ in chosen], settings.quiet)
    runners = None
    if cpus is not None:
        runners = [functools.partial(copies.run_copies, chosen[0][1], cpus)]
    ended = measure_programs(settings, chosen, cpus, runners=runners)
    return gated(ended, ended_with(ended, settings.quiet), arguments.fail_if_slower, RUN_NAME)


def gated(ended, status, percent, name):
    """The command's status once an interleaved run `name` has ended with
    `status`: its gate at PCT = `percent` where one is asked for and the
    rounds were complete, on the intervals of its last look where it ran
    until decided."""
    if status != EXIT_OK or percent is None:
        return status
    return compare.gated_status(interleaved_run.interleaved_gate(name, ended.document), percent,
                                interleaved_file.level_of(ended.document))


def told(rule, names, quiet):
    """Have a rule until decided tell each look on standard error, unless
    `quiet`."""
    if isinstance(rule, until_decided.UntilDecided) and not quiet:
        rule.tell = lambda look: say(printable.line(look_line(look, names, rule.percent)))


def rule_of(arguments):
    """The rule that chooses the number of runs or rounds."""
    if arguments.until_decided:
        given = [option for option, value in (("-n", arguments.runs),
                                              ("--precision", arguments.precision),
                                              ("--min-runs", arguments.min_runs),
                                              ("--max-runs", arguments.max_runs))
                 if value is not None]
        return until_decided.choose(given, arguments.fail_if_slower, arguments.max_rounds)
    if arguments.max_rounds is not None:
        raise UsageError("--max-rounds goes with --until-decided")
    return runcount.choose(arguments.runs, arguments.precision, arguments.min_runs,
                           arguments.max_runs)


def planned_settings(arguments, rule, interleaved, inputs):
    """The session's settings, with what is checked before the first run,
    so that nothing is measured in vain: the statistics interleaved rounds
    need, the files asked for (none the same as an input, each of `inputs`
    (what, path)) and the store."""
    if interleaved:
        paired.wilcoxon_test()
    return settings_of(arguments, rule, inputs)


def measure_programs(settings, chosen, cpus=None, own=None, runners=None):
    """Run the programs in a session: how it ended, its document holding
    the summary and warnings. `cpus` are the processors of copies at once,
    `own` adds fields to each program's context, `runners` run each
    program's runs in place of running it plainly."""
    context = machine_context.collect(chosen[0][1], settings.cpu, settings.warmup,
                                    settings.rule.limit, affinity=cpus)
    if cpus is not None:
        context.update(copies=len(cpus), copy_cpus=cpus)
    runs, done = [[] for _ in chosen], []
    work = functools.partial(rounds.run_rounds, chosen, settings, runs, done, runners)
    build = functools.partial(conclude, context, chosen, (runs, done, settings.rule), own=own)
    return session.measure(settings, context, work, build)


def conclude(context, chosen, measured, status, interrupted_by, own=None):
    """The document of the series or interleaved run as it ended (`status`
    failed, interrupted by the signal named `interrupted_by`, or complete).
    `measured` is (each program's runs, the rounds, the rule that chose
    their number); `own` the fields each program's context adds, where
    given."""
    runs, done, rule = measured
    stopped = rule.stopped(len(done), runs) if status == "complete" else None
    if len(chosen) == 1:
        measures = aggregate if tables.copy_count(context) is not None else statistics_summary
        summary = measures.summarize(runs[0])
        warnings = run_warnings.series_warnings(context, summary, runs[0])
        return series_file.document(context, runs[0], summary, warnings, status, stopped,
                                interrupted_by)
    shared = programs.shared_context(context)
    added = own or [{} for _ in chosen]
    parts = [interleaved_file.program(name, {**programs.program_context(binary), **fields}, shared,
                                 program_runs)
             for (name, binary), program_runs, fields in zip(chosen, runs, added)]
    until = rule.record(status) if isinstance(rule, until_decided.UntilDecided) else None
    return interleaved_file.document(shared, parts, done, status, stopped, interrupted_by, until)
