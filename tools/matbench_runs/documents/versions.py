"""The format's versions a reader takes."""
import json

from .. import READABLE_VERSIONS, UsageError
from .taken import described


def check_version(path, series):
    """Refuse any version but the JSON integers of READABLE_VERSIONS. Python
    takes true and 2.0 for 1 and 2, but no writer wrote them: they are not
    those versions."""
    reads = "this tool reads versions " + " and ".join(map(str, READABLE_VERSIONS))
    what = described(series)
    if "version" not in series:
        raise UsageError(f"{path} is {what} without a format version; {reads}")
    version = series["version"]
    if type(version) is not int or version not in READABLE_VERSIONS:
        # As JSON, so that a string shows as one and stays on one line.
        raise UsageError(f"{path} is {what} of format version {json.dumps(version)}; "
                         f"{reads}")
