"""The series that the nodes of a fleet sent: read from files and from
directories of them, and the ones that count for each node. They come from
other machines, so each file is bounded in size before it is parsed and
checked as every reader of series checks them; a node is named only by a
host-name-like string, and nothing in a file is run or opened."""
import json
import os
import typing

from .. import FORMAT, UsageError
from ..files import dates
from ..files.received import MAX_SHOWN_NAME, Damaged, Refused, batch_node, check_fields, date_of
from ..files.received import NODE_VARIABLE, is_name, node_of, read_document, series_paths
from ..text import printable
from . import judge
from ..documents import taken, versions
from ..files import decoding
from ..documents import series_file

# A series that ended this way is a measurement (a failed one says the node
# failed its check); an interrupted one counts only where a node has no other.
FINISHED = ("complete", "failed")

class Broken(typing.NamedTuple):
    """A file sent as a series that is none: its file, the node it is of
    where its contents or its name tell (else None), and why."""
    path: str
    node: typing.Optional[str]
    reason: str


def input_paths(arguments, warnings):
    """The files that the arguments name: files themselves, and every
    series file of a directory. What cannot be listed goes to `warnings`."""
    found = []
    for argument in arguments:
        if not os.path.isdir(argument):
            found.append(argument)
            continue
        try:
            found += series_paths(argument)
        except Refused as refused:
            warnings.append(str(refused))
    return found


def check_node_series(path, document):
    """Refused unless the document is a one-program series that the other
    readers would take."""
    if not isinstance(document, dict) or document.get("format") != FORMAT:
        raise Damaged(taken.NODE_SERIES.why(printable.line(path), document))
    try:
        versions.check_version(printable.line(path), document)
    except UsageError as error:
        raise Refused(str(error)) from None
    if taken.kind_of(document) not in taken.NODE_SERIES.kinds:
        raise Refused(taken.NODE_SERIES.why(printable.line(path), document))
    try:
        series_file.check_series(document)
        check_fields(document)
    except decoding.Damage as damage:
        raise Damaged(f"{printable.line(path)}: damaged series: {damage}") from None


def claimed_node(path, document):
    """The node a damaged file is of: the one its context names, where that
    is a node's name, else the one the batch script's name of it names."""
    context = document.get("context") if isinstance(document, dict) else None
    named = None
    if isinstance(context, dict):
        scheduler = context.get("scheduler")
        named = scheduler.get(NODE_VARIABLE) if isinstance(scheduler, dict) else None
        named = context.get("host") if named is None else named
    return named if is_name(named) else batch_node(path)


def reduced(path, document, moment=None):
    """The Record of a usable series read from `path`, its figures checked
    and its date no later than `moment`, the command's, beyond the clocks'
    skew; Refused otherwise. Nothing else of the document is kept."""
    check_node_series(path, document)
    context = document["context"]
    node = node_of(context)
    if node is None:
        raise Refused(f"{printable.line(path)}: the series names no node (no host, no scheduler's node)")
    if not is_name(node):
        name = printable.line(json.dumps(node))[:MAX_SHOWN_NAME]
        raise Refused(f"{printable.line(path)}: the node's name {name} is not a host name; "
                      "the series is not used")
    date = date_of(context)
    if date is None:
        raise Refused(f"{printable.line(path)}: context.date is not an ISO 8601 time")
    found = dates.future_problem(context["date"], moment or dates.now())
    if found is not None:
        raise Damaged(f"{printable.line(path)}: damaged series: {found}")
    return judge.record_of(path, node, date, document)


class Seen(typing.NamedTuple):
    """A series a node sent, as Nodes remembers each: its file (or its name
    in the store), whether it finished, and its id where it is stored."""
    path: str
    finished: bool
    stored: typing.Optional[str]


