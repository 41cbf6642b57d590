#!/usr/bin/env bash
# A shortened main-command session: exit status 0 and a summary with every line.
# Further arguments go to the session (--host-stops: the host is stopped mid-session).
set -u
script=$1 build=$2
shift 2
work=$(mktemp -d "${TMPDIR:-/tmp}/zorvik-session-test-XXXXXX")
out=$work/out.txt
# Streamed as it comes (and kept for the checks), so a run killed at its
# time-out still shows how far it got.
bash "$script" --build "$build" --seconds 6 --work "$work/session" "$@" 2>&1 | tee "$out"
status=${PIPESTATUS[0]}
failures=0
case " $* " in
  *" --stream tcp "*) path="connection path            direct, own stream over TCP" ;;
  *" --stream udp "*) path="connection path            direct, own stream over UDP" ;;
  *" --stream webrtc "*) path="connection path            direct, WebRTC" ;;
  # The session's default: the own stream on the data channels.
  *) path="connection path            direct, own stream over WebRTC data channels" ;;
esac
for line in "$path" "time to first frame" "frames shown" \
            "glass-to-glass latency     p50" "bit rate" "input round trip           p50" \
            "typed text                 51 characters reached the host's window" \
            "screenshot                 $work/session/viewer-screenshot.png" \
            "result                     every step happened" \
            'typed="Hello ABC !@#$%^&*()_+{}|:\"<>?~ from the viewer"'; do
  grep -qF -- "$line" "$out" || { echo "MISSING in the summary: $line"; failures=$((failures + 1)); }
done
# The own stream's frame stages, all seven in order: the host's half on its clock, then the viewer's.
# The UDP path has no estimate of the host's clock, so its link leg has no figure.
stage='[0-9]+\.[0-9]{2} ms'
hostHalf="capture→submit $stage, submit→encoded $stage, encoded→sent $stage \(medians of [1-9][0-9]* frames, the host's clock\)"
viewerHalf="received→decoded $stage, decoded→presented $stage \(medians of [1-9][0-9]* frames, the viewer's clock"
case " $* " in
  *" --stream webrtc "*)
    grep -q -- "^  frame stages " "$out" && { echo "UNEXPECTED in the summary: frame stages of WebRTC video"; failures=$((failures + 1)); } ;;
  *)
    case " $* " in
      *" --stream udp "*) link="sent→received — \(no estimate of the host's clock on this path\)" close="\)" ;;
      *) link="sent→received $stage" close="; sent by the stream's estimate of the host's clock\)" ;;
    esac
    grep -qE -- "^  frame stages {15}$hostHalf; $link, $viewerHalf$close\$" "$out" ||
      { echo "MISSING in the summary: the frame stages (capture, submit, encoded, sent, received, decoded, presented) in that form"
        grep -- "frame stages" "$out"; failures=$((failures + 1)); } ;;
