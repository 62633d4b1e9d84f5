"""The rule of `--until-decided`: rounds go on until the gate's interval of
every program against the first decides (passed or failed) at one of the
planned looks, or until the most rounds allowed. What each look found is
kept for the file, and told as it is found."""
from .. import UsageError
from ..statistics import sequential
from ..statistics.intervals import FEWEST
from ..statistics.paired import rates_by_round

DEFAULT_MAX_ROUNDS = 200
# The design's name, as the file records it.
RULE = "group-sequential, Lan-DeMets alpha spending of Pocock's type"
# Why the rounds ended, as the file records it, where they were complete.
DECIDED, MAXIMUM = "decided", "maximum"


def choose(arguments_given, percent, most):
    """The rule of --until-decided at --fail-if-slower `percent` with
    --max-rounds `most`; UsageError for a combination that means nothing.
    `arguments_given` are the options of the other rules that were given."""
    if percent is None:
        raise UsageError("--until-decided goes with --fail-if-slower PCT")
    if arguments_given:
        raise UsageError(f"--until-decided chooses the rounds: give it without "
                         f"{' and '.join(arguments_given)}")
    most = DEFAULT_MAX_ROUNDS if most is None else most
    if not sequential.looks(most):
        raise UsageError(f"--max-rounds {most}: fewer than {FEWEST} rounds give "
                         "no interval to decide on")
    return UntilDecided(percent, most)


class UntilDecided:
    """Rounds until every comparison is decided at a planned look, or the
    cap. `tell(look)` is called with each look's record as it is taken."""

    def __init__(self, percent, most, tell=None):
        self.percent, self.limit, self.tell = percent, most, tell
        self.planned = sequential.looks(most)
        self.looks = []

    def decisions(self, number, runs):
        """The gate's Decision of each program against the first after
        `number` rounds."""
        rounds = range(1, number + 1)
        by_round = [rates_by_round(own) for own in runs]
        first = [by_round[0].get(r) for r in rounds]
        return [sequential.judge(first, [own.get(r) for r in rounds], self.percent, self.limit)
                for own in by_round[1:]]

    def done(self, number, runs):
        """Whether `number` rounds of `runs` (a list per program) are enough:
        at a planned look, whether every comparison is decided; the cap
        ends them whatever."""
        if number not in self.planned:
            return number >= self.limit
        found = self.decisions(number, runs)
        look = {"round": number, "level": found[0].level,
                "comparisons": [{"interval": None if d.interval is None else list(d.interval),
                                 "status": d.status} for d in found]}
        self.looks.append(look)
        if self.tell is not None:
            self.tell(look)
        return number >= self.limit or all(sequential.is_decided(d) for d in found)

    def decided(self):
        """Whether the last look taken decided every comparison."""
        return bool(self.looks) and all(entry["status"] in sequential.DECIDED
                                        for entry in self.looks[-1]["comparisons"])

    def stopped(self, number, runs):
        """Why the rounds stopped, in words."""
        if self.decided():
            return f"decided after {number} rounds, at look {len(self.looks)}"
        return f"maximum of {number} rounds reached; undecided"

    def record(self, status):
        """What the file records of the rule: its design, its line, its cap,
        the looks taken and why the rounds ended."""
        ended = status if status != "complete" else DECIDED if self.decided() else MAXIMUM
        return {"rule": RULE, "percent": self.percent, "max_rounds": self.limit,
                "looks": self.looks, "ended": ended}
