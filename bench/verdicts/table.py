"""The benchmark's figures as plain text tables: the gate's answers per
noise, design and run count; the gate run until it decides, per noise and
slowdown; history's steps per noise and step size; the
fleet's states per noise, kind, size and count of runs; then the goals."""
import fleets
import pairs
import histories
import sequential_pairs
from cells import ratio

MISSING = "-"


def percent(share):
    """A share in percent, one decimal; MISSING where nothing was counted."""
    return MISSING if share is None else f"{100 * share:.1f}"


def figure(value):
    """A count per 100 to two decimals; MISSING where nothing was counted."""
    return MISSING if value is None else f"{value:.2f}"


def rows(header, body, left=2):
    """Lines of a table whose columns are as wide as their widest entry, the
    first `left` left-aligned, the rest right-aligned."""
    widths = [max(len(str(row[column])) for row in [header] + body)
              for column in range(len(header))]
    lines = []
    for row in [header, ["-" * width for width in widths]] + body:
        lines.append("  ".join(str(entry).ljust(width) if column < left else str(entry).rjust(width)
                               for column, (entry, width) in enumerate(zip(row, widths))).rstrip())
    return lines


def slowdown_name(slowdown):
    """A slowdown's column."""
    return "A/A" if slowdown == 0 else f"{slowdown}% slower"


def gate_row(row):
    """The entries of one noise, design and run count: status 3 / status 4
    for each slowdown, then status 2 over all of them."""
    too_few = sum(cell.answers.get(pairs.TOO_FEW, 0) for cell in row)
    return ([f"{percent(cell.share(pairs.SLOWER))} / {percent(cell.share(pairs.UNDECIDED))}"
             for cell in row] + [percent(too_few / sum(cell.trials for cell in row))])


def gate(cells, fail_if_slower):
    """The gate's table: per noise, design and run count, the percentage of
    trials of each slowdown that ended with status 3 (slower) and 4
    (undecided), and of all the row's trials that ended with status 2."""
    header = (["noise", "design", "runs"]
              + [slowdown_name(slowdown) for slowdown in pairs.SLOWDOWNS] + ["too few"])
    body = [[noise, design, runs] + gate_row([cell for cell in cells
                                              if (cell.noise, cell.design, cell.runs)
                                              == (noise, design, runs)])
            for noise in dict.fromkeys(cell.noise for cell in cells)
            for design in pairs.DESIGNS for runs in pairs.RUNS]
    return ([f"Gate, --fail-if-slower {fail_if_slower:g}: % of {cells[0].trials} pairs per cell "
             "with status 3 (slower) / status 4 (undecided); too few: % of the row's pairs with "
             "status 2"] + rows(header, body))


def until_decided(cells, fail_if_slower, cap):
    """The table of the gate run until it decides: per noise and slowdown,
    the shares of status 0, 3 and 4, the mean and 90th percentile of the
    rounds run (an undecided pair counting the cap), the share with the
    right status within 10 rounds and within the cap, and the rounds a
    fixed-size test needs for that power."""
    header = ["noise", "B against A", "status 0 %", "status 3 %", "status 4 %", "mean rounds",
              "p90 rounds", "right in 10 %", f"right in {cap} %", "fixed-size rounds"]
    body = [[cell.noise, "A/A" if cell.slowdown == 0 else
             f"{cell.slowdown:g}% slower" + (" (on the line)" if cell.right is None else ""),
             percent(cell.share(sequential_pairs.PASSED)),
             percent(cell.share(sequential_pairs.SLOWER)),
             percent(cell.share(sequential_pairs.UNDECIDED)), f"{cell.mean_rounds:.1f}",
             cell.p90_rounds, MISSING if cell.right is None else percent(cell.decided_within(10)),
             MISSING if cell.right is None else percent(cell.power),
             f"> {sequential_pairs.FIXED_MOST}" if cell.fixed_beyond
             else MISSING if cell.fixed is None else cell.fixed] for cell in cells]
    return ([f"Until decided, --fail-if-slower {fail_if_slower:g} --until-decided --max-rounds "
             f"{cap}: % of {cells[0].trials} interleaved pairs per cell; fixed-size rounds: the "
             "fewest rounds at which the gate of one look has the same share right"]
            + rows(header, body))


