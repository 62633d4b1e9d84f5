"""One measurement session, as every measuring command holds it: the
signals that end it let in only while the programs run; whenever one
comes, the machine's figures after the runs, the document of what was
measured, its files and the store, all written with the signals deferred.
"""
import collections.abc
import dataclasses

from . import interrupt, one_run
from .output_files import write_all
from ..files import machine_context


@dataclasses.dataclass(frozen=True)
class Settings:
    """What a session runs by, built once from a command's options.

    `rule` says before each round whether the rounds are done (runcount's
    rules); a rule that stops on what the runs show goes here too. `cpu`
    pins the runs (None: not pinned), `timeout` ends a run that takes
    longer, `warmup` asks for a round first that is not counted and
    `quiet` keeps progress away; `outputs` are the (option, path, writer)
    of the files asked for; `keep` keeps a document in the store and says
    why it could not (None: no store)."""

    rule: object
    cpu: int | None = None
    warmup: bool = False
    timeout: float = one_run.TIMEOUT_SECONDS
    quiet: bool = False
    outputs: tuple = ()
    keep: collections.abc.Callable[[dict], list] | None = None


@dataclasses.dataclass(frozen=True)
class Ended:
    """How a session ended: its document, the failed run ((position,
    record) or None), the signal that ended it (Interrupted or None) and
    why each file or the store was not written."""

    document: dict
    failed: tuple | None
    interruption: interrupt.Interrupted | None
    unwritten: list


def measure(settings, context, work, build):
    """Run `work()` (which returns the failed run or None) with the ending
    signals let in; then, whether it ended, failed or was interrupted,
    complete `context`, build the document with `build(status,
    interrupted_by)`, write its files and keep it, the signals deferred
    meanwhile: what was measured is written whenever a signal comes."""
    failed, interruption = None, None
    steal_before = machine_context.steal_ticks()
    with interrupt.deferred() as mask:
        try:
            with interrupt.allowed(mask):
                failed = work()
        except interrupt.Interrupted as signalled:
            interruption = signalled
        after_runs(context, steal_before)
        document = build(status_of(failed, interruption),
                         None if interruption is None else interruption.name)
        unwritten = write_all(settings.outputs, document)
        if settings.keep is not None:
            unwritten += settings.keep(document)
    return Ended(document, failed, interruption, unwritten)


def after_runs(context, steal_before):
    """The machine's figures once the runs have ended: the time stolen from
    it during them and its load."""
    context["steal_seconds"] = machine_context.steal_seconds(steal_before,
                                                           machine_context.steal_ticks())
    context["load_average_after"] = machine_context.load_average()


def status_of(failed, interruption):
    """A measurement's status: failed at a run, ended by a signal, or complete."""
    return "failed" if failed is not None else "complete" if interruption is None else "interrupted"
