"""Figures as a table or a line shows them."""


def number(value, digits=3):
    """A figure for a table; 'unknown' where there is none."""
    return "unknown" if value is None else f"{value:.{digits}f}"


def percent(value):
    """A share as a percentage for a table; 'unknown' where there is none."""
    return "unknown" if value is None else f"{100 * value:.1f}%"


def bracket(interval, digits=3):
    """An interval in words."""
    return f"[{interval[0]:.{digits}f}, {interval[1]:.{digits}f}]"


def level(value):
    """An interval's level: '95%', or to four figures where it is not
    whole ('99.59%')."""
    return f"{100 * value:.4g}%"
