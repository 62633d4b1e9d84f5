"""The gate's decisions in words: one line on B against A, with how many
runs would likely decide an undecided one."""
from .. import EXIT_OK, EXIT_SLOWER
from ..statistics.gate import MOST_ADVISED
from ..text.numbers import bracket, level as level_text


def gate_line(decision, b, a):
    """The gate's line on B (named `b`) against A (`a`)."""
    if decision.interval is None:
        return (f"too few runs to gate {b} against {a}: no {level_text(decision.level)} interval "
                f"of {b} / {a}")
    shown = (f"the {level_text(decision.level)} interval {bracket(decision.interval, 4)} of {b} / {a} (coverage "
             f"{100 * decision.coverage:.1f}%)")
    by, line = f"by more than {decision.percent:g}%", f"{decision.threshold:g}"
    if decision.status == EXIT_SLOWER:
        return f"gate failed: {b} is slower than {a} {by}: {shown} lies below {line}"
    if decision.status == EXIT_OK:
        return f"gate passed: {b} is not slower than {a} {by}: {shown} lies above {line}"
    return (f"gate undecided: {b} may or may not be slower than {a} {by}: {shown} "
            f"straddles {line}; {advice(decision)}")


def advice(decision):
    """How many runs would likely decide, in words."""
    unit = "rounds" if decision.paired else "runs of each"
    if decision.needed is None:
        return "the present spread tells no number of runs that would decide it"
    if decision.needed > MOST_ADVISED:
        return f"more than {MOST_ADVISED} {unit} would be needed at the present spread"
    return f"about {decision.needed} {unit} would likely decide it at the present spread"


def look_line(look, names, percent):
    """A look of a run until decided in one line: its round, its level and
    each program's interval against the line, as it narrows."""
    line = 1 - percent / 100
    parts = []
    for name, entry in zip(names[1:], look["comparisons"]):
        if entry["interval"] is None:
            parts.append(f"{name} / {names[0]}: no interval")
            continue
        low, high = entry["interval"]
        where = "below" if high < line else "above" if low > line else "straddles"
        parts.append(f"{name} / {names[0]} {bracket(entry['interval'], 4)} {where} {line:g}")
    return (f"look at round {look['round']} ({level_text(look['level'])} interval): "
            + "; ".join(parts))
