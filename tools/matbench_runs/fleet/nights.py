"""The fleet night after night: the stored series cut into nights, and each
night's nodes judged as `fleet` judges them by default, so that a site sees
how many nodes were in each state on each night it kept. A night runs from
noon to noon (UTC) and is named by the evening's date, so that runs either
side of midnight are one night's."""
import collections
import datetime
import itertools

from . import fleet_report, judge, node_series

# Where one night ends and the next begins, after midnight UTC.
NIGHT_TURN = datetime.timedelta(hours=12)
UTC = datetime.timezone.utc
# The settings of a night's judge: `fleet`'s defaults.
SETTINGS = {"tolerance": judge.DEFAULT_TOLERANCE, "alpha": judge.DEFAULT_ALPHA,
            "max_wall_ratio": judge.DEFAULT_MAX_WALL_RATIO, "max_age": judge.DEFAULT_MAX_AGE}


def night_of(moment):
    """The date that names the night of a time."""
    return (moment.astimezone(UTC) - NIGHT_TURN).date()


def nights(timed):
    """(date, [id, ...]) of each night of (id, began) pairs in the order of
    their times (oldest or newest first): one night's ids at a time."""
    for date, found in itertools.groupby(timed, lambda pair: night_of(pair[1])):
        yield date, [identity for identity, _ in found]


def night_states(triples, reload, moment=None):
    """{state: nodes} of one night's stored series, (name, document, id)
    triples, judged as `fleet` judges a store's newest; `reload(Seen)`
    reads again a series the fleet must fall back on."""
    nodes = node_series.Nodes(moment=moment)
    node_series.read_stored(triples, nodes)
    chosen, _ = nodes.chosen(reload)
    document = fleet_report.fleet_document(chosen, SETTINGS, damaged=nodes.damaged)
    counted = collections.Counter(node["state"] for node in document["nodes"])
    return {state: counted[state] for state in judge.STATES if counted[state]}
