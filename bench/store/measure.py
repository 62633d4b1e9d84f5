"""One command of the tool timed: its wall-clock seconds and the peak
resident memory of the process (os.wait4's ru_maxrss, which on Linux
counts the child and the children it waited for), its status and what it
said on standard error. A command that outlasts its limit is
ended, with its process group. A child starts with the peak of the
process it was forked from: this one stays below the tool's start-up
alone, so the figure is the command's."""
import functools
import os
import signal
import subprocess
import tempfile
import time
import typing

import ending


class Measured(typing.NamedTuple):
    """A command's figures and the lines of its standard error; status
    None where it outlasted its limit."""
    seconds: float
    peak_bytes: int
    status: typing.Optional[int]
    error: list


def end_group(process):
    """End the command and whatever it started."""
    try:
        os.killpg(process.pid, signal.SIGKILL)
    except ProcessLookupError:
        pass


def measured(command, environment, limit, stdout=subprocess.DEVNULL):
    """Run the command and measure it; `stdout` takes its output. The
    limit is kept by an alarm, not a thread: the writers of files are
    forked from this process, and a fork must find no lock held. The
    command starts with the signals held, so that it is ended if this one
    is interrupted at any moment after it starts."""
    ended = []

    def outlasted(number, frame):
        ended.append(number)
        end_group(process)

    with tempfile.TemporaryFile() as error:
        with ending.held() as mask:
            start = time.monotonic()
            process = subprocess.Popen(command, env=environment, stdin=subprocess.DEVNULL,
                                       stdout=stdout, stderr=error, start_new_session=True,
                                       preexec_fn=functools.partial(
                                           signal.pthread_sigmask, signal.SIG_SETMASK, mask))
            previous = signal.signal(signal.SIGALRM, outlasted)
            signal.setitimer(signal.ITIMER_REAL, limit)
            try:
                signal.pthread_sigmask(signal.SIG_SETMASK, mask)
                # Waited for unreaped, and reaped with the signals held: its
                # group is ended only while its pid is still the command's.
                os.waitid(os.P_PID, process.pid, os.WEXITED | os.WNOWAIT)
                signal.pthread_sigmask(signal.SIG_BLOCK, ending.HELD)
            except BaseException:
                end_group(process)
                process.wait()
                raise
            finally:
                signal.setitimer(signal.ITIMER_REAL, 0)
                signal.signal(signal.SIGALRM, previous)
            _, status, usage = os.wait4(process.pid, 0)
        seconds = time.monotonic() - start
        # The process is reaped: Popen must not wait for it again.
        process.returncode = os.waitstatus_to_exitcode(status)
        error.seek(0)
        lines = error.read().decode("utf-8", "replace").splitlines()
    return Measured(seconds, usage.ru_maxrss * 1024, None if ended else process.returncode,
                    lines)
