"""The regression gate of `compare --fail-if-slower PCT`: B fails when it
is slower than A by more than PCT percent beyond doubt, that is when the
whole 95% interval of the ratio B/A of the rates lies below 1 - PCT/100.
Without an interval (too few runs) it cannot judge, which a CI must not
take for a pass."""
from .. import EXIT_OK, EXIT_SLOWER, EXIT_USAGE
from .intervals import LEVEL
from .paired import bracket


def judge(comparisons, percent):
    """(status, line) for each (B, A, (low, high, coverage) of B/A or None)."""
    threshold = 1 - percent / 100
    found = []
    for b, a, interval in comparisons:
        if interval is None:
            found.append((EXIT_USAGE, f"too few runs to gate {b} against {a}: no "
                                      f"{LEVEL:.0%} interval of {b} / {a}"))
        elif interval[1] < threshold:
            found.append((EXIT_SLOWER, f"gate failed: {b} is slower than {a} by more than "
                                       f"{percent:g}%: {shown(b, a, interval)} lies below "
                                       f"{threshold:g}"))
        else:
            found.append((EXIT_OK, f"gate passed: {b} is not shown slower than {a} by more "
                                   f"than {percent:g}%: {shown(b, a, interval)} reaches "
                                   f"{threshold:g}"))
    return found


def shown(b, a, interval):
    """The interval of B/A in words."""
    return (f"the {LEVEL:.0%} interval {bracket(interval, 4)} of {b} / {a} (coverage "
            f"{100 * interval[2]:.1f}%)")


def status(judged):
    """The command's status: a failure decides, then a comparison that
    could not be judged, else a pass."""
    statuses = {status for status, _ in judged}
    for decisive in (EXIT_SLOWER, EXIT_USAGE):
        if decisive in statuses:
            return decisive
    return EXIT_OK
