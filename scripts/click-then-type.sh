#!/usr/bin/env bash
# The first key after a click: the viewer's window on a desktop with a window manager (openbox), another window
# (xev) holding the focus; the person clicks into the viewer's picture and types "ab" and Return DELAY ms later,
# through XTEST on the core devices. Each run reads what the host's test desktop received and whether xev saw a key,
# and the table says where the first key went. A delay "focus" types as soon as the X focus has left the holder
# (the window manager has given it to the viewer): the viewer's own part, with no race against the manager.
#   bash scripts/click-then-type.sh BUILD_DIR [RUNS_PER_DELAY] [DELAY_MS|focus...]
# ZORVIK_VIEWER_ARGS adds options to the viewer (--app-window: the application's remote-desktop window).
set -u
build=$(cd "$1" && pwd)
runs=${2:-3}
shift $(( $# >= 2 ? 2 : 1 ))
delays=("$@")
[ ${#delays[@]} -gt 0 ] || delays=(0 10 30 60 120 250)
zorvik=$build/Zorvik/zorvik
for tool in Xvfb openbox xev xwininfo xprop; do command -v "$tool" >/dev/null || { echo "$tool is not installed"; exit 1; }; done
. "$(dirname "${BASH_SOURCE[0]}")/../testing/process-test-lib.sh"
scratch click-type
fail() { echo "FAILED: $*"; for f in *.log; do echo "--- $f"; grep -v '^_XSERVTrans' "$f" | grep -v '^\[.*\] \(info\|debug\)' | tail -n 15; done; exit 1; }
xvfb() {
  : > "$1"
  ${deathsig[@]+"${deathsig[@]}"} Xvfb -displayfd 3 -screen 0 "$2x24" -nolisten tcp -noreset 3>"$1" > >(grep --line-buffered -v '^_XSERVTrans' > "$1.log") 2>&1 &
  pids+=($!)
  for _ in $(seq 1 100); do [ -s "$1" ] && { xdisplay=":$(tr -d '\n' < "$1")"; return 0; }; sleep 0.1; done
  return 1
}

start_services services || fail "the local services did not start"
xvfb host.display 640x480 || fail "no Xvfb for the host"
hostDisplay=$xdisplay
xvfb viewer.display 1280x720 || fail "no Xvfb for the viewer"
viewerDisplay=$xdisplay
"$build/testing/zorvik-test-desktop" --display "$hostDisplay" > desktop.log 2>&1 &
pids+=($!)
wait_for desktop.log 100 "window mapped" || fail "the test desktop did not start"
DISPLAY=$viewerDisplay ${deathsig[@]+"${deathsig[@]}"} openbox --sm-disable > openbox.log 2>&1 &
pids+=($!)
for _ in $(seq 1 100); do xprop -display "$viewerDisplay" -root _NET_SUPPORTING_WM_CHECK 2>/dev/null | grep -q "window id" && break; sleep 0.1; done
# Input needs a session known to be unlocked: the stand-in logind gives the host's display one.
${deathsig[@]+"${deathsig[@]}"} "$build/testing/zorvik-fake-logind" > logind.out 2> logind.log &
pids+=($!)
wait_for logind.out 100 "^export DBUS_SYSTEM_BUS_ADDRESS=" || fail "the stand-in logind did not start"
bus=$(sed -n "s/^export DBUS_SYSTEM_BUS_ADDRESS='\(.*\)'\$/\1/p" logind.out)
mkfifo answers
DBUS_SYSTEM_BUS_ADDRESS=$bus "$zorvik" host --display "$hostDisplay" --services "$origin" --state host --name "Click host" \
  < answers > host.log 2>&1 &
pids+=($!)
exec 3>answers
wait_for host.log 300 "code to enter on the viewer" || fail "no code"
code=$(sed -n 's/.*code to enter on the viewer: //p' host.log | head -n 1)
# The window that holds the focus before each click, at the left; the viewer's to its right.
DISPLAY=$viewerDisplay xev -geometry 300x300+0+0 -name "focus holder" > xev.log 2>&1 &
pids+=($!)
sleep 0.5
"$zorvik" viewer --code "$code" --services "$origin" --state viewer --name "Click viewer" --display "$viewerDisplay" \
  --window 640x480 --seconds 600 ${ZORVIK_VIEWER_ARGS:-} > viewer.log 2>&1 &
pids+=($!)
wait_for host.log 300 "asks to connect" || fail "the host was not asked"
echo always >&3
wait_for viewer.log 300 "^viewer: first frame" || fail "the viewer got no picture"
# The host's answer to the window's fit request may restart the picture, and the viewer sends no input until
# the new one shows ("화면 전환 중…" until "연결됨"): a click before that is a click into a switching screen.
wait_for viewer.log 300 "^viewer: display fit: " || fail "the viewer heard no display-fit answer"
status() { grep -a '^viewer: status: ' viewer.log | tail -n 1; }
until=$((SECONDS + 60))
while [ "$(status)" != "viewer: status: 연결됨" ] && [ "$SECONDS" -lt "$until" ]; do sleep 0.1; done
[ "$(status)" = "viewer: status: 연결됨" ] || fail "the viewer's picture did not come back after the fit answer: $(status)"
sleep 1
geometry() { xwininfo -display "$viewerDisplay" -name "$1" 2>/dev/null | sed -n "s/^ *Absolute upper-left $2: *//p"; }
size() { xwininfo -display "$viewerDisplay" -name "$1" 2>/dev/null | sed -n "s/^ *$2: *//p"; }
# The viewer's window is the managed one that is neither the holder nor the window manager's.
title=""
while read -r candidate; do
  w=$(xwininfo -display "$viewerDisplay" -name "$candidate" 2>/dev/null | sed -n 's/^ *Width: *//p')
  [ "${w:-0}" -gt 100 ] && { title=$candidate; break; }
done < <(xwininfo -display "$viewerDisplay" -root -tree 2>/dev/null |
         sed -n -e 's/^ *0x[0-9a-f]* "\([^"]*\)": ("[^"]*" "Zorvik").*/\1/p' -e 's/^ *0x[0-9a-f]* "\(Zorvik[^"]*\)".*/\1/p')
[ -n "$title" ] || title="Zorvik — Click host"
vx=$(geometry "$title" X); vy=$(geometry "$title" Y)
vw=$(size "$title" Width); vh=$(size "$title" Height)
hx=$(geometry "focus holder" X); hy=$(geometry "focus holder" Y)
[ -n "$vx" ] && [ -n "$hx" ] || fail "the windows were not found: $(xwininfo -display "$viewerDisplay" -root -tree | grep '"' | head -n 10)"
cx=$((vx + vw / 2)) cy=$((vy + vh / 2))
wid() { xwininfo -display "$viewerDisplay" -name "$1" 2>/dev/null | sed -n 's/^xwininfo: Window id: \(0x[0-9a-f]*\) .*/\1/p'; }
holderWindow=$(wid "focus holder") viewerWindow=$(wid "$title")
echo "viewer window \"$title\" at ${vx},${vy} ${vw}x${vh}; focus holder at ${hx},${hy}"
printf "%-9s %-4s %-14s %-9s %-22s %s\n" "delay ms" "run" "host typed" "xev keys" "X focus at first key" "first key"
lost=0 total=0
for delay in "${delays[@]}"; do
  for run in $(seq 1 "$runs"); do
    # The focus goes to the holder first.
    "$build/testing/zorvik-click-type" "$viewerDisplay" $((hx + 150)) $((hy + 150)) 0 "" > /dev/null
    sleep 0.6
    xevBefore=$(grep -c "^KeyPress event" xev.log)
    typedBefore=$(grep -c "^typed " desktop.log)
    "$build/testing/zorvik-click-type" "$viewerDisplay" "$cx" "$cy" "$delay" ab > click.out
    wait_for desktop.log 30 "^typed " $((typedBefore + 1))
    typed=$(grep "^typed " desktop.log | sed -n "$((typedBefore + 1))p" | sed 's/^typed //')
    xevKeys=$(( $(grep -c "^KeyPress event" xev.log) - xevBefore ))
    verdict="arrived"
    case "$typed" in
      '"ab"') ;;
      '"b"') verdict="LOST"; lost=$((lost + 1)) ;;
      *) verdict="other"; lost=$((lost + 1)) ;;
    esac
    total=$((total + 1))
    focusAt=$(sed -n 's/^focus at the first key //p' click.out)
    owner=other
    [ "$focusAt" = "$holderWindow" ] && owner="focus holder"
    [ -n "$viewerWindow" ] && [ "$focusAt" = "$viewerWindow" ] && owner=viewer
    printf "%-9s %-4s %-14s %-9s %-22s %s\n" "$delay" "$run" "${typed:-none}" "$xevKeys" "$owner ($focusAt)" "$verdict"
    sleep 0.3
  done
done
echo "first key lost in $lost of $total runs"
[ "$lost" -eq 0 ] || fail "the first key was lost in $lost of $total runs"
exec 3>&-
cleanup
cd /
rm -rf "$work"
