"""A measuring command's session settings, built once from its options:
its files and its store checked before the first run, so that nothing is
measured in vain."""
import functools

from .. import UsageError
from ..running import output_files, session
from ..store import database, url as store_url
from ..documents import kinds

# The files `run` can write: option, argument and writer.
EXPORTS = (("--json", "json", kinds.write_json), ("--csv", "csv", kinds.write_csv),
           ("--markdown", "markdown", kinds.write_markdown))


def settings_of(arguments, rule, inputs, files=EXPORTS):
    """The session's settings of the parsed `arguments`: runs by `rule`,
    the files of `files` (option, argument, writer) that the options ask
    for, none the same as another or as one of `inputs` (what, path), and
    the store. An option the command lacks is taken as unset."""
    wanted = tuple((option, getattr(arguments, name), writer) for option, name, writer in files
                   if getattr(arguments, name) is not None)
    output_files.check_outputs([(option, path) for option, path, _ in wanted], inputs)
    url = check_store(arguments.db)
    return session.Settings(rule=rule, cpu=getattr(arguments, "cpu", None),
                            warmup=getattr(arguments, "warmup", False),
                            timeout=arguments.timeout, quiet=getattr(arguments, "quiet", False),
                            outputs=wanted,
                            keep=None if url is None else functools.partial(keep, url))


def check_store(option):
    """The store that a run keeps its series in, opened once before the
    first run so that a store that cannot be used is found at once; None
    where no store is named."""
    url = store_url.given_url(option)
    if url is not None:
        with database.opened(url):
            pass
    return url


def keep(url, document):
    """Keep the document in the store; why it could not be kept, as
    write_all says it of files."""
    try:
        with database.opened(url) as db:
            db.add([document])
    except UsageError as error:
        return [f"the series was not kept: {error}"]
    return []
