"""The option types and options that several commands share, and how a
stored series is named among files."""
import argparse
import math

from .. import UsageError
from ..files import fields, received
from ..fleet import nodelist

# How a stored series is named where a file's path would be.
STORED = "stored:"


def at_least_one(text):
    """An argparse type: an integer of at least 1."""
    try:
        value = int(text)
    except ValueError:
        value = 0
    if value < 1:
        raise argparse.ArgumentTypeError(f"must be a whole number of at least 1, not {text!r}")
    return value


def percentage(zero):
    """An argparse type: a percentage below 100, and above 0 or, where
    `zero` allows it, 0 itself."""
    def parse(text):
        try:
            value = float(text)
        except ValueError:
            value = math.nan
        if not (0 < value < 100 or (zero and value == 0)):
            raise argparse.ArgumentTypeError(
                f"must be a percentage {'from' if zero else 'above'} 0 to below 100, "
                f"not {text!r}")
        return value
    return parse


def above_zero(unit):
    """An argparse type: a number of `unit` above 0."""
    def parse(text):
        value = fields.finite_above_zero(text)
        if value is None:
            raise argparse.ArgumentTypeError(f"must be a number of {unit} above 0, not {text!r}")
        return value
    return parse


seconds = above_zero("seconds")
hours = above_zero("hours")


def processor(text):
    """An argparse type: a processor number."""
    if not (text.isascii() and text.isdigit()):
        raise argparse.ArgumentTypeError(f"must be a processor number, not {text!r}")
    return int(text)


def node_list(text):
    """An argparse type: the node names of a list in Slurm's syntax."""
    try:
        return nodelist.expand(text)
    except UsageError as error:
        raise argparse.ArgumentTypeError(str(error)) from None


def moment(text):
    """An argparse type: a date or time in ISO 8601 (2026-12-22,
    2026-12-22T10:00), in UTC unless it says otherwise."""
    value = received.parse_time(text)
    if value is None:
        raise argparse.ArgumentTypeError("must be a date or time such as 2026-12-22 or "
                                         f"2026-12-22T10:00, not {text!r}")
    return value


def db_option(command, default):
    """The --db option of a command that uses the store; `default` says
    what it uses without one."""
    command.add_argument("--db", metavar="URL", help="the results store, sqlite:///PATH or "
                         "postgresql://[USER@]HOST[:PORT]/DATABASE (default: the MATBENCH_DB "
                         f"environment variable, else {default})")


def quiet_option(command):
    """--quiet, of the commands that show progress or warnings."""
    command.add_argument("-q", "--quiet", action="store_true",
                         help="print only the result and the errors: no progress, no warnings")
