#!/usr/bin/env bash
# The timer and the report know nothing of the benchmark: the driver joins
# them. Fails when a file under src/timing or src/report includes a header
# of src/benchmark.
set -euo pipefail
src=$1
if found=$(grep -rnE '^[[:space:]]*#[[:space:]]*include[[:space:]]*"benchmark/' "$src/timing" "$src/report"); then
  printf 'timing/ and report/ must not depend on benchmark/:\n%s\n' "$found" >&2
  exit 1
fi
echo "timing/ and report/ include nothing of benchmark/"
