"""The machine's context of a series: what explains a figure when it is read
later or elsewhere. Every reader returns None for what it cannot read; the
context never stops a series.
"""
import datetime
import glob
import math
import os
import re
import socket

from . import elf

# Where the readers look; a test points them at a tree of its own.
PROC = "/proc"
SYSFS_CPU = "/sys/devices/system/cpu"
THP_ENABLED = "/sys/kernel/mm/transparent_hugepage/enabled"

SIZE = re.compile(r"([0-9]+)([KMG]?)")
SIZE_UNITS = {"": 1, "K": 1 << 10, "M": 1 << 20, "G": 1 << 30}
CPU_RANGE = re.compile(r"([0-9]+)(?:-([0-9]+))?")
DECIMAL = re.compile(r"[0-9]+(?:\.[0-9]+)?")
THP_MODE = re.compile(r"\[([a-z]+)\]")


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


def cpu_list_count(text):
    """The number of processors in a list such as '0-3,8'; None if unreadable."""
    count = 0
    for part in (text or "").split(","):
        match = CPU_RANGE.fullmatch(part)
        if match is None:
            return None
        first, last = int(match.group(1)), int(match.group(2) or match.group(1))
        if last < first:
            return None
        count += last - first + 1
    return count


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


def memory_bytes():
    """MemTotal of /proc/meminfo in bytes, or None."""
    for line in (read_text(f"{PROC}/meminfo") or "").splitlines():
        fields = line.split()
        if len(fields) >= 2 and fields[0] == "MemTotal:" and fields[1].isdigit():
            return int(fields[1]) * 1024
    return None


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


def clock_tick():
    """The seconds of one tick of the processor-time clock, or None."""
    try:
        ticks = os.sysconf("SC_CLK_TCK")
    except (ValueError, OSError):
        return None
    return 1.0 / ticks if ticks > 0 else None


def now():
    """The current time in UTC, ISO 8601, to the second."""
    return datetime.datetime.now(datetime.timezone.utc).isoformat(timespec="seconds")


def collect(binary, cpu, warmup, runs_requested):
    """The context of a series, taken before its first run. The processor
    whose governor and caches count is the pinned one, else processor 0."""
    which = 0 if cpu is None else cpu
    comments = elf.comments(binary)
    return {
        "date": now(),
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
        "binary": binary,
        "compiler": elf.compiler(comments),
        "binary_comment": comments,
        "pinned_cpu": cpu,
        "warmup": warmup,
        "runs_requested": runs_requested,
    }
