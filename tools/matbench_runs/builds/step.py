"""A build's steps: each command run with its output appended to the
build's log, a failed one raised with its exit status and its log; the
version line of each tool that builds, cmake found, and the jobs a build
runs."""
import os
import shlex
import shutil
import subprocess

from .. import UsageError

# As a shell reports a program that could not be started.
NOT_STARTED = 127


class Failed(Exception):
    """A step that did not succeed: what it was, its exit status and its log."""

    def __init__(self, what, returncode, log):
        super().__init__(what)
        self.what, self.returncode, self.log = what, returncode, log


def run_logged(command, log, environ, what):
    """Run a step in the environment `environ` with its output appended to
    the log; Failed, named by `what`, where it fails."""
    with open(log, "a", encoding="utf-8") as stream:
        stream.write("$ " + shlex.join(command) + "\n")
        stream.flush()
        try:
            done = subprocess.run(command, stdin=subprocess.DEVNULL, stdout=stream,
                                  stderr=subprocess.STDOUT, env=environ, check=False)
        except OSError as error:
            stream.write(f"could not be started: {error.strerror}\n")
            raise Failed(what, NOT_STARTED, log) from None
    if done.returncode != 0:
        raise Failed(what, done.returncode, log)


def cmake_path(missing):
    """The path of cmake on PATH; UsageError in the words `missing` (each
    command's own) where there is none."""
    found = shutil.which("cmake")
    if found is None:
        raise UsageError(missing)
    return found


def version_line(path):
    """The first line a program prints for --version; None where it prints none."""
    try:
        done = subprocess.run([path, "--version"], capture_output=True, text=True,
                              stdin=subprocess.DEVNULL, check=False, errors="replace")
    except OSError:
        return None
    lines = done.stdout.splitlines()
    return lines[0] if lines else None


def jobs():
    """A build job for each processor this process may run on."""
    return len(os.sched_getaffinity(0))
