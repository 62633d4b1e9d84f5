"""Stand-ins for matbench that print chosen reports, a way to run the
matbench-runs command on them, and series files of the format's first
version, for the tests of that command."""
import collections
import json
import os
import statistics
import subprocess
import sys

GOOD_CHECK = "   0.204800000000000D+04"
FLOP_COUNT = 17179869184


def report(seconds, rate=None, check=GOOD_CHECK):
    """The 154 bytes of a report with these seconds (a float or a field text)."""
    field = seconds if isinstance(seconds, str) else f"{seconds:10.3f}"
    if rate is None:
        rate = f"{FLOP_COUNT / float(field) * 1e-9:10.3f}"
    return (" matrix_size = 2048\n  p_name       |  user(sec)|   mod       check\n"
            f"  ravoxi_kelmi_7q  |{field} |     0    {check}\n{rate} (GFlops)\n")


def seconds_of(rate):
    """The seconds, as the report prints them, of a run of this rate."""
    return round(FLOP_COUNT / rate * 1e-9, 3)


def at_rate(rate):
    """The report of a run that prints this rate (GFLOPS) and the seconds
    that give it."""
    return report(seconds_of(rate), rate=f"{rate:10.3f}")


def counted(file):
    """Shell that sets $count to the calls counted in `file` (a shell word
    naming it; 0 before the first call) and counts this one. The new count
    is written beside it and renamed over it, so that a call ended while it
    counts leaves the old count or the new one, never an empty file."""
    return (f"count=$(cat {file} 2>/dev/null || echo 0)\n"
            f"echo $((count + 1)) >{file}.$$ && mv -f {file}.$$ {file}\n")


class StandIn:
    """An executable in `directory` that prints the given outputs in turn,
    one per call and cycling, then runs `after` (shell) on every call.
    `calls` tells how often it ran. With a `log`, each call first appends
    the stand-in's path to that file, so that several stand-ins' order of
    running can be read there."""

    def __init__(self, directory, name, outputs, after="", log=None):
        self.path = os.path.join(directory, name)
        self.counter = self.path + ".calls"
        for index, output in enumerate(outputs):
            with open(f"{self.path}.{index}", "wb") as stream:
                stream.write(output.encode("utf-8"))
        script = "#!/bin/bash\n" + counted(f"'{self.counter}'")
        if log is not None:
            script += f"echo '{self.path}' >>'{log}'\n"
        script += f"cat '{self.path}'.$((count % {len(outputs)}))\n" + after + "\n"
        with open(self.path, "w", encoding="ascii") as stream:
            stream.write(script)
        os.chmod(self.path, 0o755)

    def calls(self):
        """How many times the stand-in has been started."""
        try:
            with open(self.counter, encoding="ascii") as stream:
                return int(stream.read())
        except (OSError, ValueError):
            return 0


def by_host(directory, name, outputs):
    """An executable in `directory` that prints, on each call, the next of
    the outputs given for the host it runs on ({host name: [outputs]},
    cycling), as `hostname` tells it; elsewhere it fails."""
    path = os.path.join(directory, name)
    lines = ["#!/bin/bash", "host=$(hostname)", "case $host in"]
    for host, texts in outputs.items():
        assert host.isalnum(), host
        for index, output in enumerate(texts):
            with open(f"{path}.{host}.{index}", "wb") as stream:
                stream.write(output.encode("utf-8"))
        lines.append(f"{host}) outputs={len(texts)} ;;")
    lines += ['*) echo "no output for host $host" >&2; exit 1 ;;', "esac",
              f"count=$(cat '{path}'.$host.calls 2>/dev/null || echo 0)",
              f"echo $((count + 1)) >'{path}'.$host.calls",
              f"cat '{path}'.$host.$((count % outputs))"]
    with open(path, "w", encoding="ascii") as stream:
        stream.write("\n".join(lines) + "\n")
    os.chmod(path, 0o755)
    return path


