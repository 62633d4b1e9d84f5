"""Checks one run of matbench and reads its figures from the report.

A good run ends with status 0, writes nothing on standard error and prints
a report that files/report_text.py reads.
"""
import signal

from ..files.report_text import RunFailure, parse_report


def status_text(returncode):
    """The exit status, or the signal that ended the process, in words."""
    if returncode >= 0:
        return f"exit status {returncode}"
    try:
        name = signal.Signals(-returncode).name
    except ValueError:
        name = f"signal {-returncode}"
    return f"ended by {name}"


def check_run(returncode, stdout, stderr):
    """Return (seconds, gflops) of a good run; raise RunFailure otherwise."""
    if returncode != 0:
        raise RunFailure(status_text(returncode))
    if stderr:
        raise RunFailure("standard error is not empty")
    return parse_report(stdout)
