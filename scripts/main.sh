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
#   bash scripts/main.sh [--code] [--display NAME] [--seconds S] [--stream webrtc|channels|udp|tcp]
set -euo pipefail
cd "$(dirname "${BASH_SOURCE[0]}")/.."
bash scripts/setup.sh
cmake --preset default >/dev/null
cmake --build --preset default --target zorvik zorvik-local-services zorvik-test-desktop
route=(--account) args=()
for a in "$@"; do
  if [ "$a" = --code ]; then route=(); else args+=("$a"); fi
done
exec bash scripts/session.sh --build build/default ${route[@]+"${route[@]}"} ${args[@]+"${args[@]}"}
