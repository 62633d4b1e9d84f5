"""Series of matbench runs: running, context, statistics, exports, comparison
and plots. The JSON file this package writes is identified by FORMAT and
VERSION, a JSON integer; readers take the versions in READABLE_VERSIONS and
refuse any other, 2.0 and true included."""

FORMAT = "matbench-runs"
VERSION = 2
# Version 2 only adds fields to version 1's, which readers take as unknown
# where a file lacks them.
READABLE_VERSIONS = (1, 2)
# The tool's own version, which `--version` prints and each series records.
TOOL_VERSION = "0.2"
# How a series or an interleaved run ended.
STATUSES = ("complete", "interrupted", "failed")

# Exit statuses of the command.
EXIT_OK = 0
EXIT_RUN_FAILED = 1
EXIT_USAGE = 2
# compare --fail-if-slower: B is slower than A beyond the given margin.
EXIT_SLOWER = 3
# compare --fail-if-slower: the runs can tell neither that B is slower than
# A beyond the margin nor that it is not.
EXIT_UNDECIDED = 4
# Ended by a signal: 128 + its number, as shells report it (Ctrl-C 130).
EXIT_SIGNAL = 128


class UsageError(Exception):
    """Bad input: an option, a file or a program the command cannot use.
    Reported in one line with exit status 2."""
