#!/usr/bin/env bash
# Runs matbench several times, checks that every report is well formed, and
# prints the min, median and max of the seconds and of the GFLOPS.
#
#   bench/repeat.sh [-n RUNS] [-c CPU] [MATBENCH]
#
# RUNS defaults to 5. With -c the runs are pinned to that CPU (taskset).
# MATBENCH defaults to the matbench on PATH, else build/matbench.
set -euo pipefail

runs=5
cpu=
usage() { echo "usage: $0 [-n RUNS] [-c CPU] [MATBENCH]" >&2; exit 2; }
while getopts "n:c:h" option; do
  case $option in
    n) runs=$OPTARG ;;
    c) cpu=$OPTARG ;;
    *) usage ;;
  esac
done
shift $((OPTIND - 1))
[ $# -le 1 ] || usage
[[ $runs =~ ^[1-9][0-9]*$ ]] || { echo "$0: RUNS must be a positive integer" >&2; exit 2; }

binary=${1:-}
if [ -z "$binary" ]; then
  binary=$(command -v matbench || true)
  binary=${binary:-$(dirname "$0")/../build/matbench}
fi
[ -x "$binary" ] || { echo "$0: no executable matbench at $binary" >&2; exit 2; }
launcher=()
if [ -n "$cpu" ]; then
  launcher=(taskset -c "$cpu")
fi

header='  p_name       |  user(sec)|   mod       check'
row='^  ravoxi_kelmi_7q  \| *[0-9]*\.[0-9]{3} \|     0       0\.204800000000000D\+04$'
rate='^ *([0-9]*\.[0-9]{3}|Infinity) \(GFlops\)$'
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

fail() {
  echo "$0: run $1 of $runs failed: $2" >&2
  echo "--- standard output:" >&2
  cat "$work/out" >&2
  echo "--- standard error:" >&2
  cat "$work/err" >&2
  exit 1
}

seconds=()
gflops=()
for ((run = 1; run <= runs; run++)); do
  status=0
  "${launcher[@]}" "$binary" >"$work/out" 2>"$work/err" || status=$?
  [ "$status" -eq 0 ] || fail "$run" "exit status $status"
  [ ! -s "$work/err" ] || fail "$run" "standard error is not empty"
  mapfile -t lines <"$work/out"
  [ "${#lines[@]}" -eq 4 ] || fail "$run" "${#lines[@]} lines instead of 4"
  [ "${lines[0]}" = " matrix_size = 2048" ] || fail "$run" "malformed size line"
  [ "${lines[1]}" = "$header" ] || fail "$run" "malformed header line"
  [[ ${lines[2]} =~ $row ]] || fail "$run" "malformed result row or wrong check value"
  [[ ${lines[3]} =~ $rate ]] || fail "$run" "malformed rate line"
  seconds+=("$(awk '{print $3}' <<<"${lines[2]}")")
  gflops+=("$(awk '{print $1}' <<<"${lines[3]}")")
done

summary() {
  printf '%s\n' "${@:2}" | sort -g | awk -v name="$1" '{v[NR] = $1}
    END {m = NR % 2 ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2
         printf "%-8s %10.3f %10.3f %10.3f\n", name, v[1], m, v[NR]}'
}
echo "$runs runs of $binary${cpu:+ on CPU $cpu}, every report well formed"
printf '%-8s %10s %10s %10s\n' "" min median max
summary seconds "${seconds[@]}"
summary GFLOPS "${gflops[@]}"
