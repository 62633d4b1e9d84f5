"""Runs a program as its own child and writes, once it has ended, the
processor seconds it used in user and system mode and its peak resident
memory in kilobytes to a file, as one line; then ends as the program
ended. Run as a script: python3 -I usage.py FILE PROGRAM [ARGUMENT...]. It
writes nothing else, so the program's output stays its own."""
import os
import signal
import sys

# As a shell reports a program that could not be run.
NOT_RUN = 127


def main(arguments):
    """Run the program, write its usage, end as it ended."""
    out, command = arguments[0], arguments[1:]
    child = os.fork()
    if child == 0:
        try:
            os.execv(command[0], command)
        except OSError as error:
            os.write(2, f"cannot run {command[0]}: {error.strerror}\n".encode())
        os._exit(NOT_RUN)
    _, status, usage = os.wait4(child, 0)
    with open(out, "w", encoding="ascii") as stream:
        stream.write(f"{usage.ru_utime!r} {usage.ru_stime!r} {usage.ru_maxrss}\n")
    if os.WIFSIGNALED(status):
        number = os.WTERMSIG(status)
        signal.signal(number, signal.SIG_DFL)
        os.kill(os.getpid(), number)
    return os.waitstatus_to_exitcode(status)


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