# A limit on one command of the tool's tests: wide enough for a busy
# machine, below CTest's limit on the whole test, so that a hung command
# shows where it hung.
TOOL_SECONDS = 240
# How long the tool has to end what it started once a test that gave up on
# it sends SIGTERM: a run's copies, in process groups of their own, outlive
# a tool that is killed outright.
ENDING_SECONDS = 60


def run_tool(tool, *arguments, env=None, timeout=TOOL_SECONDS):
    """Run matbench-runs; return (status, stdout, stderr). One still
    running after `timeout` seconds is ended as an interrupt ends it, and
    fails the test, naming the command and what it said."""
    process = subprocess.Popen([tool, *arguments], stdin=subprocess.DEVNULL,
                               stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True,
                               env=env)
    try:
        out, err = process.communicate(timeout=timeout)
    except subprocess.TimeoutExpired:
        process.terminate()
        try:
            _, err = process.communicate(timeout=ENDING_SECONDS)
        except subprocess.TimeoutExpired:
            _, err = reaped(process, "matbench-runs, after SIGTERM")
        raise AssertionError(f"matbench-runs {' '.join(arguments)} was still running after "
                             f"{timeout:g} s; its standard error: {err!r}") from None
    return process.returncode, out, err


# How long a test waits for a killed process's pipes to close, which
# whatever it started holds till it ends too: long on a loaded machine.
REAPED_SECONDS = 60


def reaped(process, what):
    """Kill the process where it still runs and read its pipes to their
    end: (stdout, stderr). AssertionError naming `what` where they are
    still open after REAPED_SECONDS."""
    if process.poll() is None:
        process.kill()
    try:
        return process.communicate(timeout=REAPED_SECONDS)
    except subprocess.TimeoutExpired:
        raise AssertionError(f"{what} was killed, but its output was still open after "
                             f"{REAPED_SECONDS} s") from None


def read_all(descriptor):
    """Everything a terminal's other side has written, once it is closed."""
    chunks = []
    while True:
        try:
            chunk = os.read(descriptor, 4096)
        except OSError:
            break
        if not chunk:
            break
        chunks.append(chunk)
    return b"".join(chunks).decode()


def read_json(path):
    """A JSON file, refusing the non-standard NaN and Infinity."""
    def refuse(constant):
        raise ValueError(f"{constant} in {path}")
    with open(path, encoding="utf-8") as stream:
        return json.load(stream, parse_constant=refuse)


def series_file(tool, directory, name, seconds):
    """A complete series written by the tool from a stand-in with these seconds."""
    stand_in = StandIn(directory, name, [report(s) for s in seconds])
    path = os.path.join(directory, name + ".json")
    status, _, stderr = run_tool(tool, "run", "-n", str(len(seconds)), "--json", path,
                                 stand_in.path)
    if status != 0:
        raise AssertionError(f"series {name} failed: {stderr}")
    return path


# The context of a version 1 series, field for field as the tool wrote it
# before it recorded the provenance.
VERSION_1_CONTEXT = {
    "date": "2026-12-22T10:00:00+00:00", "host": "bench1",
    "cpu_model": "Example CPU 9000 @ 2.10GHz", "cpu_mhz": 2095.078, "logical_cpus": 4,
    "physical_cores": 2,
    "caches": [{"level": 1, "type": "Data", "size_bytes": 49152, "shared_by_cpus": 2}],
    "memory_bytes": 16705495040, "kernel": "6.1.0-18-amd64", "governor": "performance",
    "boost": "on", "transparent_huge_pages": "madvise", "load_average_before": [0.1, 0.2, 0.3],
    "load_average_after": [1.0, 0.5, 0.4], "clock_tick_seconds": 0.01,
    "binary": "/opt/matbench/bin/matbench", "compiler": "GCC: (Debian 12.2.0-14) 12.2.0",
    "binary_comment": ["GCC: (Debian 12.2.0-14) 12.2.0"], "pinned_cpu": 3, "warmup": True,
    "runs_requested": 0,
}


