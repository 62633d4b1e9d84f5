"""A fleet of nodes judged against their peers. Nodes are grouped by what
makes their rates comparable (processor model, build, copies) and never
compared across groups. Every figure a node sent is checked first: a node
whose rates, seconds, reports and summary disagree is damaged and judged
no further. A node whose runs took far more wall time than processor time
shared its processor. Each other node's runs are set against the pooled
runs of its group's other healthy nodes by a one-sided rank test, corrected
for the number of nodes; a node is flagged when it lies below them both
significantly and by more than the tolerance below the group's median (the
median of its healthy nodes' medians). A node is flagged too when its
series failed or was interrupted, or when it was expected and sent nothing
usable; a group of too few healthy nodes cannot say what normal is."""
import json
import math
import re
import typing

from .. import EXIT_SLOWER, FORMAT, VERSION, UsageError
from ..statistics import summary as stats
from ..statistics.compare import shown

KIND = "fleet"
# A node flagged: the status of compare's gate, a check that found what it
# looks for.
EXIT_FLAGGED = EXIT_SLOWER
DEFAULT_TOLERANCE = 5.0
# The significance a node's difference from its peers must reach, before
# the correction for the number of nodes: a drained node costs a site more
# than a slow one found a day later.
DEFAULT_ALPHA = 0.01
# A node whose runs took more than this many seconds of wall time per
# second of processor time waited for its processor: something else ran
# on it, which the processor clock does not see.
DEFAULT_MAX_WALL_RATIO = 1.25
MIN_PEERS = 3
NOT_SENT = "missing: no usable series"
TOO_FEW = "too few peers to judge"
DIGITS = re.compile(r"([0-9]+)")
# A node's states, in the order in which they are decided: the first that
# applies is the node's.
STATES = ("damaged", "missing", "failed", "interrupted", "shared", "flagged", "unusual", "ok")
# The states of a node that needs an operator: status 3.
BAD_STATES = ("damaged", "missing", "failed", "interrupted", "shared", "flagged")


class Assessed(typing.NamedTuple):
    """A node's figures in its group: its state, its median and its ratio
    to the group's median, the corrected significance of its difference
    (below for a slow node, above for a fast one; None where it was not
    tested) and the median of its runs' wall over processor seconds."""
    state: str
    median: typing.Optional[float]
    ratio: typing.Optional[float]
    p_value: typing.Optional[float]
    wall_ratio: typing.Optional[float]


class Group(typing.NamedTuple):
    """A group's verdict: its median, its healthy nodes, whether there were
    enough of them to judge, and each node's figures."""
    median: typing.Optional[float]
    healthy: list
    judged: bool
    nodes: dict


def rank_test(rates, others, alternative):
    """The one-sided Mann-Whitney U test's p-value of `rates` against the
    pooled `others` ('less': rates lie below)."""
    try:
        from scipy.stats import mannwhitneyu
    except ImportError:
        raise UsageError("fleet needs SciPy (Debian: python3-scipy)") from None
    return float(mannwhitneyu(rates, others, alternative=alternative).pvalue)


def holm(p_values):
    """Holm's step-down adjustment of {node: p}: each adjusted p-value is
    compared with the level itself, the family being every node tested."""
    ordered = sorted(p_values.items(), key=lambda pair: pair[1])
    count, running, adjusted = len(ordered), 0.0, {}
    for position, (node, value) in enumerate(ordered):
        running = max(running, min(1.0, (count - position) * value))
        adjusted[node] = running
    return adjusted


def wall_ratio(runs):
    """The median over the runs of wall seconds per processor second; None
    where no run took a measurable processor time."""
    ratios = [wall / seconds for _, seconds, wall in runs if seconds > 0]
    return stats.median(ratios) if ratios else None


def rate_of(gflops):
    """A run's rate: infinity where it printed Infinity."""
    return math.inf if gflops is None else gflops


