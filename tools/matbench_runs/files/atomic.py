"""Files written whole or not at all, and never through another's link.

A file is written to a temporary name beside it, flushed to the disk,
renamed over it, and then its directory is flushed too, so that a crash
leaves the old file or the whole new one: a write that fails or is
interrupted leaves the old file as it was and no temporary file behind. A
target that is no regular file (a terminal, a pipe, /dev/null) cannot be
replaced, and is written in place as open() would.

A results directory may be writable by others, who may leave a symbolic
link where an output is to go. The output's own name is therefore looked
at without following it, in its directory opened once: a link is written
through only where both the link and the regular file it leads to are the
user's, and then the target is replaced in its own directory, so that the
link stays. The names of the process's own descriptors (/dev/stdout) are
what the user opened, and are followed as such; so are the links among
the directories of the path, which is the user's.
"""
import contextlib
import errno
import os
import re
import secrets
import stat
import typing

# What open() gives a new file before the umask.
NEW_FILE_MODE = 0o666
# The temporary file's suffix, and that of the one check() makes.
PART_SUFFIX, PROBE_SUFFIX = ".part", ".probe"
TEMPORARY_TRIES = 100
# Names of the process's own descriptors rather than of files.
DESCRIPTOR_NAME = re.compile(r"/dev/(?:stdout|stderr|fd/\d+)|/proc/self/fd/\d+")
DIRECTORY_FLAGS = os.O_RDONLY | os.O_DIRECTORY | os.O_CLOEXEC
CREATE_FLAGS = os.O_WRONLY | os.O_CREAT | os.O_EXCL | os.O_NOFOLLOW | os.O_CLOEXEC
# How to write where a link that is not written through leads.
TARGET_HINT = "give the target's path to write there"
DIRECTORY_HINT = "give the path of a file in it"


class Refused(OSError):
    """A symbolic link that an output is not written through: `why` says
    what the link is ("to a directory"), `hint` how to write there."""

    def __init__(self, why, hint=TARGET_HINT):
        super().__init__(errno.ELOOP, f"it is a symbolic link {why}; {hint}")


class Place(typing.NamedTuple):
    """Where a file is written: the entry `name` in the open `directory`
    (a descriptor, or None for a name of the process's own descriptors,
    then followed), its status (None for a new file), and whether it is
    written in place, being no regular file."""
    directory: typing.Optional[int]
    name: str
    status: typing.Optional[os.stat_result]
    in_place: bool


def error(number):
    """An OSError as open() would raise it."""
    return OSError(number, os.strerror(number))


def changed():
    """The OSError of a file that changed while it was looked at."""
    return OSError(errno.EAGAIN, "it changed while it was opened; try again")


def opened_directory(path):
    """A descriptor of the directory at `path` (links followed)."""
    return os.open(path or ".", DIRECTORY_FLAGS)


def entry_status(directory, name):
    """The status of the entry itself, or None where there is none."""
    try:
        return os.stat(name, dir_fd=directory, follow_symlinks=False)
    except FileNotFoundError:
        return None


def check_writable(directory, name):
    """Raise OSError, as open() would, for an existing file that may not be
    written."""
    if not os.access(name, os.W_OK, dir_fd=directory, follow_symlinks=False):
        raise error(errno.EROFS if os.statvfs(directory).f_flag & os.ST_RDONLY else errno.EACCES)


def followed_status(directory, name):
    """The status of what the link `name` leads to; Refused where it leads
    to no file."""
    try:
        descriptor = os.open(name, os.O_PATH | os.O_CLOEXEC, dir_fd=directory)
    except (FileNotFoundError, NotADirectoryError):
        raise Refused("to no file") from None
    except OSError as failure:
        if failure.errno == errno.ELOOP:
            raise Refused("to no file") from None
        raise
    try:
        return os.fstat(descriptor)
    finally:
        os.close(descriptor)


def check_target(followed):
    """Refused for a link of the user's that leads to a file of status
    `followed` and is not written through."""
    if stat.S_ISDIR(followed.st_mode):
        raise Refused("to a directory", DIRECTORY_HINT)
    if not stat.S_ISREG(followed.st_mode):
        raise Refused("to a device, a pipe or a socket")
    if followed.st_uid != os.geteuid():
        raise Refused("to a file you do not own")


@contextlib.contextmanager
def target_place(path, status):
    """The Place of the regular file of this status that `path` leads to:
    its own entry in its own directory, found to be the same file."""
    directory, name = os.path.split(os.path.realpath(path))
    descriptor = opened_directory(directory)
    try:
        found = entry_status(descriptor, name)
        if found is None or not os.path.samestat(found, status):
            raise changed()
        check_writable(descriptor, name)
        yield Place(descriptor, name, found, False)
    finally:
        os.close(descriptor)


