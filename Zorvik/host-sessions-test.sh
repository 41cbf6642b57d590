#!/usr/bin/env bash
# zorvik host serves one viewer after another: the first is approved "always"
# on the prompt, the second (the same device) is admitted as known without a
# prompt, and the host ends by itself after its two sessions (--sessions 2).
set -u
build=$(cd "$1" && pwd)
zorvik=$build/Zorvik/zorvik
work=$(mktemp -d "${TMPDIR:-/tmp}/zorvik-host-sessions-XXXXXX")
cd "$work" || exit 1
here=$(pwd -P)
pids=()
cleanup() { for (( i=${#pids[@]}-1; i>=0; i-- )); do kill "${pids[i]}" 2>/dev/null; wait "${pids[i]}" 2>/dev/null; done; pids=(); }
trap cleanup EXIT
fail() { echo "FAILED: $*"; for f in host.log viewer1.log viewer2.log; do echo "--- $f"; grep -v "^\[" "$f" 2>/dev/null | tail -n 20; done; exit 1; }
# Waits up to $2 tenths of a second for $3 to appear at least $4 times in $1.
wait_for() { for _ in $(seq 1 "$2"); do [ "$(grep -c -- "$3" "$1" 2>/dev/null)" -ge "${4:-1}" ] && return 0; sleep 0.1; done; return 1; }
# The servers die with this script even when it is killed (setpriv --pdeathsig).
deathsig=()
command -v setpriv >/dev/null && deathsig=(setpriv --pdeathsig KILL)
# An Xvfb on a display number it picks itself; sets xdisplay to ":N". Not run
# in a subshell ($(...)), so that its pid reaches the cleanup.
xvfb() {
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

mkfifo answers
"$zorvik" host --display "$hostDisplay" --services "$origin" --state host --name "Test host" --sessions 2 \
  < answers > host.log 2>&1 &
host=$!
pids+=($host)
exec 3>answers
wait_for host.log 300 "code to enter on the viewer" || fail "no code"
code=$(sed -n 's/.*code to enter on the viewer: //p' host.log | head -n 1)
for n in 1 2; do
  # The code stays; the host says when it listens for the next viewer.
  [ "$n" -eq 1 ] || wait_for host.log 300 "waiting for the next viewer with the same code" || fail "not listening for viewer $n"
  "$zorvik" viewer --code "$code" --services "$origin" --state viewer --name "Test viewer" --display "$viewerDisplay" \
    --headless --seconds 3 > "viewer$n.log" 2>&1 &
  viewer=$!
  pids+=($viewer)
  if [ "$n" -eq 1 ]; then
    wait_for host.log 300 "asks to connect" || fail "the host did not ask about viewer 1"
    echo always >&3
  fi
  for _ in $(seq 1 600); do kill -0 "$viewer" 2>/dev/null || break; sleep 0.1; done
  kill -0 "$viewer" 2>/dev/null && fail "viewer $n did not end"
  wait "$viewer" || fail "viewer $n exited $?"
  grep -q "^viewer: first frame" "viewer$n.log" || fail "viewer $n got no picture"
  wait_for host.log 100 "session $n ended" || fail "the host did not see session $n end"
done
grep -q "is known (approved always before): admitted" host.log || fail "the second viewer was not admitted as known"
[ "$(grep -c "asks to connect" host.log)" -eq 1 ] || fail "the host asked about the known viewer again"
for _ in $(seq 1 100); do kill -0 "$host" 2>/dev/null || break; sleep 0.1; done
kill -0 "$host" 2>/dev/null && fail "the host did not end after its two sessions"
wait "$host" || fail "the host exited $?"
grep -q "stopped after 2 session(s)" host.log || fail "the host did not report its two sessions"
exec 3>&-
# Nothing this test started runs on after its cleanup: every program here was
# started in the work folder, so a process still there is one the cleanup lost.
cleanup
cd /
left=()
for _ in $(seq 1 50); do
  left=($(find /proc -mindepth 2 -maxdepth 2 -name cwd -lname "$here" 2>/dev/null | sed -n 's|^/proc/\([0-9]*\)/cwd$|\1|p'))
  [ ${#left[@]} -eq 0 ] && break
  sleep 0.1
done
if [ ${#left[@]} -gt 0 ]; then
  ps -o pid,ppid,args -p "$(IFS=,; echo "${left[*]}")"
  kill -9 "${left[@]}" 2>/dev/null
  fail "the cleanup left processes running"
fi
echo "host served two viewers one after another and ended"
rm -rf "$work"
