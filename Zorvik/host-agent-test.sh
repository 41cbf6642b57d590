#!/usr/bin/env bash
# zorvik host as a user runs it, against the local services:
#  - idle, it registers its code once and prints it once;
#  - its X server killed for 7 s and started again on the same number, it says
#    so, offers no code meanwhile, and then serves a viewer with the code;
#  - "reject" refuses a viewer, "forget viewers" makes a viewer approved
#    always ask again, --approve-known-only refuses an unknown viewer;
#  - signed in, SIGTERM withdraws its account route (one DELETE) before it exits.
set -u
build=$(cd "$1" && pwd)
zorvik=$build/Zorvik/zorvik
. "$(dirname "${BASH_SOURCE[0]}")/../testing/process-test-lib.sh"
scratch host-agent
fail() { echo "FAILED: $*"; for f in host*.log viewer*.log services.log; do echo "--- $f"; grep -v "^\[" "$f" 2>/dev/null | tail -n 25; done; exit 1; }
count() { grep -c -- "$2" "$1" 2>/dev/null; }
# Xvfb on display $2 (or one it picks); sets xdisplay and xpid.
xvfb() { start_xvfb ${2:+--at "$2"} "$1" "$1.log" 640x480 -noreset; }
# A viewer with the code for $2 seconds; its log is $1.
viewer() {
  "$zorvik" viewer --code "$code" --services "$origin" --state viewer --name "Test viewer" --display "$viewerDisplay" \
    --headless --seconds "$2" > "$1" 2>&1 &
  viewerPid=$!
  pids+=($viewerPid)
}
# The viewer's own bounds (its first picture, its session, its goodbye) end it; a loaded machine stretches
# them, so the clock here is only the ceiling over them.
viewer_ends() {
  local until=$((SECONDS + 240))
  while kill -0 "$viewerPid" 2>/dev/null && [ "$SECONDS" -lt "$until" ]; do sleep 0.1; done
  kill -0 "$viewerPid" 2>/dev/null && fail "the viewer did not end"
  wait "$viewerPid"
}

start_services services --approve-sign-ins-as "Zorvik user" || fail "the local services did not start"
# The host's server has a number of its own, far above the ones -displayfd
# hands out, so that no other test's server takes it while it is down.
hostDisplay=
for _ in $(seq 1 20); do
  n=$(( 2000 + RANDOM % 3000 ))
  [ -e "/tmp/.X$n-lock" ] || [ -e "/tmp/.X11-unix/X$n" ] || { hostDisplay=":$n"; break; }
done
[ -n "$hostDisplay" ] || fail "no free display number"
xvfb host.display "$hostDisplay" || fail "no Xvfb for the host"
hostX=$xpid
xvfb viewer.display || fail "no Xvfb for the viewer"
viewerDisplay=$xdisplay

# 1. One registration and one code line while idle.
mkfifo answers
"$zorvik" host --display "$hostDisplay" --services "$origin" --state host --name "Test host" < answers > host.log 2>&1 &
host=$!
pids+=($host)
exec 3>answers
wait_for host.log 300 "code to enter on the viewer" || fail "no code"
code=$(sed -n 's/.*code to enter on the viewer: //p' host.log | head -n 1)
sleep 12
[ "$(count services.log "^PUT /direct/code-hosts/")" -eq 1 ] || fail "the code was registered $(count services.log "^PUT /direct/code-hosts/") times while idle"
[ "$(count host.log "code to enter on the viewer")" -eq 1 ] || fail "the code was printed more than once"

# 2. "reject" refuses; "always" admits and remembers.
viewer viewer-rejected.log 3
wait_for host.log 300 "asks to connect" || fail "the host did not ask about the viewer"
echo reject >&3
viewer_ends
grep -q "^viewer: first frame" viewer-rejected.log && fail "a rejected viewer got a picture"
wait_for host.log 300 "waiting for the next viewer with the same code" || fail "not listening after the refusal"
registrations=$(count services.log "^PUT /direct/code-hosts/")
viewer viewer-always.log 3
wait_for host.log 300 "asks to connect" 2 || fail "the host did not ask about the second viewer"
echo always >&3
viewer_ends || fail "the approved viewer exited $?"
grep -q "^viewer: first frame" viewer-always.log || fail "the approved viewer got no picture"
wait_for host.log 100 "session 1 ended" || fail "the host did not see the session end"
wait_for host.log 300 "waiting for the next viewer with the same code" 2 || fail "not listening after the session"
[ "$(count services.log "^PUT /direct/code-hosts/")" -le $((registrations + 1)) ] || fail "more than one registration after the session"

# 3. "forget viewers": the remembered viewer asks again.
echo "forget viewers" >&3
wait_for host.log 50 "every viewer approved always is forgotten" || fail "forget viewers was not done"
sleep 1
viewer viewer-forgotten.log 3
wait_for host.log 300 "asks to connect" 3 || fail "a forgotten viewer was not asked about"
grep -q "is known (approved always before)" host.log && fail "a forgotten viewer was admitted as known"
echo once >&3
viewer_ends || fail "the viewer approved once exited $?"
wait_for host.log 100 "session 2 ended" || fail "the host did not see session 2 end"
wait_for host.log 300 "waiting for the next viewer with the same code" 3 || fail "not listening after session 2"

