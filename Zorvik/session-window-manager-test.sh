#!/usr/bin/env bash
# The main command's session with --display on a desktop that runs a window
# manager (openbox): the test desktop still fills the screen, so the viewer
# reads its stamp and the typed line arrives.
set -u
script=$1 build=$2
here=$(cd "$(dirname "$0")" && pwd)
command -v openbox >/dev/null || { echo "openbox is not installed (scripts/debian-packages.txt)"; exit 1; }
work=$(mktemp -d "${TMPDIR:-/tmp}/zorvik-session-wm-XXXXXX")
. "$(dirname "${BASH_SOURCE[0]}")/../testing/process-test-lib.sh"
start_xvfb "$work/display" "$work/xvfb.log" 1280x720 -noreset || { echo "FAILED: Xvfb did not start"; exit 1; }
display=$xdisplay
DISPLAY=$display ${deathsig[@]+"${deathsig[@]}"} openbox --sm-disable > "$work/openbox.log" 2>&1 &
pids+=($!)
# The window manager is there once it names itself on the root window.
managed=0
for _ in $(seq 1 100); do
  xprop -display "$display" -root _NET_SUPPORTING_WM_CHECK 2>/dev/null | grep -q "window id" && { managed=1; break; }
  sleep 0.1
done
[ "$managed" -eq 1 ] || { echo "FAILED: openbox did not manage $display"; cat "$work/openbox.log"; exit 1; }
bash "$here/session-test.sh" "$script" "$build" --display "$display"
status=$?
cleanup
[ "$status" -eq 0 ] && rm -rf "$work"
exit "$status"
