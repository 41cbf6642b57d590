#!/usr/bin/env bash
# Either side killed with SIGKILL mid-session, with the real programs: a host
# whose viewer was killed ends the session by itself and serves the next
# viewer (meanwhile another device with the code hears that the host is busy,
# and the killed viewer started again hears when to try again); a viewer whose host was killed ends by itself, and its summary
# counts the picture only until its last new frame (not the frozen picture
# until the loss was noticed), and its closing message carries the connection
# health note, in at most three lines without the peer's connection counters.
# Further arguments go to the viewers (--stream udp|tcp: the own stream on its
# own path instead of the data channels).
set -u
build=$(cd "$1" && pwd)
shift
streamArgs=("$@")
zorvik=$build/Zorvik/zorvik
. "$(dirname "${BASH_SOURCE[0]}")/../testing/process-test-lib.sh"
scratch peer-loss
fail() { echo "FAILED: $*"; for f in *.log; do echo "--- $f"; grep -v "^\[" "$f" 2>/dev/null | tail -n 15; done; exit 1; }
xvfb() { start_xvfb "$1" "$1.log" 640x480; } # $1: name; sets xdisplay
start_services services || fail "the local services did not start"
xvfb host.display || fail "no Xvfb for the host"
hostDisplay=$xdisplay
xvfb viewer.display || fail "no Xvfb for the viewer"
viewerDisplay=$xdisplay
# A picture that changes all the time, so a frozen one is told apart.
"$build/testing/zorvik-test-desktop" --display "$hostDisplay" > desktop.log 2>&1 &
pids+=($!)

mkfifo answers
exec 3<>answers
"$zorvik" host --display "$hostDisplay" --services "$origin" --state host --name "Test host" < answers > host.log 2>&1 &
host=$!
pids+=($host)
wait_for host.log 300 "code to enter on the viewer" || fail "no code"
code=$(sed -n 's/.*code to enter on the viewer: //p' host.log | head -n 1)
viewer() { # $1: log; the viewer's device is the same each time
  "$zorvik" viewer --code "$code" --services "$origin" --state viewer --name "Test viewer" --display "$viewerDisplay" \
    --headless --seconds 600 ${streamArgs[@]+"${streamArgs[@]}"} > "$1" 2>&1 &
  viewerPid=$!
  pids+=($viewerPid)
}
# A viewer that is turned away ends by itself: $1 log, $2 state folder (the device).
turnedAway() {
  timeout 120 "$zorvik" viewer --code "$code" --services "$origin" --state "$2" --name "Turned away" --display "$viewerDisplay" \
    --headless --seconds 600 ${streamArgs[@]+"${streamArgs[@]}"} > "$1" 2>&1
}

# The longest a side may take to give up a silent peer, in ms: the presence time-out's 15 s after the peer was last
# heard, its 1 s tick, and 2 s for a loaded machine. The viewer's own end (a heartbeat unanswered for 4 s, then the
# recovery's 8 s) comes within it.
lossLimit=18000
ms() { date +%s%3N; }
# 1. The viewer killed: the host ends the session by itself and serves the next viewer.
viewer viewer1.log
wait_for host.log 300 "asks to connect" || fail "the host was not asked"
echo always >&3
wait_for viewer1.log 300 "first frame" || fail "the first viewer got no picture"
# Another device with the code while the first viewer is connected: told that the host is busy.
turnedAway busy.log other
status=$?
[ "$status" -eq 1 ] || fail "a viewer turned away by a busy host exited $status"
grep -q "ending the session: the host is busy with another viewer: ask again with the same code when that session has ended" busy.log ||
  fail "the second viewer was not told that the host is busy"
grep -q "status: Mac이 다른 기기와 연결되어 있어요. 그 연결이 끝난 뒤 다시 시도해 주세요." busy.log ||
  fail "the second viewer's status did not say that the host is busy"
grep -q "another viewer asked with the code while a viewer is connected: turned away" host.log ||
  fail "the host's terminal did not say that a viewer was turned away"
[ "$(grep -c 'asks to connect' host.log)" -eq 1 ] || fail "the busy host asked about the second viewer"
kill -9 "$viewerPid"
killedAt=$(ms)
# The same device again at once, while the host still holds its dead session: told when to try again.
turnedAway restarted.log viewer
status=$?
[ "$status" -eq 1 ] || fail "a restarted viewer told to wait exited $status"
retry=$(sed -n 's/.*the host is still ending the last session: try again in \([0-9]*\) s.*/\1/p' restarted.log | head -n 1)
[ -n "$retry" ] && [ "$retry" -ge 1 ] && [ "$retry" -le 60 ] || fail "the restarted viewer was not told when to try again"
grep -q "status: Mac이 앞선 연결을 끝내는 중이에요. ${retry}초 뒤 다시 시도해 주세요." restarted.log ||
  fail "the restarted viewer's status did not say when to try again"
