"""A fleet of nodes judged against their peers. Nodes are grouped by what
makes their rates comparable (processor model, build, copies) and never
compared across groups. Every figure a node sent is checked first: a node
whose rates, seconds, reports and summary disagree is damaged and judged
no further. A node whose runs took far more wall time than processor time
shared its processor. Each other node's runs are set against the pooled
runs of its group's healthy level (the nodes near its median node, which
slow nodes, while fewer than half, do not join) by a one-sided rank test,
corrected for the number of nodes; a node is flagged when it lies below them both
significantly and by more than the tolerance below the group's median (the
median of its healthy nodes' medians). A node is flagged too when its
series failed or was interrupted, or when it was expected and sent nothing
usable; a group of too few healthy nodes cannot say what normal is. A node
whose newest series is far older than the fleet's newest is stale: it is
judged on nothing it sent tonight. A group whose median lies below its
baseline is one fact of the group, not of each of its nodes."""
import datetime
import json
import math
import os
import re
import typing

from .. import EXIT_SLOWER
from ..statistics import node_group, summary
from ..text.printable import shown
from ..files import figures

# A node flagged: the status of compare's gate, a check that found what it
# looks for.
EXIT_FLAGGED = EXIT_SLOWER
DEFAULT_TOLERANCE = 5.0
# The significance a node's difference from its peers must reach, before
# the correction for the number of nodes: a drained node costs a site more
# than a slow one found a day later.
DEFAULT_ALPHA = 0.01
# A node whose runs took more wall time per processor second than this
# shared its processor: the ratio by which `run` warns of it too.
DEFAULT_MAX_WALL_RATIO = summary.SHARED_WALL_RATIO
MIN_PEERS = 3
# A node whose newest series is more than this many hours older than the
# fleet's newest sent nothing since: its old figures say nothing of tonight.
DEFAULT_MAX_AGE = 24.0
SECONDS_PER_HOUR = 3600.0
# A group's state against its baseline, and where it has none or is not
# below it.
BELOW_BASELINE = "below baseline"
GROUP_OK = "ok"
NOT_SENT = "missing: no usable series"
TOO_FEW = "too few peers to judge"
DIGITS = re.compile(r"([0-9]+)")
# A node's states, in the order in which they are decided: the first that
# applies is the node's.
STATES = ("damaged", "missing", "stale", "failed", "interrupted", "shared", "flagged", "unusual",
          "ok")
# The states of a node that needs an operator: status 3.
BAD_STATES = ("damaged", "missing", "stale", "failed", "interrupted", "shared", "flagged")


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


class Record(typing.NamedTuple):
    """A usable series reduced, when it is read, to what the judge and the
    report use of it: its file, node, date and status, its group's key,
    its good runs (gflops, seconds, wall_seconds), the warnings it carries
    and those its figures give, its first figure that disagrees with
    another (None where all agree), why it failed or was interrupted
    (None where it did neither) and the hypervisor's steal seconds. A
    fleet keeps a few of these per node, never the documents."""
    path: str
    node: str
    date: datetime.datetime
    status: str
    key: tuple
    runs: list
    warnings: list
    checked: list
    disagreement: typing.Optional[str]
    why: typing.Optional[str]
    steal: typing.Optional[float]


def record_of(path, node, date, series):
    """The Record of a checked series read from `path`, its figures checked.
    A series whose figures disagree is damaged: nothing else of it is read."""
    steal = series["context"].get("steal_seconds")
    steal = steal if type(steal) in (int, float) and math.isfinite(steal) else None
    status, key = series["status"], group_key(series["context"])
    carried = list(series.get("warnings") or [])
    try:
        checked = figures.check(series)
    except figures.Disagreement as found:
        return Record(path, node, date, status, key, [], carried, [], str(found), None, steal)
    why = (failure_reason(series) if status == "failed" else
           interrupted(series) if status == "interrupted" else None)
    return Record(path, node, date, status, key, good_runs(series), carried, checked, None, why,
                  steal)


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
    return summary.wall_ratio((seconds, wall) for _, seconds, wall in runs)


def rate_of(gflops):
    """A run's rate: infinity where it printed Infinity."""
    return math.inf if gflops is None else summary.as_rate(gflops)


