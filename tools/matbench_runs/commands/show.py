"""`show`: any of the tool's files, or a stored series, printed as the
command that made it printed it: its table, context and warnings."""
import contextlib
import io
import os
import sys

from .. import EXIT_OK
from ..documents import run_warnings
from ..documents.taken import SHOW
from ..fleet import fleet_report
from ..limits import tabulated
from ..files import dates
from ..text import printable
from ..pages import inputs
from ..store import database, url
from .shared_options import STORED, db_option
from .terminal import show as show_measured


def add_parser(commands):
    """The `show` command's options."""
    shown = commands.add_parser("show", help="print a file of the tool's (a series, an "
                                "interleaved run, a curve, a fleet report, limits) or a stored "
                                "series as the command that made it printed it")
    shown.add_argument("input", metavar="FILE|ID", help="a file written with --json, or the id "
                       "of a stored series (its first hexadecimal digits, as history shows them)")
    db_option(shown, "the default store; used for an ID that is no file")
    shown.set_defaults(perform=perform)


def resolved(argument, option, moment, taken=SHOW):
    """(name, kind, document) of a file where one is named so, else of the
    stored series of that id; checked at `moment`, the command's, as either
    may come from another machine, and of a kind `taken` takes."""
    if os.path.exists(argument) or not database.HEX.fullmatch(argument):
        return (printable.line(argument),) + inputs.read(argument, moment, taken)
    with database.opened(url.choose_url(option), create=False, write=False) as db:
        entry = db.find(argument)
    name = f"{STORED}{entry.id[:database.SHOWN_ID]}"
    return (name,) + inputs.checked(name, entry.document, moment, taken)


def with_shared_warning(kind, document):
    """A series as show prints it: one of an earlier version, whose
    warnings do not tell of a time-shared processor, with that warning."""
    if kind != inputs.SERIES or document["context"].get("copies") is not None:
        return document
    found = [text for text in run_warnings.shared_warnings(document["runs"])
             if text not in document["warnings"]]
    return dict(document, warnings=document["warnings"] + found) if found else document


def printed(kind, document):
    """What the command that made the document printed: standard output
    first, then the warnings as it printed them on standard error. Its
    texts are one printable line each already."""
    if kind == inputs.FLEET:
        for warning in document["warnings"]:
            print(f"warning: {warning}", file=sys.stderr)
        for line in fleet_report.table(document):
            print(line)
    elif kind == inputs.LIMITS:
        for line in tabulated.table(document):
            print(line)
        for warning in document["warnings"]:
            print(f"warning: {warning}", file=sys.stderr)
    else:
        show_measured(document)


def perform(arguments, tool_dir):
    """`show`: the file or stored series printed whole, or refused (status
    2) before a line of it is."""
    name, kind, document = resolved(arguments.input, arguments.db, dates.now())
    out, err = io.StringIO(), io.StringIO()
    with inputs.shown_whole(name), contextlib.redirect_stdout(out), \
            contextlib.redirect_stderr(err):
        printed(kind, printable.texts(with_shared_warning(kind, document)))
    sys.stdout.write(out.getvalue())
    sys.stdout.flush()
    sys.stderr.write(err.getvalue())
    return EXIT_OK
