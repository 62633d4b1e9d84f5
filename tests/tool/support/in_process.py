"""The tool's commands run in the test's own process, where a traceback is
seen as one rather than as a status."""
import contextlib
import io
import os
import traceback

from matbench_runs.commands import main as tool_main

TOOL = os.environ.get("MATBENCH_RUNS", "")


class InProcess:
    """A test case's `command`: (status, out, err) of the tool's command
    run in this process, as the tool's script in MATBENCH_RUNS would run
    it; a traceback fails the test."""

    def command(self, *arguments):
        """(status, out, err) of the command; a traceback fails the test."""
        out, err = io.StringIO(), io.StringIO()
        try:
            with contextlib.redirect_stdout(out), contextlib.redirect_stderr(err):
                status = tool_main.main([str(a) for a in arguments], os.path.dirname(TOOL))
        except Exception:  # pylint: disable=broad-except
            self.fail(f"{arguments}: {traceback.format_exc()}")
        return status, out.getvalue(), err.getvalue()
