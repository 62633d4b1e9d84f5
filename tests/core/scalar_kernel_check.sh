#!/usr/bin/env bash
# Disassembles run_kernel in the built program and fails when its arithmetic
# is anything but scalar, unfused double multiplies and adds, or when an add's
# result is not stored back at once: a kernel that keeps sums in registers
# across k (unroll-and-jam, interchange, reassociation) has fewer stores of A
# than adds. Stores to the stack frame (spills of an unoptimised build) are
# not stores of A. It reads x86-64 and AArch64 programs, whichever it is
# given, with the objdump that reads that processor's code (OBJDUMP, if set).
# Exits with 77 when there is no such objdump. With --without-prefetch first,
# it checks a build of the kernel's nest that has no prefetch of its own.
set -euo pipefail
want_prefetch=yes
if [ "${1:-}" = --without-prefetch ]; then
  want_prefetch=no
  shift
fi
binary=$1
skipped=77

# e_machine, bytes 18 and 19 of the ELF header, little-endian on both.
machine=$(od -An -t u1 -j 18 -N 2 "$binary" | awk '{print $1 + 256 * $2}')
case $machine in
  62) arch=x86_64 ;;
  183) arch=aarch64 ;;
  *)
    echo "$binary: not an x86-64 or AArch64 program (ELF machine $machine)" >&2
    exit 1
    ;;
esac
if [ -z "${OBJDUMP:-}" ]; then
  OBJDUMP=objdump
  [ "$(uname -m)" = "$arch" ] || OBJDUMP=$arch-linux-gnu-objdump
fi
if ! command -v "$OBJDUMP" >/dev/null 2>&1; then
  echo "no $OBJDUMP to read $arch code (Debian: binutils, or binutils-${arch//_/-}-linux-gnu)" >&2
  exit $skipped
fi

disassembly=$("$OBJDUMP" -d -C --no-show-raw-insn "$binary")
# The instructions of one function, without addresses.
function_body() {
  printf '%s\n' "$disassembly" |
    awk -v name="$1" 'index($0, "<" name ">:") && /^[0-9a-f]+ </ {on = 1; next} on && /^$/ {on = 0}
      on && sub(/^ *[0-9a-f]+:\t/, "") {gsub(/\t/, " "); print}'
}
listing=$(function_body 'matbench::run_kernel()')
if [ -z "$listing" ]; then
  echo "run_kernel not found in $binary" >&2
  exit 1
fi
# Every fault found is named, then the listing is shown once.
problems=()
fault() { problems+=("$1"); }
mnemonics=$(printf '%s\n' "$listing" | awk '{print $1}')
count() { printf '%s\n' "$listing" | grep -cE "$1" || true; }

# An unoptimised build calls the kernel's helpers instead of inlining them:
# what they do counts as the kernel's own.
callees=$(printf '%s\n' "$listing" | sed -nE 's/^(call|bl) +[0-9a-f]+ <(.*matbench::.*)>$/\2/p' | sort -u)
helpers=$(while IFS= read -r callee; do [ -z "$callee" ] || function_body "$callee"; done <<<"$callees")
all_mnemonics=$(printf '%s\n%s\n' "$mnemonics" "$(printf '%s\n' "$helpers" | awk '{print $1}')")

if [ "$arch" = x86_64 ]; then
  packed='^v?(add|sub|mul|div|min|max|sqrt|hadd|hsub|addsub|dp|rcp|rsqrt|round)p[sd]$'
  fused='^v?f(n?m(add|sub)|maddsub|msubadd)[0-9]*[ps][sd]$'
  bad=$(printf '%s\n' "$all_mnemonics" | grep -E "$packed|$fused" | sort -u | xargs || true)
  [ -z "$bad" ] || fault "packed or fused arithmetic: $bad"
  multiply='^v?mulsd '
  add='^v?addsd '
  prefetch='^prefetcht0$'
  # With a frame pointer, %rbp addresses the frame too.
  frame='%rsp'
  if printf '%s\n' "$listing" | grep -qE '^mov +%rsp,%rbp$'; then frame='%rsp|%rbp'; fi
  stores=$(printf '%s\n' "$listing" | grep -E '^v?movsd +%xmm[0-9]+,.*\(' | grep -vcE "\\(($frame)[,)]" || true)
else
  fused='^f(n?m(add|sub)|n?ml[as]l?2?|n?mad|n?msb)$'
  bad=$(printf '%s\n' "$all_mnemonics" | grep -E "$fused" | sort -u | xargs || true)
  [ -z "$bad" ] || fault "fused arithmetic: $bad"
  # Floating-point arithmetic on vector (NEON v, SVE z) registers.
  vector=$(printf '%s\n%s\n' "$listing" "$helpers" | grep -E '^f[a-z0-9]+[[:space:]]' |
    grep -E '(^|[^a-z0-9])(v[0-9]+\.[0-9]*[bhsd]|z[0-9]+\.[bhsdq])' || true)
  [ -z "$vector" ] || fault "vector arithmetic: $(printf '%s\n' "$vector" | awk '{print $1}' | sort -u | xargs)"
  multiply='^fmul[[:space:]]+d[0-9]+, d[0-9]+, d[0-9]+$'
  add='^fadd[[:space:]]+d[0-9]+, d[0-9]+, d[0-9]+$'
  prefetch='^prfm$'
  # With a frame pointer, x29 addresses the frame too.
  frame='sp'
  if printf '%s\n' "$listing" | grep -qE '^(mov[[:space:]]+x29, sp|add[[:space:]]+x29, sp, #[0-9x]+)$'; then frame='sp|x29'; fi
  # A store pair stores two elements.
  stores=$(printf '%s\n' "$listing" | grep -E '^(stu?r|stn?p)[[:space:]]+d[0-9]+,' | grep -vE "\\[($frame)[],]" |
    awk '{n += $1 ~ /p$/ ? 2 : 1} END {print n + 0}' || true)
fi

if [ $want_prefetch = yes ] && ! printf '%s\n' "$all_mnemonics" | grep -qE "$prefetch"; then
  fault "no prefetch ($prefetch)"
fi
multiplies=$(count "$multiply")
adds=$(count "$add")
if [ "$adds" -eq 0 ] || [ "$multiplies" -ne "$adds" ] || [ "$stores" -ne "$adds" ]; then
  fault "$multiplies scalar double multiplies, $adds adds and $stores stores of A; each update needs one of each"
fi
if [ ${#problems[@]} -gt 0 ]; then
  printf 'run_kernel: %s\n' "${problems[@]}" >&2
  printf '%s\n' "$listing" >&2
  exit 1
fi
described="$adds scalar multiply, add and store groups"
[ $want_prefetch = no ] || described+=" and a prefetch of B"
echo "run_kernel ($arch): $described, nothing packed or fused"