def described(values):
    """The summary figures of two or more values."""
    mean, stddev = statistics.mean(values), statistics.stdev(values)
    return {"min": min(values), "median": statistics.median(values), "mean": mean,
            "max": max(values), "stddev": stddev, "cv": stddev / mean}


def version_1_file(directory, name, seconds):
    """A complete version 1 series of these seconds, written as the tool
    then wrote it."""
    runs = [{"index": index, "ok": True, "seconds": value,
             "gflops": round(FLOP_COUNT / value * 1e-9, 3), "wall_seconds": value + 0.02}
            for index, value in enumerate(seconds, 1)]
    series = {"format": "matbench-runs", "version": 1, "status": "complete",
              "context": dict(VERSION_1_CONTEXT, runs_requested=len(seconds)), "runs": runs,
              "summary": {"runs": len(runs), "seconds": described(seconds),
                          "gflops": described([run["gflops"] for run in runs])},
              "warnings": []}
    path = os.path.join(directory, name + ".json")
    with open(path, "w", encoding="utf-8") as stream:
        json.dump(series, stream, indent=2)
    return path


def report_parts(text):
    """A report split after its first record and where matbench measures,
    after its second: three parts."""
    first = text.index("\n") + 1
    second = text.index("\n", first) + 1
    return text[:first], text[first:second], text[second:]


# Shell that waits until the tool has read all that this process has written
# on standard output so far: the tool reads a copy's output only once it has
# started every copy of the run.
READ_BY_TOOL = (f"{sys.executable} -I -S -c 'import fcntl, struct, termios, time\n"
                "while struct.unpack(\"i\", fcntl.ioctl(1, termios.FIONREAD, bytes(4)))[0]:\n"
                "    time.sleep(0.005)'")


class Entry(collections.namedtuple("Entry", "cpu count pid group")):
    """A call of a copy stand-in: its processor, its call on that processor
    (from 0), its process and its process group."""