class Nodes:
    """The series of a fleet as they are read, one at a time, and what
    choose() picks from them: of each node, every time a series began
    with its file (to name twins and to fall back), and the Records that
    can still count. Of those, without `since`, the newest finished one
    and the newest other one, without a twin so far; within `since`, every
    finished one and the newest other one. A twin arriving later voids the
    Record it shares its time with: the one to fall back on is read again
    when chosen."""

    def __init__(self, since=None, moment=None):
        self.since = since
        # Every series is checked against the moment the fleet is read.
        self.moment = dates.now() if moment is None else moment
        self.times = {}
        self.kept = {}
        self.damaged = []

    def add(self, record, stored=None):
        """A usable series' Record, its id where it comes from the store."""
        seen = self.times.setdefault(record.node, {}).setdefault(record.date, [])
        seen.append(Seen(record.path, record.status in FINISHED, stored))
        kept = self.kept.setdefault(record.node, {})
        if len(seen) > 1:
            kept.pop(record.date, None)
        elif self.since is None or record.date >= self.since:
            self.keep(kept, record)

    def keep(self, kept, record):
        """The record kept where it is one that can still count."""
        finished = record.status in FINISHED
        if not (finished and self.since is not None):
            alike = [date for date, other in kept.items()
                     if (other.status in FINISHED) == finished]
            if any(date > record.date for date in alike):
                return
            for date in alike:
                del kept[date]
        kept[record.date] = record

    def kept_records(self):
        """How many Records are kept: what a fleet holds of its series."""
        return sum(len(kept) for kept in self.kept.values())

    def record(self, node, date, reload, warnings):
        """The Record of the node's series of that time: the one kept, else
        its file or stored document read again by `reload(Seen)`; None
        (with a warning) where it is no longer the series it was."""
        if date in self.kept[node]:
            return self.kept[node][date]
        seen = self.times[node][date][0]
        try:
            record = reload(seen)
            if (record.node, record.date, record.status in FINISHED) != (node, date, seen.finished):
                raise Refused(f"{printable.line(seen.path)} changed while the fleet read it: not used")
        except Refused as refused:
            warnings.append(str(refused))
            return None
        return record

    def chosen(self, reload):
        """({node: the Records that count for it, newest first}, warnings):
        the newest finished series of each node, or all finished within
        `since`; an interrupted one only where the node has no finished one.
        Two series of one node from the same time are of no use: which came
        last is unknown."""
        chosen, warnings = {}, []
        for node, moments in sorted(self.times.items()):
            for moment in sorted(moment for moment, seen in moments.items() if len(seen) > 1):
                names = " and ".join(printable.line(seen.path) for seen in moments[moment])
                warnings.append(f"{node}: {names} are series of the same time "
                                f"({moment.isoformat()}): none of them is used")
            unique = sorted((moment for moment, seen in moments.items() if len(seen) == 1
                             and (self.since is None or moment >= self.since)), reverse=True)
            finished = [moment for moment in unique if moments[moment][0].finished]
            others = [moment for moment in unique if not moments[moment][0].finished]
            kept = self.counted(node, finished, reload, warnings)
            kept = kept or self.counted(node, others[:1], reload, warnings)
            if kept:
                chosen[node] = kept
        return chosen, warnings

    def counted(self, node, moments, reload, warnings):
        """The Records of those of the node's times (newest first) that
        count: the first that can be read, or within `since` every one."""
        found = []
        for moment in moments:
            record = self.record(node, moment, reload, warnings)
            if record is not None:
                found.append(record)
                if self.since is None:
                    break
        return found


def read_files(arguments, nodes, noted=None):
    """The warnings of reading the files and directories given into
    `nodes`, each file read once however often it is named, checked and
    reduced to its Record as it is read; `noted(document)` sees each
    usable series before it is dropped. A file that cannot be read, or is
    a series of another version, kind or node name, is a warning; one that
    was sent as a series and is none is damaged."""
    warnings, seen = [], set()
    for path in input_paths(arguments, warnings):
        document = None
        try:
            identity, document = read_document(path)
            if identity in seen:
                continue
            seen.add(identity)
            record = reduced(path, document, nodes.moment)
            if noted is not None:
                noted(document)
            nodes.add(record)
        except Damaged as why:
            nodes.damaged.append(Broken(path, claimed_node(path, document), str(why)))
        except Refused as refused:
            warnings.append(str(refused))
    return warnings


def reread(path, moment=None):
    """The Record of a file read again, checked at `moment`; Refused where
    it is no usable series."""
    return reduced(path, read_document(path)[1], moment)


def stored_records(triples, damaged, warnings, moment=None):
    """(Record, id) of each usable series of (name, document, id) triples
    read from a store, checked as files are, since a shared store may hold
    what another tool's version wrote; the damaged ones to `damaged`, why
    others are not used to `warnings`."""
    for name, document, identity in triples:
        try:
            yield reduced(name, document, moment), identity
        except Damaged as why:
            damaged.append(Broken(name, claimed_node(name, document), str(why)))
        except Refused as refused:
            warnings.append(str(refused))


def read_stored(triples, nodes):
    """The warnings of reading a store's (name, document, id) triples into
    `nodes`."""
    warnings = []
    for record, identity in stored_records(triples, nodes.damaged, warnings, nodes.moment):
        nodes.add(record, identity)
    return warnings
