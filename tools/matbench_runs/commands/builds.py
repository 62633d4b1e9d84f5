"""`builds`: variants of the program built from a source tree by their
settings (compiler, flags, build type, the project's options), every one
into the cache before the first run; then measured in interleaved rounds
as `run A B ...` measures programs, and gated against the first variant."""
import functools
import itertools
import os
import sys

from .. import UsageError
from ..builds import make, settings, source_tree, state
from ..files import provenance
from ..running import one_run, rounds
from . import run
from .shared_options import db_option
from .terminal import ended_with, say

# Where the gate's words name the run.
RUN_NAME = "the builds' run"


def add_parser(commands):
    """The `builds` command's options."""
    builds = commands.add_parser("builds", help="build variants of the source tree (compilers, "
                                 "flags, build types, options) and run them in interleaved rounds")
    builds.add_argument("--source", metavar="DIR", help="the source tree to build from (default: "
                        "the one that holds this tool)")
    builds.add_argument("--list", action="append", default=[], metavar="KEY=V1,V2,...",
                        help="the values of a key; several --list give every combination of "
                        "their values, each variant named by its values")
    run.measurement_options(builds)
    run.gate_option(builds, "a variant is slower than the first")
    builds.add_argument("variants", nargs="*", metavar="NAME=SETTINGS",
                        help="a variant: KEY=VALUE, or several separated by spaces in one "
                        "argument, of the keys CXX, CXXFLAGS, CMAKE_BUILD_TYPE and the source "
                        "tree's MATBENCH_ options")
    db_option(builds, "none")
    builds.set_defaults(perform=perform)


def source_of(given, tool_dir):
    """The source tree to build from: the one given, else the one that
    holds this tool; UsageError, naming it, where it is none."""
    if given is not None:
        return source_tree.checked(given)
    holding = os.path.dirname(os.path.abspath(tool_dir))
    if not source_tree.is_source_tree(holding):
        raise UsageError(f"this tool lies in no source tree ({holding} is none): give the tree "
                         "to build from with --source DIR")
    return holding


def silent(text):
    """say's stand-in under --quiet."""


def announced(name, binary, cpu, total, numbers, tell=say, **options):
    """A variant's run as `run` runs a program, then a line that says it
    with `tell`; `numbers` counts this variant's runs, one a round."""
    record = one_run.run_once(binary, cpu, **options)
    number = next(numbers)
    which = "the warm-up round" if number == 0 else f"round {number} of {total}"
    outcome = rounds.describe_run(record) if record["ok"] else f"failed: {record['failure']}"
    tell(f"run {name}, {which}: {outcome}")
    return record


def warn_of_level(variant, binary):
    """Warn, before the runs, of a variant whose program was not built at
    the optimisation level its CXXFLAGS ask for."""
    found = settings.overridden_level(variant.settings, provenance.build_description(binary))
    if found is not None:
        asked, built = found
        print(f"warning: variant {variant.name}: its CXXFLAGS ask for {asked}, but its build "
              f"type's flags come after them, and the last level counts: its program was built "
              f"with {built}; with CMAKE_BUILD_TYPE=Debug, whose flags add only -g, "
              "the CXXFLAGS' level counts", file=sys.stderr)


def perform(arguments, tool_dir):
    """`builds`: refuse what cannot be done, build every variant (or find
    it in the cache), then run them in rounds and gate them."""
    directory = source_of(arguments.source, tool_dir)
    keys = settings.keys_of(directory)
    variants = settings.variants(arguments.variants, arguments.list, keys)
    rule = run.rule_of(arguments)
    one_run.check_cpu(arguments.cpu)
    measuring = run.planned_settings(arguments, rule, True, [])
    run.told(rule, [variant.name for variant in variants], measuring.quiet)
    tree = state.of(directory)
    tell = silent if measuring.quiet else say
    tell(f"source {directory}: {state.described(tree)}")
    ready = [make.plan_variant(variant, tree, os.environ) for variant in variants]
    binaries = [make.obtained(planned, directory, keys, os.environ, tell) for planned in ready]
    chosen = [(variant.name, binary) for variant, binary in zip(variants, binaries)]
    for variant, binary in zip(variants, binaries) if not measuring.quiet else ():
        warn_of_level(variant, binary)
    own = [{"settings": variant.settings, "source": {"path": directory, **state.record(tree)}}
           for variant in variants]
    start = 0 if measuring.warmup else 1
    runners = [functools.partial(announced, name, binary, measuring.cpu, rule.limit,
                                 itertools.count(start), tell) for name, binary in chosen]
    ended = run.measure_programs(measuring, chosen, own=own, runners=runners)
    return run.gated(ended, ended_with(ended, measuring.quiet), arguments.fail_if_slower,
                     RUN_NAME)