class CopyStandIn:
    """An executable in `directory` that stands in for matbench started as
    a copy pinned to one processor. It reads which from its affinity,
    counts its own calls on that processor (from 0, in $count; copies on
    one processor never run at once), and appends "CPU COUNT PID GROUP" to
    `log`. It prints the first record of its report, runs the shell
    `before[cpu]`, prints the second (the header, after which matbench
    measures), runs `during[cpu]`, prints the rest and runs `after[cpu]`.
    The report is `reports[cpu]` cycling by $count; each dict may name
    "*" for the processors it names not.

    With `runs`, each copy also tells which run it belongs to: once the tool
    has read its header, every copy of its run has been started and none
    of them reaped before it has done so, so it appends its process and
    the tool's other children to `log`.runs (see runs())."""

    def __init__(self, directory, name, reports, before=None, during=None, after=None,
                 log=None, runs=False):
        self.path = os.path.join(directory, name)
        self.log = log or self.path + ".log"
        self.runs_log = self.log + ".runs"
        for cpu, outputs in reports.items():
            for index, output in enumerate(outputs):
                for part, text in zip(("size", "head", "tail"), report_parts(output)):
                    with open(f"{self.path}.{part}.{self.key(cpu)}.{index}", "w",
                              encoding="ascii") as stream:
                        stream.write(text)
        counts = {cpu: len(outputs) for cpu, outputs in reports.items()}
        script = ("#!/bin/bash\n"
                  "cpu=$(sed -n 's/^Cpus_allowed_list:[[:space:]]*//p' /proc/$$/status)\n")
        script += counted(f"'{self.path}.calls.'$cpu")
        script += f"echo \"$cpu $count $$ $(cut -d' ' -f5 /proc/$$/stat)\" >>'{self.log}'\n"
        script += self.cases({cpu: f"key={self.key(cpu)}; kinds={counts[cpu]}" for cpu in counts})
        script += f"cat '{self.path}.size.'$key.$((count % kinds))\n"
        script += self.cases(before or {})
        script += f"cat '{self.path}.head.'$key.$((count % kinds))\n"
        if runs:
            script += (f"{READ_BY_TOOL}\n"
                       f"echo $$ $(pgrep -P $PPID | grep -vx $$) >>'{self.runs_log}'\n")
        script += self.cases(during or {})
        script += f"cat '{self.path}.tail.'$key.$((count % kinds))\n"
        script += self.cases(after or {})
        with open(self.path, "w", encoding="ascii") as stream:
            stream.write(script)
        os.chmod(self.path, 0o755)

    @staticmethod
    def key(cpu):
        """The name of a processor's files: "any" for "*"."""
        return "any" if cpu == "*" else cpu

    @staticmethod
    def cases(snippets):
        """Shell that runs the snippet of the processor, else that of "*"."""
        if not snippets:
            return ""
        ordered = sorted(snippets.items(), key=lambda pair: pair[0] == "*")
        return ('case "$cpu" in\n' + "".join(f"  {cpu}) {text}\n  ;;\n"
                                             for cpu, text in ordered) + "esac\n")

    def entries(self):
        """The Entry of each call, in the order they started."""
        try:
            with open(self.log, encoding="ascii") as stream:
                lines = stream.read().splitlines()
        except OSError:
            return []
        # A copy ended by the tool while it logged may leave its line short.
        return [Entry(*map(int, line.split())) for line in lines
                if len(line.split()) == len(Entry._fields)]

    def runs(self):
        """The runs of a stand-in made with `runs`, in the order they ran:
        each the entries of its copies. Copies are of one run when one named
        the other among the tool's children (the one that got there first
        always does); runs follow each other, so each starts in the log
        after the one before."""
        with open(self.runs_log, encoding="ascii") as stream:
            named = [list(map(int, line.split())) for line in stream.read().splitlines()]
        entries = self.entries()
        run_of = {entry.pid: entry.pid for entry in entries}

        def root(pid):
            while run_of[pid] != pid:
                pid = run_of[pid]
            return pid
        for pid, *others in named:
            for other in others:
                if other in run_of:
                    run_of[root(other)] = root(pid)
        found = {}
        for entry in entries:
            found.setdefault(root(entry.pid), []).append(entry)
        return list(found.values())


def copy_record(cpu, rate, seconds=None, start=0.0, end=5.0):
    """The record of a good copy of this rate (None: Infinity), of the
    seconds that give it unless others are given."""
    if seconds is None:
        seconds = 0.0 if rate is None else seconds_of(rate)
    printed = "  Infinity" if rate is None else f"{rate:10.3f}"
    return {"cpu": cpu, "ok": True, "seconds": seconds, "gflops": rate,
            "report": report(seconds, rate=printed),
            "wall_start": start, "wall_end": end}


def group_gone(group):
    """Whether no process, not even an unreaped one, is left in the group."""
    try:
        os.killpg(group, 0)
    except ProcessLookupError:
        return True
    return False


# The value that edit() takes for a field to be removed.
DELETE = object()


def edit(document, where, value):
    """Set the field at the path `where` (keys and indices) of a document
    to the value, or remove it for DELETE."""
    record = document
    for step in where[:-1]:
        record = record[step]
    if value is DELETE:
        del record[where[-1]]
    else:
        record[where[-1]] = value


# Bytes of B a memory bound's thread reads in a pass; GB/s per GFLOPS.
BOUND_PASS_BYTES = 8 * 2048 * 2048
BOUND_BYTES_PER_FLOP = 4
# The kernel's prefetch distance, the memory bound's default.
KERNEL_AHEAD_BYTES = 24576


