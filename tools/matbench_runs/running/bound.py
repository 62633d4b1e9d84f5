"""The memory bound of a step of the scaling curve: a program (the harness's
memory_bound) that streams B in the kernel's order from one pinned thread
per processor given, all at once, and prints what they reached together as
one line of JSON. That line is another program's output: it is checked
field by field before it is used, and refused where anything is amiss.

Each thread's passes are timed on the wall clock and, by a program that
says so, on the thread's own CPU clock, as matbench times itself: where it
does, the bound is its CPU-time rate (a processor taken from the program
then slows neither), the wall-clock rate kept beside it."""
import json
import os

from .. import UsageError
from . import one_run
from ..files.fields import whole
from .run_check import status_text
from ..text.counted import bytes_of
from ..text.cpus import cpus_text
from ..documents.curve_bound import BOUND_RATES
from ..files.fields import is_positive

# A line of a dozen short fields and a few per thread; anything longer is
# no such line.
MAX_OUTPUT_BYTES = 4096
MAX_BYTES_PER_THREAD = 128
# Bytes each thread reads in a pass: the kernel's N x N elements of B.
BYTES_PER_PASS = 8 * 2048 * 2048
# One update, a multiply and an add, per 8-byte element of B.
OPERATIONS_PER_BYTE = 2 / 8
# The rates are printed to nine digits: the threads' rates sum to the
# aggregate within this share of it.
SUM_TOLERANCE = 1e-6
# The fields of the threads' CPU clocks, given all or none.
CPU_CLOCK_FIELDS = ("copy_cpu_seconds", "cpu_gb_per_s", "cpu_gflops")
# What is shown of the program's standard error.
SHOWN_CHARS = 200


class BadOutput(Exception):
    """What is wrong with the program's output, in words."""


def check_program(path):
    """The program's absolute path; UsageError where there is no executable."""
    if not os.path.isfile(path) or not os.access(path, os.X_OK):
        raise UsageError(f"no executable bound program at {path}")
    return os.path.abspath(path)


def printable(text):
    """A line of another program's for one line of a terminal."""
    return "".join(c if c.isprintable() else "?" for c in text[:SHOWN_CHARS])


def refuse_constant(name):
    """NaN and Infinity, which JSON has not."""
    raise BadOutput(f"{name}, which is no JSON number")


def parse(stdout, cpus):
    """The fields of the program's output for these processors; BadOutput
    where it is not one JSON object on one line with every field of its
    kind, its numbers finite and above 0, of as many copies as processors,
    which it ran on."""
    if len(stdout) > MAX_OUTPUT_BYTES + MAX_BYTES_PER_THREAD * len(cpus):
        raise BadOutput(f"{bytes_of(len(stdout))}, not one short line")
    try:
        text = stdout.decode("ascii")
    except UnicodeDecodeError:
        raise BadOutput("output that is not ASCII") from None
    if not text.endswith("\n") or text.count("\n") != 1:
        raise BadOutput(f"{text.count(chr(10))} lines, not one")
    try:
        found = json.loads(text, parse_constant=refuse_constant)
    except ValueError:
        raise BadOutput("a line that is not JSON") from None
    if not isinstance(found, dict):
        raise BadOutput("JSON that is not an object")
    check_fields(found, cpus)
    check_threads(found)
    return figures_of(found)


def figures_of(found):
    """What a checked line gives: the bound on the threads' CPU clocks
    where it has them, else on the wall clock; the wall clock's beside it,
    the prefetch distance and each thread's rate on the same clock."""
    on_cpu = CPU_CLOCK_FIELDS[0] in found
    seconds = found["copy_cpu_seconds" if on_cpu else "copy_seconds"]
    return {"gflops": found["cpu_gflops" if on_cpu else "gflops"],
            "gb_per_s": found["cpu_gb_per_s" if on_cpu else "gb_per_s"],
            "seconds": found["seconds"], "passes": found["passes"],
            "wall_gflops": found["gflops"], "clock": "cpu" if on_cpu else "wall",
            "ahead_bytes": found["ahead_bytes"],
            "threads": [thread_gflops(made, spent)
                        for made, spent in zip(found["copy_passes"], seconds)]}


def thread_gflops(passes, seconds):
    """A thread's rate of B in GFLOPS from its passes and their seconds."""
    return passes * BYTES_PER_PASS / seconds * OPERATIONS_PER_BYTE * 1e-9


