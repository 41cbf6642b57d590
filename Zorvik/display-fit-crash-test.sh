#!/usr/bin/env bash
# A host killed (SIGKILL) while its display is fitted gives the mode back when
# it starts again: the host's Xvfb at 3200x1800 and scale 2 with a 2880x1800
# mode, a headless viewer by code asking for a 1280x800 desktop; once the host
# switched to 2880x1800 it is killed, the screen stays 2880x1800, and the same
# host (the same state folder) started again finds 3200x1800 back before it
# serves anyone. With --mirror the Xvfb's frame buffer can grow to 4096x3200:
# the screen mirrors the display helper's 3600x2250 display, and the helper
# gives 3200x1800 back by itself once the killed host's end of its input closes.
#   display-fit-crash-test.sh BUILD [--mirror]
set -u
build=$(cd "$1" && pwd) mirror=0
[ "${2:-}" = --mirror ] && mirror=1
fitted=2880x1800
[ "$mirror" -eq 1 ] && fitted=3600x2250
zorvik=$build/Zorvik/zorvik services=$build/testing/zorvik-local-services
for tool in Xvfb xrdb xrandr xdpyinfo; do
  command -v "$tool" >/dev/null || { echo "SKIPPED: $tool is not installed"; [ "${CI:-}" = true ] && exit 1; exit 0; }
done
. "$(dirname "${BASH_SOURCE[0]}")/../testing/process-test-lib.sh"
scratch fit-crash
fail() { echo "FAILED: $*"; for f in "$work"/*.log; do echo "--- $(basename "$f")"; tail -n 30 "$f"; done; exit 1; }
# The display helper allows one display of each kind to a user, by a lock in
# its home: the host gets a home of its own, or a helper of another test
# holding that lock refuses this one and the host fits its physical display.
mkdir -p "$work/home" && chmod 700 "$work/home"

start_services "$work/services" || fail "the local services did not start"

framebuffer=3200x1800
[ "$mirror" -eq 1 ] && framebuffer=4096x3200
start_xvfb "$work/host.display" "$work/xvfb.log" "$framebuffer" -noreset || fail "Xvfb did not start"
display=$xdisplay
if [ "$mirror" -eq 1 ]; then
  xrandr --display "$display" --newmode 3200x1800 492.00 3200 3456 3800 4400 1800 1803 1808 1865 -hsync +vsync &&
    xrandr --display "$display" --addmode screen 3200x1800 &&
    xrandr --display "$display" --output screen --mode 3200x1800 --fb 3200x1800 || fail "xrandr could not set 3200x1800"
fi
echo "Xft.dpi: 192" | xrdb -display "$display" -merge || fail "xrdb could not set Xft.dpi"
xrandr --display "$display" --newmode 2880x1800 483.25 2880 3112 3424 3968 1800 1803 1809 1865 -hsync +vsync &&
  xrandr --display "$display" --addmode screen 2880x1800 || fail "xrandr could not add a 2880x1800 mode"
screen_size() { xdpyinfo -display "$display" 2>/dev/null | sed -n 's/^ *dimensions: *\([0-9]*x[0-9]*\) pixels.*/\1/p'; }
# Without a screen lock service the host takes no input, which this test does not need.
start_host() {
  mkfifo "$work/answers-$1"
  HOME=$work/home "$zorvik" host --display "$display" --services "$origin" --state "$work/host" --name "Fit crash host" \
    < "$work/answers-$1" > "$work/host-$1.log" 2>&1 &
  host=$!
  pids+=($host)
  exec 3>"$work/answers-$1"
}

start_host 1
wait_for "$work/host-1.log" 300 "code to enter on the viewer" || fail "the host got no code"
code=$(sed -n 's/.*code to enter on the viewer: //p' "$work/host-1.log" | head -n 1)
"$zorvik" viewer --code "$code" --headless --window 1280x800 --services "$origin" --state "$work/viewer" \
  --name "Fit crash viewer" --seconds 60 > "$work/viewer.log" 2>&1 &
viewer=$!
pids+=($viewer)
wait_for "$work/host-1.log" 300 "asks to connect" || fail "the host was not asked"
echo once >&3
wait_for "$work/host-1.log" 300 "^host: display fit: matched display=[0-9]* mode=$fitted" || fail "the host did not fit its display"
[ "$(screen_size)" = "$fitted" ] || fail "the fitted screen is $(screen_size), not $fitted"

if [ "$mirror" -eq 1 ]; then
  kill -9 "$host"
  wait "$host" 2>/dev/null
  exec 3>&-
  kill "$viewer" 2>/dev/null
  # The helper sees its input close at once; a loaded machine only delays its answer.
  until=$((SECONDS + 60))
  while [ "$(screen_size)" != 3200x1800 ] && [ "$SECONDS" -lt "$until" ]; do sleep 0.1; done
  [ "$(screen_size)" = 3200x1800 ] || fail "the helper did not give 3200x1800 back after the host died: $(screen_size)"
  echo "the host was killed while its screen mirrored the helper's display; the helper gave 3200x1800 back"
  cleanup
  rm -rf "$work"
  exit 0
fi
[ -f "$work/host/DisplayFit/fitted-mode.json" ] || fail "the host kept no record of the mode it replaced"

kill -9 "$host"
wait "$host" 2>/dev/null
exec 3>&-
kill "$viewer" 2>/dev/null
sleep 0.5
[ "$(screen_size)" = 2880x1800 ] || fail "the screen changed with the host's death: $(screen_size)"
echo "the host was killed in a fitted session; the screen stays $(screen_size)"

start_host 2
wait_for "$work/host-2.log" 300 "fit_journal_recovery result=restored" || fail "the restarted host did not give the mode back"
[ "$(screen_size)" = 3200x1800 ] || fail "after the restart the screen is $(screen_size), not 3200x1800"
[ ! -e "$work/host/DisplayFit/fitted-mode.json" ] || fail "the record stayed after the mode came back"
wait_for "$work/host-2.log" 300 "code to enter on the viewer" || fail "the restarted host did not serve on"
echo "the restarted host gave 3200x1800 back"
exec 3>&-
cleanup
rm -rf "$work"