grep -q "the last session's viewer asked again with the code while that session is still ending" host.log ||
  fail "the host's terminal did not say that the restarted viewer was told to wait"
echo "turned away: $(grep -o 'the host is busy.*' busy.log | head -n 1); restarted: try again in $retry s"
wait_within host.log 600 "session 1 ended" || fail "the host did not end the session of the killed viewer within 60 s"
ended=$(( $(ms) - killedAt ))
echo "the host ended the killed viewer's session after $ended ms: $(grep -o 'session 1 ended: .*' host.log)"
# A silent viewer is given up by the presence time-out (the host reports the path's silence only after it); the
# own stream on a path of its own ends first by that path's rule: UDP after 12 s of silence, TCP 8 s after the
# connection closed (the killed viewer's socket is closed at once), if no new connection came.
case " ${streamArgs[*]-} " in
  *" udp "*) endText="session 1 ended: UDP 영상 수신이 멈췄어요. NAT 또는 방화벽을 확인해 주세요. 다른 모드로 자동 전환하지 않습니다." ;;
  *" tcp "*) endText="session 1 ended: 화면 연결이 종료됐어요. 다시 연결해 주세요." ;;
  *) endText="session 1 ended: iPhone·iPad의 연결이 종료되어 화면 전송을 멈췄습니다." ;;
esac
grep -qF "$endText" host.log || fail "the killed viewer's session did not end with \"$endText\""
[ "$ended" -le "$lossLimit" ] || fail "the host ended the killed viewer's session after $ended ms, beyond $lossLimit ms"
wait_for host.log 300 "waiting for the next viewer with the same code" || fail "the host did not listen for the next viewer"
viewer viewer2.log
wait_for host.log 300 "is known" || fail "the next viewer was not admitted"
wait_for viewer2.log 300 "first frame" || fail "the next viewer got no picture"
sleep 2

# 2. The host killed: the viewer ends by itself and counts no frozen picture.
kill -9 "$host"
killedAt=$(ms)
for _ in $(seq 1 600); do kill -0 "$viewerPid" 2>/dev/null || break; sleep 0.1; done
kill -0 "$viewerPid" 2>/dev/null && fail "the viewer did not end within 60 s of the host's death"
wait "$viewerPid"
status=$?
ended=$(( $(ms) - killedAt ))
echo "the viewer ended $ended ms after the host's death, exit $status"
[ "$ended" -le "$lossLimit" ] || fail "the viewer ended $ended ms after the host's death, beyond $lossLimit ms"
[ "$status" -eq 1 ] || fail "the viewer exited $status after losing its host"
grep -q "ending the session: the connection ended" viewer2.log || fail "the viewer did not say that the connection ended"
# An unexpected end: the closing message carries the connection health note (the finding of the last 15 s, else
# the unconfirmed note), which an end by the viewer or an announced one never does (session-test.sh).
grep -qF -e "notice: 종료 직전 관찰: " -e "notice: 네트워크 원인 미확인" viewer2.log || fail "the unexpected end carried no health note"
# One notice a person reads (the end, the health note, the peer note); the peer's counters stay in the log.
grep -E "^viewer: (notice|status): .*(WebRTC [0-9]| ICE [0-9]|주소 탐색 [0-9]|직접 후보 수신)" viewer2.log &&
  fail "the viewer's terminal showed the peer's connection counters"
notices=$(grep -c "^viewer: notice: " viewer2.log)
[ "$notices" -le 3 ] || fail "the viewer's closing notice took $notices lines"
echo "the unexpected end's note: $(grep -m1 -F -e "notice: 종료 직전 관찰: " -e "notice: 네트워크 원인 미확인" viewer2.log | sed 's/^viewer: notice: //')"
shown=$(grep "frames shown" viewer2.log)
echo "$shown"
[[ "$shown" == *"until the loss was noticed"* ]] || fail "the summary counted the frozen picture as shown"
# The time shown is the picture's own: about the 2 s it came, far from the time until the loss was noticed.
seconds=$(sed -n 's/.* frames in \([0-9.]*\) s;.*/\1/p' <<< "$shown")
awk -v s="$seconds" 'BEGIN { exit !(s > 0 && s < 6) }' || fail "the picture's time $seconds s is not the time it came"
cleanup
rm -rf "$work"
