"""The commands that read a filled store, each timed as a user runs it:
`fleet` of the store (its report written as JSON, to see what it found),
`history --host NODE` of a node with a step (its tables kept, to count
the steps), `history` of every line (its output thrown away), and `fleet`
of a directory of files, and `report --site` of the store (its pages
counted). Each gives its measurement and what it found."""
import contextlib
import json
import os
import shutil
import subprocess
import typing

import filling
import measure

# How history marks a step between a line's rows.
STEP_MARK = "-- step"
# The statuses of a fleet that judged: every node fine, or one needs an operator.
FLEET_JUDGED = (0, 3)


class Read(typing.NamedTuple):
    """A command's measurement, why it failed (None where it did not),
    and what it found, in words (None where nothing is known)."""
    measured: measure.Measured
    failure: typing.Optional[str]
    found: typing.Optional[str]


def judged(result, limit, statuses):
    """Why the command failed, or None where it ended with one of these
    statuses."""
    if result.status in statuses:
        return None
    return filling.failure_of(result, limit) or f"status {result.status}"


def flagged_nodes(path):
    """(the nodes flagged, the damaged ones) of a fleet's JSON report;
    None where it cannot be read."""
    try:
        with open(path, encoding="utf-8") as stream:
            nodes = json.load(stream)["nodes"]
        return ({node["node"] for node in nodes if node["flagged"]},
                {node["node"] for node in nodes if node["state"] == "damaged"})
    except (OSError, ValueError, KeyError, TypeError):
        return None


def fleet_found(site, report, arguments):
    """What a fleet's report says of the planted slow nodes."""
    found = flagged_nodes(report)
    if found is None:
        return None
    flagged, damaged = found
    planted = {site.plan.name(number) for number in site.plan.slow() + site.plan.stepping()}
    words = (f"`fleet {arguments}` flagged {len(flagged):,} nodes, "
             f"{len(flagged & planted):,} of the {len(planted):,} planted slow")
    return words + (f"; {len(damaged):,} damaged (the clones failed a check)" if damaged else "")


def fleet(site, results=()):
    """`fleet` of the store, or of these files: its measurement."""
    report = os.path.join(site.work, "fleet.json")
    with contextlib.suppress(FileNotFoundError):
        os.remove(report)
    result = measure.measured(site.tool + ["fleet", *results, "--json", report],
                              site.environment, site.limit)
    arguments = "DIR" if results else "--db"
    return Read(result, judged(result, site.limit, FLEET_JUDGED),
                fleet_found(site, report, arguments))


def history_of_host(site, number):
    """`history --host NODE` of node `number`: its measurement, and the
    steps it found."""
    node = site.plan.name(number)
    tables = os.path.join(site.work, "history.txt")
    with open(tables, "wb") as stream:
        result = measure.measured(site.tool + ["history", "--host", node], site.environment,
                                  site.limit, stdout=stream)
    with open(tables, encoding="utf-8", errors="replace") as stream:
        steps = sum(1 for line in stream if line.startswith(STEP_MARK))
    os.remove(tables)
    planted = 1 if number in site.plan.stepping() else 0
    failure = judged(result, site.limit, (0,))
    return Read(result, failure, None if failure else
                f"`history --host {node}` showed {steps} {'step' if steps == 1 else 'steps'}, "
                f"{planted} planted")


def history(site):
    """`history` of every line, its output thrown away."""
    result = measure.measured(site.tool + ["history"], site.environment, site.limit,
                              stdout=subprocess.DEVNULL)
    return Read(result, judged(result, site.limit, (0,)), None)


def store_site(site):
    """`report --site DIR` of the store: its measurement, and the pages it
    wrote."""
    directory = os.path.join(site.work, "site")
    result = measure.measured(site.tool + ["report", "--site", directory], site.environment,
                              site.limit, stdout=subprocess.DEVNULL)
    failure = judged(result, site.limit, (0,))
    pages = None if failure else len(os.listdir(directory)) - 1
    shutil.rmtree(directory, ignore_errors=True)
    return Read(result, failure, None if failure else
                f"`report --site` wrote {pages:,} pages")
