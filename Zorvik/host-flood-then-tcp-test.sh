#!/usr/bin/env bash
# One zorvik host serves two sessions: the first with the own stream over UDP,
# whose ports take a flood of garbage datagrams (random bytes and fake DTLS
# records from ever new source ports) from its first frame until after its
# end; the second, on the same host process, with the own stream over TCP.
# Whatever the flood left in the host, the TCP session's picture must come
# at no less than half the rate of the UDP session before it (a ratio, so that
# it holds on a loaded machine), and no gap between two of its frames may take
# half of its 8 s.
set -u
build=$(cd "$1" && pwd)
zorvik=$build/Zorvik/zorvik
desktop=$build/testing/zorvik-test-desktop
flooder=$(cd "$(dirname "${BASH_SOURCE[0]}")/../testing" && pwd)/udp-flood.py
. "$(dirname "${BASH_SOURCE[0]}")/../testing/process-test-lib.sh"
scratch host-flood-then-tcp
fail() { echo "FAILED: $*"; for f in host.log viewer1.log viewer2.log flood.log; do echo "--- $f"; grep -v "^\[" "$f" 2>/dev/null | tail -n 25; done; exit 1; }

start_services services || fail "the local services did not start"
start_xvfb host.display host.display.log 640x480 -noreset || fail "no Xvfb for the host"
hostDisplay=$xdisplay
start_xvfb viewer.display viewer.display.log 640x480 -noreset || fail "no Xvfb for the viewer"
viewerDisplay=$xdisplay
"$desktop" --display "$hostDisplay" > desktop.log 2>&1 &
pids+=($!)

mkfifo answers
"$zorvik" host --display "$hostDisplay" --services "$origin" --state host --name "Test host" --sessions 2 \
  < answers > host.log 2>&1 &
host=$!
pids+=($host)
exec 3>answers
wait_for host.log 300 "code to enter on the viewer" || fail "no code"
code=$(sed -n 's/.*code to enter on the viewer: //p' host.log | head -n 1)

view() { # $1: session number, $2: stream, $3: seconds
  "$zorvik" viewer --code "$code" --services "$origin" --state viewer --name "Test viewer" --display "$viewerDisplay" \
    --headless --seconds "$3" --stream "$2" > "viewer$1.log" 2>&1 &
  viewer=$!
  pids+=($viewer)
}
ended() { # $1: session number
  wait_for "viewer$1.log" 600 "Session summary" || fail "viewer $1 did not end"
  wait "$viewer" || fail "viewer $1 exited $?"
  grep -q "^viewer: first frame" "viewer$1.log" || fail "viewer $1 got no picture"
}
# "frames shown  29.8 per second (358 frames in 12.0 s)": the rate.
rate() { sed -n 's/^ *frames shown *\([0-9.]*\) per second.*/\1/p' "$1"; }

view 1 udp 6
wait_within host.log 150 "asks to connect" || fail "the host did not ask about viewer 1"
echo always >&3
wait_for viewer1.log 300 "^viewer: first frame" || fail "viewer 1 got no picture"
python3 "$flooder" "$host" 10 > flood.log 2>&1 &
flood=$!
pids+=($flood)
ended 1
grep -q "own stream over UDP" viewer1.log || fail "session 1 was not over UDP"
wait_for host.log 100 "session 1 ended" || fail "the host did not see session 1 end"
wait "$flood" || fail "the flood failed"
grep -q "^ports .*udp" flood.log || fail "the flood found no UDP port of the host"
sent=$(sed -n 's/^sent //p' flood.log)
[ "${sent:-0}" -ge 1000 ] || fail "the flood sent only ${sent:-0} datagrams"
echo "flood: $(head -n 1 flood.log), $sent datagrams"

wait_for host.log 300 "waiting for the next viewer with the same code" 1 || fail "not listening for viewer 2"
view 2 tcp 8
ended 2
grep -q "own stream over TCP" viewer2.log || fail "session 2 was not over TCP"
udpRate=$(rate viewer1.log) tcpRate=$(rate viewer2.log)
gap=$(sed -n 's/^ *longest picture gap *\([0-9]*\) ms.*/\1/p' viewer2.log)
echo "UDP session under the flood: $udpRate frames/s; TCP session after it: $tcpRate frames/s, longest gap ${gap:-?} ms"
[ -n "$udpRate" ] && [ -n "$tcpRate" ] || fail "no frame rate in a viewer's summary"
awk -v u="$udpRate" -v t="$tcpRate" 'BEGIN { exit !(t * 2 >= u) }' ||
  fail "the TCP session after the flood showed $tcpRate frames/s, the UDP session $udpRate"
[ -n "$gap" ] && [ "$gap" -lt 4000 ] || fail "the TCP session's picture stood still for ${gap:-?} ms"

for _ in $(seq 1 100); do kill -0 "$host" 2>/dev/null || break; sleep 0.1; done
kill -0 "$host" 2>/dev/null && fail "the host did not end after its 2 sessions"
wait "$host" || fail "the host exited $?"
exec 3>&-
cleanup
nothing_left || fail "the cleanup left processes running"
echo "the TCP session after a flooded UDP session came at the normal rate"
rm -rf "$work"
