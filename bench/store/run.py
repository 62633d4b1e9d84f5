#!/usr/bin/python3
"""The benchmark of the results store at a site's scale: a store of each
backend filled with NODES nodes' SERIES nightly series each, cloned from
real series files, and at each size the commands a site runs timed
against their goals: `store` (series per second), `fleet` of the store,
`history --host NODE`, `history` of every line, `report --site` of the
store, and `fleet` of a directory of files; each by wall clock and its peak resident memory.

    /usr/bin/python3 bench/store/run.py [--nodes N] [--series N]
        [--backend sqlite|postgresql|both] [--sizes N,N...] [--chunk N]
        [--limit SECONDS] [--work DIR] [--out FILE.md]

It prints the table in Markdown (and writes it to --out) and ends with
status 0 whatever the figures (it measures; the goals say PASS or MISS);
status 2 where it cannot measure (options, no templates, no room on the
disk, PostgreSQL asked for and missing). It runs the tool's command line
only, so it measures whatever the tool of the source tree is."""
import argparse
import os
import platform
import shutil
import sys
import tempfile
import time

sys.dont_write_bytecode = True
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import backends  # noqa: E402
import clones  # noqa: E402
import ending  # noqa: E402
import filling  # noqa: E402
import goals  # noqa: E402
import readers  # noqa: E402
import table  # noqa: E402
from sites import Site  # noqa: E402

NODES = 1000
SERIES = 1000
# Files written and stored at once: the disk holds one chunk of them.
CHUNK = 100_000
# The sizes measured by default, as shares of the whole store.
SHARES = (0.1, 1.0)
# A command that takes longer is ended and counted as failed.
LIMIT = 3600.0
TOOL = os.path.join(os.path.dirname(os.path.abspath(__file__)), os.pardir, os.pardir, "tools",
                    "matbench-runs")
BOTH = "both"
# Where the PostgreSQL server is recorded, so that the next run ends one
# that a killed run left behind.
STATE = os.path.join(tempfile.gettempdir(), "matbench-store-bench-server")
EXIT_CANNOT = 2


def positive(text):
    """An argparse type: a whole number of at least 1."""
    try:
        value = int(text.replace(",", "_"))
    except ValueError:
        value = 0
    if value < 1:
        raise argparse.ArgumentTypeError(f"must be a whole number of at least 1, not {text!r}")
    return value


def size_list(text):
    """An argparse type: sizes in series, separated by commas."""
    return [positive(part) for part in text.split(",")]


