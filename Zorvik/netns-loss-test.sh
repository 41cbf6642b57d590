#!/usr/bin/env bash
# A WebRTC session between two network namespaces joined by veth, where
# nftables drops PCT % of the host's UDP datagrams towards the viewer at random
# for at least 20 s once the checks' input is through. A frame lost to the
# picture must bring a key-frame request (a PLI in the viewer's receive or the
# host's send statistics); and, when given, the longest gap between two new
# frames and the frozen time stay within their limits. MAX_FROZEN_MS is per
# 20 s of loss; the summary's freezes count over the whole session.
# STREAM (webrtc by default) is the picture's carrier: webrtc, udp or channels
# (the own stream has no PLI; its key-frame requests are its own). PCT may be
# cut=MS instead: no random loss, but every datagram towards the viewer dropped
# for MS milliseconds; MAX_GAP_MS then bounds the picture's way back, the
# longest gap less the time the cut's rule really stood (on a loaded machine
# it stands longer than MS).
#   netns-loss-test.sh SESSION_SH BUILD PCT|cut=MS MAX_GAP_MS|- MAX_FROZEN_MS|- [STREAM]
# Exit 77 (skipped) where the kernel does not let a user namespace make a veth
# pair or nf_tables rules.
set -u
script=$1 build=$2 pct=$3 maxGap=$4 maxFrozen=$5 stream=${6:-webrtc}
cut=0
case "$pct" in cut=*) cut=${pct#cut=} ;; esac
for tool in unshare nsenter ip nft socat ss; do
  command -v "$tool" >/dev/null || { echo "netns-loss-test.sh: $tool is not installed (see scripts/debian-packages.txt)"; exit 1; }
done
probe=$(unshare -rn sh -c 'ip link add name zprobe0 type veth peer name zprobe1 && nft add table inet zorvik_probe' 2>&1) || {
  echo "SKIPPED: this kernel does not let a user namespace make a veth pair and nf_tables rules: $probe"
  exit 77
}
work=$(mktemp -d "${TMPDIR:-/tmp}/zorvik-netns-loss-XXXXXX")
out=$work/out.txt
# The checks' input takes up to about 10 s on a loaded machine; the loss lasts the rest.
seconds=34
impairment=(--netns-loss "$pct")
[ "$cut" -gt 0 ] && impairment=(--netns-cut "$cut")
bash "$script" --build "$build" --stream "$stream" --seconds "$seconds" "${impairment[@]}" --wire-log --work "$work/session" 2>&1 | tee "$out"
status=${PIPESTATUS[0]}
failures=0
fail() { echo "FAILED: $*"; failures=$((failures + 1)); }
[ "$status" -eq 0 ] || fail "session.sh exited $status"
grep -qF "result                     every step happened" "$out" || fail "the session did not complete its steps"
case "$stream" in
  webrtc) path="direct, WebRTC" ;;
  udp) path="direct, own stream over UDP" ;;
  *) path="own stream" ;;
esac
grep -q "^  connection path .*$path" "$out" || fail "the picture did not come the way asked ($path)"
# The loss really ran, for long enough: the steps' times are seconds since session.sh began.
at() { sed -n "s/^\[\([0-9]*\)s\] *$1.*/\1/p" "$out" | head -n 1; }
lossSeconds=20
if [ "$cut" -gt 0 ]; then
  cutEnded=$(at "the cut ended") ended=$(at "the session ended")
  # The picture must have run on after the cut for the gap to be measured.
  if [ -z "$cutEnded" ] || [ -z "$ended" ] || [ $((ended - cutEnded)) -lt 5 ]; then fail "the session did not run 5 s past the cut"; fi
  dropped=$(sed -n 's/^  nftables cut  *\([0-9]*\) UDP datagrams.*/\1/p' "$out")
  span=$(sed -n 's/^  nftables cut .*(the rule stood \([0-9]*\) ms).*/\1/p' "$out")
  [ -n "$span" ] || fail "MISSING in the summary: how long the cut's rule stood"
else
  lossOn=$(at "nftables drops $pct % of the host's UDP datagrams") ended=$(at "the session ended")
  if [ -z "$lossOn" ] || [ -z "$ended" ]; then fail "no time for the loss's start or the session's end"
  elif [ $((ended - lossOn)) -lt 20 ]; then fail "the loss lasted $((ended - lossOn)) s, less than 20 s"
  else lossSeconds=$((ended - lossOn)); echo "the loss lasted $lossSeconds s"; fi
  dropped=$(sed -n 's/^  nftables loss  *\([0-9]*\) of \([0-9]*\) UDP datagrams.*/\1/p' "$out")
