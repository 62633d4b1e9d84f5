"""A throw-away PostgreSQL server on this machine, from Debian's postgresql:
a cluster made by initdb in a temporary directory owned by an unprivileged
user (root cannot run one), logins over its Unix socket trusted and over
loopback by password, the server in the foreground as this process's
child. Its pid and start time are recorded in a state directory as it
starts, so that a later clean_up() ends a server that a test which failed
or timed out left running."""
import glob
import json
import os
import pwd
import secrets
import shutil
import signal
import subprocess
import tempfile
import time

import slurm_cluster
from slurm_cluster import free_ports, start_time

BINARIES = "/usr/lib/postgresql/*/bin"
RECORD = "server.json"
PREFIX = "matbench-pg-"
# As root the server runs as the first of these users there is.
USERS = ("postgres", "nobody")
SUPERUSER = "postgres"
# The role the tool logs in as, by password over loopback.
ROLE = "matbench"
# Bounds on initdb, the server's start and end and a connection: generous,
# as a machine under load may take many times the second they take idle.
START_SECONDS = 120
STOP_SECONDS = 30
POLL_SECONDS = 0.05


def binaries():
    """The directory of the newest installed server's programs, or None."""
    found = [path for path in glob.glob(BINARIES)
             if all(os.access(os.path.join(path, name), os.X_OK) for name in ("initdb", "postgres"))]
    version = lambda path: [int(part) for part in path.split("/")[-2].split(".") if part.isdigit()]
    return max(found, key=version, default=None)


def driver():
    """psycopg2, or None where it is missing."""
    try:
        import psycopg2
    except ImportError:
        return None
    return psycopg2


def server_user():
    """The user that the server runs as: this one, or as root an
    unprivileged one; None if there is none."""
    if os.geteuid() != 0:
        return pwd.getpwuid(os.geteuid())
    for name in USERS:
        try:
            return pwd.getpwnam(name)
        except KeyError:
            continue
    return None


def missing():
    """Why a server cannot be started here, or None."""
    if binaries() is None:
        return "PostgreSQL missing (Debian: postgresql)"
    if driver() is None:
        return "psycopg2 missing (Debian: python3-psycopg2)"
    if server_user() is None:
        return f"no unprivileged user ({', '.join(USERS)}) to run the server as"
    if os.geteuid() == 0 and shutil.which("setpriv") is None:
        return "setpriv missing (Debian: util-linux)"
    return None


def end(pid, started):
    """SIGINT (the server's fast shutdown), SIGKILL if it is still there
    after a wait."""
    slurm_cluster.end(pid, started, first=signal.SIGINT)


def clean_up(state):
    """End the server recorded in `state` if it is still running, remove its
    directory and the record."""
    try:
        with open(os.path.join(state, RECORD), encoding="utf-8") as stream:
            record = json.load(stream)
    except (OSError, ValueError):
        return
    if record.get("pid") is not None:
        end(record["pid"], record["start"])
    # Only a directory this module made is removed.
    if os.path.basename(record["directory"]).startswith(PREFIX):
        shutil.rmtree(record["directory"], ignore_errors=True)
    os.remove(os.path.join(state, RECORD))


