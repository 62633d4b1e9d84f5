"""`scale`: runs of copies at once at counts from one up, and the curve."""
import functools

from ..limits import installed
from ..running import bound, bound_rounds, copies, one_run, rounds, runcount, session, topology
from .session_settings import settings_of
from .shared_options import db_option, at_least_one, quiet_option, seconds
from .terminal import ended_with
from ..files import machine_context
from ..text import counted
from ..statistics import scaling
from ..documents import curve_file


def add_parser(commands):
    """The `scale` command's options."""
    curve = commands.add_parser("scale", help="runs of copies at once at counts from one up: "
                                "the throughput against the copies, its knee and bound")
    curve.add_argument("-n", "--rounds", type=at_least_one, default=scaling.DEFAULT_ROUNDS,
                       help="rounds, each running every step once "
                       f"(default {scaling.DEFAULT_ROUNDS})")
    curve.add_argument("--steps", metavar="LIST", help="the copy counts, such as 1,2,4,6,8 "
                       "(default: 1, 2, 4, ... and the number of processors)")
    curve.add_argument("--cpus", metavar="LIST", help="the processors, in the order the steps "
                       "take them (default: one per physical core, across nodes and packages)")
    curve.add_argument("--bound", metavar="PROGRAM", nargs="?", const=installed.FOUND,
                       help="the memory-bound program (without PROGRAM: the installed or "
                       "built memory_bound), run on each step's processors in every round, beside "
                       "the copies")
    curve.add_argument("--warmup", action="store_true",
                       help="one round first that is not counted")
    curve.add_argument("--timeout", metavar="SECONDS", type=seconds,
                       default=one_run.TIMEOUT_SECONDS, help="end a run that takes longer, and "
                       f"fail it (default {one_run.TIMEOUT_SECONDS:g})")
    quiet_option(curve)
    curve.add_argument("--json", metavar="FILE", help="write the curve as JSON")
    curve.add_argument("--csv", metavar="FILE", help="write one CSV row per run")
    curve.add_argument("--markdown", metavar="FILE", help="write a Markdown summary table")
    curve.add_argument("matbench", nargs="?", metavar="MATBENCH", help="the program to run "
                       "(default: the matbench beside this tool, else on PATH, else "
                       "build/matbench)")
    db_option(curve, "none")
    curve.set_defaults(perform=perform)


def curve_plan(arguments, tool_dir):
    """(matbench, [(copies, processors)] of each step, bound program or
    None) of `scale`; UsageError for what cannot be run."""
    binary = one_run.find_binary(arguments.matbench, tool_dir)
    pool = topology.pool(arguments.cpus)
    steps = (scaling.default_steps(len(pool)) if arguments.steps is None
             else curve_file.parse_steps(arguments.steps))
    topology.check_fit(max(steps), pool, arguments.cpus)
    given = installed.memory_bound(tool_dir) if arguments.bound is installed.FOUND else arguments.bound
    program = None if given is None else bound.check_program(given)
    return binary, [(count, pool[:count]) for count in steps], program


def perform(arguments, tool_dir):
    """`scale`: the rounds of every step, each step's bound beside its
    copies if asked; the curve, its knee and its files, written with what was measured
    whenever a signal comes."""
    binary, plan, program = curve_plan(arguments, tool_dir)
    settings = settings_of(arguments, runcount.Fixed(arguments.rounds),
                           [("the matbench to run", binary)]
                           + ([] if program is None else [("the bound program", program)]))
    cpus = plan[-1][1]
    context = machine_context.collect(binary, None, settings.warmup, arguments.rounds,
                                    affinity=cpus)
    context.update(copies=len(cpus), copy_cpus=cpus, bound_program=program)
    runs, done, bounds = [[] for _ in plan], [], {}
    work = functools.partial(curve_rounds, settings, (binary, plan, program), runs, done, bounds)
    ended = session.measure(settings, context, work, functools.partial(
        curve_file.document, context, plan, runs, done, bounds))
    return ended_with(ended, settings.quiet)


def curve_rounds(settings, planned, runs, done, bounds):
    """The rounds of every step and, where there is a bound program, each
    step's sweep of prefetch distances before them and its bounds beside
    each of its runs (`bounds` gets {copies: sweep and rounds}); the failed
    run or None."""
    binary, plan, program = planned
    beside = None
    if program is not None:
        beside = bound_rounds.Beside(program, plan, runs, settings.timeout, bounds)
        beside.sweep_all()
    targets = [(counted.step_name(count), binary) for count, _ in plan]
    runners = [functools.partial(copies.run_copies, binary, own) for _, own in plan]
    return rounds.run_rounds(targets, settings, runs, done, runners,
                             None if beside is None else beside.after)
