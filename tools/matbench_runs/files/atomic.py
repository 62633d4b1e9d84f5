"""Files written whole or not at all.

A file is written to a temporary name beside it, flushed to the disk,
renamed over it, and then its directory is flushed too, so that a crash
leaves the old file or the whole new one: a write that fails or is
interrupted leaves the old file as it was and no temporary file behind. A
target that is no regular file (a terminal, a pipe, /dev/null) cannot be
replaced, and is written in place as open() would.
"""
import contextlib
import errno
import os
import stat
import tempfile

# What open() gives a new file before the umask.
NEW_FILE_MODE = 0o666


def replacement(path):
    """Where the file at `path` is replaced: its real path (a symbolic
    link's target, so that the link stays); None for a file that cannot be
    replaced and is written in place. OSError, as open() would raise it,
    for a name of no file and for a file that may not be written."""
    if not path:
        raise FileNotFoundError(errno.ENOENT, os.strerror(errno.ENOENT))
    try:
        mode = os.stat(path).st_mode
    except FileNotFoundError:
        mode = None
    if path.endswith(os.sep) or (mode is not None and stat.S_ISDIR(mode)):
        raise IsADirectoryError(errno.EISDIR, os.strerror(errno.EISDIR))
    if mode is not None and not os.access(path, os.W_OK):
        number = errno.EROFS if os.statvfs(path).f_flag & os.ST_RDONLY else errno.EACCES
        raise OSError(number, os.strerror(number))
    if mode is not None and not stat.S_ISREG(mode):
        return None
    return os.path.realpath(path)


def mode_for(path):
    """The permissions open() would leave: the existing file's, else those
    of a new file under the umask."""
    try:
        return stat.S_IMODE(os.stat(path).st_mode)
    except FileNotFoundError:
        # Reading the umask means setting it; a restrictive value in the
        # meantime harms nothing.
        umask = os.umask(0o077)
        os.umask(umask)
        return NEW_FILE_MODE & ~umask


def check(path):
    """Raise OSError now for a file that could not be written later: a
    temporary file is made beside it and removed at once."""
    place = replacement(path)
    if place is None:
        return
    descriptor, temporary = tempfile.mkstemp(dir=os.path.dirname(place))
    os.close(descriptor)
    os.remove(temporary)


@contextlib.contextmanager
def replacing(path):
    """A binary stream whose bytes replace the file at `path` when the block
    ends without an exception; otherwise the file stays as it was."""
    place = replacement(path)
    if place is None:
        with open(path, "wb") as stream:
            yield stream
        return
    mode = mode_for(place)
    descriptor, temporary = tempfile.mkstemp(
        dir=os.path.dirname(place), prefix=f".{os.path.basename(place)}.", suffix=".part")
    try:
        with os.fdopen(descriptor, "wb") as stream:
            yield stream
            stream.flush()
            os.fchmod(stream.fileno(), mode)
            os.fsync(stream.fileno())
        os.replace(temporary, place)
    except BaseException:
        with contextlib.suppress(FileNotFoundError):
            os.remove(temporary)
        raise
    sync_directory(os.path.dirname(place))


def sync_directory(directory):
    """Flush the directory's entries to the disk, the rename among them."""
    descriptor = os.open(directory, os.O_RDONLY | os.O_DIRECTORY)
    try:
        os.fsync(descriptor)
    finally:
        os.close(descriptor)


def write_text(path, text):
    """Replace the file at `path` with this text in UTF-8."""
    with replacing(path) as stream:
        stream.write(text.encode("utf-8"))


def same(first, second):
    """Whether two names are of one file: the same path once links are
    followed, or the same file on the disk (a hard link)."""
    if os.path.realpath(first) == os.path.realpath(second):
        return True
    try:
        return os.path.samefile(first, second)
    except OSError:
        return False


class Streamed:
    """A file written in parts as they come, replaced whole by commit() or
    left as it was by abandon(); a failure to open, write or commit it is
    kept in `error` (an OSError), after which it takes no more parts."""

    def __init__(self, path):
        self.path, self.error, self.stream = path, None, None
        self.replaced = replacing(path)
        try:
            self.stream = self.replaced.__enter__()
        except OSError as error:
            self.error = error

    def write(self, text):
        """Write a part, in UTF-8."""
        if self.error is None:
            try:
                self.stream.write(text.encode("utf-8"))
            except OSError as error:
                self.abandon(error)

    def commit(self):
        """Replace the file with the parts written."""
        if self.error is None:
            try:
                self.replaced.__exit__(None, None, None)
            except OSError as error:
                self.error = error

    def abandon(self, error):
        """Leave the file as it was, for this reason."""
        if self.error is None:
            self.error = error
            with contextlib.suppress(OSError):
                self.replaced.__exit__(type(error), error, error.__traceback__)
