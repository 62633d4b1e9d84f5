"""The signals that end the tool early: Ctrl-C (SIGINT), SIGTERM and SIGHUP.

The first one raises Interrupted wherever the tool is; any later one is
ignored, so that ending the run in progress and writing the files are not
cut short. Where that work must not even begin to be cut short, the signals
are deferred (blocked) and arrive when it is done.
"""
import contextlib
import signal

from .. import EXIT_SIGNAL

ENDING = (signal.SIGINT, signal.SIGTERM, signal.SIGHUP)


class Interrupted(KeyboardInterrupt):
    """The tool was asked by a signal to end. A KeyboardInterrupt, so that
    code written for Ctrl-C ends the same way."""

    def __init__(self, number):
        self.name = signal.Signals(number).name
        super().__init__(self.name)
        self.number = number

    @property
    def status(self):
        """The exit status of a program that this signal ended, as shells give it."""
        return EXIT_SIGNAL + self.number


def catch():
    """From now on an ending signal raises Interrupted; one that was ignored
    when the tool started (nohup, trap '' TERM) stays ignored."""
    for number in ENDING:
        if signal.getsignal(number) is not signal.SIG_IGN:
            signal.signal(number, raise_interrupted)


def raise_interrupted(number, _frame):
    """The handler: ignore what follows, then end where the tool is."""
    for other in ENDING:
        signal.signal(other, signal.SIG_IGN)
    raise Interrupted(number)


@contextlib.contextmanager
def deferred():
    """Block the ending signals for the duration; yield the signal mask
    before, which a child started meanwhile must get back."""
    mask = signal.pthread_sigmask(signal.SIG_BLOCK, ENDING)
    try:
        yield mask
    finally:
        signal.pthread_sigmask(signal.SIG_SETMASK, mask)


@contextlib.contextmanager
def allowed(mask):
    """Within deferred(): the signals of `mask` arrive again for the
    duration. Interrupted, if it comes, comes out of this with statement:
    the code around it sees it, and the signals are blocked again."""
    try:
        signal.pthread_sigmask(signal.SIG_SETMASK, mask)
        yield
    finally:
        signal.pthread_sigmask(signal.SIG_BLOCK, ENDING)
