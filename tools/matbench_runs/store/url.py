"""Where the results store is: `--db URL`, else the MATBENCH_DB environment
variable, else the embedded default file. A URL may carry a password, so it
is shown only masked."""
import os
import re
import urllib.parse

from .. import UsageError

VARIABLE = "MATBENCH_DB"
SQLITE, POSTGRESQL = "sqlite", "postgresql"
# postgres:// is libpq's other spelling of the same scheme.
SCHEMES = {"sqlite": SQLITE, "postgresql": POSTGRESQL, "postgres": POSTGRESQL}
DEFAULT_FILE = os.path.join("matbench", "results.sqlite")
MASK = "***"
# The password of user:password@ in a URL, as libpq reads it: to the @
# before the path (the last one, as a password may hold one unescaped).
USER_PASSWORD = re.compile(r"(//[^/@:]*:)[^/]*(@)")
# A URL's query parameters; the key is compared percent-decoded, as libpq
# reads it, and the value runs to the next parameter.
QUERY_PARAMETER = re.compile(r"([?&])([^&=]*)(=)([^&]*)")
QUERY_PASSWORD = "password"
# password=... in a libpq key=value string given by mistake, with spaces
# around "=", and its value quoted or not, a backslash escaping the
# character after it.
KEY_VALUE_PASSWORD = re.compile(r"((?:^|\s)password\s*=\s*)"
                                r"('(?:[^'\\]|\\.)*'?|(?:[^\s\\]|\\.)*\\?)",
                                re.IGNORECASE | re.DOTALL)


def default_url():
    """The embedded store in the user's data directory."""
    data = os.environ.get("XDG_DATA_HOME") or os.path.join(os.path.expanduser("~"), ".local",
                                                          "share")
    return "sqlite:///" + os.path.join(os.path.abspath(data), DEFAULT_FILE)


def given_url(option):
    """The store the user named, by the option or the environment; None
    where neither names one."""
    if option is not None:
        return option
    return os.environ.get(VARIABLE) or None


def choose_url(option):
    """The store to use: the one named, else the default file."""
    return given_url(option) or default_url()


def masked(url):
    """The URL as it may be shown: without its password, however spelled."""
    shown = USER_PASSWORD.sub(r"\1" + MASK + r"\2", url)
    shown = QUERY_PARAMETER.sub(masked_parameter, shown)
    return KEY_VALUE_PASSWORD.sub(r"\1" + MASK, shown)


def masked_parameter(match):
    """A query parameter as it may be shown: a password's value masked."""
    lead, key, equals, value = match.groups()
    if urllib.parse.unquote(key).strip().lower() == QUERY_PASSWORD:
        value = MASK
    return lead + key + equals + value


def kind_of(url):
    """SQLITE or POSTGRESQL; UsageError for any other URL."""
    scheme, colon, _ = url.partition(":")
    if not colon or scheme.lower() not in SCHEMES:
        raise UsageError(f"store {masked(url)}: not a store URL (sqlite:///PATH or "
                         "postgresql://[USER@]HOST[:PORT]/DATABASE)")
    return SCHEMES[scheme.lower()]


def sqlite_path(url):
    """The file of a sqlite:///PATH URL: PATH relative to the working
    directory, or absolute as sqlite:////PATH. Percent-escapes are decoded."""
    rest = url.partition(":")[2]
    if not rest.startswith("///") or len(rest) == 3:
        raise UsageError(f"store {masked(url)}: a SQLite store is sqlite:///PATH "
                         "(sqlite:////ABSOLUTE/PATH)")
    return urllib.parse.unquote(rest[3:])
