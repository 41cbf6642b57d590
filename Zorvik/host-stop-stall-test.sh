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
work=$(mktemp -d "${TMPDIR:-/tmp}/zorvik-stop-stall-XXXXXX")
cd "$work" || exit 1
pids=()
cleanup() { for (( i=${#pids[@]}-1; i>=0; i-- )); do kill -9 "${pids[i]}" 2>/dev/null; wait "${pids[i]}" 2>/dev/null; done; pids=(); }
trap cleanup EXIT
fail() { echo "FAILED: $*"; ls -l; for f in host.log viewer.log; do echo "--- $f ($(wc -l < "$f" 2>/dev/null) lines)"; grep -av "^\[" "$f" 2>/dev/null | tail -n 30; done; exit 1; }
# Waits up to $2 tenths of a second for $3 to appear in $1.
wait_for() { for _ in $(seq 1 "$2"); do grep -q -- "$3" "$1" 2>/dev/null && return 0; sleep 0.1; done; return 1; }
deathsig=()
command -v setpriv >/dev/null && deathsig=(setpriv --pdeathsig KILL)
xvfb() {
  : > "$1"
  ${deathsig[@]+"${deathsig[@]}"} Xvfb -displayfd 3 -screen 0 640x480x24 -nolisten tcp -noreset 3>"$1" > "$1.log" 2>&1 &
  pids+=($!)
  for _ in $(seq 1 100); do [ -s "$1" ] && { xdisplay=":$(tr -d '\n' < "$1")"; return 0; }; sleep 0.1; done
  return 1
}

"$build/testing/zorvik-local-services" --port 0 --state services > services.log 2>&1 &
pids+=($!)
wait_for services.log 300 "^serving until" || fail "the local services did not start"
origin=$(sed -n 's/^origin //p' services.log)
export ZORVIK_SERVICE_CA_FILE=$work/services/ca.pem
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
rm -rf "$work"
