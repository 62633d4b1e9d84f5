"""`run`: a series of one program, or several programs in interleaved rounds."""
import functools

from .. import UsageError
from ..statistics import aggregate, paired, summary as statistics_summary
from ..running import copies, interrupt, programs, rounds, runcount, series, topology
from .options import db_option, percentage, positive, processor, seconds
from .output import after_runs, check_outputs, check_store, ended_with, keep, status_of
from .output import quiet_option, wanted_files, write_all
from ..documents import run_warnings, tables
from ..documents import series_file
from ..documents import interleaved_file
from ..files import machine_context


def run_parser(commands):
    """The `run` command's options."""
    run = commands.add_parser("run", help="run matbench several times and summarise the runs; "
                              "several programs in interleaved rounds")
    measurement_options(run)
    run.add_argument("--copies", type=positive, metavar="N", help="run N copies at once, each "
                     "pinned to a processor of its own (by default one per physical core), "
                     "and count their summed rate")
    run.add_argument("--cpus", metavar="LIST", help="the copies' processors, one copy each, "
                     "such as 0-3,8")
    run.add_argument("matbench", nargs="*", metavar="MATBENCH",
                     help="the program to run (default: the matbench beside this tool, else on "
                     "PATH, else build/matbench); several, each [NAME=]PATH, run interleaved")
    db_option(run, "none")


def measurement_options(run):
    """The options of a series or of interleaved rounds, which `builds`
    shares."""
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
    run.add_argument("--warmup", action="store_true",
                     help="one run (one round) first that is not counted")
    run.add_argument("--timeout", metavar="SECONDS", type=seconds, default=series.TIMEOUT_SECONDS,
                     help="end a run that takes longer, and fail it "
                     f"(default {series.TIMEOUT_SECONDS:g})")
    quiet_option(run)
    run.add_argument("--json", metavar="FILE", help="write the series as JSON")
    run.add_argument("--csv", metavar="FILE", help="write one CSV row per run")
    run.add_argument("--markdown", metavar="FILE", help="write a Markdown summary table")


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
    files."""
    rule = rule_of(arguments)
    chosen = chosen_programs(arguments.matbench, tool_dir)
    series.check_cpu(arguments.cpu)
    cpus = topology.for_run(arguments.copies, arguments.cpus, arguments.cpu)
    if len(chosen) > 1 and cpus is not None:
        raise UsageError("copies run one program: run each program's copies in a series of its "
                         "own")
    plan = planned(arguments, rule, len(chosen) > 1,
                   [("the matbench to run", binary) for _, binary in chosen])
    return measured(arguments, plan, chosen, cpus)[0]


def rule_of(arguments):
    """The rule that chooses the number of runs or rounds."""
    return runcount.choose(arguments.runs, arguments.precision, arguments.min_runs,
                           arguments.max_runs)


def planned(arguments, rule, interleaved, inputs):
    """What is checked before the first run, so that nothing is measured in
    vain: the statistics interleaved rounds need, the files asked for (none
    the same as an input, each of `inputs` (what, path)) and the store;
    (rule, wanted files, store)."""
    if interleaved:
        paired.wilcoxon_test()
    wanted = wanted_files(arguments)
    check_outputs([(option, path) for option, path, _ in wanted], inputs)
    return rule, wanted, check_store(arguments.db)


def measured(arguments, plan, chosen, cpus=None, own=None, runners=None):
    """Run the programs, their summary and warnings, their files; (exit
    status, document). The signals that end it are let in only while the
    runs go on: the files are written with what was measured, whenever a
    signal comes. `own` adds fields to each program's context, `runners`
    run each program's runs in place of running it plainly."""
    rule, wanted, kept = plan
    context = machine_context.collect(chosen[0][1], arguments.cpu, arguments.warmup, rule.limit,
                                    affinity=cpus)
    if cpus is not None:
        context.update(copies=len(cpus), copy_cpus=cpus)
        runners = [functools.partial(copies.run_copies, chosen[0][1], cpus)]
    runs, done, failed, interruption = [[] for _ in chosen], [], None, None
    steal_before = machine_context.steal_ticks()
    with interrupt.deferred() as mask:
        try:
            with interrupt.allowed(mask):
                failed = rounds.run_rounds(chosen, rule, arguments.cpu, arguments.warmup, runs,
                                           done, runners, arguments.quiet,
                                           timeout=arguments.timeout)
        except interrupt.Interrupted as signalled:
            interruption = signalled
        after_runs(context, steal_before)
        document = conclude(context, chosen, (runs, done, rule), failed, interruption, own)
        unwritten = write_all(wanted, document) + keep(kept, document)
    return ended_with(document, failed, interruption, unwritten, arguments.quiet), document


def conclude(context, chosen, measured, failed, interruption, own=None):
    """The document of the series or interleaved run as it ended: failed at
    a run, ended by a signal, or complete. `measured` is (each program's
    runs, the rounds, the rule that chose their number); `own` the fields
    each program's context adds, where given."""
    runs, done, rule = measured
    status = status_of(failed, interruption)
    stopped = rule.stopped(len(done), runs) if status == "complete" else None
    interrupted_by = interruption.name if status == "interrupted" else None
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
    return interleaved_file.document(shared, parts, done, status, stopped, interrupted_by)