# 4. The display lost for 7 s and back on the same number.
kill "$hostX"; wait "$hostX" 2>/dev/null
wait_for host.log 100 "cannot be captured now: no code until it can" || fail "the host did not notice its display was gone"
sleep 7
xvfb host-again.display "$hostDisplay" || fail "the host's Xvfb did not start again"
wait_for host.log 100 "can be captured again: sharing it" || fail "the host did not share its display again within 10 s"
wait_for host.log 300 "code to enter on the viewer" 2 || fail "no code after the display came back"
code=$(sed -n 's/.*code to enter on the viewer: //p' host.log | tail -n 1)
viewer viewer-after-loss.log 3
wait_for host.log 300 "asks to connect" 4 || fail "the host did not ask about the viewer after the loss"
echo once >&3
viewer_ends || fail "the viewer after the loss exited $?"
grep -q "^viewer: first frame" viewer-after-loss.log || fail "no picture after the display came back"
wait_for host.log 100 "session 3 ended" || fail "the host did not see session 3 end"
kill -TERM "$host"
wait "$host" || fail "the host exited $?"
exec 3>&-

# 5. --approve-known-only refuses a viewer it does not know, without asking.
rm -rf viewer
mkfifo answers2
"$zorvik" host --display "$hostDisplay" --services "$origin" --state host --name "Test host" --approve-known-only \
  < answers2 > host-known-only.log 2>&1 &
host=$!
pids+=($host)
exec 4>answers2
wait_for host-known-only.log 300 "code to enter on the viewer" || fail "no code for the known-only host"
code=$(sed -n 's/.*code to enter on the viewer: //p' host-known-only.log | head -n 1)
viewer viewer-unknown.log 3
wait_for host-known-only.log 300 "is not known: refused (--approve-known-only)" || fail "the unknown viewer was not refused"
viewer_ends
grep -q "^viewer: first frame" viewer-unknown.log && fail "an unknown viewer got a picture from a known-only host"
kill -TERM "$host"
wait "$host" || fail "the known-only host exited $?"
exec 4>&-

# 6. Signed in: the host reports its desktop picture and installed version
# once, a restart with the same state sends neither again, and SIGTERM
# withdraws the account route before the host exits.
sign_in host || fail "the host could not sign in"
# The desktop's picture setting, as GNOME keeps it, in a settings file of the test's own.
mkdir -p "$work/config/glib-2.0/settings"
base64 -d > "$work/picture.png" <<'PNG'
iVBORw0KGgoAAAANSUhEUgAAAAgAAAAICAIAAABLbSncAAAAEUlEQVR4nGM4oaGBFTEMLQkAgl1GAWqNFmsAAAAASUVORK5CYII=
PNG
printf "[org/gnome/desktop/background]\npicture-uri='file://%s'\n" "$work/picture.png" > "$work/config/glib-2.0/settings/keyfile"
signed_in_host() {
  GSETTINGS_BACKEND=keyfile XDG_CONFIG_HOME=$work/config \
    "$zorvik" host --display "$hostDisplay" --services "$origin" --state host --name "Test host" < /dev/null > "$1" 2>&1 &
  host=$!
  pids+=($host)
}
signed_in_host host-signed-in.log
wait_for host-signed-in.log 300 "route published to the account" || fail "the signed-in host did not publish its route"
[ "$(count services.log "^DELETE /v1/direct/hosts/self")" -eq 0 ] || fail "the route was withdrawn before the stop"
wait_for services.log 300 "^PUT /v1/device-wallpapers" || fail "the signed-in host did not publish its desktop picture"
wait_for services.log 300 "^POST /v1/device-version" || fail "the signed-in host did not report its version"
kill -TERM "$host"
wait "$host" || fail "the signed-in host exited $?"
[ "$(count services.log "^DELETE /v1/direct/hosts/self")" -eq 1 ] || fail "the stop sent $(count services.log "^DELETE /v1/direct/hosts/self") route withdrawals, not one"
wallpaperChecks=$(count services.log "^POST /v1/device-wallpapers")
signed_in_host host-signed-in-again.log
wait_for host-signed-in-again.log 300 "route published to the account" || fail "the restarted host did not publish its route"
# The restarted publisher asks whether the service still holds its picture.
wait_for services.log 300 "^POST /v1/device-wallpapers" $((wallpaperChecks + 1)) || fail "the restarted host did not check its published picture"
kill -TERM "$host"
wait "$host" || fail "the restarted host exited $?"
[ "$(count services.log "^PUT /v1/device-wallpapers")" -eq 1 ] || fail "the desktop picture was uploaded $(count services.log "^PUT /v1/device-wallpapers") times, not once"
[ "$(count services.log "^POST /v1/device-version")" -eq 1 ] || fail "the version was reported $(count services.log "^POST /v1/device-version") times, not once"
grep -q -E "(wallpaper|version).*unsupported here" host-signed-in.log host-signed-in-again.log && fail "an account report said it is unsupported"
cleanup
nothing_left || fail "the cleanup left processes running"
echo "host registered once, recovered its display, bound its answers, reported its picture and version once and withdrew its route on stop"
rm -rf "$work"
