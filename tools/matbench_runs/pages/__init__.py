"""Pages to share: one self-contained HTML file of series, interleaved
runs, curves, fleets, limits or a store's history, with their tables,
context, warnings and inline pictures; and reading any of the tool's files,
checked, for them and for `show`."""