def assess(runs, tolerance=DEFAULT_TOLERANCE, alpha=DEFAULT_ALPHA,
           max_wall_ratio=DEFAULT_MAX_WALL_RATIO):
    """The Group of one group's nodes, {node: [(gflops, seconds,
    wall_seconds), ...]}, every run already checked good: shared where the
    wall ratio is above `max_wall_ratio`; of the others, with at least
    MIN_PEERS of them, flagged where significantly below the other healthy
    nodes' pooled runs at `alpha` (Holm-corrected over the nodes) and more
    than `tolerance` percent below the group's median; unusual where as far
    above it, and as significantly; ok otherwise."""
    walls = {node: wall_ratio(found) for node, found in runs.items()}
    rates = {node: [rate_of(gflops) for gflops, _, _ in found] for node, found in runs.items()}
    medians = {node: stats.median(found) if found else None for node, found in rates.items()}
    shared = {node for node, ratio in walls.items()
              if ratio is not None and ratio > max_wall_ratio}
    healthy = sorted(node for node in runs if node not in shared and medians[node] is not None)
    median = stats.median([medians[node] for node in healthy]) if healthy else None
    judged = len(healthy) >= MIN_PEERS
    below, above = {}, {}
    if judged:
        for node in healthy:
            others = [rate for other in healthy if other != node for rate in rates[other]]
            below[node] = rank_test(rates[node], others, "less")
            above[node] = rank_test(rates[node], others, "greater")
        below, above = holm(below), holm(above)
    nodes = {}
    for node in runs:
        ratio = (medians[node] / median if medians[node] is not None and median
                 and math.isfinite(median) else None)
        state, p_value = "ok", None
        if node in shared:
            state = "shared"
        elif node in below:
            if ratio is not None and below[node] < alpha and ratio < 1 - tolerance / 100:
                state, p_value = "flagged", below[node]
            elif ratio is not None and above[node] < alpha and ratio > 1 + tolerance / 100:
                state, p_value = "unusual", above[node]
            else:
                p_value = min(below[node], above[node])
        nodes[node] = Assessed(state, stats.finite(medians[node]) if medians[node] is not None
                               else None, ratio, p_value, walls[node])
    return Group(stats.finite(median) if median is not None else None, healthy, judged, nodes)


def group_states(runs, tolerance=DEFAULT_TOLERANCE, alpha=DEFAULT_ALPHA,
                 max_wall_ratio=DEFAULT_MAX_WALL_RATIO):
    """{node: ok, unusual, flagged or shared} of one group's nodes, {node:
    [(gflops, seconds, wall_seconds), ...]}, every run checked good: the
    states that `judge` gives them (assess)."""
    return {node: found.state
            for node, found in assess(runs, tolerance, alpha, max_wall_ratio).nodes.items()}


def group_key(context):
    """What a node's rate is comparable by: the processor model, the build
    (compiler, flags and revision of its description; the compiler alone
    where there is none, as in version 1 files) and the copy count (one
    where a series does not say)."""
    build = context.get("build")
    if isinstance(build, dict):
        made = ("build", build.get("compiler"), build.get("flags"), build.get("revision"))
    else:
        made = ("compiler", context.get("compiler"))
    return context.get("cpu_model"), made, context.get("copies") or 1


def natural(name):
    """A sort key that puts n2 before n10."""
    return [int(part) if part.isdigit() else part for part in DIGITS.split(name)]


def good_rates(series):
    """The rates of a series' good runs; infinity for a run of no
    measurable time, as in the summaries."""
    return [math.inf if run["gflops"] is None else run["gflops"]
            for run in series["runs"] if run["ok"]]


def failed_run(series):
    """Why a failed series failed, from its failed run, in one line."""
    run = next((run for run in reversed(series["runs"]) if not run["ok"]), {})
    index = run.get("index")
    which = ("the warm-up run" if index == 0 else
             f"run {index}" if type(index) is int and index > 0 else "a run")
    return f"its series failed: {which}: {shown(run.get('failure', 'no reason given'))}"


def interrupted(series):
    """An interrupted series in words."""
    by = f" by {shown(series['interrupted_by'])}" if "interrupted_by" in series else ""
    return (f"its series was interrupted{by} after {len(good_rates(series))} good runs, "
            "and it has no finished one")


def failure(entries):
    """Why the node's series do not count as a healthy measurement, or None."""
    for entry in entries:
        if entry.series["status"] == "failed":
            return failed_run(entry.series)
    if entries[0].series["status"] == "interrupted":
        return interrupted(entries[0].series)
    return None


