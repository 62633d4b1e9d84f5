"""A directory of pages written whole or not at all: built in a temporary
sibling of its place, then put in place of the old one in one step, so that
a reader sees the old site or the whole new one, and a build that fails
or is interrupted leaves the old one as it was. A directory is replaced
only where it holds the marker file that this tool writes in each site:
anything else in that place is refused, never deleted."""
import contextlib
import ctypes
import errno
import os
import re
import shutil
import tempfile

from .. import UsageError
from ..text import printable

# The file in every site this tool writes, and what it holds.
MARKER = ".matbench-runs-site"
MARKER_TEXT = "a site written by matbench-runs report --site; rerunning it replaces it whole\n"
# The names of the pages this tool gives: never a name from elsewhere.
PAGE_NAME = re.compile(r"[a-z0-9][a-z0-9-]{0,79}\.html")
# renameat2's flag that swaps two names at once, and the directory
# descriptor meaning "relative to the working directory".
RENAME_EXCHANGE = 2
AT_FDCWD = -100
# Where the swap is not known (another kernel, a file system without it),
# the old site is moved aside and the new one renamed in its place.
NO_EXCHANGE = (errno.ENOSYS, errno.EINVAL, errno.ENOTSUP)
PAGE_MODE = 0o644
DIRECTORY_MODE = 0o755


def problem(path):
    """Why a site cannot be written at `path`, in words; None where it can:
    nothing is there, or a site this tool wrote."""
    try:
        os.lstat(path)
    except FileNotFoundError:
        return None
    except OSError as error:
        return f"cannot look at it: {error.strerror}"
    if not os.path.isdir(path) or os.path.islink(path):
        return "it exists and is no directory"
    try:
        with open(os.path.join(path, MARKER), encoding="utf-8") as stream:
            if stream.read(len(MARKER_TEXT) + 1) == MARKER_TEXT:
                return None
    except (OSError, UnicodeDecodeError):
        pass
    return (f"it exists and is not a site that matbench-runs wrote (it has no {MARKER}); "
            "give a new directory or remove it")


def exchange(first, second):
    """Swap two names in one step; False where the system cannot."""
    libc = ctypes.CDLL(None, use_errno=True)
    renameat2 = getattr(libc, "renameat2", None)
    if renameat2 is None:
        return False
    done = renameat2(AT_FDCWD, os.fsencode(first), AT_FDCWD, os.fsencode(second),
                     RENAME_EXCHANGE)
    if done == 0:
        return True
    number = ctypes.get_errno()
    if number in NO_EXCHANGE:
        return False
    raise OSError(number, os.strerror(number), first)


def replace(built, path, aside):
    """The directory `built` put in place of `path` (which may not exist);
    the old site, if any, left at `aside` to be removed."""
    if not os.path.lexists(path):
        os.rename(built, path)
        return False
    if exchange(built, path):
        os.rename(built, aside)
        return True
    os.rename(path, aside)
    try:
        os.rename(built, path)
    except OSError:
        os.rename(aside, path)
        raise
    return True


class Site:
    """The pages of a site as they are written, into a temporary sibling
    of its place; commit() puts it in place."""

    def __init__(self, path):
        self.path = os.path.abspath(path)
        found = problem(self.path)
        if found is not None:
            raise UsageError(f"--site {printable.line(path)}: {found}")
        parent, name = os.path.split(self.path)
        try:
            self.building = tempfile.mkdtemp(prefix=f".{name}.", suffix=".building", dir=parent)
            os.chmod(self.building, DIRECTORY_MODE)
        except OSError as error:
            raise UsageError(f"--site {printable.line(path)}: cannot make a directory beside "
                             f"it: {error.strerror}") from None
        self.written = set()

    def write(self, name, text):
        """A page of the site, named by the tool."""
        if not PAGE_NAME.fullmatch(name) or name in self.written:
            raise ValueError(f"not a new page's name: {name!r}")
        self.written.add(name)
        self.put(name, text)

    def put(self, name, text):
        """A file of the built directory."""
        descriptor = os.open(os.path.join(self.building, name),
                             os.O_WRONLY | os.O_CREAT | os.O_EXCL | os.O_NOFOLLOW | os.O_CLOEXEC,
                             PAGE_MODE)
        with open(descriptor, "w", encoding="utf-8") as stream:
            stream.write(text)

    def commit(self):
        """The marker written, every file flushed to the disk, and the site
        put in place of the old one, which is then removed."""
        self.put(MARKER, MARKER_TEXT)
        synced(self.building)
        found = problem(self.path)
        if found is not None:
            raise UsageError(f"--site {printable.line(self.path)}: {found}")
        aside = self.building[:-len(".building")] + ".old"
        if replace(self.building, self.path, aside):
            shutil.rmtree(aside, ignore_errors=True)
        flushed(os.path.dirname(self.path), os.O_RDONLY | os.O_DIRECTORY)
        self.building = None

    def abandon(self):
        """The built directory removed; the old site stays."""
        if self.building is not None:
            shutil.rmtree(self.building, ignore_errors=True)
            self.building = None


def synced(path):
    """Everything written to the file system of `path` flushed to the disk:
    one call for the thousands of pages of a site, rather than one each."""
    descriptor = os.open(path, os.O_RDONLY | os.O_DIRECTORY | os.O_CLOEXEC)
    try:
        libc = ctypes.CDLL(None, use_errno=True)
        if getattr(libc, "syncfs", None) is None or libc.syncfs(descriptor) != 0:
            os.sync()
    finally:
        os.close(descriptor)


def flushed(path, flags):
    """A file or directory flushed to the disk."""
    descriptor = os.open(path, flags | os.O_CLOEXEC)
    try:
        os.fsync(descriptor)
    finally:
        os.close(descriptor)


@contextlib.contextmanager
def written(path):
    """A Site to write pages into, put in place where the block ends well,
    removed where it raises."""
    site = Site(path)
    try:
        yield site
        site.commit()
    finally:
        site.abandon()
