#!/usr/bin/env bash
# The repeated-runs script against stand-ins for matbench: well-formed reports
# give the summary; a failed run or a malformed report stops it with a clear
# message, a non-zero status and the failing run's output.
set -uo pipefail
script=$1
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
failures=0

# A stand-in that prints a report; its seconds cycle through the given list.
make_stand_in() {
  local name=$1 row_tail=$2 extra=${3:-}
  cat >"$work/$name" <<STAND_IN
#!/usr/bin/env bash
count=\$(cat "$work/$name.count" 2>/dev/null || echo 0)
echo \$((count + 1)) >"$work/$name.count"
seconds=("   5.000" "   4.000" "   6.000")
printf ' matrix_size = 2048\n  p_name       |  user(sec)|   mod       check\n'
printf '  ravoxi_kelmi_7q  |  %s |     0       %s\n' "\${seconds[count % 3]}" "$row_tail"
printf '     3.436 (GFlops)\n'
$extra
STAND_IN
  chmod +x "$work/$name"
}

expect() {
  local what=$1 want_status=$2 pattern=$3 status output
  shift 3
  output=$("$script" "$@" 2>&1)
  status=$?
  if [ "$status" -ne "$want_status" ] || ! grep -qE -- "$pattern" <<<"$output"; then
    echo "FAIL: $what: status $status, output:" >&2
    printf '%s\n' "$output" >&2
    failures=$((failures + 1))
  fi
}

make_stand_in good "0.204800000000000D+04"
make_stand_in wrong_check "0.204700000000000D+04"
make_stand_in fails "0.204800000000000D+04" "exit 38"
make_stand_in noisy "0.204800000000000D+04" "echo warning >&2"

expect "summary of good runs" 0 'seconds +4\.000 +5\.000 +6\.000' -n 3 "$work/good"
expect "rate summary" 0 'GFLOPS +3\.436 +3\.436 +3\.436' -n 3 "$work/good"
expect "wrong check value" 1 'run 1 of 2 failed: malformed result row' -n 2 "$work/wrong_check"
expect "failing run shows its output" 1 '0\.204800000000000D\+04' -n 2 "$work/fails"
expect "failing run" 1 'run 1 of 2 failed: exit status 38' -n 2 "$work/fails"
expect "standard error" 1 'standard error is not empty' "$work/noisy"
expect "bad run count" 2 'positive integer' -n 0 "$work/good"

[ "$failures" -eq 0 ] && echo "repeat script: all cases pass"
exit $((failures > 0))