def check_threads(found):
    """BadOutput where the threads' passes and seconds are not one a
    thread, whole and above 0, or do not sum to the aggregate on their
    clock."""
    given = [key for key in CPU_CLOCK_FIELDS if key in found]
    if given and len(given) < len(CPU_CLOCK_FIELDS):
        missing = next(key for key in CPU_CLOCK_FIELDS if key not in found)
        raise BadOutput(f"{', '.join(given)} without {missing}")
    count = found["copies"]
    for key in ("copy_passes", "copy_seconds", *given[:1]):
        values = found[key]
        check = whole if key == "copy_passes" else is_positive
        if (not isinstance(values, list) or len(values) != count
                or not all(check(value) and value > 0 for value in values)):
            raise BadOutput(f"{key} {json.dumps(values)}, not {count} numbers above 0")
    for seconds, total in (("copy_seconds", "gb_per_s"), ("copy_cpu_seconds", "cpu_gb_per_s")):
        if seconds in found:
            check_sum(found, seconds, total)


def check_sum(found, seconds, total):
    """BadOutput where the threads' rates on a clock do not sum to its
    aggregate."""
    if not is_positive(found[total]):
        raise BadOutput(f"{total} {json.dumps(found[total])}, not a finite number above 0")
    summed = sum(made * BYTES_PER_PASS / spent for made, spent
                 in zip(found["copy_passes"], found[seconds])) * 1e-9
    if abs(summed - found[total]) > SUM_TOLERANCE * found[total]:
        raise BadOutput(f"{total} {found[total]:.9g}, not the {summed:.9g} GB/s that "
                        f"copy_passes over {seconds} sum to")


def check_fields(found, cpus):
    """BadOutput where a field is missing, of a wrong kind or of another
    step than these processors'."""
    for key in ("copies", "cpus", "passes", "ran_on", "ahead_bytes", "copy_passes",
                "copy_seconds", *BOUND_RATES):
        if key not in found:
            raise BadOutput(f"no {key}")
    if not whole(found["copies"]) or found["copies"] != len(cpus):
        raise BadOutput(f"copies {json.dumps(found['copies'])}, not {len(cpus)}")
    for key in ("cpus", "ran_on"):
        value = found[key]
        if not isinstance(value, list) or value != cpus or not all(map(whole, value)):
            raise BadOutput(f"{key} {json.dumps(value)}, not {json.dumps(cpus)}")
    if not whole(found["passes"]) or found["passes"] < 1:
        raise BadOutput(f"passes {json.dumps(found['passes'])}, not a whole number above 0")
    if not whole(found["ahead_bytes"]) or found["ahead_bytes"] < 0:
        raise BadOutput(f"ahead_bytes {json.dumps(found['ahead_bytes'])}, not a whole number")
    for key in BOUND_RATES:
        if not is_positive(found[key]):
            raise BadOutput(f"{key} {json.dumps(found[key])}, not a finite number above 0")


def measure(program, cpus, timeout, cap=None, ahead=None, passes=None):
    """The bound on these processors (figures_of: "gflops", "gb_per_s",
    "seconds", "passes", "wall_gflops", "clock", "ahead_bytes",
    "threads"); with `cap` (GFLOPS), that of streams that each go no faster
    than it; with `ahead` (bytes), at that prefetch distance, else the
    kernel's; with `passes`, that many a thread, else the program's own.
    UsageError, with what went wrong, where it did not run well or printed
    anything else."""
    where = f"the bound program {program} on {cpus_text(cpus)}"
    options = ((() if cap is None else ("--cap", f"{cap:.6g}"))
               + (() if ahead is None else ("--ahead", str(ahead)))
               + (() if passes is None else ("--passes", str(passes))))
    try:
        returncode, stdout, stderr, late = one_run.run_command(
            [program, *options, *map(str, cpus)], None, timeout)
    except one_run.NotStarted as failure:
        raise UsageError(f"{where} {failure}") from None
    if late is not None:
        raise UsageError(f"{where} {late}")
    if returncode != 0:
        said = stderr.decode("ascii", "replace").strip().splitlines()
        raise UsageError(f"{where} ended with {status_text(returncode)}"
                         + (f": {printable(said[0])}" if said else ""))
    try:
        found = parse(stdout, cpus)
        if ahead is not None and found["ahead_bytes"] != ahead:
            raise BadOutput(f"ahead_bytes {found['ahead_bytes']}, not the {ahead} asked for")
    except BadOutput as bad:
        raise UsageError(f"{where} printed {bad}") from None
    return found
