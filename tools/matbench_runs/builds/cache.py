"""Where a variant's build is kept: $XDG_CACHE_HOME/matbench/builds/KEY
(else ~/.cache/...), KEY the digest of the source tree's state, the
variant's settings and the tools that build it. A finished build is
reused while its key stays the same. A build is made in a directory of its
own beside the cache's builds and renamed into place once it is whole, so
that two tools building at once each build apart and the first to finish
is kept; a failed one is kept in KEY.failed, for its log."""
import hashlib
import json
import os
import platform
import shutil
import tempfile

from ..limits import source

# A change to how the builds are made is a change of every key too.
RECIPE = 1
CACHE_KIND = "builds"
BINARY = "matbench"
LOG = "build.log"
# Written last: a directory without it is no finished build.
RECORD = "build.json"
FAILED_SUFFIX = ".failed"


def root(environ):
    """The cache of the builds."""
    return source.cache_root(environ, CACHE_KIND)


def key(state, settings, tools):
    """The digest that names a build: the source state (a State), the
    settings {KEY: VALUE} and the tools {what: [path, version line]}."""
    described = {"recipe": RECIPE, "machine": platform.machine(), "source": list(state),
                 "settings": settings, "tools": tools}
    text = json.dumps(described, sort_keys=True, separators=(",", ":"))
    return hashlib.sha256(text.encode("utf-8")).hexdigest()


def finished(directory):
    """The program of a finished build in the directory, or None."""
    binary = os.path.join(directory, BINARY)
    if not os.path.isfile(os.path.join(directory, RECORD)) or not os.access(binary, os.X_OK):
        return None
    return binary


def begin(final):
    """A new directory to build into, beside the build's final place."""
    os.makedirs(os.path.dirname(final), exist_ok=True)
    return tempfile.mkdtemp(dir=os.path.dirname(final), prefix=os.path.basename(final) + ".part-")


def finish(work, final, binary, described):
    """Keep the program built in `work` and its log as the finished build
    at `final`, with what it was built from (`described`); the program's
    path there. The build's own tree is not kept: only the program runs."""
    os.replace(binary, os.path.join(work, BINARY))
    for entry in os.listdir(work):
        if entry not in (BINARY, LOG):
            shutil.rmtree(os.path.join(work, entry), ignore_errors=True)
    with open(os.path.join(work, RECORD), "w", encoding="utf-8") as stream:
        json.dump(described, stream, indent=1)
    try:
        os.rename(work, final)
    except OSError:
        if finished(final) is not None:
            # Another tool finished the same build first: theirs is kept.
            shutil.rmtree(work, ignore_errors=True)
        else:
            # What lies there is no finished build (one half removed).
            shutil.rmtree(final, ignore_errors=True)
            os.rename(work, final)
    return os.path.join(final, BINARY)


def keep_failed(work, final):
    """Keep a failed build in place of the last failed one of its key; the
    path of its log."""
    failed = final + FAILED_SUFFIX
    shutil.rmtree(failed, ignore_errors=True)
    try:
        os.rename(work, failed)
    except OSError:
        return os.path.join(work, LOG)
    return os.path.join(failed, LOG)
