"""The state of the source tree a build is made from. In a git checkout
of the tree itself: its revision, whether tracked files differ from it
(as the program's own description says with -dirty), and a digest of every
uncommitted change, untracked files included, since a build may read
them. Elsewhere: a digest of the files the builds read, the parts of
the tree a command's builds read given by the command."""
import hashlib
import os
import subprocess
import typing

# What a variant's build reads in a tree that is no git checkout.
BUILT_FROM = ("CMakeLists.txt", "cmake", "src", "bench", "tests")
# Python's caches change as the tool runs; no build reads them.
NOT_READ = "__pycache__"
HASH_BLOCK_BYTES = 1 << 16


class State(typing.NamedTuple):
    """A source tree's state: `kind` "git" (with `revision`, `dirty` and
    `untracked`, the count of untracked files) or "files"; `digest` covers
    the uncommitted changes or the files."""
    kind: str
    revision: typing.Optional[str]
    dirty: typing.Optional[bool]
    untracked: typing.Optional[int]
    digest: str


def git(directory, *arguments):
    """The output of a git command in the directory, or None where it fails."""
    try:
        done = subprocess.run(["git", "-C", directory, *arguments], capture_output=True,
                              stdin=subprocess.DEVNULL, check=False)
    except OSError:
        return None
    return done.stdout if done.returncode == 0 else None


def paths(output):
    """The paths of a git command's -z output, without the caches."""
    return [path for path in output.decode("utf-8", "surrogateescape").split("\0")
            if path and NOT_READ not in path.split("/")]


def files_of(directory, parts):
    """The relative paths of the files under `parts` of the tree (files or
    folders), sorted."""
    found = []
    for part in parts:
        top = os.path.join(directory, part)
        if os.path.isfile(top):
            found.append(part)
            continue
        for root, dirs, names in os.walk(top):
            dirs[:] = [name for name in dirs if name != NOT_READ]
            found += [os.path.relpath(os.path.join(root, name), directory) for name in names]
    return sorted(found)


def hash_contents(hashed, path):
    """Feed a file's bytes to a hash, a block at a time."""
    with open(path, "rb") as stream:
        for block in iter(lambda: stream.read(HASH_BLOCK_BYTES), b""):
            hashed.update(block)


def hash_files(directory, relative_paths):
    """The SHA-256 of each file's path and bytes, a deleted one as such."""
    hashed = hashlib.sha256()
    for path in sorted(set(relative_paths)):
        full = os.path.join(directory, path)
        hashed.update(path.encode("utf-8", "surrogateescape") + b"\0")
        if not os.path.isfile(full):
            hashed.update(b"deleted\0")
            continue
        hashed.update(f"{os.path.getsize(full)}\0".encode("ascii"))
        hash_contents(hashed, full)
    return hashed.hexdigest()


def checkout_of(directory):
    """Whether the directory is the top of a git checkout with a commit."""
    top = git(directory, "rev-parse", "--show-toplevel")
    if top is None or git(directory, "rev-parse", "--verify", "--quiet", "HEAD^{commit}") is None:
        return False
    return os.path.realpath(top.decode("utf-8", "surrogateescape").strip()) == \
        os.path.realpath(directory)


def of_checkout(directory):
    """The State of a git checkout, or None where git cannot tell it."""
    revision = git(directory, "rev-parse", "HEAD")
    changed = git(directory, "diff", "HEAD", "--name-only", "-z", "--no-renames", "--no-ext-diff")
    untracked = git(directory, "ls-files", "--others", "--exclude-standard", "-z")
    if revision is None or changed is None or untracked is None:
        return None
    changed, untracked = paths(changed), paths(untracked)
    return State("git", revision.decode("ascii").strip(), bool(changed), len(untracked),
                 hash_files(directory, changed + untracked))


def of(directory, parts=BUILT_FROM):
    """The State of the source tree whose builds read the `parts` of it."""
    found = of_checkout(directory) if checkout_of(directory) else None
    if found is not None:
        return found
    read = files_of(directory, parts)
    return State("files", None, None, None, hash_files(directory, read))


def record(state):
    """The state as the document keeps it."""
    if state.kind == "files":
        return {"kind": "files", "files_sha256": state.digest}
    return {"kind": "git", "revision": state.revision, "dirty": state.dirty,
            "untracked_files": state.untracked, "changes_sha256": state.digest}


def described(state):
    """The state in words, for the progress line."""
    if state.kind == "files":
        return (f"no git checkout: the digest of its files in {', '.join(BUILT_FROM)} is "
                f"{state.digest[:12]}")
    text = f"git revision {state.revision[:12]}"
    if state.dirty:
        text += " with uncommitted changes"
    if state.untracked:
        text += f", {state.untracked} untracked file{'s' if state.untracked > 1 else ''}"
    return text
