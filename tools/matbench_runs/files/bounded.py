"""Reading a file from another machine: only a regular file is read, up to
a limit, and a pipe or device is never waited for."""
import os
import stat


class Unread(Exception):
    """Why a file is not read, in one line."""


class TooLarge(Unread):
    """A file over the limit for what it is read as."""


def too_large(path, size, limit, what):
    """Why a file of `size` bytes is not read: over the limit for `what`."""
    return f"{path} is too large: {size / 1e6:.1f} MB, the limit for {what} is {limit >> 20} MiB"


def read_up_to(descriptor, limit):
    """The bytes of an open file up to `limit`: what it holds now, whatever
    it said its size was."""
    chunks, count = [], 0
    while count < limit:
        chunk = os.read(descriptor, limit - count)
        if not chunk:
            break
        chunks.append(chunk)
        count += len(chunk)
    return b"".join(chunks)


def read_regular(path, shown, limit, what):
    """((device, inode) of the file, its bytes): only a regular file no
    larger than `limit`, the limit for `what` it is read as, is read; it is
    opened without waiting, so a pipe is refused as a device is. Unread
    otherwise, naming the file as `shown`."""
    try:
        descriptor = os.open(path, os.O_RDONLY | os.O_NONBLOCK | os.O_CLOEXEC)
    except OSError as error:
        raise Unread(f"cannot read {shown}: {error.strerror}") from None
    try:
        info = os.fstat(descriptor)
        if not stat.S_ISREG(info.st_mode):
            raise Unread(f"{shown} is not a regular file")
        data = read_up_to(descriptor, limit + 1) if info.st_size <= limit else b""
    except OSError as error:
        raise Unread(f"cannot read {shown}: {error.strerror}") from None
    finally:
        os.close(descriptor)
    if info.st_size > limit or len(data) > limit:
        raise TooLarge(too_large(shown, max(info.st_size, len(data)), limit, what))
    return (info.st_dev, info.st_ino), data
