"""`scale`: runs of copies at once at counts from one up, and the curve."""
import functools
import sys

from .. import UsageError
from ..limits import installed
from ..running import bound, copies, interrupt, rounds, runcount, series, topology
from .options import db_option, positive, seconds
from .output import after_runs, check_outputs, check_store, ended_with, keep, status_of
from .output import quiet_option, wanted_files, write_all
from ..text.counted import step_name
from ..statistics import scaling
from ..documents import curve_file
from ..files import machine_context


def scale_parser(commands):
    """The `scale` command's options."""
    curve = commands.add_parser("scale", help="runs of copies at once at counts from one up: "
                                "the throughput against the copies, its knee and bound")
    curve.add_argument("-n", "--rounds", type=positive, default=scaling.DEFAULT_ROUNDS,
                       help="rounds, each running every step once "
                       f"(default {scaling.DEFAULT_ROUNDS})")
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
    quiet_option(curve)
    curve.add_argument("--json", metavar="FILE", help="write the curve as JSON")
    curve.add_argument("--csv", metavar="FILE", help="write one CSV row per run")
    curve.add_argument("--markdown", metavar="FILE", help="write a Markdown summary table")
    curve.add_argument("matbench", nargs="?", metavar="MATBENCH", help="the program to run "
                       "(default: the matbench beside this tool, else on PATH, else "
                       "build/matbench)")
    db_option(curve, "none")


def curve_plan(arguments, tool_dir):
    """(matbench, [(copies, processors)] of each step, bound program or
    None) of `scale`; UsageError for what cannot be run."""
    binary = series.find_binary(arguments.matbench, tool_dir)
    pool = topology.pool(arguments.cpus)
    steps = (scaling.default_steps(len(pool)) if arguments.steps is None
             else curve_file.parse_steps(arguments.steps))
    topology.check_fit(max(steps), pool, arguments.cpus)
    given = installed.memory_bound(tool_dir) if arguments.bound is installed.FOUND else arguments.bound
    program = None if given is None else bound.check_program(given)
    return binary, [(count, pool[:count]) for count in steps], program


def capped_bounds(program, plan, runs, bounds, timeout):
    """After the rounds, each step's bound again with every stream capped at
    the one-copy median: what memory gives copies that each go no faster
    than one (`capped_gflops`). Where one fails, it and those after it are
    left out, with a warning: the rounds stand."""
    one = scaling.medians(runs[0])[0]
    for count, own in plan if one is not None else ():
        try:
            bounds[count]["capped_gflops"] = bound.measure(program, own, timeout, one)["gflops"]
        except UsageError as failure:
            print(f"warning: {failure}; the capped bound is left out", file=sys.stderr)
            return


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
    context = machine_context.collect(binary, None, arguments.warmup, arguments.rounds, affinity=cpus)
    context.update(copies=len(cpus), copy_cpus=cpus, bound_program=program)
    targets = [(step_name(count), binary) for count, _ in plan]
    runners = [functools.partial(copies.run_copies, binary, own) for _, own in plan]
    runs, done, bounds, failed, interruption = [[] for _ in plan], [], {}, None, None
    steal_before = machine_context.steal_ticks()
    with interrupt.deferred() as mask:
        try:
            with interrupt.allowed(mask):
                for count, own in plan if program is not None else ():
                    bounds[count] = bound.measure(program, own, arguments.timeout)
                failed = rounds.run_rounds(targets, runcount.Fixed(arguments.rounds), None,
                                           arguments.warmup, runs, done, runners,
                                           arguments.quiet, timeout=arguments.timeout)
                if program is not None and failed is None:
                    capped_bounds(program, plan, runs, bounds, arguments.timeout)
        except interrupt.Interrupted as signalled:
            interruption = signalled
        after_runs(context, steal_before)
        status = status_of(failed, interruption)
        document = curve_file.document(context, plan, runs, done, bounds, status,
                                  None if interruption is None else interruption.name)
        unwritten = write_all(wanted, document) + keep(kept, document)
    return ended_with(document, failed, interruption, unwritten, arguments.quiet)
