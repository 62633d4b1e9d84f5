#!/usr/bin/env bash
# Disassembles run_kernel in the built program and fails when its arithmetic
# is anything but scalar, unfused double multiplies and adds.
set -euo pipefail
binary=$1
listing=$(objdump -d -C --no-show-raw-insn "$binary" |
  awk '/^[0-9a-f]+ <matbench::run_kernel\(\)>:$/ {on = 1; next} on && /^$/ {on = 0} on')
if [ -z "$listing" ]; then
  echo "run_kernel not found in $binary" >&2
  exit 1
fi
mnemonics=$(printf '%s\n' "$listing" | awk -F'\t' 'NF >= 2 {split($2, w, " "); print w[1]}')
packed='^v?(add|sub|mul|div|min|max|sqrt|hadd|hsub|addsub|dp|rcp|rsqrt|round)p[sd]$'
fused='^v?f(n?m(add|sub)|maddsub|msubadd)[0-9]*[ps][sd]$'
bad=$(printf '%s\n' "$mnemonics" | grep -E "$packed|$fused" | sort -u || true)
if [ -n "$bad" ]; then
  echo "run_kernel uses packed or fused arithmetic:" $bad >&2
  printf '%s\n' "$listing" >&2
  exit 1
fi
for needed in mulsd addsd; do
  if ! printf '%s\n' "$mnemonics" | grep -qE "^v?$needed\$"; then
    echo "run_kernel has no $needed" >&2
    printf '%s\n' "$listing" >&2
    exit 1
  fi
done
echo "run_kernel: scalar multiplies and adds only"
