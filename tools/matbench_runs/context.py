"""The machine's context of a series: what explains a figure when it is read
later or elsewhere. Every reader returns None for what it cannot read; the
context never stops a series.
"""
import datetime
import glob
import os
import socket

from . import elf

SYSFS_CPU = "/sys/devices/system/cpu"
THP_ENABLED = "/sys/kernel/mm/transparent_hugepage/enabled"


def read_text(path):
    """The stripped contents of a small text file, or None."""
    try:
        with open(path, encoding="ascii", errors="replace") as stream:
            return stream.read().strip()
    except OSError:
        return None


def cpuinfo_field(name):
    """The first value of a field of /proc/cpuinfo, or None."""
    for line in (read_text("/proc/cpuinfo") or "").splitlines():
        key, _, value = line.partition(":")
        if key.strip() == name:
            return value.strip()
    return None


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
    units = {"K": 1 << 10, "M": 1 << 20, "G": 1 << 30}
    try:
        if text and text[-1] in units:
            return int(text[:-1]) * units[text[-1]]
        return int(text)
    except (TypeError, ValueError):
        return None


def cpu_list_count(text):
    """The number of processors in a list such as '0-3,8'; None if unreadable."""
    try:
        count = 0
        for part in text.split(","):
            first, _, last = part.partition("-")
            count += int(last or first) - int(first) + 1
        return count
    except (AttributeError, ValueError):
        return None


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
    for line in (read_text("/proc/meminfo") or "").splitlines():
        fields = line.split()
        if len(fields) >= 2 and fields[0] == "MemTotal:" and fields[1].isdigit():
            return int(fields[1]) * 1024
    return None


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
    text = read_text(THP_ENABLED) or ""
    start, end = text.find("["), text.find("]")
    return text[start + 1:end] if 0 <= start < end else None


def load_average():
    """The 1, 5 and 15 minute load averages, or None."""
    try:
        return [round(value, 2) for value in os.getloadavg()]
    except OSError:
        return None


def now():
    """The current time in UTC, ISO 8601, to the second."""
    return datetime.datetime.now(datetime.timezone.utc).isoformat(timespec="seconds")


def collect(binary, cpu, warmup, runs_requested):
    """The context of a series, taken before its first run. The processor
    whose governor and caches count is the pinned one, else processor 0."""
    which = 0 if cpu is None else cpu
    mhz = cpuinfo_field("cpu MHz")
    comments = elf.comments(binary)
    return {
        "date": now(),
        "host": socket.gethostname() or None,
        "cpu_model": cpuinfo_field("model name"),
        "cpu_mhz": float(mhz) if mhz and mhz.replace(".", "", 1).isdigit() else None,
        "logical_cpus": os.cpu_count(),
        "physical_cores": physical_cores(),
        "caches": caches(which),
        "memory_bytes": memory_bytes(),
        "kernel": os.uname().release,
        "governor": read_text(f"{SYSFS_CPU}/cpu{which}/cpufreq/scaling_governor"),
        "boost": boost(),
        "transparent_huge_pages": transparent_huge_pages(),
        "load_average_before": load_average(),
        "load_average_after": None,
        "clock_tick_seconds": 1.0 / os.sysconf("SC_CLK_TCK"),
        "binary": binary,
        "compiler": elf.compiler(comments),
        "binary_comment": comments,
        "pinned_cpu": cpu,
        "warmup": warmup,
        "runs_requested": runs_requested,
    }
