"""The signals that end the benchmark as an interrupt does (the server
stopped, the files removed): SystemExit is raised where one lands. Python
drops an exception raised inside a finalizer (a __del__), so one that
lands there is raised again at the benchmark's next step. A child is
started, and a writer forked, with these signals held, so that none comes
between its start and the care that ends it."""
import contextlib
import signal

SIGNALS = (signal.SIGTERM, signal.SIGHUP)
# Held while a child starts: these, an interrupt, and the alarm that ends
# a command at its limit.
HELD = SIGNALS + (signal.SIGINT, signal.SIGALRM)
# The signals caught so far.
caught = []


def exit_status(number):
    """The status of a program that a signal ended as an interrupt does."""
    return 128 + number


def ended(number, _):
    """The handler: the benchmark ends."""
    caught.append(number)
    raise SystemExit(exit_status(number))


def install():
    """End the benchmark at each of SIGNALS."""
    for number in SIGNALS:
        signal.signal(number, ended)


def check():
    """SystemExit where a signal was caught and its exception dropped."""
    if caught:
        raise SystemExit(exit_status(caught[0]))


@contextlib.contextmanager
def held():
    """HELD held within; yields the mask to restore in a child before it
    runs anything of its own. A signal held meanwhile lands on leaving."""
    mask = signal.pthread_sigmask(signal.SIG_BLOCK, HELD)
    try:
        yield mask
    finally:
        signal.pthread_sigmask(signal.SIG_SETMASK, mask)
