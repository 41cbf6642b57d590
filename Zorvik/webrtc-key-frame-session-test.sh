#!/usr/bin/env bash
# A WebRTC session whose host loses every N-th RTP datagram, retransmissions
# too, once the checks' input is through: a loss that retransmission cannot
# repair must make the viewer ask for a key frame (its receive report's PLI
# count above 0) and the host must have been asked (its send report's).
#   webrtc-key-frame-session-test.sh SESSION_SH BUILD N
set -u
script=$1 build=$2 every=$3
work=$(mktemp -d "${TMPDIR:-/tmp}/zorvik-key-frame-XXXXXX")
out=$work/out.txt
bash "$script" --build "$build" --stream webrtc --seconds 20 --host-rtp-drop-every "$every" --rtp-repairs-lost \
  --work "$work/session" 2>&1 | tee "$out" >/dev/null
failures=0
grep -qF "result                     every step happened" "$out" || { echo "the session did not complete its steps"; failures=$((failures + 1)); }
sed -n '/^Session summary/,$p' "$out"
most() { grep -o "video_pipeline .*role=$1 .*" "$2" | grep -o 'pliCount=[0-9.]*' | sed 's/pliCount=//' |
         awk 'BEGIN { m = 0 } { if ($1 + 0 > m) m = $1 + 0 } END { print m }'; }
asked=$(most receive "$work/session/viewer.log")
heard=$(most send "$work/session/host.log")
echo "PLI: the viewer sent $asked, the host received $heard"
# Each side's count is its last statistics line: a request sent after the
# viewer's last line shows only in the host's, and the other way round.
awk -v a="$asked" -v h="$heard" 'BEGIN { exit !(a > 0 || h > 0) }' ||
  { echo "no key frame was asked for"; failures=$((failures + 1)); }
[ "$failures" -eq 0 ] && rm -rf "$work"
[ "$failures" -eq 0 ]