def parse(argv):
    """The options, checked."""
    parser = argparse.ArgumentParser(prog="run.py", description=__doc__.split("\n\n")[0])
    parser.add_argument("--nodes", type=positive, default=NODES,
                        help=f"nodes of the site (default {NODES:,})")
    parser.add_argument("--series", type=positive, default=SERIES,
                        help=f"nightly series of each node (default {SERIES:,})")
    parser.add_argument("--backend", choices=backends.NAMES + (BOTH,), default=BOTH,
                        help="the stores to fill (default both)")
    parser.add_argument("--sizes", type=size_list, metavar="N,N",
                        help="the store's sizes in series at which the commands are timed, "
                        "each rounded up to whole nights of every node (default: a tenth of "
                        "the store and all of it)")
    parser.add_argument("--chunk", type=positive, default=CHUNK,
                        help=f"files written and stored at once (default {CHUNK:,})")
    parser.add_argument("--limit", type=float, default=LIMIT, metavar="SECONDS",
                        help=f"end a command that takes longer (default {LIMIT:g})")
    parser.add_argument("--work", default=tempfile.gettempdir(), metavar="DIR",
                        help="where the files and the SQLite store go (default: the "
                        "temporary directory)")
    parser.add_argument("--state", default=STATE, metavar="DIR",
                        help="where the PostgreSQL server is recorded (default: "
                        f"{STATE})")
    parser.add_argument("--templates", default=clones.DATA, metavar="DIR",
                        help="the real series files cloned (default: data/ beside this)")
    parser.add_argument("--tool", default=TOOL, metavar="PATH",
                        help="matbench-runs (default: the source tree's)")
    parser.add_argument("--out", metavar="FILE", help="write the table there too")
    options = parser.parse_args(argv)
    total = options.nodes * options.series
    wanted = options.sizes or [max(1, round(share * total)) for share in SHARES]
    if max(wanted) > total:
        parser.error(f"--sizes: at most the store's {total:,} series")
    # Whole nights of every node, as a site's store grows.
    options.sizes = sorted({-(-size // options.nodes) * options.nodes for size in wanted})
    if not options.limit > 0:
        parser.error("--limit must be above 0")
    return options


def chosen_backends(name):
    """The backends to fill."""
    return list(backends.NAMES) if name == BOTH else [name]


class Progress:
    """Lines on standard error, each with the minutes since the start; each
    begins a step of the benchmark, which ends there if a signal was caught
    and its exception dropped."""

    def __init__(self):
        self.start = time.monotonic()

    def __call__(self, text):
        ending.check()
        minutes, seconds = divmod(time.monotonic() - self.start, 60)
        print(f"[{int(minutes):3d}:{seconds:04.1f}] {text}", file=sys.stderr, flush=True)


def timed_text(read):
    """A command's seconds, or why there are none."""
    if read.failure is not None:
        return "failed (see the notes)"
    return f"{read.measured.seconds:.2f} s"


def reader_row(backend, size, command, goal, read):
    """The row of a command that reads the store, judged by the goal of
    that name."""
    seconds = None if read.failure is not None else read.measured.seconds
    return table.Row(backend, size, command, timed_text(read), goals.seconds(goal, size, seconds),
                     read.measured.peak_bytes, goals.resident(read.measured.peak_bytes))


def store_row(backend, size, filled):
    """The row of the `store` commands that brought the store to `size`."""
    rate = filled.files / filled.seconds if filled.failure is None and filled.seconds else None
    measured = ("failed (see the notes)" if rate is None else
                f"{rate:,.0f} series/s ({filled.files:,} in {filled.seconds:.1f} s)")
    return table.Row(backend, size, "store DIR", measured, goals.store_rate(backend, rate),
                     filled.peak_bytes, goals.resident(filled.peak_bytes))


def files_row(backend, size, read, files):
    """The row of `fleet DIR` of the last chunk's files: no time goal."""
    measured = timed_text(read) + ("" if read.failure else f" ({files:,} files)")
    return table.Row(backend, size, "fleet DIR", measured, goals.Verdict("none", "-"),
                     read.measured.peak_bytes, goals.resident(read.measured.peak_bytes))


def noted(notes, backend, size, command, read):
    """The notes of a command: what it found, why it failed."""
    where = f"{backend}, {size:,} series"
    if read.found is not None:
        notes.append(f"{where}: {read.found}")
    if read.failure is not None:
        notes.append(f"{where}: `{command}` failed: {read.failure}")


def measure_backend(site, backend, options, rows, notes, with_files):
    """Fill a store of the backend size by size, timing the commands at
    each; `with_files` adds `fleet DIR` of each size's last chunk."""
    with backends.opened(backend, site.work, options.state) as store:
        environment = {key: value for key, value in os.environ.items() if key != "MATBENCH_DB"}
        site = site._replace(environment=dict(environment, MATBENCH_DB=store.url))
        night = 0
        for size in options.sizes:
            last = size // site.plan.nodes
            of_files = []

            def fleet_of_files(directory):
                files = len(os.listdir(directory))
                site.progress(f"{backend}: fleet of {files:,} files")
                of_files.append((readers.fleet(site, [directory]), files))

            filled = filling.fill(site, night, last, options.chunk,
                                  fleet_of_files if with_files else None)
            night = last
            rows.append(store_row(backend, size, filled))
            if filled.refused:
                notes.append(f"{backend}, {size:,} series: `store` refused "
                             f"{filled.refused:,} files")
            if filled.failure is not None:
                notes.append(f"{backend}, {size:,} series: `store` failed: {filled.failure}")
            notes.append(f"{backend}, {size:,} series: the store takes "
                         f"{store.bytes() / goals.MEGABYTE:,.1f} MB on disk")
            timed = (("fleet --db", "fleet", lambda: readers.fleet(site)),
                     ("history --host NODE", "history --host",
                      lambda: readers.history_of_host(site, host(site))),
                     ("history", "history", lambda: readers.history(site)),
                     ("report --site DIR", "report --site", lambda: readers.store_site(site)))
            for command, goal, reading in timed:
                site.progress(f"{backend}, {size:,} series: {command}")
                read = reading()
                rows.append(reader_row(backend, size, command, goal, read))
                noted(notes, backend, size, command, read)
            for read, files in of_files:
                rows.append(files_row(backend, size, read, files))
                noted(notes, backend, size, "fleet DIR", read)


def host(site):
    """The node whose history is timed: the first with a step."""
    return (site.plan.stepping() or [1])[0]


def title(options, found, load):
    """What was measured where, in a line; `load` is the load average
    before the benchmark (one minute's)."""
    total = options.nodes * options.series
    return (f"Store benchmark: {options.nodes:,} nodes x {options.series:,} nightly series "
            f"({total:,}), cloned from {len(found)} real series files, on {platform.node()} "
            f"({os.cpu_count()} processors, load average {load:.1f} before, "
            f"{os.getloadavg()[0]:.1f} after), {time.strftime('%Y-%m-%d')}")


def main(argv):
    """Measure, print the table, write it to --out."""
    options = parse(argv)
    ending.install()
    chosen = chosen_backends(options.backend)
    notes = []
    for backend in list(chosen):
        why = backends.missing(backend)
        if why is not None:
            if options.backend != BOTH:
                print(f"run.py: {backend}: {why}", file=sys.stderr)
                return EXIT_CANNOT
            notes.append(f"{backend} not measured: {why}")
            chosen.remove(backend)
    try:
        found = clones.templates(options.templates)
    except (OSError, ValueError, clones.TemplateError) as error:
        print(f"run.py: templates: {error}", file=sys.stderr)
        return EXIT_CANNOT
    first_nights = options.sizes[0] // options.nodes
    plan = clones.Plan(options.nodes, options.series, max(1, first_nights // 2),
                       clones.level(found))
    work = tempfile.mkdtemp(prefix="matbench-store-bench-", dir=options.work)
    site = Site(plan, found, work, [sys.executable, options.tool], {}, options.limit, Progress())
    rows, status, load = [], 0, os.getloadavg()[0]
    try:
        for position, backend in enumerate(chosen):
            measure_backend(site, backend, options, rows, notes, with_files=position == 0)
    except filling.DiskFull as full:
        notes.append(f"stopped: {full}")
        status = EXIT_CANNOT
    finally:
        shutil.rmtree(work, ignore_errors=True)
    text = table.markdown(title(options, found, load), rows, notes)
    print(text, end="")
    if options.out is not None:
        with open(options.out, "w", encoding="utf-8") as stream:
            stream.write(text)
    return status


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
