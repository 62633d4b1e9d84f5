"""A real Slurm cluster of simulated nodes on this machine, from Debian's
slurm-wlm and munge: munged, slurmctld and one slurmd per node, each node
with a host name of its own (a UTS namespace) and a processor of its own
where the machine has enough. The daemons run in the foreground as this
process's children; each one's pid and start time is recorded in a state
directory as it starts, so that a later clean_up() ends whatever a test
that failed or timed out left running, by those pids, and then whatever
else carries the cluster's mark (the jobs' processes and slurmstepd)."""
import json
import os
import pwd
import shutil
import signal
import socket
import subprocess
import tempfile
import time

COMMANDS = ("munged", "slurmctld", "slurmd", "sbatch", "srun", "squeue", "scontrol", "scancel",
            "sinfo", "unshare", "setpriv", "taskset")
# The variable that marks every process of a cluster: the daemons, the
# clients and so the jobs, whose environment is the submitter's.
MARK = "MATBENCH_SLURM_CLUSTER"
RECORD = "cluster.json"
# Stopped in this order: slurmd first, munged last, which the others need
# to end their jobs' steps.
STOP_ORDER = ("slurmd", "slurmctld", "munged")
# Bounds on the daemons' start and end and on a client's answer: generous,
# as a machine under load may take many times the second they take idle.
START_SECONDS = 120
STOP_SECONDS = 30
CLIENT_SECONDS = 60
# How long a job of stand-ins may take, queued and run.
JOB_SECONDS = 240
POLL_SECONDS = 0.1
MUNGE_KEY_BYTES = 1024
MUNGE_USER = "munge"
# The daemons live in sbin, which a non-login environment may leave out.
SEARCH_PATH = os.pathsep.join([os.environ.get("PATH", os.defpath), "/usr/sbin", "/sbin"])


def missing():
    """Why a cluster cannot be started here, or None."""
    if os.geteuid() != 0:
        return "the daemons need root"
    absent = [command for command in COMMANDS if shutil.which(command, path=SEARCH_PATH) is None]
    if absent:
        return f"{', '.join(absent)} missing (Debian: slurm-wlm munge)"
    try:
        pwd.getpwnam(MUNGE_USER)
    except KeyError:
        return "no munge user (Debian: munge)"
    try:
        done = subprocess.run(["unshare", "--uts", "true"], capture_output=True,
                              timeout=CLIENT_SECONDS, check=False)
    except OSError:
        return "unshare cannot run"
    if done.returncode != 0:
        return "no UTS namespaces here (unshare --uts)"
    return None


def free_ports(count):
    """Loopback ports that nothing listens on now."""
    sockets = []
    try:
        for _ in range(count):
            held = socket.socket()
            held.bind(("127.0.0.1", 0))
            sockets.append(held)
        return [held.getsockname()[1] for held in sockets]
    finally:
        for held in sockets:
            held.close()


def start_time(pid):
    """The start time of a process in clock ticks since boot; None if it has
    ended, a zombie included."""
    try:
        with open(f"/proc/{pid}/stat", encoding="ascii", errors="replace") as stream:
            fields = stream.read().rpartition(")")[2].split()
        return None if fields[0] in ("Z", "X") else int(fields[19])
    except (OSError, IndexError, ValueError):
        return None


def alive(pid, started):
    """Whether the process of that pid is still the one recorded."""
    return started is not None and start_time(pid) == started


def end(pid, started, seconds=STOP_SECONDS, first=signal.SIGTERM):
    """`first` (SIGTERM) to the recorded process, SIGKILL if it is still
    there after `seconds`."""
    for number, wait in ((first, seconds), (signal.SIGKILL, seconds)):
        if not alive(pid, started):
            return
        try:
            os.kill(pid, number)
        except ProcessLookupError:
            return
        deadline = time.monotonic() + wait
        while alive(pid, started) and time.monotonic() < deadline:
            time.sleep(POLL_SECONDS)


def marked(directory):
    """(pid, start time) of the processes other than this one that carry
    the cluster's mark or work in its directory (slurmstepd, which clears
    its environment, keeps slurmd's working directory)."""
    wanted = f"{MARK}={directory}".encode()
    found = []
    for entry in os.listdir("/proc"):
        if not entry.isdigit() or int(entry) == os.getpid():
            continue
        try:
            with open(f"/proc/{entry}/environ", "rb") as stream:
                environment = stream.read().split(b"\0")
            cwd = os.readlink(f"/proc/{entry}/cwd")
        except OSError:
            continue
        if wanted in environment or cwd == directory or cwd.startswith(directory + os.sep):
            found.append((int(entry), start_time(entry)))
    return found


