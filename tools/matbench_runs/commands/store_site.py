"""`report --site DIR`: the store's static site, read from the store opened
once: the newest fleet report as `fleet` makes it of the store, every line
as `history` finds it, and the newest nights' fleets; written whole in
place of DIR, or not at all."""
import argparse
import itertools
import os

from .. import EXIT_OK, UsageError
from ..fleet import fleet_report, nights, node_series
from ..files import site_directory
from ..history import steps
from ..pages import site_pages
from ..store import database, url as store_url
from .fleet import read_store, reloader
from .history import history_lines, store_inputs
from .shared_options import STORED
from ..running.output_files import cannot_write
from ..text import printable

# The nights a site shows by default, the newest: each is a fleet judged.
NIGHTS = 60


def newest_fleet(db):
    """The fleet report of the store's newest series, as `fleet --db` with
    its defaults makes it; None where no series is usable."""
    asked = argparse.Namespace(baseline=None, since=None)
    found = node_series.Nodes()
    chosen, _, warnings = read_store(asked, db, found, set())
    if not chosen and not found.damaged:
        return None
    return fleet_report.fleet_document(chosen, nights.SETTINGS, None, None, warnings,
                                       found.damaged)


def newest_nights(db, count):
    """(date, ids) of the store's newest `count` nights, oldest first."""
    return list(reversed(list(itertools.islice(nights.nights(db.series_times(newest=True)),
                                               count))))


def night_counts(db, count):
    """(date, {state: nodes}) of each of the newest nights, one at a time."""
    reload = reloader(db, None)
    for date, ids in newest_nights(db, count):
        documents = db.documents(ids)
        triples = ((f"{STORED}{identity[:database.SHOWN_ID]}", documents[identity], identity)
                   for identity in ids if identity in documents)
        yield date, nights.night_states(triples, reload)


def refuse_holding_store(directory, url):
    """UsageError where the site's directory holds the SQLite store: a
    rerun would remove it with the old site."""
    inside = os.path.realpath(directory) + os.sep
    for _, path in store_inputs(url):
        if os.path.realpath(path).startswith(inside):
            raise UsageError(f"--site {printable.line(directory)} holds the store "
                             f"{printable.line(path)}: give a directory of its own")


def perform(arguments):
    """The site written; UsageError where the options or the store do
    not allow it."""
    if arguments.inputs or arguments.history or arguments.host is not None:
        raise UsageError("--site shows the whole store: give no INPUT, --history or --host")
    url = store_url.choose_url(arguments.db)
    refuse_holding_store(arguments.site, url)
    where = store_url.masked(url)
    asked = argparse.Namespace(host=None, since=None)
    with database.opened(url, create=False, write=False) as db:
        document = newest_fleet(db)
        try:
            with site_directory.written(arguments.site) as site:
                count = site_pages.write(site, history_lines(db, asked), steps.ALPHA, document,
                                         night_counts(db, arguments.nights or NIGHTS), where)
        except OSError as error:
            raise UsageError(cannot_write(arguments.site, error)) from None
    print(f"wrote {arguments.site}: {count} line page{'' if count == 1 else 's'}")
    return EXIT_OK