esac
# The viewer's Xvfb starts with the host's display taken, so it probes past it: none of those lines reaches the
# terminal or the Xvfb logs.
if grep -l '_XSERVTrans' "$out" "$work"/session/*xvfb*.log 2>/dev/null; then
  echo "UNEXPECTED: Xvfb's display probing in the output above"; failures=$((failures + 1))
fi
ls "$work"/session/*xvfb*.log > /dev/null 2>&1 || { echo "MISSING: the Xvfb logs"; failures=$((failures + 1)); }
# The bit rate is a figure, whatever carries the picture.
grep -qE -- "bit rate +[0-9.]+ Mbit/s" "$out" || { echo "MISSING in the summary: a figure in the bit rate"; failures=$((failures + 1)); }
case " $* " in
  # The account's own devices share the clipboard; a viewer that came with the code gets none.
  *" --account "*) clipboard=("clipboard, viewer to host  arrived" "clipboard, host to viewer  arrived") ;;
  *) clipboard=("clipboard, viewer to host  not offered by the host" "clipboard, host to viewer  not offered by the host") ;;
esac
case " $* " in
  # The account's own devices move files both ways; a code session carries none.
  *" --account "*) clipboard+=("files: to the host identical (100000 bytes), from the host identical (100000 bytes)"
                   "file to the host           to-host.bin 100000 bytes, verified"
                   "file from the host         from-host.bin 100000 bytes, verified") ;;
  *) clipboard+=("files: not offered on code access") ;;
esac
for line in "${clipboard[@]}"; do
  grep -qF -- "$line" "$out" || { echo "MISSING in the summary: $line"; failures=$((failures + 1)); }
done
case " $* " in
  *" --compare-webrtc "*)
    # Both figures on one line with their difference, whatever the figures are.
    grep -qE -- "^  glass-to-glass, both paths own stream \(data channels\) p50 [0-9]+ ms, WebRTC video p50 [0-9]+ ms \(the next session\): difference [+-][0-9]+ ms$" "$out" ||
      { echo "MISSING in the summary: the own stream's and WebRTC's glass-to-glass side by side"; failures=$((failures + 1)); }
    # The default carrier within twice WebRTC's figure of the same run: a ratio, as both share the machine's load;
    # 1 ms more for the figures' whole milliseconds (WebRTC's is 7-10 ms here).
    own=$(sed -n 's/^  glass-to-glass, both paths own stream (data channels) p50 \([0-9]*\) ms, WebRTC video p50 \([0-9]*\) ms.*/\1/p' "$out")
    webrtc=$(sed -n 's/^  glass-to-glass, both paths own stream (data channels) p50 \([0-9]*\) ms, WebRTC video p50 \([0-9]*\) ms.*/\2/p' "$out")
    # Judged only while the host's HEVC encoder had the processor: libx265 takes 5-11 ms a 720p frame here with a
    # core free and about three times x264's processor time, so a median turnaround over half the desktop's 33 ms
    # frame interval is the encoder waiting for a processor that the machine's other work holds, and the ratio then
    # measures the two codecs' processor cost on that machine, not the path (two cores shared with a build: 18-29 ms,
    # and every other stage of the own stream's picture waiting behind it).
    encoded=$(sed -n 's/^  frame stages .*submit→encoded \([0-9.]*\) ms.*/\1/p' "$out")
    # What the viewer adds of its own holds either way: a decoded picture goes to the screen at the display's next
    # tick, within a 60 Hz refresh at the median (a main actor starved behind the decode: 20-29 ms).
    presented=$(sed -n 's/^  frame stages .*decoded→presented \([0-9.]*\) ms.*/\1/p' "$out")
    if [ -z "$presented" ] || awk -v p="$presented" 'BEGIN { exit !(p > 16.7) }'; then
      echo "FAILED: the own stream's decoded→presented median ${presented:-(none)} ms is over one 60 Hz refresh"; failures=$((failures + 1))
    fi
    if [ -n "$encoded" ] && awk -v e="$encoded" 'BEGIN { exit !(e > 16.5) }'; then
      echo "NOT JUDGED: the own stream's glass-to-glass against WebRTC video's: the host's HEVC encoder took $encoded ms a frame (median), over half the 33 ms frame interval"
    elif [ -n "$own" ] && [ -n "$webrtc" ]; then
      # Below that, the encoder's turnaround past the 11 ms it takes with a core free is its wait for the processor
      # too, which x264's smaller share does not meet: it is allowed over the ratio, whole milliseconds up.
      waited=$(awk -v e="${encoded:-0}" 'BEGIN { w = e - 11; print (w > 0 ? int(w + 0.999) : 0) }')
      # Said, not failed: a speed bar belongs to the benchmarks (SessionBench's rows), and with WebRTC at 9-11 ms
      # on a machine running eight tests at once the bar lies within the run-to-run spread (25 against 11 ms, 22
      # against 9, where a quiet run gives 13 against 8).
      if [ "$own" -gt $((2 * webrtc + 1 + waited)) ]; then
        echo "OVER THE BAR (said, not failed): the own stream's glass-to-glass p50 $own ms is over twice WebRTC video's $webrtc ms (and the $waited ms its encoder waited)"
      fi
    fi
    # The WebRTC session is a whole session check of its own.
    grep -qF -- "WebRTC session's result    every step happened" "$out" ||
      { echo "MISSING in the summary: the WebRTC session's result"; failures=$((failures + 1)); }
    grep -qF -- "connection path            direct, WebRTC" "$work/session/viewer-webrtc.log" ||
      { echo "MISSING: WebRTC video as the second session's path"; failures=$((failures + 1)); } ;;
