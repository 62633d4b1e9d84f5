"""How each figure is measured, one runner per program the rounds take
turns over: a shipped build (its rate, the share of its processor time
outside the measured interval, its peak resident memory), a plain build
(its rate), and the bounds program's benchmarks in three groups of like
counters (the core bound and the ceilings; the scalar streams, whose
fastest is the memory bound; the widest loads). A runner returns the
record of its run, good or failed, with the figures it measured. The
bounds program's CSV is another program's output: it is checked before
it is used."""
import csv
import functools
import math
import os
import re
import sys
import tempfile
import time

from ..documents.limits_file import CEILING_L2, CEILING_LLC, CORE_BOUND, GB_PER_S, GFLOPS, MEGABYTES
from ..documents.limits_file import MEMORY_BOUND, OUTSIDE_SHARE, PEAK_RSS, PERCENT, WIDEST_LOADS
from ..running import one_run
from ..files import fields
from ..files.report_text import RunFailure
from ..text.counted import bytes_of
from ..running.run_check import check_run, status_text

USAGE = os.path.join(os.path.dirname(os.path.abspath(__file__)), "usage.py")
# Each benchmark runs at least this many seconds.
MIN_TIME = "1"
# The benchmarks of each group, which share their counters.
GROUPS = (("core bound and ceilings", "^BM_core_bound$|^BM_kernel_ceiling"),
          ("scalar streams", "^BM_memory_bound_scalar"),
          ("widest loads", "^BM_memory_bound_wide$"))
COUNTERS = {"GFLOPS": GFLOPS, "GBps": GB_PER_S}
FIXED = {"BM_core_bound": CORE_BOUND, "BM_kernel_ceiling<L2_COLUMNS>": CEILING_L2,
         "BM_kernel_ceiling<LLC_COLUMNS>": CEILING_LLC, "BM_memory_bound_wide": WIDEST_LOADS}
STREAM = re.compile(r"BM_memory_bound_scalar<([0-9]{1,9})>")
# What each group must have measured.
EXPECTED = ({CORE_BOUND, CEILING_L2, CEILING_LLC}, {MEMORY_BOUND}, {WIDEST_LOADS})
# A few rows of a few hundred bytes; anything far longer is no such output.
MAX_CSV_BYTES = 1 << 16
SHOWN_CHARS = 200


class BadOutput(Exception):
    """What is wrong with the bounds program's output, in words."""


def figure(name, unit, value, of=None):
    """One measured figure; `of` names the build it belongs to."""
    return {"name": name, "unit": unit, "of": of, "value": value}


def stream_name(ahead):
    """The name of the scalar stream with a prefetch this many bytes ahead."""
    return f"{MEMORY_BOUND}, no prefetch" if ahead == 0 else \
        f"{MEMORY_BOUND}, prefetch {ahead} B ahead"


def failed(started, failure, returncode, stdout, stderr):
    """The record of a run that is no good measurement."""
    return {"wall_seconds": round(time.monotonic() - started, 3), "ok": False,
            "failure": failure, "returncode": returncode,
            "stdout": stdout.decode("ascii", "replace"),
            "stderr": stderr.decode("ascii", "replace")}


def good(started, seconds, gflops, figures, **more):
    """The record of a good run with its figures."""
    return {"wall_seconds": round(time.monotonic() - started, 3), "ok": True,
            "seconds": seconds, "gflops": gflops, "figures": figures, **more}


def read_usage(path):
    """(user seconds, system seconds, peak resident kilobytes) as the usage
    helper wrote them; RunFailure where it wrote nothing usable."""
    try:
        with open(path, encoding="ascii") as stream:
            user, system, kilobytes = stream.read().split()
        values = float(user), float(system), int(kilobytes)
    except (OSError, ValueError, UnicodeDecodeError):
        raise RunFailure("its processor time and memory were not recorded") from None
    if not all(math.isfinite(value) and value >= 0 for value in values):
        raise RunFailure("its processor time and memory were not recorded")
    return values


def shipped(name, binary, cpu, timeout=one_run.TIMEOUT_SECONDS):
    """One run of a shipped build, through the usage helper."""
    started = time.monotonic()
    with tempfile.TemporaryDirectory(prefix="matbench-limits-") as scratch:
        out = os.path.join(scratch, "usage")
        try:
            returncode, stdout, stderr, late = one_run.run_command(
                [sys.executable, "-I", USAGE, out, binary], cpu, timeout)
        except one_run.NotStarted as failure:
            return one_run.not_started(str(failure), started)
        try:
            if late is not None:
                raise RunFailure(late)
            seconds, gflops = check_run(returncode, stdout, stderr)
            user, system, kilobytes = read_usage(out)
        except RunFailure as failure:
            return failed(started, str(failure), returncode, stdout, stderr)
    gflops = None if gflops == float("inf") else gflops
    used = user + system
    outside = 100 * (used - seconds) / used if used > 0 else None
    return good(started, seconds, gflops,
                [figure(name, GFLOPS, gflops), figure(OUTSIDE_SHARE, PERCENT, outside, name),
                 figure(PEAK_RSS, MEGABYTES, kilobytes * 1024 / 1e6, name)],
                report=stdout.decode("ascii"))


