"""A site's series files, cloned from a few real ones as the tests'
fixtures make theirs: each clone is a real series with its node, its date
and its rates changed, and every figure that follows from them changed to
agree (each run's seconds, rate, wall time and report; the summary and the
warnings, by the tool's own functions), so that every check the readers
make passes. A few nodes are slow from the
start and a few step down part-way through their series, so that the
fleet and history have something to find. A clone is the same whatever
else is made: its noise is drawn from a generator of its own."""
import ctypes
import datetime
import json
import os
import random
import re
import signal
import sys
import traceback
import typing

import ending

TOOLS = os.path.join(os.path.dirname(os.path.abspath(__file__)), os.pardir, os.pardir, "tools")
sys.path.insert(0, os.path.abspath(TOOLS))
from matbench_runs.statistics import summary as statistics  # noqa: E402
from matbench_runs.documents import run_warnings  # noqa: E402

DATA = os.path.join(os.path.dirname(os.path.abspath(__file__)), "data")
# The operations of one multiplication, 2 * 2048**3, and the scale to GFLOPS.
FLOP_COUNT = 17179869184.0
GIGA = 1.0e-9
# The report prints seconds and rates with three decimals.
DECIMALS = 3
# A run's relative spread on a quiet machine.
NOISE_SD = 0.002
# Node k (from 1) is slow when k % SLOW_EVERY == SLOW_AT, and steps down
# when k % STEP_EVERY == STEP_AT: 1% and 2% of a site's nodes, and one of
# each among the first five.
SLOW_EVERY, SLOW_AT = 100, 2
STEP_EVERY, STEP_AT = 50, 4
# Their runs take this much longer: 10.7% and 5.7% slower, beyond the
# fleet's default tolerance of 5% and history's minimum change of 2%.
SLOW_FACTOR = 1.12
STEP_FACTOR = 1.06
# Each node's series, one a night, the nodes' jobs a few seconds apart.
START = datetime.datetime(2024, 1, 1, 2, 0, tzinfo=datetime.timezone.utc)
NIGHT = datetime.timedelta(days=1)
NODE_SPACING = datetime.timedelta(seconds=7)
# prctl's option: a signal the process gets when its parent ends.
PR_SET_PDEATHSIG = 1
# Processes that write files at once: JSON with indents is encoded in
# Python, at about 0.5 ms a file.
MAX_WRITERS = 8
# The report's result row and rate line: their figures keep their width.
ROW_SECONDS = re.compile(r"(\|\s*)([0-9]+\.[0-9]{3})(\s*\|)")
RATE_LINE = re.compile(r"^(\s*)([0-9]+\.[0-9]{3})( \(GFlops\))$", re.MULTILINE)


class TemplateError(Exception):
    """A real series file that cannot be cloned."""


class Plan(typing.NamedTuple):
    """The site: its nodes, each one's series, the series (from 0) from
    which a stepping node is slower, and the seconds of a healthy node's
    median run."""
    nodes: int
    series: int
    step_at: int
    seconds: float

    def name(self, number):
        """Node `number` (from 1), named as Slurm names a site's nodes."""
        return f"n{number:0{max(4, len(str(self.nodes)))}d}"

    def slow(self):
        """The numbers of the nodes slow throughout."""
        return [k for k in range(1, self.nodes + 1) if k % SLOW_EVERY == SLOW_AT]

    def stepping(self):
        """The numbers of the nodes that step down at step_at."""
        return [k for k in range(1, self.nodes + 1) if k % STEP_EVERY == STEP_AT]

    def factor(self, number, index):
        """How much longer node `number`'s runs of series `index` take."""
        slow = SLOW_FACTOR if number % SLOW_EVERY == SLOW_AT else 1.0
        step = STEP_FACTOR if number % STEP_EVERY == STEP_AT and index >= self.step_at else 1.0
        return slow * step


def templates(directory=DATA):
    """The real series of a directory, by name, each a complete series of
    good runs without copies, each run with its report."""
    names = sorted(name for name in os.listdir(directory) if name.endswith(".json"))
    found = []
    for name in names:
        with open(os.path.join(directory, name), encoding="utf-8") as stream:
            document = json.load(stream)
        runs = document.get("runs") or []
        if (document.get("kind") != "series" or document.get("status") != "complete" or not runs
                or "copies" in document["context"]
                or not all(run.get("ok") and "report" in run for run in runs)):
            raise TemplateError(f"{name}: not a complete series of single runs with reports")
        found.append(document)
    if not found:
        raise TemplateError(f"{directory}: no series files (*.json)")
    return found


def level(found):
    """The seconds of a healthy node's median run: the median of the
    templates' medians, so that a node's series agree whichever template
    each was cloned from."""
    return statistics.median([document["summary"]["seconds"]["median"] for document in found])


def rate(seconds):
    """The rate that matbench reports for these seconds."""
    return round(FLOP_COUNT / seconds * GIGA, DECIMALS)


