"""The figures of runs, numbers only: summaries and the thresholds of their
warnings, intervals, rank tests, paired statistics of interleaved rounds,
the aggregates of copies, the scaling curve, the effect of B against A and
the gate's decision. Imports nothing of the package but its constants."""
