"""The kinds of the tool's files in words, and which of them each reader
takes: a file of another kind is refused in one line that names the kind
it is and the kinds wanted ('compare: fleet.json is a fleet report;
compare takes two series or an interleaved run')."""
from typing import NamedTuple

from .. import FORMAT, UsageError

SERIES, INTERLEAVED, SCALE, LIMITS = "series", "interleaved", "scale", "limits"
# The reports of the fleet and of the history, kinds of their own packages,
# named here so that any reader can say what it was given.
FLEET, HISTORY = "fleet", "history"
# Each kind a file says it is ("kind"; a series says none), in words.
WORDS = {SERIES: "a series", INTERLEAVED: "an interleaved run", SCALE: "a scaling curve",
         FLEET: "a fleet report", LIMITS: "a limits run", HISTORY: "a history report"}
NOT_OURS = "not a matbench-runs file"
UNKNOWN = "a matbench-runs file of an unknown kind"


def kind_of(document):
    """The kind the document says it is; None for one that is not the
    tool's, or says no kind of WORDS."""
    if not isinstance(document, dict) or document.get("format") != FORMAT:
        return None
    kind = document.get("kind", SERIES)
    return kind if isinstance(kind, str) and kind in WORDS else None


def described(document):
    """What the document is, in words: 'a series', 'not a matbench-runs
    file'."""
    if not isinstance(document, dict) or document.get("format") != FORMAT:
        return NOT_OURS
    return WORDS.get(kind_of(document), UNKNOWN)


class Taken(NamedTuple):
    """What a reader takes: its command, the kinds, and those in words;
    `named`: whether its refusals begin with the command's name; `hints`:
    (kind, what to do with a file of that kind instead, {name} its name)."""
    command: str
    kinds: tuple
    words: str
    named: bool = True
    hints: tuple = ()

    def why(self, name, document):
        """Why the document read from `name` is refused, whatever its kind."""
        found = f"{name} is {described(document)}; {self.command} takes {self.words}"
        kind = kind_of(document)
        hint = next((text for hinted, text in self.hints if hinted == kind), None)
        return found if hint is None else f"{found} ({hint.format(name=name)})"

    def refusal(self, name, document):
        """The refusal of the document read from `name`, as a command says it."""
        why = self.why(name, document)
        return f"{self.command}: {why}" if self.named else why

    def check(self, name, document):
        """UsageError unless the document is of a kind taken."""
        if kind_of(document) not in self.kinds:
            raise UsageError(self.refusal(name, document))


ANY_RUN = (SERIES, INTERLEAVED, SCALE)
SHOWN = ANY_RUN + (FLEET, LIMITS)
COMPARED = Taken("compare", (SERIES, INTERLEAVED), "two series or an interleaved run",
                 hints=((SCALE, "a curve is plotted: matbench-runs plot {name} -o FILE.png"),))
PLOTTED = Taken("plot", ANY_RUN + (FLEET,),
                "series, interleaved runs, scaling curves or a fleet report")
SHOW = Taken("show", SHOWN, "a series, an interleaved run, a scaling curve, a fleet report "
             "or a limits run")
REPORTED = Taken("report", SHOWN, "series, interleaved runs, scaling curves, fleet reports "
                 "and limits runs")
STORED = Taken("store", ANY_RUN + (LIMITS,),
               "series, interleaved runs, scaling curves and limits runs")
BASELINE = Taken("fleet --baseline", (FLEET,), "a fleet report")
NODE_SERIES = Taken("fleet", (SERIES,), "one node's series")
# What the readers of any run take where no command is named.
RUNS = Taken("matbench-runs", ANY_RUN, "series, interleaved runs and scaling curves",
             named=False)
