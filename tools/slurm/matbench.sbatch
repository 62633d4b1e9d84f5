#!/bin/bash
# matbench on every node of a Slurm job: one exclusive task per node, each a
# matbench-runs series pinned to the first processor Slurm gave the task
# (unless the options pin it with -c or run copies), written to
# RESULTS/matbench-JOB-NODE.json, where JOB is the job's id (ARRAYJOB_TASK in
# an array job) and NODE the node's name. RESULTS must be a directory that
# every node sees; `matbench-runs fleet RESULTS` then names the slow nodes.
#
#   sbatch --nodes=N [--nodelist=... | --exclude=... | --array=...] matbench.sbatch RESULTS [matbench-runs run options...]
#
#SBATCH --job-name=matbench
#SBATCH --ntasks-per-node=1
#SBATCH --exclusive
#SBATCH --output=%x-%j.out
set -u

name=matbench.sbatch
usage="usage: sbatch --nodes=N [--nodelist=...|--exclude=...|--array=...] $name RESULTS [matbench-runs run options...]"

fail() {
  echo "$name: $*" >&2
  exit 2
}

# The script as submitted: sbatch runs a copy of it from its spool directory,
# and the job's record keeps the original's path, then the arguments, each
# after a space.
arguments="$*"
submitted() {
  local command
  command=$(scontrol show job "$SLURM_JOB_ID" 2>/dev/null | sed -n 's/^ *Command=//p' | head -n 1)
  if [ -n "$arguments" ]; then
    command=${command%" $arguments"}
  fi
  echo "$command"
}

# matbench-runs beside the script: in the source tree (tools/), installed
# (bin/ of the prefix whose share/matbench/slurm holds this script); else on PATH.
find_tool() {
  local script dir tool
  for script in "$(submitted)" "${BASH_SOURCE[0]}"; do
    [ -n "$script" ] || continue
    dir=$(dirname "$script")
    for tool in "$dir/../matbench-runs" "$dir/../../../bin/matbench-runs"; do
      if [ -f "$tool" ] && [ -x "$tool" ]; then
        echo "$tool"
        return
      fi
    done
  done
  command -v matbench-runs
}

[ -n "${SLURM_JOB_ID:-}" ] || fail "not in a Slurm job: submit it with sbatch. $usage"
[ $# -ge 1 ] || fail "no results directory given. $usage"
if [ -z "$1" ] || [ ! -d "$1" ]; then
  fail "the results directory ${1:-''} is not an existing directory"
fi
[ "${SLURM_NTASKS_PER_NODE:-1}" = 1 ] || fail "one task per node, not ${SLURM_NTASKS_PER_NODE}: each node writes one file"
results=$(cd "$1" && pwd) || fail "cannot enter the results directory $1"
shift
pinned=no
for option in "$@"; do
  case $option in
  --j* | --cs* | --mar*)
    fail "$option: each node's series is written to $results/matbench-JOB-NODE.json, and nothing else"
    ;;
  -c | -c?* | --cp | --cpu | --cp=* | --cpu=*) pinned=yes ;;
  # Copies are pinned by the tool itself, one processor each.
  --cop* | --cpus | --cpus=*) pinned=yes ;;
  esac
done
tool=$(find_tool) || fail "matbench-runs is neither beside this script nor on PATH"
if [ -n "${SLURM_ARRAY_JOB_ID:-}" ]; then
  job=${SLURM_ARRAY_JOB_ID}_${SLURM_ARRAY_TASK_ID}
else
  job=$SLURM_JOB_ID
fi
echo "$name: job $job on ${SLURM_JOB_NODELIST:-its nodes}: $tool run $*; results in $results"

# Each task: its node's name from Slurm, checked before it names a file;
# the first processor of the task's affinity unless the options chose one;
# the series' lines prefixed with the node's name. Expanded by the task's
# own shell, on its node.
# shellcheck disable=SC2016
task='
tool=$1 results=$2 job=$3 pinned=$4
shift 4
node=${SLURMD_NODENAME:-}
case $node in
"" | [!A-Za-z0-9]* | *[!A-Za-z0-9._-]*)
  echo "matbench.sbatch: no usable node name from Slurm: \"$node\"" >&2
  exit 2
  ;;
esac
if [ "$pinned" = no ]; then
  cpu=$(sed -n "s/^Cpus_allowed_list:[[:space:]]*\([0-9]*\).*/\1/p" /proc/self/status)
  [ -n "$cpu" ] || { echo "matbench.sbatch: $node: no processor in the affinity mask" >&2; exit 2; }
  set -- -c "$cpu" "$@"
fi
"$tool" run --json "$results/matbench-$job-$node.json" "$@" 2>&1 | sed -u "s/^/$node: /"
exit "${PIPESTATUS[0]}"
'
# --whole: each task has its whole node, as the job does.
exec srun --whole --ntasks-per-node=1 --ntasks="$SLURM_JOB_NUM_NODES" \
  bash -c "$task" "$name" "$tool" "$results" "$job" "$pinned" "$@"
