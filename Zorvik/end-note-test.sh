#!/usr/bin/env bash
# The viewer's closing message carries the connection health note only when
# the session ended unexpectedly: over a lossy path (a preloaded test library
# drops every N-th RTP datagram the host sends) the viewer names the packet
# loss; a session it ends itself (its time is up) closes without the note; a
# session whose host is killed closes with "종료 직전 관찰: " and the finding.
set -u
build=$(cd "$1" && pwd)
zorvik=$build/Zorvik/zorvik
loss=$build/testing/libzorvik-rtp-loss.so
[ -f "$loss" ] || { echo "end-note-test: $loss is not built"; exit 1; }
work=$(mktemp -d "${TMPDIR:-/tmp}/zorvik-end-note-XXXXXX")
cd "$work" || exit 1
pids=()
cleanup() {
  for (( i=${#pids[@]}-1; i>=0; i-- )); do
    kill "${pids[i]}" 2>/dev/null
    for _ in $(seq 1 50); do kill -0 "${pids[i]}" 2>/dev/null || break; sleep 0.1; done
    kill -9 "${pids[i]}" 2>/dev/null; wait "${pids[i]}" 2>/dev/null
  done
  pids=()
}
trap cleanup EXIT
fail() { echo "FAILED: $*"; for f in *.log; do echo "--- $f"; grep -v "^\[" "$f" 2>/dev/null | tail -n 20; done; exit 1; }
# Waits up to $2 tenths of a second for $3 to appear at least $4 times in $1.
wait_for() { for _ in $(seq 1 "$2"); do [ "$(grep -c -- "$3" "$1" 2>/dev/null)" -ge "${4:-1}" ] && return 0; sleep 0.1; done; return 1; }
deathsig=()
command -v setpriv >/dev/null && deathsig=(setpriv --pdeathsig KILL)
xvfb() { # $1: name; sets xdisplay
  : > "$1"
  ${deathsig[@]+"${deathsig[@]}"} Xvfb -displayfd 3 -screen 0 640x480x24 -nolisten tcp 3>"$1" > "$1.log" 2>&1 &
  pids+=($!)
  for _ in $(seq 1 100); do [ -s "$1" ] && { xdisplay=":$(tr -d '\n' < "$1")"; return 0; }; sleep 0.1; done
  return 1
}
"$build/testing/zorvik-local-services" --port 0 --state services > services.log 2>&1 &
pids+=($!)
wait_for services.log 100 "^serving until" || fail "the local services did not start"
origin=$(sed -n 's/^origin //p' services.log)
export ZORVIK_SERVICE_CA_FILE=$work/services/ca.pem
xvfb host.display || fail "no Xvfb for the host"
hostDisplay=$xdisplay
xvfb viewer.display || fail "no Xvfb for the viewer"
viewerDisplay=$xdisplay
"$build/testing/zorvik-test-desktop" --display "$hostDisplay" > desktop.log 2>&1 &
pids+=($!)

# Of the host's payload types only H.264 and Opus lose datagrams (their retransmissions repair each loss).
touch loss-on
mkfifo answers
exec 3<>answers
env LD_PRELOAD="$loss" ZORVIK_TEST_RTP_DROP_EVERY=10 ZORVIK_TEST_RTP_DROP_TYPES=102,111 ZORVIK_TEST_RTP_DROP_WHILE="$work/loss-on" \
  ASAN_OPTIONS="${ASAN_OPTIONS:+$ASAN_OPTIONS:}verify_asan_link_order=0" \
  "$zorvik" host --display "$hostDisplay" --services "$origin" --state host --name "Test host" < answers > host.log 2>&1 &
host=$!
pids+=($host)
wait_for host.log 300 "code to enter on the viewer" || fail "no code"
code=$(sed -n 's/.*code to enter on the viewer: //p' host.log | head -n 1)
viewer() { # $1: log, $2: seconds
  "$zorvik" viewer --code "$code" --services "$origin" --state viewer --name "Test viewer" --display "$viewerDisplay" \
    --headless --stream webrtc --seconds "$2" > "$1" 2>&1 &
  viewerPid=$!
  pids+=($viewerPid)
}
note="notice: 종료 직전 관찰: "
unconfirmed="notice: 네트워크 원인 미확인"

# 1. The viewer ends the session itself once its time is up: no note, although it named the loss.
viewer viewer1.log 30
wait_for host.log 300 "asks to connect" || fail "the host was not asked"
echo always >&3
wait_for viewer1.log 300 "first frame" || fail "the first viewer got no picture"
wait_for viewer1.log 300 "^viewer: diagnosis 네트워크 패킷 손실이 반복돼요 · 최근 손실 평균 " ||
  fail "the first viewer named no packet loss"
for _ in $(seq 1 600); do kill -0 "$viewerPid" 2>/dev/null || break; sleep 0.1; done
kill -0 "$viewerPid" 2>/dev/null && fail "the first viewer did not end at its time"
wait "$viewerPid"
grep -q "ending the session: the session's time is up" viewer1.log || fail "the first viewer did not end by its time"
grep -qF -- "$note" viewer1.log && fail "a session the viewer ended carried the note"
grep -qF -- "$unconfirmed" viewer1.log && fail "a session the viewer ended carried the unconfirmed note"
echo "the viewer's own end: $(grep -m1 '^viewer: diagnosis' viewer1.log | sed 's/^viewer: //'), and no note"

# 2. The host killed within 15 s of the finding: the viewer's closing message carries the note.
wait_for host.log 600 "waiting for the next viewer with the same code" || fail "the host did not listen for the next viewer"
viewer viewer2.log 600
wait_for host.log 300 "is known" || fail "the next viewer was not admitted"
wait_for viewer2.log 300 "first frame" || fail "the next viewer got no picture"
wait_for viewer2.log 300 "^viewer: diagnosis 네트워크 패킷 손실이 반복돼요 · 최근 손실 평균 " ||
  fail "the next viewer named no packet loss"
kill -9 "$host"
for _ in $(seq 1 600); do kill -0 "$viewerPid" 2>/dev/null || break; sleep 0.1; done
kill -0 "$viewerPid" 2>/dev/null && fail "the viewer did not end within 60 s of the host's death"
wait "$viewerPid"
grep -q "ending the session: the connection ended" viewer2.log || fail "the viewer did not say that the connection ended"
grep -qF -- "$note" viewer2.log || fail "the unexpected end carried no note"
echo "the unexpected end: $(grep -m1 -F -- "$note" viewer2.log | sed 's/^viewer: //')"
cleanup
rm -rf "$work"
