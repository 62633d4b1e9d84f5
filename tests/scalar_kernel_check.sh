#!/usr/bin/env bash
# Disassembles run_kernel in the built program and fails when its arithmetic
# is anything but scalar, unfused double multiplies and adds, or when an add's
# result is not stored back at once: a kernel that keeps sums in registers
# across k (unroll-and-jam, interchange, reassociation) has fewer stores of A
# than adds.
set -euo pipefail
binary=$1
listing=$(objdump -d -C --no-show-raw-insn "$binary" |
  awk '/^[0-9a-f]+ <matbench::run_kernel\(\)>:$/ {on = 1; next} on && /^$/ {on = 0} on')
if [ -z "$listing" ]; then
  echo "run_kernel not found in $binary" >&2
  exit 1
fi
instructions=$(printf '%s\n' "$listing" | awk -F'\t' 'NF >= 2 {print $2}')
mnemonics=$(printf '%s\n' "$instructions" | awk '{print $1}')
packed='^v?(add|sub|mul|div|min|max|sqrt|hadd|hsub|addsub|dp|rcp|rsqrt|round)p[sd]$'
fused='^v?f(n?m(add|sub)|maddsub|msubadd)[0-9]*[ps][sd]$'
bad=$(printf '%s\n' "$mnemonics" | grep -E "$packed|$fused" | sort -u || true)
if [ -n "$bad" ]; then
  echo "run_kernel uses packed or fused arithmetic:" $bad >&2
  printf '%s\n' "$listing" >&2
  exit 1
fi
for needed in mulsd addsd prefetcht0; do
  if ! printf '%s\n' "$mnemonics" | grep -qE "^v?$needed\$"; then
    echo "run_kernel has no $needed" >&2
    printf '%s\n' "$listing" >&2
    exit 1
  fi
done
count() { printf '%s\n' "$instructions" | grep -cE "$1" || true; }
multiplies=$(count '^v?mulsd ')
adds=$(count '^v?addsd ')
stores=$(count '^v?movsd +%xmm[0-9]+,.*\(')
if [ "$multiplies" -ne "$adds" ] || [ "$stores" -ne "$adds" ]; then
  echo "run_kernel: $multiplies multiplies, $adds adds and $stores stores to memory; each update needs one of each" >&2
  printf '%s\n' "$listing" >&2
  exit 1
fi
echo "run_kernel: $adds scalar multiply, add and store groups and a prefetch of B, nothing packed or fused"