def plain(name, binary, cpu, timeout=one_run.TIMEOUT_SECONDS):
    """One run of a plain build: its rate."""
    record = one_run.run_once(binary, cpu, timeout)
    if record["ok"]:
        record["figures"] = [figure(name, GFLOPS, record["gflops"])]
    return record


def above_zero(text):
    """A CSV field's number, finite and above 0; BadOutput otherwise."""
    value = fields.finite_above_zero(text)
    if value is None:
        raise BadOutput(f"{text[:SHOWN_CHARS]!r}, not a finite number above 0")
    return value


def parse_csv(stdout):
    """{benchmark: {counter: value}} of the benchmarks' CSV, their names
    without the /iterations:N that a fixed count adds; BadOutput where it
    is not such CSV."""
    if len(stdout) > MAX_CSV_BYTES:
        raise BadOutput(f"{bytes_of(len(stdout))}, not a few rows of CSV")
    try:
        rows = list(csv.reader(stdout.decode("ascii").splitlines()))
    except (UnicodeDecodeError, csv.Error):
        raise BadOutput("output that is not ASCII CSV") from None
    if not rows or not rows[0] or rows[0][0] != "name":
        raise BadOutput("no CSV header that begins with name")
    columns = {title: position for position, title in enumerate(rows[0]) if title in COUNTERS}
    found = {}
    for row in rows[1:]:
        if len(row) != len(rows[0]):
            raise BadOutput(f"a row of {len(row)} fields under a header of {len(rows[0])}")
        name = row[0].split("/")[0]
        found[name] = {COUNTERS[title]: above_zero(row[position])
                       for title, position in columns.items() if row[position] != ""}
    return found


def group_figures(measured):
    """The figures of the benchmarks measured: each by its name, and the
    memory bound, the fastest scalar stream (its GFLOPS and GB/s)."""
    figures, streams = [], []
    for benchmark, counters in measured.items():
        match = STREAM.fullmatch(benchmark)
        if match is not None:
            streams.append(counters)
            name = stream_name(int(match.group(1)))
        elif benchmark in FIXED:
            name = FIXED[benchmark]
        else:
            continue
        for unit, value in counters.items():
            if match is None or unit == GFLOPS:
                figures.append(figure(name, unit, value))
    for unit in (GFLOPS, GB_PER_S):
        values = [counters[unit] for counters in streams if unit in counters]
        if values:
            figures.append(figure(MEMORY_BOUND, unit, max(values)))
    return figures


def bounds(program, group, cpu, timeout=one_run.TIMEOUT_SECONDS):
    """One run of the bounds program over one group of its benchmarks."""
    started = time.monotonic()
    pattern = GROUPS[group][1]
    try:
        returncode, stdout, stderr, late = one_run.run_command(
            [program, f"--benchmark_filter={pattern}", f"--benchmark_min_time={MIN_TIME}",
             "--benchmark_format=csv"], cpu, timeout)
    except one_run.NotStarted as failure:
        return one_run.not_started(str(failure), started)
    if late is not None or returncode != 0:
        why = late if late is not None else status_text(returncode)
        return failed(started, why, returncode, stdout, stderr)
    try:
        figures = group_figures(parse_csv(stdout))
        lacking = EXPECTED[group] - {entry["name"] for entry in figures}
        if lacking:
            raise BadOutput(f"no {', '.join(sorted(lacking))}")
    except BadOutput as bad:
        return failed(started, f"printed {bad}", returncode, stdout, stderr)
    first = figures[0]
    return good(started, round(time.monotonic() - started, 3),
                first["value"] if first["unit"] == GFLOPS else None, figures)


def runners(programs, cpu):
    """(name, runner) of each program to take turns over: each build, and
    each group of the bounds program."""
    found = []
    for program in programs:
        if program.role == "bounds":
            found += [(name, functools.partial(bounds, program.path, position, cpu))
                      for position, (name, _) in enumerate(GROUPS)]
        else:
            measure = shipped if program.role == "shipped" else plain
            found.append((program.name, functools.partial(measure, program.name,
                                                          program.path, cpu)))
    return found
