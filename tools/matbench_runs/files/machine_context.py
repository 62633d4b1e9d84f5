"""The context of a series: what explains a figure when it is read later or
elsewhere. Its program part tells which program, built how; its machine part
where and how it ran. Every reader returns None for what it cannot read; the
context never stops a series.
"""
import datetime
import glob
import hashlib
import math
import os
import re
import socket

from .. import TOOL_VERSION
from . import elf, provenance

# Where the readers look; a test points them at a tree of its own.
PROC = "/proc"
SYSFS_CPU = "/sys/devices/system/cpu"
SYSFS_NODE = "/sys/devices/system/node"
THP_ENABLED = "/sys/kernel/mm/transparent_hugepage/enabled"

SIZE = re.compile(r"([0-9]+)([KMG]?)")
SIZE_UNITS = {"": 1, "K": 1 << 10, "M": 1 << 20, "G": 1 << 30}
CPU_RANGE = re.compile(r"([0-9]+)(?:-([0-9]+))?")
DECIMAL = re.compile(r"[0-9]+(?:\.[0-9]+)?")
THP_MODE = re.compile(r"\[([a-z]+)\]")
NODE_DIRECTORY = re.compile(r"node([0-9]+)")
# A processor list that names more is not of this machine's sysfs.
MAX_CPUS = 1 << 16
# The kernel's steal counter: the 8th number of the "cpu" line of /proc/stat.
STEAL_FIELD = 8
# The ids a batch scheduler gives a job, its array task and node (Slurm), or
# an indexed job's task (Kubernetes), each short and printable when valid.
SCHEDULER_VARIABLES = ("SLURM_JOB_ID", "SLURM_ARRAY_TASK_ID", "SLURMD_NODENAME",
                       "JOB_COMPLETION_INDEX")
SCHEDULER_VALUE = re.compile(r"[!-~]{1,64}")
HASH_BLOCK_BYTES = 1 << 20


def read_text(path):
    """The stripped contents of a small text file; None if it cannot be
    read or holds nothing."""
    try:
        with open(path, encoding="ascii", errors="replace") as stream:
            return stream.read().strip() or None
    except OSError:
        return None


def cpuinfo_field(name):
    """The first value of a field of /proc/cpuinfo, or None."""
    for line in (read_text(f"{PROC}/cpuinfo") or "").splitlines():
        key, _, value = line.partition(":")
        if key.strip() == name:
            return value.strip() or None
    return None


def cpu_mhz():
    """The first processor's clock in MHz as /proc/cpuinfo tells it, or None."""
    text = cpuinfo_field("cpu MHz")
    return float(text) if text and DECIMAL.fullmatch(text) else None


def physical_cores():
    """Distinct (package, core) pairs among the online processors, or None."""
    cores = set()
    for topology in glob.glob(f"{SYSFS_CPU}/cpu[0-9]*/topology"):
        package = read_text(f"{topology}/physical_package_id")
        core = read_text(f"{topology}/core_id")
        if package is None or core is None:
            return None
        cores.add((package, core))
    return len(cores) or None


def size_in_bytes(text):
    """'32K', '1024K', '32M' as in sysfs, in bytes; None if not of that form."""
    match = SIZE.fullmatch(text or "")
    return int(match.group(1)) * SIZE_UNITS[match.group(2)] if match else None


def cpu_ranges(text):
    """The (first, last) ranges of a list such as '0-3,8'; None if unreadable."""
    ranges = []
    for part in (text or "").split(","):
        match = CPU_RANGE.fullmatch(part)
        if match is None:
            return None
        first, last = int(match.group(1)), int(match.group(2) or match.group(1))
        if last < first:
            return None
        ranges.append((first, last))
    return ranges






def cpu_list_count(text):
    """The number of processors in a list such as '0-3,8'; None if unreadable."""
    ranges = cpu_ranges(text)
    return None if ranges is None else sum(last - first + 1 for first, last in ranges)


def cpu_set(text):
    """The processors of a list such as '0-3,8'; None if unreadable."""
    count = cpu_list_count(text)
    if count is None or count > MAX_CPUS:
        return None
    return {cpu for first, last in cpu_ranges(text) for cpu in range(first, last + 1)}