def node_entry(node, entries, warnings):
    """A node's figures from its series (newest first): those of the
    newest one's group only, so that runs of another build are not pooled."""
    key = group_key(entries[0].series["context"])
    same = [entry for entry in entries if group_key(entry.series["context"]) == key]
    if len(same) < len(entries):
        warnings.append(f"{node}: {len(entries) - len(same)} older series of another processor "
                        "model, build or copy count not counted")
    rates = [rate for entry in same for rate in good_rates(entry.series)]
    failed = failure(same)
    statuses = [entry.series["status"] for entry in same]
    status = "failed" if "failed" in statuses else statuses[0]
    carried = [text for entry in same for text in entry.series.get("warnings") or []]
    return {"node": node, "key": key,
            "median": stats.finite(stats.median(rates)) if rates else None,
            "runs": [stats.finite(rate) for rate in rates], "failure": failed, "status": status,
            "warnings": list(dict.fromkeys(carried)), "file": same[0].path,
            "files": [entry.path for entry in same], "date": same[0].date.isoformat()}


def describe_group(number, key, members):
    """A group's record: what its nodes share, who they are, their median."""
    cpu_model, made, copies = key
    healthy = [entry["median"] for entry in members
               if entry["failure"] is None and entry["median"] is not None]
    build = (dict(zip(("compiler", "flags", "revision"), made[1:])) if made[0] == "build"
             else None)
    return {"id": number, "cpu_model": cpu_model, "build": build,
            "compiler": made[1] if build is None else None, "copies": copies,
            "nodes": sorted((entry["node"] for entry in members), key=natural),
            "peers": len(healthy), "median": stats.median(healthy) if healthy else None,
            "judged": len(healthy) >= MIN_PEERS}


def verdict(entry, group, tolerance):
    """(flagged, reason, unusual, ratio) of a node in its group."""
    median = group["median"]
    ratio = (entry["median"] / median if entry["median"] is not None and median else None)
    if entry["failure"] is not None:
        return True, entry["failure"], False, ratio
    if not group["judged"] or ratio is None:
        return False, None, False, ratio
    if ratio < 1 - tolerance / 100:
        return True, f"{100 * (1 - ratio):.1f}% below its group's median", False, ratio
    return False, None, ratio > 1 + tolerance / 100, ratio


def group_order(key):
    """Groups in a fixed order, unknown fields first."""
    cpu_model, made, copies = key
    return cpu_model or "", json.dumps(made), copies


def judge(chosen, tolerance=DEFAULT_TOLERANCE, expected=None, since=None, warnings=()):
    """The fleet document of the series chosen for each node ({node: series,
    newest first}); `expected` names the nodes that should have reported."""
    warnings = list(warnings)
    entries = [node_entry(node, found, warnings) for node, found in chosen.items()]
    keys = sorted({entry["key"] for entry in entries}, key=group_order)
    groups = [describe_group(number, key, [entry for entry in entries if entry["key"] == key])
              for number, key in enumerate(keys, 1)]
    nodes = []
    for entry in entries:
        number = keys.index(entry["key"]) + 1
        flagged, reason, unusual, ratio = verdict(entry, groups[number - 1], tolerance)
        nodes.append({"node": entry["node"], "group": number, "median": entry["median"],
                      "ratio": ratio, "flagged": flagged, "reason": reason, "unusual": unusual,
                      "runs": entry["runs"], "warnings": entry["warnings"],
                      "file": entry["file"], "files": entry["files"],
                      "status": entry["status"], "date": entry["date"]})
    nodes.sort(key=lambda node: (node["ratio"] is not None, node["ratio"] or 0,
                                 natural(node["node"])))
    missing = [name for name in expected or () if name not in chosen]
    return {"format": FORMAT, "version": VERSION, "kind": KIND, "tolerance": tolerance,
            "since": None if since is None else since.isoformat(),
            "expected": None if expected is None else list(expected),
            "groups": groups, "nodes": nodes, "missing": missing, "warnings": warnings}


def flagged(document):
    """The names of the flagged nodes, the missing ones included."""
    return [node["node"] for node in document["nodes"] if node["flagged"]] + document["missing"]


def unusual(document):
    """The names of the nodes far above their group's median."""
    return [node["node"] for node in document["nodes"] if node["unusual"]]