def history(cells):
    """History's table: per noise and step size, the lines, series, steps
    planted and found, recall, precision and false steps per 100 series."""
    header = ["noise", "step", "lines", "series", "planted", "found", "recall %",
              "precision %", "false/100 series"]
    body = [[cell.noise, "none" if cell.step == 0 else f"{cell.step}%", cell.lines, cell.series,
             cell.planted, cell.found, percent(cell.recall), percent(cell.precision),
             figure(cell.false_per_100)] for cell in cells]
    return ([f"History: lines of {histories.MIN_SERIES} to {histories.MAX_SERIES} series "
             f"(each the median of {histories.RUNS_PER_SERIES} runs), one step down or up at "
             f"least {histories.MARGIN} series from either end; a step found within "
             f"{histories.SLACK} index of a planted one is true"] + rows(header, body))


def pending(cells):
    """The pending changes' table: per noise and drop of the newest series,
    the lines, drops planted, pending changes found, recall and false
    pending changes per 100 newest series judged."""
    header = ["noise", "newest drop", "lines", "planted", "found", "recall %",
              "false/100 newest"]
    body = [[cell.noise, "none" if cell.drop == 0 else f"{cell.drop}%", cell.lines,
             cell.planted, cell.found, percent(cell.recall), figure(cell.false_per_100)]
            for cell in cells]
    return (["Pending: lines as history's, without steps, the newest series alone dropped; "
             "each line's newest series judged once (a night's look); a pending drop found "
             "where one was planted is true"] + rows(header, body))


def fleet_row(row):
    """The entries of one noise, kind, size and count of runs: its fleets
    per cell, the hit rate of each batch, the false flags over them all."""
    hits = {cell.batch: percent(cell.hit_rate) for cell in row}
    return ([row[0].fleets] + [hits.get(name, MISSING) for name, _ in fleets.BATCHES]
            + [figure(ratio(100 * sum(cell.false_flags for cell in row),
                            sum(cell.healthy for cell in row)))])


def fleet(cells, tolerance):
    """The fleet's table: per noise, kind, size and count of runs, the share
    of the odd nodes given their state, alone and in each batch, and the
    false flags per 100 healthy nodes; at the fleet's own tolerance where
    `tolerance` is None (and a kind's own where it names one)."""
    header = (["noise", "odd nodes", "nodes", "runs", "fleets"]
              + [f"hit % {name}" for name, _ in fleets.BATCHES] + ["false flags/100 healthy"])
    keys = dict.fromkeys((cell.noise, cell.kind, cell.nodes, cell.runs) for cell in cells)
    body = [list(key) + fleet_row([cell for cell in cells
                                   if (cell.noise, cell.kind, cell.nodes, cell.runs) == key])
            for key in keys]
    judged = "" if tolerance is None else f", --tolerance {tolerance:g}"
    return ([f"Fleet{judged}: one group of {fleets.SIZES[0]:,} to {fleets.SIZES[-1]:,} nodes "
             f"({fleets.SIZES[0]} x trials / nodes fleets per cell, at least one); a slow node "
             "is hit when flagged, a shared one when shared; a false flag is a healthy node "
             "flagged or shared"] + rows(header, body, left=4))


def stale(cells, nodes, count):
    """The stale nodes' table: per noise, the share of the stale nodes
    called stale and the healthy ones called stale per 100."""
    header = ["noise", "fleets", "stale nodes", "called stale %", "healthy called stale/100"]
    body = [[cell.noise, cell.fleets, cell.stale, percent(cell.hit_rate),
             figure(cell.false_per_100)] for cell in cells]
    return ([f"Stale: fleets of {nodes} nodes whose newest series span a night, {count} of them "
             "silent since an earlier night (their newest series 24.5 to 72 hours old)"]
            + rows(header, body, left=1))


def goals(judged):
    """The goals, each with its value and whether it was met."""
    header = ["goal", "value", "verdict"]
    body = [[goal.words, figure(value) if goal.per_100 or goal.times else
             MISSING if value is None else f"{percent(value)}%", verdict]
            for goal, value, verdict in judged]
    return ["Goals"] + rows(header, body, left=1)
