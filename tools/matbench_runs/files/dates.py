"""The dates files carry: read as times, and checked against the moment
the command runs, which it takes once."""
import datetime

MAX_DATE_CHARS = 64
# How far a node's clock may run ahead of this machine's.
CLOCK_SKEW = datetime.timedelta(minutes=10)


def now():
    """The moment a command runs, against which every file it reads is
    checked."""
    return datetime.datetime.now(datetime.timezone.utc)


def parse_time(text):
    """A time in ISO 8601, in UTC unless it says otherwise; None where the
    text is not one."""
    if not isinstance(text, str) or len(text) > MAX_DATE_CHARS:
        return None
    try:
        moment = datetime.datetime.fromisoformat(text)
    except ValueError:
        return None
    return moment if moment.tzinfo else moment.replace(tzinfo=datetime.timezone.utc)


def future_problem(text, moment):
    """Why a file dated `text` cannot have been written by `moment`, or None:
    its date is later, beyond the clocks' skew."""
    found = parse_time(text)
    if found is None or found <= moment + CLOCK_SKEW:
        return None
    return f"dated {found.isoformat()}, later than now"