@contextlib.contextmanager
def linked_place(path, directory, name, status):
    """The Place of the file that the link `name` (of this status) in the
    open directory leads to; Refused where it is not written through."""
    if status.st_uid != os.geteuid():
        raise Refused("of another user's")
    followed = followed_status(directory, name)
    check_target(followed)
    with target_place(path, followed) as place:
        yield place


@contextlib.contextmanager
def descriptor_place(path):
    """The Place of a name of the process's own descriptors: written in
    place, or where it is a regular file, that file replaced."""
    status = os.stat(path)
    if stat.S_ISDIR(status.st_mode):
        raise error(errno.EISDIR)
    if not stat.S_ISREG(status.st_mode):
        yield Place(None, path, status, True)
        return
    with target_place(path, status) as place:
        yield place


@contextlib.contextmanager
def located(path):
    """The Place where the file at `path` is written; OSError, as open()
    would raise it, for a name of no file and for a file that may not be
    written, and Refused for a link that is not written through."""
    if not path:
        raise error(errno.ENOENT)
    if DESCRIPTOR_NAME.fullmatch(path):
        with descriptor_place(path) as place:
            yield place
        return
    head, name = os.path.split(path)
    if not name:
        raise error(errno.EISDIR)
    directory = opened_directory(head)
    try:
        status = entry_status(directory, name)
        if status is None:
            yield Place(directory, name, None, False)
        elif stat.S_ISLNK(status.st_mode):
            with linked_place(path, directory, name, status) as place:
                yield place
        elif stat.S_ISDIR(status.st_mode):
            raise error(errno.EISDIR)
        else:
            check_writable(directory, name)
            yield Place(directory, name, status, not stat.S_ISREG(status.st_mode))
    finally:
        os.close(directory)


def mode_for(place):
    """The permissions open() would leave: the existing file's, else those
    of a new file under the umask."""
    if place.status is not None:
        return stat.S_IMODE(place.status.st_mode)
    # Reading the umask means setting it; a restrictive value in the
    # meantime harms nothing.
    umask = os.umask(0o077)
    os.umask(umask)
    return NEW_FILE_MODE & ~umask


def temporary(place, suffix):
    """(descriptor, name) of a new file of the user's alone beside the
    place's file."""
    for _ in range(TEMPORARY_TRIES):
        name = f".{place.name}.{secrets.token_hex(4)}{suffix}"
        try:
            return os.open(name, CREATE_FLAGS, 0o600, dir_fd=place.directory), name
        except FileExistsError:
            continue
    raise error(errno.EEXIST)


def check(path):
    """Raise OSError now for a file that could not be written later: a
    temporary file is made beside it and removed at once."""
    with located(path) as place:
        if place.in_place:
            return
        descriptor, name = temporary(place, PROBE_SUFFIX)
        os.close(descriptor)
        os.unlink(name, dir_fd=place.directory)


@contextlib.contextmanager
def written_in_place(place):
    """A binary stream onto a pipe, a terminal or a device; where the
    entry has become a link or a regular file since, OSError."""
    flags = os.O_WRONLY | os.O_CLOEXEC | (0 if place.directory is None else os.O_NOFOLLOW)
    descriptor = os.open(place.name, flags, dir_fd=place.directory)
    if stat.S_ISREG(os.fstat(descriptor).st_mode):
        os.close(descriptor)
        raise changed()
    with os.fdopen(descriptor, "wb") as stream:
        yield stream


@contextlib.contextmanager
def replacing(path):
    """A binary stream whose bytes replace the file at `path` when the block
    ends without an exception; otherwise the file stays as it was."""
    with located(path) as place:
        if place.in_place:
            with written_in_place(place) as stream:
                yield stream
            return
        mode = mode_for(place)
        descriptor, name = temporary(place, PART_SUFFIX)
        try:
            with os.fdopen(descriptor, "wb") as stream:
                yield stream
                stream.flush()
                os.fchmod(stream.fileno(), mode)
                os.fsync(stream.fileno())
            os.replace(name, place.name, src_dir_fd=place.directory, dst_dir_fd=place.directory)
        except BaseException:
            with contextlib.suppress(FileNotFoundError):
                os.unlink(name, dir_fd=place.directory)
            raise
        # The rename reaches the disk with the directory's entries.
        os.fsync(place.directory)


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
