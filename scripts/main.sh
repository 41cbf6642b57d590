#!/usr/bin/env bash
# Builds the application and runs one complete session on this machine:
# the local services, an X desktop with the test desktop on it (its own Xvfb
# unless --display NAME is given), `zorvik host` sharing it and `zorvik viewer`
# connecting for about 15 s, then the session's summary. Both devices sign in
# to one account and the viewer connects by the account's route, which shares
# the clipboard; --code connects with the host's code and its approval prompt
# instead (a code session carries no clipboard). The picture is the host's own
# HEVC stream on the WebRTC data channels, shown at the viewer display's pace;
# --stream webrtc|udp|tcp picks WebRTC video or the own stream on UDP or TCP.
# By the account's route (without --fit and --curtain) the viewer then
# connects once more with WebRTC video, and the summary sets the own stream's
# glass-to-glass p50 beside WebRTC's with the difference (--no-compare leaves
# that session out).
# The session's folder (logs, and the devices' private keys) is removed when
# the session passed, unless --keep; after a failure it is kept and named.
#   bash scripts/main.sh [--code] [--keep] [--no-compare] [--display NAME] [--seconds S] [--stream webrtc|channels|udp|tcp] [--curtain] [--fit]
# --curtain: the host covers its screen on connect; the run checks that the
# host shows black, the viewer keeps its picture and a local key lifts it.
# --fit: the host's screen (3200x1800 at scale 2) is fitted to the viewer's
# 1280x800 window (2880x1800) during the session and given back after it.
set -euo pipefail
cd "$(dirname "${BASH_SOURCE[0]}")/.."
bash scripts/setup.sh
cmake --preset default >/dev/null
cmake --build --preset default --target zorvik zorvik-local-services zorvik-test-desktop
route=(--account) args=() keep=0 compare=1 previous=""
for a in "$@"; do
  case "$a" in
    --code) route=() compare=0 ;;
    --keep) keep=1 ;;
    --no-compare) compare=0 ;;
    --fit|--curtain) compare=0; args+=("$a") ;;
    *) args+=("$a") ;;
  esac
  [ "$previous" = --stream ] && [ "$a" = webrtc ] && compare=0
  previous=$a
done
[ "$compare" -eq 1 ] && args+=(--compare-webrtc)
work=$(mktemp -d "${TMPDIR:-/tmp}/zorvik-session-XXXXXX")
status=0
bash scripts/session.sh --build build/default --work "$work" ${route[@]+"${route[@]}"} ${args[@]+"${args[@]}"} || status=$?
if [ "$status" -eq 0 ] && [ "$keep" -eq 0 ]; then
  rm -rf "$work"
  echo "the session's folder was removed (it held the devices' private keys); --keep keeps it"
else
  echo "the session's folder is kept: $work"
fi
exit "$status"