def assess(runs, tolerance=DEFAULT_TOLERANCE, alpha=DEFAULT_ALPHA,
           max_wall_ratio=DEFAULT_MAX_WALL_RATIO):
    """The Group of one group's nodes, {node: [(gflops, seconds,
    wall_seconds), ...]}, every run already checked good: shared where the
    wall ratio is above `max_wall_ratio`; of the others, with at least
    MIN_PEERS of them, flagged where significantly below the group's
    healthy level (node_group) at `alpha` (Holm-corrected over the nodes) and more
    than `tolerance` percent below the group's median; unusual where as far
    above it, and as significantly; ok otherwise."""
    walls = {node: wall_ratio(found) for node, found in runs.items()}
    rates = {node: [rate_of(gflops) for gflops, _, _ in found] for node, found in runs.items()}
    medians = {node: summary.median(found) if found else None for node, found in rates.items()}
    shared = {node for node, ratio in walls.items()
              if ratio is not None and ratio > max_wall_ratio}
    healthy = sorted(node for node in runs if node not in shared and medians[node] is not None)
    median = summary.median([medians[node] for node in healthy]) if healthy else None
    judged = len(healthy) >= MIN_PEERS
    below, above = {}, {}
    if judged:
        below, above = node_group.node_tests({node: rates[node] for node in healthy})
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
        nodes[node] = Assessed(state, summary.finite(medians[node]) if medians[node] is not None
                               else None, ratio, p_value, walls[node])
    return Group(summary.finite(median) if median is not None else None, healthy, judged, nodes)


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


def group_fields(key):
    """What a group's record says of its key: processor model, build (or
    compiler alone) and copies, the fields that key_text reads."""
    cpu_model, made, copies = key
    build = (dict(zip(("compiler", "flags", "revision"), made[1:])) if made[0] == "build"
             else None)
    return {"cpu_model": cpu_model, "build": build,
            "compiler": made[1] if build is None else None, "copies": copies}


def natural(name):
    """A sort key that puts n2 before n10."""
    return [int(part) if part.isdigit() else part for part in DIGITS.split(name)]


def good_runs(series):
    """(gflops, seconds, wall_seconds) of a series' good runs; gflops None
    for a run of no measurable time, which printed Infinity."""
    return [(run["gflops"], run["seconds"], run["wall_seconds"])
            for run in series["runs"] if run["ok"]]


def failure_reason(series):
    """Why a failed series failed, from its failed run, in one line."""
    run = next((run for run in reversed(series["runs"]) if not run["ok"]), {})
    index = run.get("index")
    which = ("the warm-up run" if index == 0 else
             f"run {index}" if type(index) is int and index > 0 else "a run")
    return f"its series failed: {which}: {shown(run.get('failure', 'no reason given'))}"


def interrupted(series):
    """An interrupted series in words."""
    by = f" by {shown(series['interrupted_by'])}" if "interrupted_by" in series else ""
    return (f"its series was interrupted{by} after {len(good_runs(series))} good runs, "
            "and it has no finished one")


def node_failure(records):
    """(state, why) where the node's series do not count as a healthy
    measurement, else None."""
    for record in records:
        if record.status == "failed":
            return "failed", record.why
    if records[0].status == "interrupted":
        return "interrupted", records[0].why
    return None


def damage(records, broken):
    """(the first disagreement among a node's files, the warnings of its
    series' figures): a damaged file of the node, else the first figure of
    its series that disagrees with another; None where all agree."""
    if broken:
        return broken[0].reason, []
    for record in records:
        if record.disagreement is not None:
            return f"{shown(os.path.basename(record.path))}: {record.disagreement}", []
    return None, [text for record in records for text in record.checked]


def steal(records):
    """The seconds the hypervisor took during the node's series, where
    their contexts record it; None where none does."""
    found = [record.steal for record in records if record.steal is not None]
    return math.fsum(found) if found else None


def node_entry(node, records, broken, warnings):
    """A node's figures from its series' records (newest first): those of
    the newest one's group only, so that runs of another build are not
    pooled."""
    if not records:
        return {"node": node, "key": None, "runs": [], "problem": ("damaged", broken[0].reason),
                "status": None, "warnings": [], "file": broken[0].path,
                "files": [found.path for found in broken], "date": None, "moment": None,
                "steal": None}
    key = records[0].key
    same = [record for record in records if record.key == key]
    if len(same) < len(records):
        warnings.append(f"{node}: {len(records) - len(same)} older series of another processor "
                        "model, build or copy count not counted")
    damaged, more = damage(same, broken)
    statuses = [record.status for record in same]
    carried = [text for record in same for text in record.warnings] + more
    return {"node": node, "key": key,
            "runs": [] if damaged else [run for record in same for run in record.runs],
            "problem": ("damaged", damaged) if damaged else node_failure(same),
            "status": "failed" if "failed" in statuses else statuses[0],
            "warnings": list(dict.fromkeys(carried)), "file": same[0].path,
            "files": [record.path for record in same] + [found.path for found in broken],
            "date": same[0].date.isoformat(), "moment": same[0].date, "steal": steal(same)}


def aged(entries, max_age):
    """Each entry's age_hours, how far its newest usable series is behind
    the fleet's newest; one more than `max_age` hours behind is stale,
    whatever it held, unless a file of it is damaged."""
    newest = max((entry["moment"] for entry in entries if entry["moment"] is not None),
                 default=None)
    for entry in entries:
        age = (None if entry["moment"] is None else
               (newest - entry["moment"]).total_seconds() / SECONDS_PER_HOUR)
        entry["age_hours"] = age
        damaged = entry["problem"] is not None and entry["problem"][0] == "damaged"
        if age is not None and age > max_age and not damaged:
            entry["problem"] = ("stale", f"its newest series is {age:.1f} hours older than the "
                                f"fleet's newest, more than {max_age:g}: it sent nothing since")


