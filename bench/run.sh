#!/usr/bin/env bash
# Measures matbench as shipped against plain builds of the same kernel source
# and against the machine's own limits for it, interleaved over several
# rounds, and prints each figure's min, median and max and the ratios.
#
#   bash bench/run.sh [ROUNDS]      (default 5; pin it with taskset -c N bash bench/run.sh)
set -euo pipefail
cd "$(dirname "$0")/.."
rounds=${1:-5}
out=build-bench
# The floating-point mode of this machine's processor only.
mapfile -t sources < <(find src -name "*.cpp" ! -name "float_mode_*.cpp" | sort; echo "src/benchmark/float_mode_$(uname -m).cpp")

echo "building in $out ..."
cmake -S . -B "$out" -DCMAKE_BUILD_TYPE=Release -DMATBENCH_BENCH=ON -DMATBENCH_TESTS=OFF >/dev/null
cmake --build "$out" --parallel >/dev/null

# (b) every compiler on the machine with plain options: vectorisation and
# contraction off, nothing else.
declare -A plain_flags=(
  [g++]="-fno-tree-vectorize -fno-tree-slp-vectorize -ffp-contract=off"
  [clang++]="-fno-vectorize -fno-slp-vectorize -ffp-contract=off"
)
plain=()
for cxx in g++ clang++; do
  command -v "$cxx" >/dev/null || continue
  for level in O2 O3; do
    name="$cxx -$level"
    binary="$out/plain/matbench-$cxx-$level"
    mkdir -p "$out/plain"
    # shellcheck disable=SC2086
    "$cxx" -std=c++20 -"$level" ${plain_flags[$cxx]} -Isrc "${sources[@]}" -o "$binary"
    # A build that no longer has the scalar form (the compiler jammed
    # iterations of k, say) measures another program: shown, not compared.
    if ! bash tests/scalar_kernel_check.sh "$binary" >/dev/null 2>&1; then
      name="$name (not scalar form)"
    fi
    plain+=("$name=$binary")
  done
done

declare -A samples
record() { samples[$1]+="$2 "; }
last() { awk '{print $NF}' <<<"${samples[$1]}"; }

# The rate a matbench binary reports: the first field of its last line.
report_rate() { "$1" | awk 'END {print $1}'; }

# Whole-process figures of the shipped binary from /usr/bin/time: processor
# seconds outside the measured interval, as a share of the run, and peak
# resident memory.
outside_and_memory() {
  local log report
  log=$(mktemp)
  report=$(/usr/bin/time -f '%U %S %M' -o "$log" "$out/matbench")
  read -r user sys kb <"$log"
  rm -f "$log"
  local measured
  measured=$(printf '%s\n' "$report" | awk 'NR == 3 {print $3}')
  record "outside share %" "$(awk -v u="$user" -v s="$sys" -v m="$measured" 'BEGIN {printf "%.3f", 100 * (u + s - m) / (u + s)}')"
  record "peak RSS MB" "$(awk -v k="$kb" 'BEGIN {printf "%.1f", k * 1024 / 1e6}')"
  record "(a) shipped GFLOPS" "$(printf '%s\n' "$report" | awk 'END {print $1}')"
}

# One counter of one bound benchmark (in giga units), run on its own.
bound_figure() {
  "$out/bench/bounds" --benchmark_filter="^$1\$" --benchmark_min_time=1 --benchmark_format=csv 2>/dev/null |
    awk -F, -v column="\"$2\"" 'NR == 1 {for (i = 1; i <= NF; i++) if ($i == column) c = i}
      NR == 2 {printf "%.4f", $c}'
}

for ((r = 1; r <= rounds; r++)); do
  echo "round $r of $rounds ..."
  if [ -x /usr/bin/time ]; then
    outside_and_memory
  else
    record "(a) shipped GFLOPS" "$(report_rate "$out/matbench")"
  fi
  for entry in "${plain[@]}"; do
    record "(b) ${entry%%=*} GFLOPS" "$(report_rate "${entry#*=}")"
  done
  record "(c) core bound GFLOPS" "$(bound_figure BM_core_bound GFLOPS)"
  stream=$(bound_figure BM_memory_bound_scalar GFLOPS)
  record "(d) memory bound, scalar GFLOPS" "$stream"
  # Eight bytes of B per update of two operations.
  record "(d) memory bound, scalar GB/s" "$(awk -v g="$stream" 'BEGIN {printf "%.4f", 4 * g}')"
  record "    memory, widest loads GB/s" "$(bound_figure BM_memory_bound_wide GBps)"
  # The same ratios within each round, whose figures were taken minutes
  # apart rather than across the whole run.
  best_plain=0
  for entry in "${plain[@]}"; do
    [[ $entry == *"(not scalar form)"* ]] && continue
    best_plain=$(awk -v a="$best_plain" -v b="$(last "(b) ${entry%%=*} GFLOPS")" 'BEGIN {print (b > a ? b : a)}')
  done
  record "(a) / best of (b), per round" \
    "$(awk -v a="$(last "(a) shipped GFLOPS")" -v b="$best_plain" 'BEGIN {printf "%.4f", a / b}')"
  record "(a) / min(c, d), per round" "$(awk -v a="$(last "(a) shipped GFLOPS")" \
    -v c="$(last "(c) core bound GFLOPS")" -v d="$stream" 'BEGIN {printf "%.4f", a / (c < d ? c : d)}')"
done

stats() { tr ' ' '\n' <<<"${samples[$1]}" | grep . | sort -g |
  awk '{v[NR] = $1} END {m = NR % 2 ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2;
        printf "%10.3f %10.3f %10.3f", v[1], m, v[NR]}'; }
median() { stats "$1" | awk '{print $2}'; }

echo
echo "machine: $(awk -F': ' '/model name/ {print $2; exit}' /proc/cpuinfo), $(nproc) CPUs available to the run"
echo "compilers: $(g++ --version | head -1); $(clang++ --version 2>/dev/null | head -1)"
echo "rounds: $rounds, interleaved"
printf '%-40s %10s %10s %10s\n' figure min median max
order=("(a) shipped GFLOPS")
for entry in "${plain[@]}"; do order+=("(b) ${entry%%=*} GFLOPS"); done
order+=("(c) core bound GFLOPS" "(d) memory bound, scalar GFLOPS" "(d) memory bound, scalar GB/s"
  "    memory, widest loads GB/s")
order+=("(a) / best of (b), per round" "(a) / min(c, d), per round")
[ -x /usr/bin/time ] && order+=("outside share %" "peak RSS MB")
for name in "${order[@]}"; do
  printf '%-40s %s\n' "$name" "$(stats "$name")"
done

shipped=$(median "(a) shipped GFLOPS")
best=0
for entry in "${plain[@]}"; do
  [[ $entry == *"(not scalar form)"* ]] && continue
  best=$(awk -v a="$best" -v b="$(median "(b) ${entry%%=*} GFLOPS")" 'BEGIN {print (b > a ? b : a)}')
done
bound=$(awk -v c="$(median "(c) core bound GFLOPS")" -v d="$(median "(d) memory bound, scalar GFLOPS")" \
  'BEGIN {print (c < d ? c : d)}')
echo
awk -v a="$shipped" -v b="$best" -v m="$bound" 'BEGIN {
  printf "medians: (a) / best of (b) in scalar form:  %.3f\n", a / b
  printf "medians: (a) / min(c, d):                   %.3f\n", a / m }'
