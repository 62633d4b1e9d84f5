"""What every step of the benchmark works with: the site's plan and the
real series it is cloned from, the work directory, the tool's command,
the environment that names the store, a time limit per command, and where
progress goes."""
import typing


class Site(typing.NamedTuple):
    plan: object
    templates: list
    work: str
    tool: list
    environment: dict
    limit: float
    progress: typing.Callable
