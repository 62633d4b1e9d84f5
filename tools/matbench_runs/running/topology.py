"""The processors that copies of matbench run on: by default one hardware
thread of each physical core, taken from the NUMA nodes and packages in
turn, within this process's affinity; or the list given; and whether that
many copies fit the memory."""
import os

from .. import UsageError
from ..text.counted import copy_word, counted_noun, step_name
from ..text.cpus import list_text
from ..files import machine_context

# A run's peak resident set measured 87.1 to 87.3 MB; a little more, so
# that copies that fit do not push the machine into swapping.
COPY_BYTES = 88 * 10 ** 6


def processors(count):
    """'1 processor', '2 processors'."""
    return counted_noun(count, "processor", "processors")


def allowed():
    """The processors this process may run on."""
    return os.sched_getaffinity(0)


def parse(text, option="--cpus"):
    """The processors of a list such as '0-3,8', in the order given;
    UsageError for a list that is malformed, names one twice, or names one
    this process may not run on."""
    ranges = machine_context.cpu_ranges(text)
    count = None if ranges is None else machine_context.cpu_list_count(text)
    if count is None or count > machine_context.MAX_CPUS:
        raise UsageError(f"{option} {text!r} is not a list of processors such as 0-3,8")
    cpus = [cpu for first, last in ranges for cpu in range(first, last + 1)]
    twice = sorted({cpu for cpu in cpus if cpus.count(cpu) > 1})
    if twice:
        raise UsageError(f"{option} {text} names processor {list_text(twice)} twice: "
                         "one copy a processor")
    permitted = allowed()
    outside = [cpu for cpu in cpus if cpu not in permitted]
    if outside:
        raise UsageError(f"{option} {text}: processor {list_text(outside)} is not available "
                         f"here (allowed: {list_text(sorted(permitted))})")
    return cpus


def core_of(cpu):
    """What tells the physical core of a processor: its package and core
    ids, else its hardware threads, else the processor alone."""
    package, core, siblings = machine_context.cpu_topology(cpu)
    if package is not None and core is not None:
        return ("core", package, core), package
    if siblings:
        return ("threads", frozenset(siblings)), package
    return ("processor", cpu), package


def in_turn(lists):
    """The items of the lists taken in turn: the first of each, then the
    second of each, and so on."""
    return [items[i] for i in range(max(map(len, lists), default=0))
            for items in lists if i < len(items)]


def one_per_core(cpus):
    """The lowest-numbered of `cpus` on each physical core, taken from each
    package in turn and, within a package, from each of its NUMA nodes in
    turn, so that the first copies share no memory controller and no cache
    that they need not share."""
    nodes = machine_context.numa_nodes()
    seen, packages = set(), {}
    for cpu in sorted(cpus):
        core, package = core_of(cpu)
        if core not in seen:
            seen.add(core)
            packages.setdefault(package, {}).setdefault(nodes.get(cpu), []).append(cpu)
    return in_turn([in_turn(list(by_node.values())) for by_node in packages.values()])


def pool(listed):
    """The processors copies may take, in the order they take them: the
    list given (text, or None), else one per physical core."""
    return parse(listed) if listed is not None else one_per_core(allowed())


def check_fit(count, cpus, listed):
    """UsageError where `count` copies do not fit: fewer processors in the
    pool `cpus` (from --cpus `listed`, or the default) or too little memory."""
    if count > len(cpus):
        if listed is not None:
            raise UsageError(f"{step_name(count)}, but --cpus {listed} names "
                             f"{processors(len(cpus))}: one copy a processor")
        raise UsageError(f"{step_name(count)}, but this process may run on "
                         f"{counted_noun(len(cpus), 'physical core', 'physical cores')} "
                         "(one processor each: "
                         f"{list_text(cpus)}), one copy a core; name hardware threads with "
                         "--cpus to run more")
    available = machine_context.memory_available()
    needed = count * COPY_BYTES
    if available is not None and needed > available:
        raise UsageError(f"{count} {copy_word(count)} need about {needed // 10 ** 6} MB of "
                         f"memory, and {available // 10 ** 6} MB are available (MemAvailable): "
                         "run fewer")


def for_run(copies, listed, cpu):
    """The processors of `run`'s copies from --copies, --cpus and -c; None
    for a run of one program not run as copies."""
    if copies is None and listed is None:
        return None
    if cpu is not None:
        raise UsageError("-c pins a single run; give the processors of copies with --cpus")
    cpus = pool(listed)
    if listed is not None and copies is not None and copies != len(cpus):
        raise UsageError(f"--copies {copies} and --cpus {listed} ({processors(len(cpus))}) "
                         "disagree: one copy a processor")
    count = len(cpus) if copies is None else copies
    check_fit(count, cpus, listed)
    return cpus[:count]
