"""Series of matbench runs: running, context, statistics, exports, comparison
and plots. The JSON file this package writes is identified by FORMAT and
VERSION, a JSON integer; readers refuse any other, 1.0 and true included."""

FORMAT = "matbench-runs"
VERSION = 1

# Exit statuses of the command.
EXIT_OK = 0
EXIT_RUN_FAILED = 1
EXIT_USAGE = 2
# Ended by a signal: 128 + its number, as shells report it (Ctrl-C 130).
EXIT_SIGNAL = 128


class UsageError(Exception):
    """Bad input: an option, a file or a program the command cannot use.
    Reported in one line with exit status 2."""
