"""The processors that copies of matbench run on: by default one hardware
thread of each physical core, taken from the NUMA nodes and packages in
turn, within this process's affinity; or the list given; and whether that
many copies fit the memory."""
import os

from . import UsageError
from . import context as machine

# A run's peak resident set measured 87.1 to 87.3 MB; a little more, so
# that copies that fit do not push the machine into swapping.
COPY_BYTES = 88 * 10 ** 6


def list_text(cpus):
    """Processors as a list such as '0-3,8', in the order given."""
    parts = []
    for cpu in cpus:
        if parts and cpu == parts[-1][1] + 1:
            parts[-1][1] = cpu
        else:
            parts.append([cpu, cpu])
    return ",".join(str(a) if a == b else f"{a}-{b}" for a, b in parts)


def allowed():
    """The processors this process may run on."""
    return os.sched_getaffinity(0)


def parse(text, option="--cpus"):
    """The processors of a list such as '0-3,8', in the order given;
    UsageError for a list that is malformed, names one twice, or names one
    this process may not run on."""
    ranges = machine.cpu_ranges(text)
    count = None if ranges is None else machine.cpu_list_count(text)
    if count is None or count > machine.MAX_CPUS:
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
    package, core, siblings = machine.cpu_topology(cpu)
    if package is not None and core is not None:
        return ("core", package, core), package
    if siblings:
        return ("threads", frozenset(siblings)), package
    return ("processor", cpu), package


def one_per_core(cpus):
    """The lowest-numbered of `cpus` on each physical core, in turn from
    each NUMA node and package (each group's in order), so that the first
    copies share no memory controller and no cache they need not share."""
    nodes = machine.numa_nodes()
    seen, groups = set(), {}
    for cpu in sorted(cpus):
        core, package = core_of(cpu)
        if core in seen:
            continue
        seen.add(core)
        groups.setdefault((nodes.get(cpu), package), []).append(cpu)
    lists = list(groups.values())
    return [group[i] for i in range(max(map(len, lists), default=0))
            for group in lists if i < len(group)]


def pool(listed):
    """The processors copies may take, in the order they take them: the
    list given (text, or None), else one per physical core."""
    return parse(listed) if listed is not None else one_per_core(allowed())


def check_fit(count, cpus, listed):
    """UsageError where `count` copies do not fit: fewer processors in the
    pool `cpus` (from --cpus `listed`, or the default) or too little memory."""
    if count > len(cpus):
        if listed is not None:
            raise UsageError(f"{count} copies, but --cpus {listed} names {len(cpus)} processors: "
                             "one copy a processor")
        raise UsageError(f"{count} copies, but this process has {len(cpus)} physical cores "
                         f"(one processor each: {list_text(cpus)}), one copy a core; name "
                         "hardware threads with --cpus to run more")
    available = machine.memory_available()
    needed = count * COPY_BYTES
    if available is not None and needed > available:
        raise UsageError(f"{count} copies need about {needed / 1e6:.0f} MB of memory, and "
                         f"{available / 1e6:.0f} MB are available (MemAvailable): run fewer")


def for_run(copies, listed, cpu):
    """The processors of `run`'s copies from --copies, --cpus and -c; None
    for a run of one program not run as copies."""
    if copies is None and listed is None:
        return None
    if cpu is not None:
        raise UsageError("-c pins a single run; give the processors of copies with --cpus")
    cpus = pool(listed)
    if listed is not None and copies is not None and copies != len(cpus):
        raise UsageError(f"--copies {copies} and --cpus {listed} ({len(cpus)} processors) "
                         "disagree: one copy a processor")
    count = len(cpus) if copies is None else copies
    check_fit(count, cpus, listed)
    return cpus[:count]
