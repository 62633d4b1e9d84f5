"""A fleet of nodes: their series read from files, judged against their
peers, the report's files, and node lists in Slurm's syntax."""
