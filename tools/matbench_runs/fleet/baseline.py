"""The level each group of a fleet stood at before: from an earlier fleet
report, or from the series the store holds as accepted. A fleet slow as a
whole, after a firmware update on every node, shows only against it: its
nodes agree with each other. Groups are matched by processor model, build
and copies; a level is {"median", "date"}, by judge.key_text."""
import datetime

from ..statistics import summary
from ..files.received import parse_time
from . import node_series
from .judge import group_fields, key_text, rate_of


def newest(texts):
    """The newest of ISO 8601 times as text; None where none is one."""
    moments = [moment for moment in map(parse_time, texts) if moment is not None]
    return max(moments).isoformat() if moments else None


def of_report(document):
    """{key_text: level} of a fleet report's groups that had a median;
    each dated by its nodes' newest series."""
    dates = {}
    for node in document["nodes"]:
        dates.setdefault(node["group"], []).append(node.get("date"))
    levels = {}
    for group in document["groups"]:
        date = newest(dates.get(group["id"], [])) or newest([document.get("date")])
        if group["median"] and date is not None:
            levels[key_text(group)] = {"median": group["median"], "date": date}
    return levels


def of_accepted(triples, moment=None):
    """({key_text: level}, warnings) of the accepted series, (name,
    document, id) triples from the store, each reduced to its Record as it
    is read: per group, the median of the medians of each node's newest
    accepted complete series, dated by the newest; each checked at
    `moment`, the command's."""
    damaged, warnings, disagreeing = [], [], []
    newest_of = {}
    for record, _ in node_series.stored_records(triples, damaged, warnings, moment):
        if record.status != "complete":
            continue
        if record.disagreement is not None:
            disagreeing.append(f"{record.path}: {record.disagreement}; not a baseline")
            continue
        mark = (key_text(group_fields(record.key)), record.node)
        if mark not in newest_of or record.date > newest_of[mark].date:
            newest_of[mark] = record
    warnings += [f"{broken.reason}; not a baseline" for broken in damaged] + disagreeing
    by_group = {}
    for (text, _), record in newest_of.items():
        by_group.setdefault(text, []).append(record)
    levels = {}
    for text, records in by_group.items():
        medians = [summary.median([rate_of(gflops) for gflops, _, _ in record.runs])
                   for record in records]
        median = summary.finite(summary.median(medians))
        date = max(record.date for record in records).astimezone(datetime.timezone.utc)
        if median:
            levels[text] = {"median": median, "date": date.isoformat()}
    return levels, warnings
