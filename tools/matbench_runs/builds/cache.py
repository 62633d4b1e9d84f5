"""Where builds are kept: $XDG_CACHE_HOME/matbench/KIND/KEY (else
~/.cache/...), KIND the command that builds them, KEY the digest of the
source tree's state, the build's settings and the tools that build it. A
finished build holds its programs, its logs and its record, written last,
which names its key and its programs; it is reused while its key stays
the same. Anything else in its place (a build half removed, one an earlier
version kept) is no finished build, and is built anew. A build is made in
a directory of its own beside the cache's builds and renamed into place
once it is whole, so that two tools building at once each build apart and
the first to finish is kept; a failed one is kept in KEY.failed, for its
logs."""
import hashlib
import json
import os
import platform
import shutil
import tempfile

from .. import UsageError
from . import step

# A change to how builds are made or kept is a change of every key too.
RECIPE = 2
CACHE = "matbench"
RECORD = "build.json"
# Far above any record's size (a few kilobytes): a larger file is none.
MAX_RECORD_BYTES = 1 << 20
FAILED_SUFFIX = ".failed"


def root(environ, kind):
    """The cache of a command's builds."""
    base = environ.get("XDG_CACHE_HOME") or ""
    if not os.path.isabs(base):
        base = os.path.join(os.path.expanduser("~"), ".cache")
    return os.path.join(base, CACHE, kind)


def key(state, settings, tools):
    """The digest that names a build: the source state (a State), the
    settings (a JSON value) and the tools (a JSON value: each one's path
    and version line)."""
    described = {"recipe": RECIPE, "machine": platform.machine(), "source": list(state),
                 "settings": settings, "tools": tools}
    text = json.dumps(described, sort_keys=True, separators=(",", ":"))
    return hashlib.sha256(text.encode("utf-8")).hexdigest()


def within_build(path):
    """Whether a path of a record lies inside the build's directory."""
    return (isinstance(path, str) and path != "" and not os.path.isabs(path)
            and os.path.normpath(path).split(os.sep)[0] != os.pardir)


def runnable(directory, path):
    """Whether a program's path of a record names an executable file in
    the build's directory."""
    if not within_build(path):
        return False
    full = os.path.join(directory, path)
    return os.path.isfile(full) and os.access(full, os.X_OK)


def read_record(directory):
    """The record in a directory; None where there is none, or it is larger
    than any record or no JSON."""
    try:
        with open(os.path.join(directory, RECORD), "rb") as stream:
            data = stream.read(MAX_RECORD_BYTES + 1)
    except OSError:
        return None
    if len(data) > MAX_RECORD_BYTES:
        return None
    try:
        return json.loads(data)
    except ValueError:
        return None


def finished(directory):
    """The record of the finished build in the directory: one that names
    the directory's key and programs that are all there; else None."""
    record = read_record(directory)
    if not isinstance(record, dict) or record.get("key") != os.path.basename(directory):
        return None
    programs = record.get("programs")
    if not isinstance(programs, list) or not programs or not all(
            isinstance(entry, dict) and runnable(directory, entry.get("path"))
            for entry in programs):
        return None
    return record


def begin(final):
    """A new directory to build into, beside the build's final place."""
    os.makedirs(os.path.dirname(final), exist_ok=True)
    return tempfile.mkdtemp(dir=os.path.dirname(final), prefix=os.path.basename(final) + ".part-")


def kept_path(relative, kept):
    """Whether a path is one of the kept or lies in a kept folder."""
    return any(relative == path or relative.startswith(path.rstrip("/") + "/") for path in kept)


def prune(work, kept):
    """Remove from a build's directory everything but the kept paths (files,
    or folders kept whole): the programs run, the build trees are not."""
    for folder, dirs, names in os.walk(work, topdown=False):
        links = [name for name in dirs if os.path.islink(os.path.join(folder, name))]
        for name in names + links:
            path = os.path.join(folder, name)
            if not kept_path(os.path.relpath(path, work), kept):
                os.remove(path)
        if folder != work and not os.listdir(folder):
            os.rmdir(folder)


def keep_finished(work, final, record, logs):
    """Keep the build made in `work` as the finished build at `final`: the
    programs its record names ({"programs": [{"path": relative}, ...],
    ...}), its logs (relative paths, files or folders) and its record, with
    its key. The record of the build kept there: theirs where another tool
    finished the same build first."""
    prune(work, [entry["path"] for entry in record["programs"]] + list(logs))
    record = dict(record, key=os.path.basename(final))
    with open(os.path.join(work, RECORD), "w", encoding="utf-8") as stream:
        json.dump(record, stream, indent=1)
    try:
        os.rename(work, final)
    except OSError:
        theirs = finished(final)
        if theirs is not None:
            shutil.rmtree(work, ignore_errors=True)
            return theirs
        # What lies there is no finished build of this key: replaced.
        removed(final)
        os.rename(work, final)
    return record


def removed(path):
    """Remove what lies at a path, a folder with all it holds."""
    if os.path.isdir(path) and not os.path.islink(path):
        shutil.rmtree(path, ignore_errors=True)
    elif os.path.lexists(path):
        os.remove(path)


def make_and_keep(final, make, described, logs, failure):
    """The record of a build that `make(work)` makes in a new directory
    (its programs, and what else the record keeps), kept at `final` with
    what it was `described` as built from and its `logs`; where a step
    fails, the build is kept for its logs and UsageError says so in the
    words of `failure(failed, its log's path)`."""
    work = begin(final)
    try:
        found = make(work)
    except step.Failed as failed:
        raise UsageError(failure(failed, keep_failed(work, final, failed.log))) from None
    except BaseException:
        shutil.rmtree(work, ignore_errors=True)
        raise
    return keep_finished(work, final, dict(described, **found), logs)


def keep_failed(work, final, log):
    """Keep a failed build in place of the last failed one of its key; the
    path of its log (a path in `work`) there."""
    failed = final + FAILED_SUFFIX
    try:
        removed(failed)
        os.rename(work, failed)
    except OSError:
        return log
    return os.path.join(failed, os.path.relpath(log, work))