def sweep(directory):
    """End every process of the cluster that is left, by its pid."""
    for _ in range(3):
        left = marked(directory)
        if not left:
            return
        for pid, started in left:
            end(pid, started, seconds=1)


def read_record(state):
    """The record of the cluster last started with this state directory."""
    try:
        with open(os.path.join(state, RECORD), encoding="utf-8") as stream:
            return json.load(stream)
    except (OSError, ValueError):
        return None


def clean_up(state):
    """End what the cluster recorded in `state` left running: its daemons
    in order, by their pids, then whatever else carries its mark; remove
    its directory and the record."""
    record = read_record(state)
    if record is None:
        return
    for name in STOP_ORDER:
        for daemon in record["daemons"]:
            if daemon["name"] == name:
                end(daemon["pid"], daemon["start"])
    directory = record["directory"]
    # Only a directory this module made is removed.
    if os.path.basename(directory).startswith(Cluster.PREFIX):
        sweep(directory)
        shutil.rmtree(directory, ignore_errors=True)
    os.remove(os.path.join(state, RECORD))


class Cluster:
    """A cluster of simulated nodes named n1, n2, ...; `state` is where its
    daemons are recorded for clean_up()."""

    PREFIX = "matbench-slurm-"

    def __init__(self, nodes, state):
        self.names = [f"n{i}" for i in range(1, nodes + 1)]
        self.state = state
        self.directory = None
        self.daemons, self.processes, self.jobs = [], [], []
        allowed = sorted(os.sched_getaffinity(0))
        self.cpus = {name: allowed[i % len(allowed)] for i, name in enumerate(self.names)}

    def path(self, *parts):
        return os.path.join(self.directory, *parts)

    @property
    def env(self):
        """The environment of the cluster's clients, and so of its jobs."""
        return dict(os.environ, PATH=SEARCH_PATH, SLURM_CONF=self.path("slurm.conf"),
                    **{MARK: self.directory})

    def record(self):
        """Write down the daemons started so far, whole or not at all."""
        os.makedirs(self.state, exist_ok=True)
        descriptor, temporary = tempfile.mkstemp(dir=self.state)
        with os.fdopen(descriptor, "w", encoding="utf-8") as stream:
            json.dump({"directory": self.directory, "daemons": self.daemons}, stream)
        os.replace(temporary, os.path.join(self.state, RECORD))

    def daemon(self, name, command, log):
        """Start a daemon in the foreground, its output in `log`, and record it."""
        with open(self.path("log", log), "wb") as output:
            process = subprocess.Popen(command, stdin=subprocess.DEVNULL, stdout=output,
                                       stderr=subprocess.STDOUT, cwd=self.directory,
                                       env=self.env, start_new_session=True)
        self.daemons.append({"name": name, "pid": process.pid, "start": start_time(process.pid)})
        self.processes.append(process)
        self.record()
        return process

    def start(self):
        """Start munged, slurmctld and the nodes' slurmd; return once every
        node is idle. An earlier cluster of this state directory that was
        left behind is cleaned up first."""
        clean_up(self.state)
        self.directory = tempfile.mkdtemp(prefix=self.PREFIX)
        # munged, running as munge, must reach its directory.
        os.chmod(self.directory, 0o755)
        self.record()
        for part in ("log", "state", "spool"):
            os.mkdir(self.path(part))
        self.start_munge()
        self.write_config()
        self.daemon("slurmctld", ["slurmctld", "-D", "-f", self.path("slurm.conf")],
                    "slurmctld.out")
        for name in self.names:
            script = (f"hostname {name}; exec taskset -c {self.cpus[name]} "
                      f"slurmd -D -f {self.path('slurm.conf')} -N {name}")
            self.daemon("slurmd", ["unshare", "--uts", "sh", "-c", script], f"slurmd-{name}.out")
        self.wait_for(self.ready, "every node idle")

    def start_munge(self):
        """munged with a fresh key, as the munge user, in its own directory."""
        munge = self.path("munge")
        os.mkdir(munge)
        user = pwd.getpwnam(MUNGE_USER)
        key = os.path.join(munge, "munge.key")
        with open(key, "wb") as stream:
            os.fchmod(stream.fileno(), 0o600)
            stream.write(os.urandom(MUNGE_KEY_BYTES))
        for path in (munge, key):
            os.chown(path, user.pw_uid, user.pw_gid)
        os.chmod(munge, 0o755)
        self.socket = os.path.join(munge, "socket")
        self.daemon("munged", ["setpriv", f"--reuid={MUNGE_USER}", f"--regid={MUNGE_USER}",
                               "--init-groups", "munged", "-F", f"--socket={self.socket}",
                               f"--key-file={key}", f"--pid-file={munge}/munged.pid",
                               f"--log-file={munge}/munged.log",
                               f"--seed-file={munge}/munged.seed"], "munged.out")
        self.wait_for(lambda: os.path.exists(self.socket), "munged's socket")

    def write_config(self):
        """slurm.conf: the settings that work on one host, loopback ports
        free now, one line per node."""
        controller, *ports = free_ports(1 + len(self.names))
        lines = [
            "ClusterName=matbench", "SlurmctldHost=localhost", "SlurmUser=root",
            f"SlurmctldPort={controller}", "AuthType=auth/munge", "CredType=cred/munge",
            f"AuthInfo=socket={self.socket}", f"StateSaveLocation={self.path('state')}",
            f"SlurmdSpoolDir={self.path('spool')}/%n",
            f"SlurmctldPidFile={self.path('slurmctld.pid')}",
            f"SlurmdPidFile={self.path('slurmd-%n.pid')}",
            f"SlurmctldLogFile={self.path('log', 'slurmctld.log')}",
            f"SlurmdLogFile={self.path('log', 'slurmd-%n.log')}",
            "ProctrackType=proctrack/linuxproc", "TaskPlugin=task/none",
            "JobAcctGatherType=jobacct_gather/none",
            "AccountingStorageType=accounting_storage/none", "MpiDefault=none",
            "MailProg=/bin/true", "SelectType=select/cons_tres", "SelectTypeParameters=CR_Core",
            "ReturnToService=2"]
        lines += [f"NodeName={name} NodeHostname=localhost NodeAddr=127.0.0.1 Port={port} "
                  "CPUs=1 RealMemory=1000" for name, port in zip(self.names, ports)]
        lines.append(f"PartitionName=all Nodes={','.join(self.names)} Default=YES "
                     "MaxTime=INFINITE State=UP")
        with open(self.path("slurm.conf"), "w", encoding="ascii") as stream:
            stream.write("\n".join(lines) + "\n")

    def client(self, *command, timeout=CLIENT_SECONDS):
        """Run a client command against the cluster: (status, stdout, stderr)."""
        done = subprocess.run(command, capture_output=True, text=True, env=self.env,
                              stdin=subprocess.DEVNULL, timeout=timeout, check=False)
        return done.returncode, done.stdout, done.stderr

    def ready(self):
        """Whether every node is idle."""
        status, out, _ = self.client("sinfo", "-h", "-t", "idle", "-o", "%D")
        return status == 0 and sum(int(n) for n in out.split() if n.isdigit()) == len(self.names)

    def wait_for(self, condition, what, seconds=START_SECONDS):
        """Poll until the condition holds; AssertionError after `seconds`,
        or as soon as a daemon has ended."""
        deadline = time.monotonic() + seconds
        while not condition():
            ended = [daemon["name"] for daemon, process in zip(self.daemons, self.processes)
                     if process.poll() is not None]
            if ended or time.monotonic() > deadline:
                raise AssertionError(f"no {what} after {seconds} s (ended: {ended}); "
                                     f"logs in {self.path('log')}")
            time.sleep(POLL_SECONDS)

    def submit(self, *arguments, cwd):
        """Submit a batch job; its id."""
        status, out, err = self.client("sbatch", "--parsable", f"--chdir={cwd}", *arguments)
        if status != 0:
            raise AssertionError(f"sbatch {' '.join(arguments)}: {err}")
        job = out.strip().split(";")[0]
        self.jobs.append(job)
        return job

    def finish(self, job, seconds=JOB_SECONDS):
        """Wait for a job (every task of an array) to end; [(state, exit
        code)] of its tasks. A job still there after `seconds` is cancelled."""
        deadline = time.monotonic() + seconds
        while self.client("squeue", "-h", "-j", job, "-o", "%i")[1].strip():
            if time.monotonic() > deadline:
                self.client("scancel", job)
                raise AssertionError(f"job {job} still running after {seconds} s")
            time.sleep(POLL_SECONDS)
        _, out, _ = self.client("scontrol", "-o", "show", "job", job)
        ended = []
        for line in out.splitlines():
            fields = dict(part.split("=", 1) for part in line.split() if "=" in part)
            ended.append((fields.get("JobState"), fields.get("ExitCode")))
        return ended

    def stop(self):
        """Cancel the jobs submitted, stop slurmd, then slurmctld, then munged,
        by their pids; end whatever else is left; remove the cluster."""
        if self.directory is None:
            return
        if self.jobs:
            self.client("scancel", *self.jobs)
        for name in STOP_ORDER:
            for daemon, process in zip(self.daemons, self.processes):
                if daemon["name"] == name:
                    end(daemon["pid"], daemon["start"])
                    process.wait(timeout=STOP_SECONDS)
        sweep(self.directory)
        shutil.rmtree(self.directory, ignore_errors=True)
        os.remove(os.path.join(self.state, RECORD))
        self.directory = None