fi
[ -n "$dropped" ] && [ "$dropped" -gt 0 ] || fail "nftables dropped no datagram"
gap=$(sed -n 's/^  longest picture gap  *\([0-9]*\) ms.*/\1/p' "$out")
frozen=$(sed -n 's/^  frozen picture  *\([0-9.]*\) s in \([0-9]*\) freezes.*/\1/p' "$out")
freezes=$(sed -n 's/^  frozen picture  *\([0-9.]*\) s in \([0-9]*\) freezes.*/\2/p' "$out")
# PLI and NACK: the largest count in either side's statistics lines (every 5 s;
# the last request may show only in the other side's last line).
most() { grep -o "video_pipeline .*role=$1 .*" "$3" | grep -o "$2=[0-9.]*" | sed "s/$2=//" |
         awk 'BEGIN { m = 0 } { if ($1 + 0 > m) m = $1 + 0 } END { print m }'; }
asked=$(most receive pliCount "$work/session/viewer.log") heard=$(most send pliCount "$work/session/host.log")
nacks=$(most receive nackCount "$work/session/viewer.log")
echo "PLI: the viewer sent $asked, the host received $heard; the viewer sent $nacks NACKs"
# A frame lost to the picture must bring a key-frame request: without one the
# picture stays broken until the sender's periodic key frame, seconds later, a
# freeze. When retransmissions repaired every loss (NACKs sent, no gap of
# 500 ms, a twentieth of the periodic key frame's distance) no key frame was
# needed; a late repair on a loaded machine may still count as a short freeze.
if [ "$stream" != webrtc ]; then
  :
elif ! awk -v a="$asked" -v h="$heard" 'BEGIN { exit !(a > 0 || h > 0) }'; then
  if [ -n "$gap" ] && [ "$gap" -le 500 ] && awk -v n="$nacks" 'BEGIN { exit !(n > 0) }'; then
    echo "no key frame was needed: retransmissions repaired every loss (longest gap $gap ms, ${freezes:-?} freezes)"
  else
    fail "no key frame was asked for, with ${freezes:-?} freezes"
  fi
fi
[ -n "$gap" ] || fail "MISSING in the summary: the longest picture gap"
# The summary's "wire at the viewer" line, beside the picture gap, tells a failure's reader whether a gap was
# the sender's or the path's (the wire shows it too) or the viewer's: it is read, not checked.
[ -n "$frozen" ] || fail "MISSING in the summary: the frozen picture"
if [ "$cut" -gt 0 ]; then
  if [ -n "$gap" ] && [ -n "${span:-}" ]; then
    back=$((gap - span))
    echo "the cut's rule stood $span ms; the picture came back $back ms after it was gone"
    # The viewer's own account over UDP: how long no video datagram came, then how long the keyframe took.
    grep -a -o 'zorvikStream_udp_resumed .*\|zorvikStream_udp_keyframe_back .*' "$work/session/viewer.log" | sed 's/^/  viewer: /'
    if [ "$maxGap" != - ] && [ "$back" -gt "$maxGap" ]; then fail "the picture came back $back ms after the cut, over $maxGap ms"; fi
  fi
elif [ "$maxGap" != - ] && [ -n "$gap" ] && [ "$gap" -gt "$maxGap" ]; then fail "a gap of $gap ms between two new frames, over $maxGap ms"; fi
if [ "$maxFrozen" != - ] && [ -n "$frozen" ]; then
  frozenLimit=$((maxFrozen * lossSeconds / 20))
  if awk -v f="$frozen" -v m="$frozenLimit" 'BEGIN { exit !(f * 1000 >= m) }'; then
    fail "the picture was frozen $frozen s, not under $frozenLimit ms ($maxFrozen ms in each 20 s of the $lossSeconds s of loss)"
  fi
fi
echo "at $pct % loss: longest gap ${gap:-?} ms, frozen ${frozen:-?} s, nftables dropped ${dropped:-?} datagrams"
[ "$failures" -eq 0 ] && rm -rf "$work"
[ "$failures" -eq 0 ]
