"""A store filled as a site fills it, a stretch of nights at a time: each
chunk of files (every node's series of some nights) is written to a
temporary directory of the work directory, stored with `store DIR`,
timed, and deleted, so that the disk holds one chunk besides the store."""
import json
import shutil
import tempfile
import typing

import clones
import measure

# What `store` says of each file it passes over.
NOT_STORED = "not stored"
# Room kept free beyond a chunk's files: for the store that grows as they
# are stored (about as much again) and for everything else on the disk.
ROOM_FACTOR = 2
RESERVE_BYTES = 2_000_000_000


class DiskFull(Exception):
    """Too little room on the disk to go on, in words."""


class Filled(typing.NamedTuple):
    """What storing some nights took: the files, the seconds and the peak
    resident memory of the `store` commands, the files they refused,
    and why a command failed (None where none did)."""
    files: int
    seconds: float
    peak_bytes: int
    refused: int
    failure: typing.Optional[str]


def failure_of(result, limit):
    """Why a command failed, in a few words, or None where it did not."""
    if result.status is None:
        return f"ended after its limit of {limit:g} s"
    if result.status == 0:
        return None
    last = result.error[-1] if result.error else "nothing on standard error"
    return f"status {result.status}: {last}"


def fill(site, first, last, chunk, on_last_chunk=None):
    """Store nights `first` to `last - 1` of every node, about `chunk`
    files at a time; `on_last_chunk(directory)` is called on the last
    chunk's files before they are deleted."""
    nights = max(1, chunk // site.plan.nodes)
    files, seconds, peak, refused, failure = 0, 0.0, 0, 0, None
    for start in range(first, last, nights):
        end = min(last, start + nights)
        check_room(site, (end - start) * site.plan.nodes)
        directory = tempfile.mkdtemp(prefix="series-", dir=site.work)
        try:
            written = clones.write(site.plan, site.templates, directory, start, end)
            site.progress(f"storing nights {start} to {end - 1}: {written:,} files")
            result = measure.measured(site.tool + ["store", directory], site.environment,
                                      site.limit)
            files += written
            seconds += result.seconds
            peak = max(peak, result.peak_bytes)
            refused += sum(1 for line in result.error if NOT_STORED in line)
            failure = failure or failure_of(result, site.limit)
            if on_last_chunk is not None and end == last:
                on_last_chunk(directory)
        finally:
            shutil.rmtree(directory, ignore_errors=True)
    return Filled(files, seconds, peak, refused, failure)


def check_room(site, count):
    """DiskFull unless the disk has room for `count` files and more."""
    needed = len(json.dumps(clones.series(site.plan, site.templates, 1, 0), indent=2)) * count
    free = shutil.disk_usage(site.work).free
    if free < ROOM_FACTOR * needed + RESERVE_BYTES:
        raise DiskFull(f"{free / 1e9:.1f} GB free in {site.work}, too little for a chunk of "
                       f"{count:,} files ({needed / 1e9:.1f} GB) beside the store")