def caches(cpu):
    """The caches seen by one processor: level, type, size and sharing."""
    found = []
    for index in sorted(glob.glob(f"{SYSFS_CPU}/cpu{cpu}/cache/index[0-9]*")):
        level = read_text(f"{index}/level")
        found.append({
            "level": int(level) if level and level.isdigit() else None,
            "type": read_text(f"{index}/type"),
            "size_bytes": size_in_bytes(read_text(f"{index}/size")),
            "shared_by_cpus": cpu_list_count(read_text(f"{index}/shared_cpu_list")),
        })
    return found or None


def meminfo_bytes(name):
    """A field of /proc/meminfo (MemTotal, MemAvailable) in bytes, or None."""
    for line in (read_text(f"{PROC}/meminfo") or "").splitlines():
        fields = line.split()
        if len(fields) >= 2 and fields[0] == f"{name}:" and fields[1].isdigit():
            return int(fields[1]) * 1024
    return None


def memory_bytes():
    """MemTotal of /proc/meminfo in bytes, or None."""
    return meminfo_bytes("MemTotal")


def memory_available():
    """MemAvailable of /proc/meminfo in bytes: what can be had without
    swapping; None if unknown."""
    return meminfo_bytes("MemAvailable")


def cpu_topology(cpu):
    """(package, core, siblings) of a processor as sysfs tells them: the
    ids as text and the set of its core's hardware threads; None for each
    that cannot be read."""
    base = f"{SYSFS_CPU}/cpu{cpu}/topology"
    return (read_text(f"{base}/physical_package_id"), read_text(f"{base}/core_id"),
            cpu_set(read_text(f"{base}/thread_siblings_list")))


def numa_nodes():
    """{processor: NUMA node} from the nodes' processor lists; empty where
    the machine tells none."""
    found = {}
    for path in sorted(glob.glob(f"{SYSFS_NODE}/node[0-9]*/cpulist")):
        match = NODE_DIRECTORY.fullmatch(os.path.basename(os.path.dirname(path)))
        for cpu in (cpu_set(read_text(path)) or ()) if match else ():
            found.setdefault(cpu, int(match.group(1)))
    return found


def governor(cpu):
    """The frequency governor of a processor, or None."""
    return read_text(f"{SYSFS_CPU}/cpu{cpu}/cpufreq/scaling_governor")


def boost():
    """'on' or 'off' where the kernel tells the turbo/boost state, else None."""
    generic = read_text(f"{SYSFS_CPU}/cpufreq/boost")
    if generic in ("0", "1"):
        return "on" if generic == "1" else "off"
    no_turbo = read_text(f"{SYSFS_CPU}/intel_pstate/no_turbo")
    if no_turbo in ("0", "1"):
        return "off" if no_turbo == "1" else "on"
    return None


def transparent_huge_pages():
    """The selected THP mode ('always', 'madvise' or 'never'), or None."""
    match = THP_MODE.search(read_text(THP_ENABLED) or "")
    return match.group(1) if match else None


def load_average():
    """The 1, 5 and 15 minute load averages of /proc/loadavg, or None."""
    fields = (read_text(f"{PROC}/loadavg") or "").split()[:3]
    try:
        values = [float(field) for field in fields]
    except ValueError:
        return None
    return values if len(values) == 3 and all(map(math.isfinite, values)) else None


def ticks_per_second():
    """The ticks of the processor-time clock (USER_HZ) in a second, or None."""
    try:
        ticks = os.sysconf("SC_CLK_TCK")
    except (ValueError, OSError):
        return None
    return ticks if ticks > 0 else None


def clock_tick():
    """The seconds of one tick of the processor-time clock, or None."""
    ticks = ticks_per_second()
    return None if ticks is None else 1.0 / ticks


def steal_ticks():
    """The ticks the hypervisor has taken from this machine's processors
    since boot, from /proc/stat; None if it does not tell."""
    for line in (read_text(f"{PROC}/stat") or "").splitlines():
        fields = line.split()
        if fields and fields[0] == "cpu":
            value = fields[STEAL_FIELD] if len(fields) > STEAL_FIELD else ""
            return int(value) if value.isdigit() else None
    return None


