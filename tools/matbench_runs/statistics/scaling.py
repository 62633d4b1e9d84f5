"""The figures of a scaling curve: runs of copies at counts from one up
(the steps), every step once a round in an order that rotates from round to
round, so that a drift of the machine does not read as an effect of the
count. Its figures per step (the aggregate and per-copy medians, the
efficiency and the shares of the ideal and of the memory bound) and its
knee."""
from . import aggregate, summary

DEFAULT_ROUNDS = 3
# The knee: the last step that raised the aggregate over the step before
# by at least this share of it for each copy added.
KNEE_GAIN = 0.05


def default_steps(count):
    """1, 2, 4, ... below `count` processors, and `count` itself."""
    steps, copies = [], 1
    while copies < count:
        steps.append(copies)
        copies *= 2
    return steps + [count]


def knee(points):
    """The knee of (copies, aggregate) points in ascending copies from one:
    the last step s whose aggregate a_s rose over the previous step's p by
    (a_s - a_p) / a_p >= KNEE_GAIN * (s - p); the first step where none
    did. Beyond it, adding copies did not pay its way. None without points."""
    if not points:
        return None
    found = points[0][0]
    for (before, low), (count, high) in zip(points, points[1:]):
        if (high - low) / low >= KNEE_GAIN * (count - before):
            found = count
    return found


def ratio(part, whole_figure):
    """part / whole_figure, None where either is unknown or the whole not positive."""
    if part is None or whole_figure is None or whole_figure <= 0:
        return None
    return part / whole_figure


def medians(runs):
    """(aggregate median, per-copy median) of a step's good runs, each None
    where there is none or it is infinite."""
    good = [run for run in runs if run["ok"]]
    if not good:
        return None, None
    return (summary.finite(summary.median([aggregate.rate(run) for run in good])),
            summary.finite(summary.median(aggregate.copy_rates(good))))


def curve(steps):
    """Each step's {"copies", "aggregate", "per_copy", "ideal", "bound"}
    from its runs (and bound, where it has one); ideal is the copies times
    the one-copy step's aggregate median. Unknown figures are None."""
    one = medians(steps[0]["runs"])[0]
    points = []
    for part in steps:
        total, per_copy = medians(part["runs"])
        measured = part.get("bound")
        points.append({"copies": part["copies"], "aggregate": total, "per_copy": per_copy,
                       "ideal": None if one is None else part["copies"] * one,
                       "bound": None if measured is None else measured["gflops"]})
    return points


# A step's figures against the others', made from the runs when the curve
# is made and again when it is read.
STEP_FIGURES = ("efficiency", "share_of_ideal", "share_of_ceiling")


def figures(point, one):
    """A step's efficiency (per-copy median over `one`, the one-copy
    figure), share of the ideal and, with a bound, share of the ceiling: the
    lower of the ideal and the bound."""
    found = {"efficiency": ratio(point["per_copy"], one),
             "share_of_ideal": ratio(point["aggregate"], point["ideal"])}
    if point["bound"] is not None:
        ceiling = min(value for value in (point["ideal"], point["bound"]) if value is not None)
        found["share_of_ceiling"] = ratio(point["aggregate"], ceiling)
    return found


def knee_of(points):
    """The knee of the curve's points that have an aggregate."""
    known = [(point["copies"], point["aggregate"]) for point in points
             if point["aggregate"] is not None and point["aggregate"] > 0]
    return knee(known) if known and known[0][0] == 1 else None


# A figure more than this ratio above a bound or ceiling shows the bound is
# none: measurement noise stays well inside it.
EXCEEDED_RATIO = 1.02


def exceeds(figure, limit):
    """Whether a figure lies more than EXCEEDED_RATIO above a limit; False
    where either is unknown."""
    return figure is not None and limit is not None and figure > limit * EXCEEDED_RATIO


def exceeded(figure, limits):
    """The names of the (name, value) limits that the figure exceeds."""
    return [name for name, value in limits if exceeds(figure, value)]


def paired_share(figures, limits):
    """The median over rounds of figure / limit, the round's figure from
    `figures` ({round: value}) against the round's limit in `limits`
    ([(round, value)]); None where no round has both."""
    ratios = [figures[number] / value for number, value in limits
              if figures.get(number) is not None and value is not None and value > 0]
    return summary.median(ratios) if ratios else None
