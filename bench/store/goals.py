"""The goals of a site's store on this machine, and each measurement's
verdict against them. A store's size is judged by the goals of the
smallest size they are set for that is at least as large (those of the
largest beyond it): a smaller store must do at least as well."""
import typing

# The sizes the goals are set for, in series.
SIZES = (100_000, 1_000_000)
# Wall-clock seconds at most, per command and size.
SECONDS = {"fleet": {100_000: 2.0, 1_000_000: 2.0},
           "history --host": {100_000: 1.0, 1_000_000: 1.0},
           "history": {100_000: 6.0, 1_000_000: 60.0},
           "report --site": {100_000: 60.0, 1_000_000: 120.0}}
# Series stored per second at least, per backend.
STORE_RATES = {"sqlite": 5000.0, "postgresql": 3000.0}
# No command above this resident memory.
MAX_RESIDENT_BYTES = 300_000_000
MEGABYTE = 1_000_000
PASS, MISS = "PASS", "MISS"


class Verdict(typing.NamedTuple):
    """A goal in words and whether the measurement met it."""
    goal: str
    verdict: str


def goal_size(size):
    """The size whose goals a store of `size` series is judged by."""
    return next((goal for goal in SIZES if size <= goal), SIZES[-1])


def seconds(command, size, measured):
    """The verdict on a command's wall-clock seconds (None: it failed)."""
    limit = SECONDS[command][goal_size(size)]
    met = measured is not None and measured <= limit
    return Verdict(f"at most {limit:g} s", PASS if met else MISS)


def store_rate(backend, rate):
    """The verdict on series stored per second (None: it failed)."""
    limit = STORE_RATES[backend]
    met = rate is not None and rate >= limit
    return Verdict(f"at least {limit:,.0f}/s", PASS if met else MISS)


def resident(peak_bytes):
    """The verdict on a command's peak resident memory."""
    met = peak_bytes is not None and peak_bytes <= MAX_RESIDENT_BYTES
    return Verdict(f"at most {MAX_RESIDENT_BYTES // MEGABYTE} MB", PASS if met else MISS)
