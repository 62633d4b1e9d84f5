"""The figures of runs: summaries and their warnings, intervals, paired
statistics of interleaved rounds, the aggregates of copies, the scaling
curve, the comparison of two series and its gate."""
