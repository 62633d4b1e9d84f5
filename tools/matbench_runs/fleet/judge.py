"""A fleet of nodes judged against their peers. Nodes are grouped by what
makes their rates comparable (processor model, build, copies) and never
compared across groups; each node's median rate is set against its group's
median, the median of its healthy nodes' medians. A node is flagged when it
is more than the tolerance below that median, when its series failed or was
interrupted, or when it was expected and sent nothing usable; a group of
too few healthy nodes cannot say what normal is, and flags only failures."""
import json
import math
import re

from .. import EXIT_SLOWER, FORMAT, VERSION
from ..statistics import summary as stats
from ..statistics.compare import shown

KIND = "fleet"
# A node flagged: the status of compare's gate, a check that found what it
# looks for.
EXIT_FLAGGED = EXIT_SLOWER
DEFAULT_TOLERANCE = 10.0
MIN_PEERS = 3
NOT_SENT = "missing: no usable series"
TOO_FEW = "too few peers to judge"
DIGITS = re.compile(r"([0-9]+)")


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
