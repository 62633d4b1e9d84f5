"""The files a command writes: refused before any work where they could
not be written, then written, each failure said in one line."""
from .. import UsageError
from ..files import atomic


def check_outputs(outputs, inputs):
    """Refuse, before any work, an output that could not be written, that
    another output names too, or that is an input. Both are lists of
    (what, path)."""
    for position, (what, path) in enumerate(outputs):
        for other, other_path in outputs[:position] + inputs:
            if atomic.same(path, other_path):
                raise UsageError(f"{what} {path} is the same file as {other} {other_path}")
        try:
            atomic.check(path)
        except OSError as error:
            raise UsageError(cannot_write(path, error)) from None


def cannot_write(path, error):
    """Why a file cannot be written, in one line."""
    return f"cannot write {path}: {error.strerror or error}"


def write_all(wanted, document):
    """Write the document to every file wanted, each (option, path,
    writer); why each that could not be written was not."""
    unwritten = []
    for _, path, writer in wanted:
        try:
            writer(path, document)
        except OSError as error:
            unwritten.append(cannot_write(path, error))
    return unwritten
