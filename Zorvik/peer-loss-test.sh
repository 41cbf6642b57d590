#!/usr/bin/env bash
# Either side killed with SIGKILL mid-session, with the real programs: a host
# whose viewer was killed ends the session by itself and serves the next
# viewer; a viewer whose host was killed ends by itself, and its summary
# counts the picture only until its last new frame (not the frozen picture
# until the loss was noticed).
set -u
build=$(cd "$1" && pwd)
zorvik=$build/Zorvik/zorvik
work=$(mktemp -d "${TMPDIR:-/tmp}/zorvik-peer-loss-XXXXXX")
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
fail() { echo "FAILED: $*"; for f in *.log; do echo "--- $f"; grep -v "^\[" "$f" 2>/dev/null | tail -n 15; done; exit 1; }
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
    --headless --seconds 600 > "$1" 2>&1 &
  viewerPid=$!
  pids+=($viewerPid)
}

# 1. The viewer killed: the host ends the session by itself and serves the next viewer.
viewer viewer1.log
wait_for host.log 300 "asks to connect" || fail "the host was not asked"
echo always >&3
wait_for viewer1.log 300 "first frame" || fail "the first viewer got no picture"
sleep 1
kill -9 "$viewerPid"
killedAt=$(date +%s)
wait_for host.log 600 "session 1 ended" || fail "the host did not end the session of the killed viewer within 60 s"
echo "the host ended the killed viewer's session after $(( $(date +%s) - killedAt )) s: $(grep -o 'session 1 ended: .*' host.log)"
wait_for host.log 300 "waiting for the next viewer with the same code" || fail "the host did not listen for the next viewer"
viewer viewer2.log
wait_for host.log 300 "is known" || fail "the next viewer was not admitted"
wait_for viewer2.log 300 "first frame" || fail "the next viewer got no picture"
sleep 2

# 2. The host killed: the viewer ends by itself and counts no frozen picture.
kill -9 "$host"
killedAt=$(date +%s)
for _ in $(seq 1 600); do kill -0 "$viewerPid" 2>/dev/null || break; sleep 0.1; done
kill -0 "$viewerPid" 2>/dev/null && fail "the viewer did not end within 60 s of the host's death"
wait "$viewerPid"
status=$?
echo "the viewer ended $(( $(date +%s) - killedAt )) s after the host's death, exit $status"
[ "$status" -eq 1 ] || fail "the viewer exited $status after losing its host"
grep -q "ending the session: the connection ended" viewer2.log || fail "the viewer did not say that the connection ended"
shown=$(grep "frames shown" viewer2.log)
echo "$shown"
[[ "$shown" == *"until the loss was noticed"* ]] || fail "the summary counted the frozen picture as shown"
# The time shown is the picture's own: about the 2 s it came, far from the time until the loss was noticed.
seconds=$(sed -n 's/.* frames in \([0-9.]*\) s;.*/\1/p' <<< "$shown")
awk -v s="$seconds" 'BEGIN { exit !(s > 0 && s < 6) }' || fail "the picture's time $seconds s is not the time it came"
cleanup
rm -rf "$work"