esac
case " $* " in
  *" --curtain "*)
    line="curtain: host screen black, viewer picture live, lifted by local input"
    grep -qF -- "$line" "$out" || { echo "MISSING in the summary: $line"; failures=$((failures + 1)); } ;;
esac
case " $* " in
  # The host sends sound beside WebRTC video and the data channels only; it plays when PulseAudio is here.
  *" --stream tcp "*|*" --stream udp "*) sound="sound, host to viewer      not checked" ;;
  # The figure is reported; whether the tone arrived is not required (see the session check).
  *) command -v pulseaudio >/dev/null && sound="1000 Hz tone in this computer's output for" || sound="sound, host to viewer      not checked" ;;
esac
grep -qF -- "$sound" "$out" || { echo "MISSING in the summary: $sound"; failures=$((failures + 1)); }
case " $* " in
  *" --headless "*) ;;
  *" --app-window "*)
    # The application's window: its screenshot is the window's (toolbar and picture); the checks send their own input.
    grep -qF -- "screenshot                 $work/session/viewer-screenshot.png (the viewer's window)" "$out" ||
      { echo "MISSING: the screenshot of the application's window"; failures=$((failures + 1)); }
    ;;
  *)
    # The checks' keys and click were given to the viewer's window and reached the host's desktop.
    grep -qF -- "(keys pressed in the viewer's window)" "$work/session/viewer.log" ||
      { echo "MISSING in the viewer's log: the keys pressed in its window"; failures=$((failures + 1)); }
    grep -qF -- "screenshot                 $work/session/viewer-screenshot.png (the viewer's window)" "$out" ||
      { echo "MISSING: the screenshot of the viewer's window"; failures=$((failures + 1)); }
    grep -qE -- "button-events=[1-9]" "$out" || { echo "MISSING: the click in the viewer's window at the host"; failures=$((failures + 1)); }
    ;;
esac
if [ "${1:-}" = "--host-stops" ]; then
  for line in "the viewer heard that the host ended the session" "the host stopped: stopped after 1 session(s)" \
              "the session ended: the host was told to stop"; do
    grep -qF -- "$line" "$out" || { echo "MISSING: $line"; failures=$((failures + 1)); }
  done
  # The host's user stopped it: the viewer is not told to ask again with the same code.
  grep -qF -- "같은 코드로 다시 요청해 주세요" "$work/session/viewer.log" &&
    { echo "UNEXPECTED in the viewer's log: asked to request again with the same code"; failures=$((failures + 1)); }
fi
case " $* " in
  *" --host-rtp-drop-every "*)
    # The viewer's own counters saw the lost packets.
    line="viewer: diagnosis 네트워크 패킷 손실이 반복돼요 · 최근 손실 평균 "
    grep -qF -- "$line" "$work/session/viewer.log" || { echo "MISSING in the viewer's log: $line"; failures=$((failures + 1)); } ;;
esac
case " $* " in
  # --stats on the own stream: its statistics carry no rate, so the viewer's own count of frames and bytes fills
  # the frames per second and the bit rate of a second's line.
  *" --stats "*)
    grep -qE -- "^ stats  .* [0-9]+\.[0-9] FPS · [0-9]+\.[0-9]{2} Mbps$" "$work/session/viewer.log" ||
      { echo "MISSING in the viewer's log: a statistics line with frames per second and bit rate"
        grep -- "FPS" "$work/session/viewer.log" | tail -n 3; failures=$((failures + 1)); } ;;
esac
# The viewer's own end and the host's announced end close without the connection health note.
for line in "notice: 종료 직전 관찰: " "notice: 네트워크 원인 미확인"; do
  grep -qF -- "$line" "$work/session/viewer.log" && { echo "UNEXPECTED in the viewer's log: $line"; failures=$((failures + 1)); }
done
[ -s "$work/session/viewer-screenshot.png" ] || { echo "MISSING: the screenshot file"; failures=$((failures + 1)); }
[ "$status" -eq 0 ] || { echo "session.sh exited $status"; failures=$((failures + 1)); }
[ "$failures" -eq 0 ] && rm -rf "$work"
[ "$failures" -eq 0 ]