def same_width(match, figure):
    """A matched figure replaced by another, right-aligned in the width
    that the figure and the spaces before it took."""
    lead, old, tail = match.groups()
    prefix = lead.rstrip(" ")
    return prefix + f"{figure:.{DECIMALS}f}".rjust(len(lead) - len(prefix) + len(old)) + tail


def report(text, seconds, gflops):
    """The run's report with its seconds and rate replaced."""
    text = ROW_SECONDS.sub(lambda match: same_width(match, seconds), text, count=1)
    return RATE_LINE.sub(lambda match: same_width(match, gflops), text, count=1)


def cloned_run(run, seconds):
    """A template's run that took these processor seconds, its wall time
    as far above them as the template's was."""
    gflops = rate(seconds)
    wall = round(seconds * run["wall_seconds"] / run["seconds"], DECIMALS)
    return dict(run, seconds=seconds, gflops=gflops, wall_seconds=wall,
                report=report(run["report"], seconds, gflops))


def clone(template, node, date, seconds, generator):
    """The template as node `node`'s series begun at `date`, its runs
    taking about `seconds` each, each with its own noise."""
    runs = [cloned_run(run, round(seconds * (1 + generator.gauss(0, NOISE_SD)), DECIMALS))
            for run in template["runs"]]
    context = dict(template["context"], date=date.isoformat(timespec="seconds"), host=node)
    figures = statistics.summarize(runs)
    return dict(template, context=context, runs=runs, summary=figures,
                warnings=run_warnings.warnings(context, figures, runs))


def series(plan, found, number, index):
    """Node `number`'s series `index` (both as the plan counts them)."""
    generator = random.Random(f"{number}/{index}")
    date = START + index * NIGHT + number * NODE_SPACING
    return clone(found[(number + index) % len(found)], plan.name(number), date,
                 plan.seconds * plan.factor(number, index), generator)


def write_nodes(plan, found, directory, first, last, numbers):
    """The series `first` to `last - 1` of the nodes numbered `numbers`
    written to `directory` as the tool writes them; the number of files."""
    count = 0
    for index in range(first, last):
        for number in numbers:
            path = os.path.join(directory, f"{plan.name(number)}-{index:06d}.json")
            with open(path, "w", encoding="utf-8") as stream:
                stream.write(json.dumps(series(plan, found, number, index), indent=2,
                                        allow_nan=False) + "\n")
            count += 1
    return count


class WriterFailed(Exception):
    """A process writing clones ended without writing them all."""


def write(plan, found, directory, first, last):
    """Every node's series `first` to `last - 1` written to `directory`,
    the nodes shared among processes of their own; the number of files.
    The writers are forked from this process, which has no thread, and
    waited for here: however this one ends, they are ended and reaped. (A
    process pool's end signals its workers, and one not yet set up after
    its fork on a loaded machine loses the signal, then waits for ever on
    the lock that the pool's end holds.)"""
    workers = max(1, min(MAX_WRITERS, os.cpu_count() or 1, plan.nodes))
    shares = [range(start, plan.nodes + 1, workers) for start in range(1, workers + 1)]
    writers = []
    try:
        for numbers in shares:
            with ending.held() as mask:
                writers.append(forked(mask, write_nodes, plan, found, directory, first, last,
                                      numbers))
        while writers:
            # Waited for unreaped, then reaped with the signals held: a
            # writer's pid leaves the list as it is reaped, never to be
            # killed once another process may have it.
            os.waitid(os.P_PID, writers[0], os.WEXITED | os.WNOWAIT)
            with ending.held():
                _, status = os.waitpid(writers.pop(0), 0)
            if os.waitstatus_to_exitcode(status) != 0:
                raise WriterFailed(f"a writer of clones ended with status "
                                   f"{os.waitstatus_to_exitcode(status)}")
    finally:
        end_writers(writers)
    return (last - first) * plan.nodes


def end_writers(writers):
    """Kill and reap the writers left."""
    for pid in writers:
        os.kill(pid, signal.SIGKILL)
    for pid in writers:
        os.waitpid(pid, 0)


def forked(mask, work, *arguments):
    """The pid of a process forked to run work(*arguments) and end, with
    status 0 where it returned; to be called with the signals held (`mask`
    the one to restore in it)."""
    parent = os.getpid()
    pid = os.fork()
    if pid:
        return pid
    status = 1
    try:
        writer_start(parent)
        signal.pthread_sigmask(signal.SIG_SETMASK, mask)
        work(*arguments)
        status = 0
    except BaseException:
        traceback.print_exc()
        sys.stderr.flush()
    finally:
        os._exit(status)


def writer_start(parent):
    """A writer ends at the signals that end the benchmark, rather than run
    the benchmark's own handler, and ends with the benchmark, should that
    be killed."""
    for number in ending.HELD:
        signal.signal(number, signal.SIG_DFL)
    ctypes.CDLL(None, use_errno=True).prctl(PR_SET_PDEATHSIG, signal.SIGKILL)
    if os.getppid() != parent:
        os._exit(1)
