#!/usr/bin/python3
"""After fleet/slurm_test.py, however it ended (failed, timed out, killed):
ends the cluster it recorded in MATBENCH_SLURM_STATE, by the daemons' pids
in order, then whatever else of that cluster is left, and removes it. With
nothing recorded there is nothing to do."""
import os
import sys

sys.dont_write_bytecode = True
import slurm_cluster  # noqa: E402

if __name__ == "__main__":
    slurm_cluster.clean_up(os.environ["MATBENCH_SLURM_STATE"])
