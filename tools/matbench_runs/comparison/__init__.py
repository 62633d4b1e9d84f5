"""Comparing two series, or the programs of an interleaved run: the lines
printed, the warnings where they were not measured alike and what the gate
is given."""
