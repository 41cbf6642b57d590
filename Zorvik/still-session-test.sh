#!/usr/bin/env bash
# A session on a still screen: the test desktop draws a new picture only when
# the checks' input changes something. The summary must count no freeze (a
# rest of the host's screen is still time, not a frozen picture), and once
# nothing new has come for 2 s the picture must cost under 0.3 Mbit/s.
#   still-session-test.sh SESSION_SH BUILD [session arguments]
set -u
script=$1 build=$2
shift 2
work=$(mktemp -d "${TMPDIR:-/tmp}/zorvik-still-session-XXXXXX")
out=$work/out.txt
# Still from the start, as a desktop at rest when the viewer connects (the first picture must come all the same);
# the checks' input is through within about 10 s on a loaded machine, and the rest is the screen's rest.
bash "$script" --build "$build" --account --seconds 20 --still-after 0 --work "$work/session" "$@" 2>&1 | tee "$out"
status=${PIPESTATUS[0]}
failures=0
fail() { echo "FAILED: $*"; failures=$((failures + 1)); }
[ "$status" -eq 0 ] || fail "session.sh exited $status"
grep -qF "result                     every step happened" "$out" || fail "the session did not complete its steps"
grep -qF "frozen picture             0.00 s in 0 freezes" "$out" || fail "a still screen was counted as frozen: $(grep -F 'frozen picture' "$out")"
grep -qE "^  still picture              [0-9.]+ s in [0-9]+ gaps" "$out" || fail "MISSING in the summary: the still picture"
rest=$(sed -n 's/^  bit rate at rest  *\([0-9.]*\) Mbit\/s over the last \([0-9.]*\) s.*/\1 \2/p' "$out")
if [ -z "$rest" ]; then
  fail "MISSING in the summary: the bit rate at rest ($(grep -F 'bit rate at rest' "$out"))"
else
  read -r mbps seconds <<<"$rest"
  awk -v s="$seconds" 'BEGIN { exit !(s >= 3) }' || fail "the rest lasted only $seconds s after its first 2 s"
  awk -v m="$mbps" 'BEGIN { exit !(m < 0.3) }' || fail "a still screen cost $mbps Mbit/s (at most 0.3)"
fi
if [ "$failures" -eq 0 ]; then
  rm -rf "$work"
else
  echo "kept: $work"
fi
[ "$failures" -eq 0 ]
