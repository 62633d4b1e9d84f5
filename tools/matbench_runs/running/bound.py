"""The memory bound of a step of the scaling curve: a program (the harness's
memory_bound) that streams B in the kernel's order from one pinned thread
per processor given, all at once, and prints what they reached together as
one line of JSON. That line is another program's output: it is checked
field by field before it is used, and refused where anything is amiss."""
import json
import os

from .. import UsageError
from . import one_run
from ..files.fields import whole
from .run_check import status_text
from ..text.counted import bytes_of
from ..text.cpus import cpus_text
from ..documents.curve_file import BOUND_RATES
from ..files.fields import is_positive

# A line of six short fields; anything longer is no such line.
MAX_OUTPUT_BYTES = 4096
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
    if len(stdout) > MAX_OUTPUT_BYTES:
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
    return {key: found[key] for key in ("gflops", "gb_per_s", "seconds", "passes")}


def check_fields(found, cpus):
    """BadOutput where a field is missing, of a wrong kind or of another
    step than these processors'."""
    for key in ("copies", "cpus", "passes", "ran_on", *BOUND_RATES):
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
    for key in BOUND_RATES:
        if not is_positive(found[key]):
            raise BadOutput(f"{key} {json.dumps(found[key])}, not a finite number above 0")


def measure(program, cpus, timeout, cap=None):
    """The bound on these processors: {"gflops", "gb_per_s", "seconds",
    "passes"} as the program printed them; with `cap` (GFLOPS), that of
    streams that each go no faster than it. UsageError, with what went
    wrong, where it did not run well or printed anything else."""
    where = f"the bound program {program} on {cpus_text(cpus)}"
    capped = () if cap is None else ("--cap", f"{cap:.6g}")
    try:
        returncode, stdout, stderr, late = one_run.run_command(
            [program, *capped, *map(str, cpus)], None, timeout)
    except one_run.NotStarted as failure:
        raise UsageError(f"{where} {failure}") from None
    if late is not None:
        raise UsageError(f"{where} {late}")
    if returncode != 0:
        said = stderr.decode("ascii", "replace").strip().splitlines()
        raise UsageError(f"{where} ended with {status_text(returncode)}"
                         + (f": {printable(said[0])}" if said else ""))
    try:
        return parse(stdout, cpus)
    except BadOutput as bad:
        raise UsageError(f"{where} printed {bad}") from None
