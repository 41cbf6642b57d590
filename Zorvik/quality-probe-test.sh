#!/usr/bin/env bash
# zorvik quality-probe against a private Xvfb showing the test desktop: one JSON
# line per edge with the six keys, and the failure texts with exit status 1.
set -u
zorvik=$1 desktop=$2
. "$(dirname "${BASH_SOURCE[0]}")/../testing/process-test-lib.sh"
scratch quality-probe
trap 'cleanup; cd /; rm -rf "$work"' EXIT
fail() { echo "FAIL: $*"; exit 1; }

start_xvfb "$work/display" "$work/xvfb.log" 1280x720 -noreset || fail "Xvfb did not start"
display=$xdisplay
"$desktop" --display "$display" > "$work/desktop.log" 2>&1 &
pids+=($!)
wait_for "$work/desktop.log" 100 "window mapped" || fail "the test desktop did not start"

# What is measured is checked under a long budget: the one second the
# measurement has in use is a matter of speed, for bench/QualityProbeBench.
export ZORVIK_QUALITY_PROBE_BUDGET_MS=60000
DISPLAY= "$zorvik" quality-probe --display "$display" --edges 960,1280 --speed > "$work/out" 2> "$work/err"
rc=$?
[ "$rc" -eq 0 ] || fail "exit $rc: $(cat "$work/err")"
[ "$(wc -l < "$work/out")" -eq 2 ] || fail "expected two lines: $(cat "$work/out")"
line=0
for edge in 960 1280; do
  line=$((line + 1))
  text=$(sed -n "${line}p" "$work/out")
  python3 - "$text" "$edge" <<'PY' || fail "line $line: $text"
import json, sys
record = json.loads(sys.argv[1])
assert list(record) == ["edge", "mse", "edgeMSE", "wireBytes", "encodeUS", "decodeUS"], list(record)
assert record["edge"] == int(sys.argv[2])
assert record["mse"] >= 0 and record["edgeMSE"] >= 0
assert isinstance(record["wireBytes"], int) and record["wireBytes"] > 0
assert record["encodeUS"] > 0 and record["decodeUS"] > 0
PY
done
cat "$work/out"

# An edge below 960 is invalid; a word for a number is a usage error.
DISPLAY= "$zorvik" quality-probe --display "$display" --edges 959,1280 > "$work/out" 2> "$work/err"
rc=$?
[ "$rc" -eq 1 ] && grep -qx "measurement failed" "$work/err" || fail "edge 959: exit $rc, $(cat "$work/err")"
DISPLAY= "$zorvik" quality-probe --display "$display" --bitrate fast > "$work/out" 2> "$work/err"
rc=$?
[ "$rc" -eq 2 ] || fail "--bitrate fast: exit $rc"
ZORVIK_QUALITY_PROBE_BUDGET_MS=soon "$zorvik" quality-probe --display "$display" > "$work/out" 2> "$work/err"
rc=$?
[ "$rc" -eq 2 ] || fail "a budget of soon: exit $rc"
cleanup
nothing_left || fail "the cleanup left processes running"
echo "quality-probe: ok"