def describe_group(number, key, members, found):
    """A group's record: what its nodes share, who they are, their median."""
    return {"id": number, **group_fields(key),
            "nodes": sorted((entry["node"] for entry in members), key=natural),
            "peers": len(found.healthy), "median": found.median, "judged": found.judged,
            "baseline": None, "state": GROUP_OK, "reason": None}


def percent_below(ratio):
    """How far below 1 a ratio is, in percent, as the reasons say it."""
    return f"{100 * (1 - ratio):.1f}%"


def shared_reason(assessed, entry):
    """Why a node counts as shared, with the steal time where recorded."""
    stolen = "" if entry["steal"] is None else f"; {entry['steal']:.1f} s stolen by the hypervisor"
    return (f"wall time {assessed.wall_ratio:.2f} times its processor time (median of its runs)"
            f": its processor was shared{stolen}")


def reason_of(assessed, entry):
    """The reason of a node's state, or None for one that needs none."""
    if assessed.state == "shared":
        return shared_reason(assessed, entry)
    if assessed.state == "flagged":
        return (f"{percent_below(assessed.ratio)} below its group's median "
                f"(p = {assessed.p_value:.2g})")
    return None


def baseline_check(group, baseline, tolerance):
    """The group's baseline record, and its state below baseline where the
    group lies more than the tolerance below it: one fact of the group (a
    firmware, a kernel), which its nodes' states, set against their peers,
    do not repeat."""
    level = baseline.get(key_text(group)) if baseline else None
    if level is None or group["median"] is None or not level["median"]:
        return
    ratio = group["median"] / level["median"]
    group["baseline"] = {"median": level["median"], "date": level["date"], "ratio": ratio}
    if ratio < 1 - tolerance / 100:
        group["state"] = BELOW_BASELINE
        group["reason"] = f"{percent_below(ratio)} below its baseline of {level['date'][:10]}"


def key_text(group):
    """A group's processor model, build and copies as one text: what a
    group of an earlier report is matched by."""
    made = (["build"] + [group["build"].get(key) for key in ("compiler", "flags", "revision")]
            if isinstance(group.get("build"), dict) else ["compiler", group.get("compiler")])
    return json.dumps([group.get("cpu_model"), made, group.get("copies")], sort_keys=True)


def unassessed(entry, group):
    """The figures of a node that its group did not assess (its series
    failed or was interrupted): its median and ratio to the group's, as
    information only."""
    rates = [rate_of(gflops) for gflops, _, _ in entry["runs"]]
    median = summary.median(rates) if rates else None
    ratio = (median / group["median"] if median is not None and group and group["median"]
             else None)
    return Assessed(None, None if median is None else summary.finite(median), ratio, None,
                    wall_ratio(entry["runs"]))


def node_record(entry, group, assessed):
    """A node's record in the report."""
    state, reason = entry["problem"] or (None, None)
    if state is None:
        state, reason = assessed.state, reason_of(assessed, entry)
    elif state != "damaged":
        assessed = unassessed(entry, group)
    figures_of = assessed if state != "damaged" else Assessed(state, None, None, None, None)
    return {"node": entry["node"], "group": None if group is None else group["id"],
            "state": state, "median": figures_of.median, "ratio": figures_of.ratio,
            "p_value": figures_of.p_value, "wall_ratio": figures_of.wall_ratio,
            "steal_seconds": entry["steal"], "flagged": state in BAD_STATES, "reason": reason,
            "unusual": state == "unusual",
            "runs": [summary.finite(rate_of(gflops)) for gflops, _, _ in entry["runs"]],
            "warnings": entry["warnings"], "file": entry["file"], "files": entry["files"],
            "status": entry["status"], "date": entry["date"], "age_hours": entry["age_hours"]}


def group_order(key):
    """Groups in a fixed order, unknown fields first."""
    cpu_model, made, copies = key
    return cpu_model or "", json.dumps(made), copies


def judged_groups(entries, settings):
    """[(group record, assess's Group, its entries)] of the entries'
    groups: every node in its group, only the healthy measured ones
    assessed."""
    by_key = {}
    for entry in entries:
        if entry["key"] is not None:
            by_key.setdefault(entry["key"], []).append(entry)
    found = []
    for number, key in enumerate(sorted(by_key, key=group_order), 1):
        members = by_key[key]
        measured = {entry["node"]: entry["runs"] for entry in members
                    if entry["problem"] is None and entry["runs"]}
        assessed = assess(measured, settings["tolerance"], settings["alpha"],
                          settings["max_wall_ratio"])
        found.append((describe_group(number, key, members, assessed), assessed, members))
    return found
