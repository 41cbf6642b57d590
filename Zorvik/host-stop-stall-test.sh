#!/usr/bin/env bash
# zorvik host stops within 5 s with status 0 while its encoder sits in a call
# that does not return: the test seam ZORVIK_TEST_ENCODER_STALL_SECONDS makes
# the session's first encode call block for 300 s (x265 itself cannot be made
# to hang on demand). A viewer connects by code, the host approves it, the
# encoder gives up on the stalled session, then the host gets SIGTERM; with
# "early" as $2, SIGTERM comes while the encoder still waits for the picture.
set -u
build=$(cd "$1" && pwd)
when=${2:-late}
zorvik=$build/Zorvik/zorvik
. "$(dirname "${BASH_SOURCE[0]}")/../testing/process-test-lib.sh"
scratch stop-stall
fail() { echo "FAILED: $*"; ls -l; for f in host.log viewer.log; do echo "--- $f ($(wc -l < "$f" 2>/dev/null) lines)"; grep -av "^\[" "$f" 2>/dev/null | tail -n 30; done; exit 1; }
xvfb() { start_xvfb "$1" "$1.log" 640x480 -noreset; } # $1: name; sets xdisplay

start_services services || fail "the local services did not start"
xvfb host.display || fail "no Xvfb for the host"
hostDisplay=$xdisplay
xvfb viewer.display || fail "no Xvfb for the viewer"
viewerDisplay=$xdisplay
# Something moving on the host's desktop, so capture hands the encoder pictures
# whenever its session starts (a still screen sends only its first ones).
"$build/testing/zorvik-test-desktop" --display "$hostDisplay" > desktop.log 2>&1 &
pids+=($!)

mkfifo answers
ZORVIK_TEST_ENCODER_STALL_SECONDS=300 \
  "$zorvik" host --display "$hostDisplay" --services "$origin" --state host --name "Test host" < answers > host.log 2>&1 &
host=$!
pids+=($host)
exec 3>answers
wait_for host.log 300 "code to enter on the viewer" || fail "no code"
code=$(sed -n 's/.*code to enter on the viewer: //p' host.log | head -n 1)
"$zorvik" viewer --code "$code" --services "$origin" --state viewer --name "Test viewer" --display "$viewerDisplay" \
  --headless --stream channels --seconds 60 > viewer.log 2>&1 &
pids+=($!)
wait_for host.log 150 "asks to connect" || fail "the host did not ask about the viewer"
echo once >&3
wait_for host.log 300 "test seam: this picture stays in the encoder" || fail "the session's encoder never started"
if [ "$when" = late ]; then
  # The encoder's own watchdog gives up on the session after 1.5 s.
  wait_for host.log 100 "returned nothing for 1500 ms" || fail "the encoder did not give up on the stalled session"
fi
kill -TERM "$host"
began=$(date +%s%N)
for _ in $(seq 1 100); do kill -0 "$host" 2>/dev/null || break; sleep 0.1; done
kill -0 "$host" 2>/dev/null && fail "the host still runs 10 s after SIGTERM"
wait "$host"
status=$?
elapsed=$(( ($(date +%s%N) - began) / 1000000 ))
echo "the host exited with status $status $elapsed ms after SIGTERM"
[ "$status" -eq 0 ] || fail "the host exited with status $status"
[ "$elapsed" -le 5000 ] || fail "the host took $elapsed ms to stop"
exec 3>&-
cleanup
nothing_left || fail "the cleanup left processes running"
rm -rf "$work"
