"""The detectors as the tool's commands use them, from the package in the
source tree's tools/: the gate's decide, the gate run until it decides,
the fleet's group_states, history's change_points and pending_change, and
the whole fleet's node_states. One that is not there yet is named with the
reason, and its figures are not measured."""
import importlib
import os
import sys

TOOLS = os.path.join(os.path.dirname(os.path.abspath(__file__)), os.pardir, os.pardir, "tools")
DETECTORS = (("gate", "matbench_runs.statistics.gate", "decide"),
             ("until decided", "matbench_runs.statistics.sequential", "until_decided"),
             ("history", "matbench_runs.history.steps", "change_points"),
             ("fleet", "matbench_runs.fleet.judge", "group_states"),
             ("pending", "matbench_runs.history.changes", "pending_change"),
             ("stale", "matbench_runs.fleet.fleet_report", "node_states"))


def found(module, function):
    """The function, or why it cannot be had."""
    try:
        loaded = importlib.import_module(module)
    except ImportError as error:
        return f"{module} cannot be imported: {error}"
    return getattr(loaded, function, None) or f"{module} has no {function}"


def detectors(tools=TOOLS):
    """{detector: its function, or why it is missing}."""
    sys.path.insert(0, os.path.abspath(tools))
    return {name: found(module, function) for name, module, function in DETECTORS}