class Server:
    """A server on a free loopback port; `state` is where it is recorded
    for clean_up()."""

    def __init__(self, state):
        self.state = state
        self.directory = None
        self.process = None
        self.started = None
        self.password = secrets.token_hex(12)
        self.user = server_user()
        self.port = free_ports(1)[0]

    def path(self, *parts):
        return os.path.join(self.directory, *parts)

    def record(self):
        """Write down the directory and the server's pid, whole or not at all."""
        os.makedirs(self.state, exist_ok=True)
        descriptor, temporary = tempfile.mkstemp(dir=self.state)
        with os.fdopen(descriptor, "w", encoding="utf-8") as stream:
            json.dump({"directory": self.directory,
                       "pid": None if self.process is None else self.process.pid,
                       "start": self.started}, stream)
        os.replace(temporary, os.path.join(self.state, RECORD))

    def as_user(self, command):
        """The command run as the server's user."""
        if os.geteuid() != 0:
            return command
        return ["setpriv", f"--reuid={self.user.pw_uid}", f"--regid={self.user.pw_gid}",
                "--clear-groups", *command]

    def start(self):
        """initdb and the server; return once it takes connections. A server
        of this state directory that was left behind is ended first."""
        clean_up(self.state)
        self.directory = tempfile.mkdtemp(prefix=PREFIX)
        self.record()
        os.chown(self.directory, self.user.pw_uid, self.user.pw_gid)
        password_file = self.path("superuser")
        with open(password_file, "w", encoding="ascii") as stream:
            stream.write(secrets.token_hex(12) + "\n")
        os.chown(password_file, self.user.pw_uid, self.user.pw_gid)
        subprocess.run(self.as_user([
            os.path.join(binaries(), "initdb"), "-D", self.path("data"), "-U", SUPERUSER,
            "--auth-local=trust", "--auth-host=scram-sha-256", f"--pwfile={password_file}",
            "--no-sync", "--encoding=UTF8", "--locale=C"]), cwd=self.directory,
            stdin=subprocess.DEVNULL, capture_output=True, timeout=START_SECONDS, check=True)
        self.run()
        with self.connect() as connection, connection.cursor() as cursor:
            cursor.execute(f"CREATE ROLE {ROLE} LOGIN PASSWORD %s", (self.password,))

    def run(self):
        """The server in the foreground on the cluster made, until it takes
        connections."""
        with open(self.path("log"), "ab") as log:
            self.process = subprocess.Popen(self.as_user([
                os.path.join(binaries(), "postgres"), "-D", self.path("data"),
                "-c", "listen_addresses=127.0.0.1", "-c", f"port={self.port}",
                "-c", f"unix_socket_directories={self.directory}", "-c", "fsync=off"]),
                cwd=self.directory, stdin=subprocess.DEVNULL, stdout=log,
                stderr=subprocess.STDOUT, start_new_session=True)
        self.started = start_time(self.process.pid)
        self.record()
        deadline = time.monotonic() + START_SECONDS
        while True:
            try:
                self.connect().close()
                return
            except driver().OperationalError:
                if self.process.poll() is not None or time.monotonic() > deadline:
                    raise AssertionError(f"no PostgreSQL server after {START_SECONDS} s; "
                                         f"its log: {self.path('log')}") from None
            time.sleep(POLL_SECONDS)

    def connect(self, database=SUPERUSER):
        """The superuser's connection over the socket, each statement
        committed as it runs."""
        connection = driver().connect(host=self.directory, port=self.port, user=SUPERUSER,
                                      dbname=database, connect_timeout=STOP_SECONDS)
        connection.autocommit = True
        return connection

    def database(self):
        """A new empty database that the role owns; its name."""
        name = "store_" + secrets.token_hex(6)
        connection = self.connect()
        try:
            with connection.cursor() as cursor:
                cursor.execute(f"CREATE DATABASE {name} OWNER {ROLE}")
        finally:
            connection.close()
        return name

    def url(self, database, password=None):
        """The URL of a database, logging in as the role over loopback."""
        return (f"postgresql://{ROLE}:{password or self.password}@127.0.0.1:{self.port}/"
                f"{database}")

    def halt(self):
        """Stop the server (fast shutdown, its sessions ended), keeping its
        cluster for run()."""
        if self.process is not None:
            end(self.process.pid, self.started)
            self.process.wait(timeout=STOP_SECONDS)
            self.process = None
            self.record()

    def stop(self):
        """Stop the server and remove it."""
        if self.directory is None:
            return
        self.halt()
        shutil.rmtree(self.directory, ignore_errors=True)
        os.remove(os.path.join(self.state, RECORD))
        self.directory = None
