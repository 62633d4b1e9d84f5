"""Reads the figures of one run of matbench from its report, as the tool
does after a run and every reader does of a report a file keeps.

A good report is exactly four ASCII records, 154 bytes in all, with the
check value 2048.
"""
import re

from ..text.counted import bytes_of

REPORT_BYTES = 154
SIZE_RECORD = " matrix_size = 2048"
HEADER_RECORD = "  p_name       |  user(sec)|   mod       check"
CHECK_VALUE = "   0.204800000000000D+04"
# The result row: the label, the seconds in columns 21-30, the mod value 0
# and the check value in columns 43-66.
ROW = re.compile(r"  ravoxi_kelmi_7q  \|( {0,6}[0-9]{0,6}\.[0-9]{3}) \|     0    (.{24})")
SECONDS_WIDTH = 10
# The rate line: an F10.3 field (or Infinity after a run of 0.000 seconds).
RATE = re.compile(r"( *(?:[0-9]*\.[0-9]{3}|Infinity)) \(GFlops\)")


class RunFailure(Exception):
    """A run that is not a good measurement; the message says why."""


def parse_report(stdout):
    """Return (seconds, gflops) from the report's bytes, or raise RunFailure."""
    if len(stdout) != REPORT_BYTES:
        raise RunFailure(f"{bytes_of(len(stdout))} of output instead of {REPORT_BYTES}")
    try:
        text = stdout.decode("ascii")
    except UnicodeDecodeError:
        raise RunFailure("output is not ASCII") from None
    if not text.endswith("\n"):
        raise RunFailure("last record does not end with a line feed")
    records = text[:-1].split("\n")
    if len(records) != 4:
        raise RunFailure(f"{len(records)} records instead of 4")
    if records[0] != SIZE_RECORD:
        raise RunFailure("malformed size record")
    if records[1] != HEADER_RECORD:
        raise RunFailure("malformed header record")
    return read_seconds(records[2]), read_rate(records[3])


def read_seconds(row):
    """The seconds of the result row, after checking the row and its check value."""
    match = ROW.fullmatch(row)
    if match is None or len(match.group(1)) != SECONDS_WIDTH:
        raise RunFailure("malformed result row")
    if match.group(2) != CHECK_VALUE:
        raise RunFailure(f"wrong check value {match.group(2).strip()}, not {CHECK_VALUE.strip()}")
    return float(match.group(1))


def read_rate(line):
    """The GFLOPS of the rate line (infinity after a run of no measurable time)."""
    match = RATE.fullmatch(line)
    if match is None or len(match.group(1)) != SECONDS_WIDTH:
        raise RunFailure("malformed rate line")
    value = match.group(1).strip()
    return float("inf") if value == "Infinity" else float(value)
