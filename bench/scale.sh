#!/usr/bin/env bash
# The many-core memory bound, to read the aggregate rate of several copies of
# matbench against: memory_bound with 1, 2, 4, ... copies up to the physical
# cores this script may use (one logical processor of each), each count
# ROUNDS times, interleaved, and the medians of its aggregate GB/s, of the
# GFLOPS that rate of B allows the kernel, and of GB/s per copy.
#
#   bash bench/scale.sh [MAX_COPIES [ROUNDS]]   (default: every allowed physical core; 3 rounds)
set -euo pipefail
cd "$(dirname "$0")/.."
max_copies=${1:-0}
rounds=${2:-3}
out=build-bench

cxx=
for candidate in g++ clang++; do
  if command -v "$candidate" >/dev/null; then
    cxx=$candidate
    break
  fi
done
if [ -z "$cxx" ]; then
  echo "neither g++ nor clang++ found" >&2
  exit 1
fi
echo "building memory_bound in $out/$cxx ..."
CXX=$cxx cmake -S . -B "$out/$cxx" -DCMAKE_BUILD_TYPE=Release -DMATBENCH_BENCH=ON -DMATBENCH_TESTS=OFF >/dev/null
cmake --build "$out/$cxx" --parallel "$(nproc)" --target memory_bound >/dev/null
memory_bound=$out/$cxx/bench/memory_bound

# The processors this script may use, as "0-3,8" lists them.
allowed_cpus() {
  local part
  IFS=, read -ra parts <<<"$(awk '/^Cpus_allowed_list:/ {print $2}' /proc/self/status)"
  for part in "${parts[@]}"; do
    seq "${part%-*}" "${part#*-}"
  done
}

# The lowest-numbered allowed processor of each physical core, a core being
# its package and core number; a processor without topology is a core.
declare -A seen=()
cpus=()
while read -r cpu; do
  topology=/sys/devices/system/cpu/cpu$cpu/topology
  core="cpu $cpu"
  if [ -r "$topology/core_id" ] && [ -r "$topology/physical_package_id" ]; then
    core="$(cat "$topology/physical_package_id") $(cat "$topology/core_id")"
  fi
  if [ -z "${seen[$core]:-}" ]; then
    seen[$core]=1
    cpus+=("$cpu")
  fi
done < <(allowed_cpus | sort -n)
if ((max_copies < 1 || max_copies > ${#cpus[@]})); then
  max_copies=${#cpus[@]}
fi

counts=()
for ((n = 1; n < max_copies; n *= 2)); do counts+=("$n"); done
counts+=("$max_copies")

# The aggregate GB/s of one run on the first $1 processors.
rate() {
  "$memory_bound" "${cpus[@]:0:$1}" | sed -n 's/.*"gb_per_s": \([^,}]*\).*/\1/p'
}

declare -A samples
load_before=$(cut -d' ' -f1-3 /proc/loadavg)
for ((r = 1; r <= rounds; r++)); do
  echo "round $r of $rounds ..."
  for n in "${counts[@]}"; do
    samples[$n]+="$(rate "$n") "
  done
done
load_after=$(cut -d' ' -f1-3 /proc/loadavg)

median() { tr ' ' '\n' <<<"$1" | grep . | sort -g |
  awk '{v[NR] = $1} END {print NR % 2 ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2}'; }

echo
echo "machine: $(awk -F': ' '/model name/ {print $2; exit}' /proc/cpuinfo), ${#cpus[@]} physical cores allowed"
echo "processors, in the order copies take them: ${cpus[*]:0:$max_copies}"
echo "load average before: $load_before; after: $load_after"
echo "medians of $rounds rounds; GFLOPS at one update (two operations) per 8-byte element of B"
printf '%6s %10s %10s %14s\n' copies GB/s GFLOPS "GB/s per copy"
for n in "${counts[@]}"; do
  awk -v n="$n" -v rate="$(median "${samples[$n]}")" \
    'BEGIN {printf "%6d %10.2f %10.2f %14.2f\n", n, rate, rate / 4, rate / n}'
done