def steal_seconds(before, after):
    """The seconds stolen between two readings of steal_ticks, or None."""
    ticks = ticks_per_second()
    if before is None or after is None or after < before or ticks is None:
        return None
    return (after - before) / ticks


def allowed_cpus(cpu, affinity=None):
    """The processors the runs may use: the one they are pinned to, else
    the affinity given or this process's own."""
    if cpu is not None:
        return [cpu]
    return sorted(os.sched_getaffinity(0) if affinity is None else affinity)


def sibling_online(cpu, online):
    """Whether another hardware thread of the processor's core is among the
    online processors, the set `online` (None if unknown); None if unknown."""
    siblings = cpu_set(read_text(f"{SYSFS_CPU}/cpu{cpu}/topology/thread_siblings_list"))
    if siblings is None:
        return None
    others = siblings - {cpu}
    if not others:
        return False
    return None if online is None else bool(others & online)


def smt_siblings_online(cpus):
    """Whether any of these processors had an online hardware thread on its
    core; None where that is unknown for one and none is known to have."""
    # The list of all online processors: processor 0 often has no online file.
    online = cpu_set(read_text(f"{SYSFS_CPU}/online"))
    answers = {sibling_online(cpu, online) for cpu in cpus}
    if True in answers:
        return True
    return False if answers == {False} else None


def virtual_machine():
    """Whether the processor says it runs under a hypervisor, or None."""
    flags = cpuinfo_field("flags")
    return None if flags is None else "hypervisor" in flags.split()


def scheduler(environ):
    """The batch scheduler's ids in the environment; each None where it is
    not a short printable value; None when there are none."""
    found = {name: environ[name] for name in SCHEDULER_VARIABLES if name in environ}
    return {name: value if SCHEDULER_VALUE.fullmatch(value) else None
            for name, value in found.items()} or None


def sha256(path):
    """The SHA-256 of a file in hexadecimal, or None if it cannot be read."""
    digest = hashlib.sha256()
    try:
        with open(path, "rb") as stream:
            for block in iter(lambda: stream.read(HASH_BLOCK_BYTES), b""):
                digest.update(block)
    except OSError:
        return None
    return digest.hexdigest()


def now_text():
    """The current time in UTC, ISO 8601, to the second."""
    return datetime.datetime.now(datetime.timezone.utc).isoformat(timespec="seconds")


def program(binary):
    """The program part of the context: the program, its digest, its compiler
    and its build description."""
    comments = elf.comments(binary)
    return {
        "binary": binary,
        "binary_sha256": sha256(binary),
        "compiler": elf.compiler(comments),
        "binary_comment": comments,
        "build": provenance.build_description(binary),
    }


def machine(cpu, affinity=None):
    """The machine part of the context, taken before the first run: the
    processors the runs may use (pinned to `cpu`, else within `affinity`,
    else this process's own). The processor whose governor and caches count
    is the one the runs are pinned to, else processor 0. The steal time is
    the caller's to fill in after the series."""
    allowed = allowed_cpus(cpu, affinity)
    pinned = len(allowed) == 1
    which = allowed[0] if pinned else 0
    return {
        "date": now_text(),
        "host": socket.gethostname() or None,
        "cpu_model": cpuinfo_field("model name"),
        "cpu_mhz": cpu_mhz(),
        "logical_cpus": os.cpu_count(),
        "physical_cores": physical_cores(),
        "caches": caches(which),
        "memory_bytes": memory_bytes(),
        "kernel": os.uname().release,
        "governor": governor(which),
        "boost": boost(),
        "transparent_huge_pages": transparent_huge_pages(),
        "load_average_before": load_average(),
        "load_average_after": None,
        "clock_tick_seconds": clock_tick(),
        "virtual_machine": virtual_machine(),
        "steal_seconds": None,
        "scheduler": scheduler(os.environ),
        "allowed_cpus": allowed,
        "pinned": pinned,
        "pinned_cpu": cpu,
        "smt_siblings_online": smt_siblings_online(allowed),
    }


def collect(binary, cpu, warmup, runs_requested, affinity=None):
    """The whole context of a one-program series: the machine's part, the
    program's and the series' own."""
    return {**machine(cpu, affinity), **program(binary), "tool_version": TOOL_VERSION,
            "warmup": warmup, "runs_requested": runs_requested}
