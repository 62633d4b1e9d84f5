"""The one sentence that says what a comparison of B with A shows, for two
series and for the programs of an interleaved run alike. The interval
decides, as it decides the gate: a difference is claimed where it lies
wholly on one side of 1; where the test's p-value disagrees, the sentence
says so. The interval comes first, then p."""
from .counted import counted_noun
from .numbers import bracket, level as level_text


def verdict(names, estimate, interval, p_value, levels):
    """The verdict on B against A: `names` (B's, A's), the estimate of B / A
    and its (low, high) interval, the test's p-value, and `levels` (the
    interval's coverage asked for, the test's significance level)."""
    b, a = names
    level, alpha = levels
    shown = f"{level_text(level)} CI {bracket(interval)} of {b} / {a}"
    if interval[0] <= 1 <= interval[1]:
        claim, side = f"no significant difference between {a} and {b}", "holds"
    else:
        direction, side = ("faster", "lies above") if estimate > 1 else ("slower", "lies below")
        claim = f"{b} is {100 * abs(estimate - 1):.1f}% {direction} than {a}"
    agrees = (p_value < alpha) == (side != "holds")
    test = f"p = {p_value:.3g} {'<' if p_value < alpha else '>='} {alpha}"
    if agrees:
        return f"{claim} ({shown}, {test})"
    return f"{claim}: the {shown} {side} 1, though {test}"


def too_few_runs(count_a, count_b, level):
    """The verdict on two series too short to give an interval."""
    return (f"too few runs to tell: with {count_a} and {count_b} runs there is no "
            f"{level_text(level)} interval of B / A; run at least 4 in each series")


def too_few_rounds(usable, level, fewest):
    """The verdict on an interleaved run whose usable rounds give no interval."""
    return (f"too few rounds: {counted_noun(usable, 'usable round', 'usable rounds')} give no "
            f"{level_text(level)} interval of the median ratio; run at least {fewest}")
