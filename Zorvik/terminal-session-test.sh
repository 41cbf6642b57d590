#!/usr/bin/env bash
# A code session as a person runs it, `zorvik host` and `zorvik viewer` each on
# a terminal of its own: each shows only its own `host:`/`viewer:` lines (and
# the viewer its summary), the code once, "host ready" once; of the log only
# errors, which a terminal shows by default. Both show the same confirmation
# number before the approval. XDG_RUNTIME_DIR is unset, so Qt
# warns: that stays in the log, off the terminal.
set -u
build=$1
zorvik=$build/Zorvik/zorvik services=$build/testing/zorvik-local-services desktop=$build/testing/zorvik-test-desktop
command -v script >/dev/null || { echo "FAILED: script (bsdutils) is not installed"; exit 1; }
. "$(dirname "${BASH_SOURCE[0]}")/../testing/process-test-lib.sh"
scratch terminal-test
fail() { echo "FAILED: $*"; for f in *.log *.tty; do [ -f "$f" ] && { echo "--- $f"; tr -d '\r' < "$f" | tail -n 25; }; done; exit 1; }
unset XDG_RUNTIME_DIR PULSE_SERVER ZORVIK_LOG

xvfb() { start_xvfb "$1.display" "$1.log" "$2" -noreset; } # $1: name, $2: size; sets xdisplay

start_services services || fail "the local services did not start"
xvfb host-xvfb 1280x720 || fail "Xvfb for the host did not start"
hostDisplay=$xdisplay
"$desktop" --display "$hostDisplay" > desktop.log 2>&1 &
pids+=($!)
wait_for desktop.log 100 "window mapped" || fail "the test desktop did not start"
xvfb viewer-xvfb 1280x800 || fail "Xvfb for the viewer did not start"
viewerDisplay=$xdisplay

# The host's terminal takes its answer from a pipe, as if typed.
mkfifo answers
script -qfec "'$zorvik' host --display '$hostDisplay' --services '$origin' --state host --name 'Terminal host' --sessions 1" /dev/null \
  < answers > host.tty 2>&1 &
pids+=($!)
exec 3>answers
wait_for host.tty 300 "code to enter on the viewer" || fail "the host printed no code"
code=$(tr -d '\r' < host.tty | sed -n 's/.*code to enter on the viewer: //p' | head -n 1)
script -qfec "'$zorvik' viewer --code $code --services '$origin' --state viewer --name 'Terminal viewer' --display '$viewerDisplay' --seconds 6" /dev/null \
  < /dev/null > viewer.tty 2>&1 &
viewer=$!
pids+=($viewer)
wait_for host.tty 300 "asks to connect" || fail "the host was not asked"
echo once >&3
for _ in $(seq 1 600); do kill -0 "$viewer" 2>/dev/null || break; sleep 0.1; done
kill -0 "$viewer" 2>/dev/null && fail "the viewer did not end within 60 s"
wait "$viewer"
status=$?
[ "$status" -eq 0 ] || fail "the viewer exited $status"
wait_for host.tty 100 "session 1 ended" || fail "the host did not end the session"

tr -d '\r' < host.tty > host.lines
tr -d '\r' < viewer.tty > viewer.lines
errors='^\[[^]]*\] \(error\|fault\) '
strays=$(grep -v -e '^host: ' -e '^$' -e "$errors" host.lines)
[ -z "$strays" ] || fail "the host's terminal showed more than its own lines: $strays"
strays=$(grep -v -e '^viewer: ' -e '^Session summary$' -e '^  ' -e '^$' -e "$errors" viewer.lines)
[ -z "$strays" ] || fail "the viewer's terminal showed more than its own lines: $strays"
[ "$(grep -c '^host: code to enter on the viewer' host.lines)" -eq 1 ] || fail "the host did not print its code exactly once"
[ "$(grep -c '^viewer: host ready' viewer.lines)" -eq 1 ] || fail "the viewer did not say \"host ready\" exactly once"
grep -q "^viewer: first frame" viewer.lines || fail "the viewer showed no picture"
# The one check asked of the person at the host: the number on both terminals, 20 upper-case hex digits.
hostNumber=$(sed -n 's/.*(key [0-9a-f]*, confirmation number \([^)]*\)) asks to connect.*/\1/p' host.lines | head -n 1)
viewerNumber=$(sed -n 's/^viewer: confirmation number \([^:]*\): the host shows the same number when it asks to approve this viewer$/\1/p' viewer.lines | head -n 1)
[[ "$hostNumber" =~ ^[0-9A-F]{20}$ ]] || fail "the host's prompt showed no confirmation number (\"$hostNumber\")"
[ "$viewerNumber" = "$hostNumber" ] || fail "the viewer showed the confirmation number \"$viewerNumber\", the host $hostNumber"
[ "$(grep -c '^viewer: confirmation number ' viewer.lines)" -eq 1 ] || fail "the viewer did not show its number exactly once"
grep -q "^  frames shown  " viewer.lines || fail "the viewer printed no summary"
echo "host: $(wc -l < host.lines) lines, viewer: $(wc -l < viewer.lines) lines, each only its own"
cleanup
rm -rf "$work"
