"""`plot`: series, scaling curves, a fleet report or the store's history in one
picture."""
from .. import EXIT_OK, UsageError
from ..documents import curve_file, interleaved_file, kinds
from ..documents.taken import PLOTTED
from ..files import dates
from ..fleet import fleet_report
from ..store import database, url as store_url
from ..plots import fleet_picture, history_picture, series_picture
from ..running.output_files import check_outputs
from .history import history_lines, store_inputs
from .shared_options import db_option, moment


def add_parser(commands):
    """The `plot` command's options."""
    drawing = commands.add_parser("plot", help="draw series written with --json side by side, "
                                  "scaling curves, a fleet report, or the store's history")
    drawing.add_argument("files", metavar="FILE.json", nargs="*")
    drawing.add_argument("-o", "--output", metavar="FILE", required=True,
                         help="the picture to write, .png or .svg")
    drawing.add_argument("--by-run", action="store_true",
                         help="each run's rate against its number, to show drift over time")
    drawing.add_argument("--zoom", action="store_true",
                         help="fit the rate axis to the data always (by default it starts "
                         "at 0 where the smallest rate is below a third of the largest)")
    drawing.add_argument("--history", action="store_true",
                         help="the store's series over time instead of files")
    db_option(drawing, "the default store; with --history")
    drawing.add_argument("--host", metavar="H", help="with --history: only this node's series")
    drawing.add_argument("--since", type=moment, metavar="DATE",
                         help="with --history: only the series begun at or after DATE")
    drawing.set_defaults(perform=perform)


def perform(arguments, tool_dir):
    """`plot`: the series side by side, or run by run, in one picture, each
    program of an interleaved run as a series of its own; or scaling
    curves, which are drawn only with each other; or the store's history."""
    if arguments.history:
        return plot_history(arguments)
    if not arguments.files:
        raise UsageError("plot draws FILE.json arguments, or the store's history with --history")
    if arguments.db is not None or arguments.host is not None or arguments.since is not None:
        raise UsageError("--db, --host and --since go with --history")
    check_outputs([("-o", arguments.output)], [("the series", path) for path in arguments.files])
    reports = [path for path in arguments.files if fleet_report.is_fleet(path)]
    if reports:
        return plot_fleet(arguments, reports[0])
    moment = dates.now()
    documents = [kinds.load(path, moment, PLOTTED) for path in arguments.files]
    curves = [curve_file.is_scale(document) for document in documents]
    if any(curves):
        if not all(curves):
            raise UsageError("a scaling curve is drawn with other scaling curves only")
        if arguments.by_run or arguments.zoom:
            raise UsageError("--by-run and --zoom draw series, not scaling curves")
        series_picture.draw_curves(arguments.files, documents, arguments.output)
        print(f"wrote {arguments.output}")
        return EXIT_OK
    paths, loaded, names = [], [], []
    for path, document in zip(arguments.files, documents):
        if interleaved_file.is_interleaved(document):
            for name, piece in interleaved_file.program_series(document):
                paths.append(f"{path}/{name}")
                loaded.append(piece)
                names.append(name)
        else:
            paths.append(path)
            loaded.append(document)
            names.append(None)
    series_picture.draw(paths, loaded, arguments.output, by_run=arguments.by_run,
                        zoom=arguments.zoom, names=names)
    print(f"wrote {arguments.output}")
    return EXIT_OK


def plot_fleet(arguments, path):
    """`plot` of a fleet report, which is drawn on its own."""
    if len(arguments.files) > 1:
        raise UsageError(f"{path} is a fleet report: plot it on its own")
    if arguments.by_run or arguments.zoom:
        raise UsageError("--by-run and --zoom draw series, not a fleet report")
    fleet_picture.draw_fleet(fleet_report.load(path, dates.now(), PLOTTED), arguments.output)
    print(f"wrote {arguments.output}")
    return EXIT_OK


def plot_history(arguments):
    """`plot --history`: the store's lines over time with their steps."""
    if arguments.files:
        raise UsageError("plot --history draws the store's series, not FILE.json arguments")
    if arguments.by_run:
        raise UsageError("--by-run draws series files, not a history")
    url = store_url.choose_url(arguments.db)
    check_outputs([("-o", arguments.output)], store_inputs(url))
    with database.opened(url, create=False, write=False) as db:
        drawn = history_picture.labelled(history_lines(db, arguments))
    history_picture.draw_history(drawn, arguments.output, zoom=arguments.zoom)
    print(f"wrote {arguments.output}")
    return EXIT_OK