def bound_line(cpus, rates, passes=400, ahead=KERNEL_AHEAD_BYTES, cap=0, wall_share=1.0):
    """The memory bound's line of threads on `cpus` streaming at `rates`
    (GFLOPS, each thread's on its CPU clock), the wall clock slower by
    `wall_share` (a thread on its processor that share of the time)."""
    cpu_seconds = [passes * BOUND_PASS_BYTES / (rate * BOUND_BYTES_PER_FLOP * 1e9)
                   for rate in rates]
    wall_seconds = [seconds / wall_share for seconds in cpu_seconds]

    def total(seconds):
        return sum(passes * BOUND_PASS_BYTES / spent for spent in seconds) * 1e-9
    return {"copies": len(cpus), "cpus": cpus, "passes": passes, "ahead_bytes": ahead,
            "cap_gflops": cap, "seconds": max(wall_seconds), "gb_per_s": total(wall_seconds),
            "gflops": total(wall_seconds) / BOUND_BYTES_PER_FLOP, "ran_on": cpus,
            "copy_passes": [passes] * len(cpus), "copy_seconds": wall_seconds,
            "copy_cpu_seconds": cpu_seconds, "cpu_gb_per_s": total(cpu_seconds),
            "cpu_gflops": total(cpu_seconds) / BOUND_BYTES_PER_FLOP}


BOUND_SCRIPT = """\
#!/usr/bin/python3
import json, sys
sys.path.insert(0, {support!r})
from stand_in import bound_line, KERNEL_AHEAD_BYTES
with open({config!r}, encoding="ascii") as stream:
    config = json.load(stream)
arguments, options = sys.argv[1:], {{}}
while arguments and arguments[0].startswith("--"):
    options[arguments[0][2:]], arguments = arguments[1], arguments[2:]
cpus = [int(cpu) for cpu in arguments]
try:
    with open(config["copies_log"], encoding="ascii") as stream:
        started = len(stream.read().splitlines())
except (KeyError, OSError):
    started = 0
with open({log!r}, "a", encoding="ascii") as stream:
    stream.write(" ".join([str(started), "bound", str(len(cpus)), *arguments]
                          + [f"{{key}} {{value}}" for key, value in sorted(options.items())]) + "\\n")
ahead = int(options.get("ahead", KERNEL_AHEAD_BYTES))
rates = [rate * config["ahead_gain"].get(str(ahead), 1.0) for rate in config["rates"][str(len(cpus))]]
cap = float(options.get("cap", 0))
if cap:
    rates = [min(rate, cap * config["capped_share"]) for rate in rates]
print(json.dumps(bound_line(cpus, rates, int(options.get("passes", 400)), ahead, cap,
                            config["wall_share"])))
"""


class BoundStandIn:
    """A stand-in for the memory bound: its threads stream at `rates`
    ({copies: [GFLOPS of each thread]}), times `ahead_gain` ({bytes:
    factor}) at those prefetch distances, each held to `capped_share` of
    the cap where capped, the wall clock slower by `wall_share`. Each call
    is logged (`calls`) with the copies `copies_log` shows started by then,
    its processors and its options."""

    def __init__(self, directory, name, rates, ahead_gain=None, capped_share=1.0,
                 wall_share=1.0, copies_log=None):
        self.path = os.path.join(directory, name)
        self.log = self.path + ".log"
        config = {"rates": {str(count): values for count, values in rates.items()},
                  "ahead_gain": {str(ahead): gain for ahead, gain in (ahead_gain or {}).items()},
                  "capped_share": capped_share, "wall_share": wall_share}
        if copies_log is not None:
            config["copies_log"] = copies_log
        with open(self.path + ".json", "w", encoding="ascii") as stream:
            json.dump(config, stream)
        with open(self.path, "w", encoding="ascii") as stream:
            stream.write(BOUND_SCRIPT.format(support=os.path.dirname(os.path.abspath(__file__)),
                                             config=self.path + ".json", log=self.log))
        os.chmod(self.path, 0o755)

    def calls(self):
        """The calls so far, one line each."""
        try:
            with open(self.log, encoding="ascii") as stream:
                return stream.read().splitlines()
        except FileNotFoundError:
            return []
