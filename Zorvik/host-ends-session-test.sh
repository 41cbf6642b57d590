#!/usr/bin/env bash
# The host's person ends a code session with Ctrl-C while the viewer shows it in
# its window, run as a person runs it (no checks, no time limit): the viewer's
# window shows the end for a moment, closes, and the command returns with
# status 0; each terminal tells its own side's end, and the host's never says
# that the remote ended it.
set -u
build=$1
zorvik=$build/Zorvik/zorvik services=$build/testing/zorvik-local-services desktop=$build/testing/zorvik-test-desktop
. "$(dirname "${BASH_SOURCE[0]}")/../testing/process-test-lib.sh"
scratch host-ends-test
fail() { echo "FAILED: $*"; for f in *.log; do echo "--- $f"; grep -v "^\[" "$f" 2>/dev/null | tail -n 20; done; exit 1; }
xvfb() { start_xvfb "$1.display" "$1.log" "$2" -noreset; } # $1: name, $2: size; sets xdisplay

start_services services || fail "the local services did not start"
xvfb host-xvfb 1280x720 || fail "Xvfb for the host did not start"
hostDisplay=$xdisplay
"$desktop" --display "$hostDisplay" > desktop.log 2>&1 &
pids+=($!)
wait_for desktop.log 100 "window mapped" || fail "the test desktop did not start"
xvfb viewer-xvfb 1280x800 || fail "Xvfb for the viewer did not start"
viewerDisplay=$xdisplay

mkfifo answers
exec 3<>answers
"$zorvik" host --display "$hostDisplay" --services "$origin" --state host --name "Ending host" < answers > host.log 2>&1 &
host=$!
pids+=($host)
wait_for host.log 300 "code to enter on the viewer" || fail "the host printed no code"
code=$(sed -n 's/.*code to enter on the viewer: //p' host.log | head -n 1)
"$zorvik" viewer --code "$code" --services "$origin" --state viewer --name "Window viewer" --display "$viewerDisplay" \
  > viewer.log 2>&1 &
viewer=$!
pids+=($viewer)
wait_for host.log 300 "asks to connect" || fail "the host was not asked"
echo once >&3
wait_for viewer.log 300 "^viewer: first frame" || fail "the viewer's window showed no picture"
sleep 1
kill -INT "$host"
endedAt=$(date +%s%3N)
# The notice shows for 3 s; the rest is the teardown.
for _ in $(seq 1 100); do kill -0 "$viewer" 2>/dev/null || break; sleep 0.1; done
kill -0 "$viewer" 2>/dev/null && fail "the viewer did not return within 10 s of the host's end"
wait "$viewer"
status=$?
returned=$(( $(date +%s%3N) - endedAt ))
[ "$status" -eq 0 ] || fail "the viewer exited $status after the host ended the session"
[ "$returned" -ge 2500 ] || fail "the viewer's window closed after $returned ms, before its notice could be read"
grep -q "^viewer: the host ended the session$" viewer.log || fail "the viewer did not say that the host ended the session"
grep -qF "viewer: notice: 연결을 종료했어요." viewer.log || fail "the viewer's window did not show the end's notice"
for _ in $(seq 1 60); do kill -0 "$host" 2>/dev/null || break; sleep 0.1; done
kill -0 "$host" 2>/dev/null && fail "the host did not stop within 6 s of Ctrl-C"
wait "$host"
[ $? -eq 0 ] || fail "the host did not exit 0 after Ctrl-C"
grep -q "^host: session 1 ended: the host was told to stop$" host.log || fail "the host did not tell its own end"
[ "$(grep '^host: status: ' host.log | tail -n 1)" = "host: status: 원격 접근 꺼짐" ] ||
  fail "the host's last status is not its own side's end: $(grep '^host: status: ' host.log | tail -n 1)"
grep -F "원격 기기가 연결을 종료했습니다." host.log | grep -v "^\[" &&
  fail "the host's terminal said that the remote ended the session the host ended"
echo "the viewer returned $returned ms after the host's Ctrl-C; host: $(grep -c '^host: ' host.log) lines, the last: $(grep '^host: ' host.log | tail -n 1)"
cleanup
rm -rf "$work"
