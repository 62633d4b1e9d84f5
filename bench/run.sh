#!/usr/bin/env bash
# Measures matbench as shipped, built by each compiler, against plain builds
# of the same kernel source and against the machine's own limits for it,
# interleaved over several rounds, and prints each figure's min, median and
# max and the ratios, both per round and from the medians.
#
#   bash bench/run.sh [ROUNDS]      (default 5; pin it with taskset -c N bash bench/run.sh)
set -euo pipefail
cd "$(dirname "$0")/.."
rounds=${1:-5}
out=build-bench
# The floating-point mode of this machine's processor only.
mapfile -t sources < <(find src -name "*.cpp" ! -name "float_mode_*.cpp" | sort; echo "src/benchmark/float_mode_$(uname -m).cpp")

compilers=()
for cxx in g++ clang++; do
  if command -v "$cxx" >/dev/null; then compilers+=("$cxx"); fi
done
if [ ${#compilers[@]} -eq 0 ]; then
  echo "neither g++ nor clang++ found" >&2
  exit 1
fi

# (a) the shipped build from each compiler; the bound programs come from the
# first one.
echo "building in $out ..."
for cxx in "${compilers[@]}"; do
  harness=OFF
  if [ "$cxx" = "${compilers[0]}" ]; then harness=ON; fi
  CXX=$cxx cmake -S . -B "$out/$cxx" -DCMAKE_BUILD_TYPE=Release -DMATBENCH_BENCH=$harness \
    -DMATBENCH_TESTS=OFF >/dev/null
  cmake --build "$out/$cxx" --parallel "$(nproc)" >/dev/null
done
bounds=$out/${compilers[0]}/bench/bounds

# (b) every compiler with plain options: vectorisation and contraction off,
# nothing else.
declare -A plain_flags=(
  [g++]="-fno-tree-vectorize -fno-tree-slp-vectorize -ffp-contract=off"
  [clang++]="-fno-vectorize -fno-slp-vectorize -ffp-contract=off"
)
plain=()
mkdir -p "$out/plain"
for cxx in "${compilers[@]}"; do
  for level in O2 O3; do
    name="$cxx -$level"
    binary="$out/plain/matbench-$cxx-$level"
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
ratio() { awk -v a="$1" -v b="$2" 'BEGIN {printf "%.4f", a / b}'; }
smaller() { awk -v a="$1" -v b="$2" 'BEGIN {print (a < b ? a : b)}'; }
larger() { awk -v a="$1" -v b="$2" 'BEGIN {print (a > b ? a : b)}'; }

# The rate a matbench binary reports: the first field of its last line.
report_rate() { "$1" | awk 'END {print $1}'; }

# One run of a shipped binary: its rate, and from /usr/bin/time the processor
# seconds outside the measured interval, as a share of the run, and its peak
# resident memory.
shipped_run() {
  local cxx=$1 binary=$out/$1/matbench
  if [ ! -x /usr/bin/time ]; then
    record "(a) $cxx GFLOPS" "$(report_rate "$binary")"
    return
  fi
  local log report user sys kb measured
  log=$(mktemp)
  report=$(/usr/bin/time -f '%U %S %M' -o "$log" "$binary")
  read -r user sys kb <"$log"
  rm -f "$log"
  measured=$(printf '%s\n' "$report" | awk 'NR == 3 {print $3}')
  record "outside share % ($cxx)" "$(awk -v u="$user" -v s="$sys" -v m="$measured" \
    'BEGIN {printf "%.3f", 100 * (u + s - m) / (u + s)}')"
  record "peak RSS MB ($cxx)" "$(awk -v k="$kb" 'BEGIN {printf "%.1f", k * 1024 / 1e6}')"
  record "(a) $cxx GFLOPS" "$(printf '%s\n' "$report" | awk 'END {print $1}')"
}

# The bound benchmarks that match a filter, in one process: lines of "name
# counter value" for their GFLOPS and GBps counters (in giga units). Each
# filter takes benchmarks that have the same counters, as the CSV output
# requires.
bound_figures() {
  "$bounds" --benchmark_filter="$1" --benchmark_min_time=1 --benchmark_format=csv 2>/dev/null |
    awk -F, 'NR == 1 {for (i = 1; i <= NF; i++) {gsub(/"/, "", $i); column[i] = $i}; next}
      {gsub(/"/, "", $1); sub(/\/.*/, "", $1); for (i = 2; i <= NF; i++)
         if (column[i] == "GFLOPS" || column[i] == "GBps") print $1, column[i], $i}'
}

# Names of the bound benchmarks, as the figures call them.
declare -A bound_names=(
  [BM_core_bound]="(c) core bound GFLOPS"
  [BM_kernel_ceiling<L2_COLUMNS>]="(e) kernel, B in L2 GFLOPS"
  [BM_kernel_ceiling<LLC_COLUMNS>]="(e) kernel, B in LLC GFLOPS"
)

for ((r = 1; r <= rounds; r++)); do
  echo "round $r of $rounds ..."
  # The compilers take turns to go first.
  turn=("${compilers[@]}")
  if ((r % 2 == 0)); then
    turn=()
    for ((i = ${#compilers[@]} - 1; i >= 0; i--)); do turn+=("${compilers[i]}"); done
  fi
  for cxx in "${turn[@]}"; do
    shipped_run "$cxx"
  done
  for entry in "${plain[@]}"; do
    record "(b) ${entry%%=*} GFLOPS" "$(report_rate "${entry#*=}")"
  done

  # (d) is the fastest scalar stream of the round, with whichever prefetch.
  stream=0
  stream_bytes=0
  while read -r name counter value; do
    if [[ $name == BM_memory_bound_scalar* ]]; then
      ahead=${name#*<}
      ahead=${ahead%>}
      label="prefetch $ahead B ahead"
      [ "$ahead" = 0 ] && label="no prefetch"
      if [ "$counter" = GFLOPS ]; then
        record "    scalar stream, $label GFLOPS" "$value"
        stream=$(larger "$stream" "$value")
      else
        stream_bytes=$(larger "$stream_bytes" "$value")
      fi
    elif [ "$name" = BM_memory_bound_wide ]; then
      record "    stream, widest loads GB/s" "$value"
    elif [ -n "${bound_names[$name]:-}" ]; then
      record "${bound_names[$name]}" "$value"
    fi
  done < <(bound_figures '^BM_core_bound$|^BM_kernel_ceiling'
    bound_figures '^BM_memory_bound_scalar'
    bound_figures '^BM_memory_bound_wide$')
  record "(d) memory bound GFLOPS" "$stream"
  record "(d) memory bound GB/s" "$stream_bytes"

  # The ratios within each round, whose figures were taken a minute apart
  # rather than across the whole run.
  bound=$(smaller "$(last "(c) core bound GFLOPS")" "$stream")
  for cxx in "${compilers[@]}"; do
    record "(a) $cxx / min(c, d), per round" "$(ratio "$(last "(a) $cxx GFLOPS")" "$bound")"
    record "(a) $cxx / (e) in LLC, per round" "$(ratio "$(last "(a) $cxx GFLOPS")" \
      "$(last "(e) kernel, B in LLC GFLOPS")")"
  done
  if [ ${#compilers[@]} -eq 2 ]; then
    record "(a) clang++ / g++, per round" "$(ratio "$(last "(a) clang++ GFLOPS")" "$(last "(a) g++ GFLOPS")")"
  fi
  best_plain=0
  for entry in "${plain[@]}"; do
    [[ $entry == *"(not scalar form)"* ]] && continue
    best_plain=$(larger "$best_plain" "$(last "(b) ${entry%%=*} GFLOPS")")
  done
  record "(a) ${compilers[0]} / best of (b), per round" \
    "$(ratio "$(last "(a) ${compilers[0]} GFLOPS")" "$best_plain")"
done

stats() { tr ' ' '\n' <<<"${samples[$1]}" | grep . | sort -g |
  awk '{v[NR] = $1} END {m = NR % 2 ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2;
        printf "%10.3f %10.3f %10.3f", v[1], m, v[NR]}'; }
median() { stats "$1" | awk '{print $2}'; }

echo
echo "machine: $(awk -F': ' '/model name/ {print $2; exit}' /proc/cpuinfo), $(nproc) CPUs available to the run"
echo "compilers: $(g++ --version 2>/dev/null | head -1); $(clang++ --version 2>/dev/null | head -1)"
echo "rounds: $rounds, interleaved"
printf '%-48s %10s %10s %10s\n' figure min median max
order=()
for cxx in "${compilers[@]}"; do order+=("(a) $cxx GFLOPS"); done
for entry in "${plain[@]}"; do order+=("(b) ${entry%%=*} GFLOPS"); done
order+=("(c) core bound GFLOPS" "(d) memory bound GFLOPS" "(d) memory bound GB/s")
mapfile -t streams < <(printf '%s\n' "${!samples[@]}" | grep '^    scalar stream' | sort -V)
order+=("${streams[@]}")
order+=("    stream, widest loads GB/s" "(e) kernel, B in L2 GFLOPS" "(e) kernel, B in LLC GFLOPS")
for cxx in "${compilers[@]}"; do
  order+=("(a) $cxx / min(c, d), per round" "(a) $cxx / (e) in LLC, per round")
done
order+=("(a) clang++ / g++, per round" "(a) ${compilers[0]} / best of (b), per round")
for cxx in "${compilers[@]}"; do order+=("outside share % ($cxx)" "peak RSS MB ($cxx)"); done
for name in "${order[@]}"; do
  if [ -n "${samples[$name]:-}" ]; then printf '%-48s %s\n' "$name" "$(stats "$name")"; fi
done

echo
bound=$(smaller "$(median "(c) core bound GFLOPS")" "$(median "(d) memory bound GFLOPS")")
for cxx in "${compilers[@]}"; do
  printf 'medians: (a) %s / min(c, d):  %.3f\n' "$cxx" "$(ratio "$(median "(a) $cxx GFLOPS")" "$bound")"
done
if [ ${#compilers[@]} -eq 2 ]; then
  printf 'medians: (a) clang++ / g++:      %.3f\n' "$(ratio "$(median "(a) clang++ GFLOPS")" \
    "$(median "(a) g++ GFLOPS")")"
fi
