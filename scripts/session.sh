#!/usr/bin/env bash
# One complete session on this machine, from built programs:
#   the local services (account, rooms, code) on loopback with their own CA,
#   an X desktop for the host (its own Xvfb unless --display is given) with the
#   test desktop on it, `zorvik host` sharing it, a second X display for the
#   viewer, and `zorvik viewer` connecting by the host's code; the viewer moves
#   the pointer, types, trades clipboard text both ways and reads the frame
#   stamps back, then ends the session and prints the summary. The viewer
#   shows the picture in its window and the checks' pointer moves, click and
#   keys are given to that window through XTEST, as a user at the viewer would.
#   With PulseAudio installed, host and viewer each get a throwaway sound
#   server and the host's desktop plays a tone that the viewer listens for.
#   By the account's route a file of 100000 bytes goes each way: the viewer
#   sends one into the host's received-files folder and takes one from it, and
#   both copies are compared after the session (a code session carries no files).
# Exit 0 only if every step happened.
#
#   scripts/session.sh --build DIR [--seconds S] [--size WxH] [--display NAME] [--work DIR] [--host-stops] [--account]
#                      [--headless] [--stats] [--stream webrtc|channels|udp|tcp] [--curtain] [--fit] [--fit-mirror]
#                      [--viewer-clock-ahead MS] [--host-rtp-drop-every N] [--rtp-repairs-lost] [--app-window] [--noise]
#                      [--desktop-fps N] [--still-after S] [--no-sound]
#                      [--compare-webrtc] [--netns-loss PCT] [--netns-cut MS] [--wire-log]
# --host-stops: the host is stopped (SIGTERM) once the checks are through, and
# the viewer must hear that the host ended the session. --account: host and
# viewer sign in to one account first and the viewer connects by the account's
# route instead of the code. --headless: the viewer opens no window and sends
# the checks' input itself. --stats: the viewer prints the stream's statistics
# every second and shows them over the picture. --stream: how the picture
# comes; by default (channels) as the host's own HEVC stream over the WebRTC
# data channels, shown by the viewer's paced display; webrtc: WebRTC video;
# udp or tcp: the own stream over UDP, or over a direct TLS connection on TCP.
# --curtain: the host covers its screens on connect; once the viewer has a
# picture the host's screen must show black while the viewer reads a second
# of fresh frame stamps back (stamps.txt in the work folder), then one local
# key press (not the viewer's) must lift the cover while the viewer's checks go on.
# --fit: the host's Xvfb runs at 3200x1800 at desktop scale 2 (Xft.dpi 192)
# with an added 2880x1800 mode, and the viewer's window asks for a 1280x800
# desktop: the host must switch its screen to 2880x1800 (1440x900 points)
# while the session runs and give 3200x1800 back after it. Without --fit the
# summary prints the host's answer to the viewer's fit request.
# --fit-mirror: as --fit, on an Xvfb whose frame buffer can grow to
# 4096x3200 (its screen set to 3200x1800): the display helper makes a
# 3600x2250 virtual display that the screen mirrors during the session.
# --app-window: the viewer shows the application's remote-desktop window
# (toolbar, card, banners) and sends the checks' input itself, as headless.
# --viewer-clock-ahead MS: the viewer's wall clock runs MS milliseconds ahead
# of the host's (a preloaded test library shifts it); with --seconds beyond the
# host's 15 s heartbeat time-out the session must stay up all the same.
# --host-rtp-drop-every N: the host's every N-th outgoing RTP datagram is lost
# on its way (a preloaded test library drops it), as on a lossy network; with
# --stream webrtc the viewer's window must name the packet loss.
# --rtp-repairs-lost: with --host-rtp-drop-every, retransmissions are lost as
# well, so a loss can stay unrepaired and only a new key frame mends it.
# --netns-loss PCT: the viewer runs in a network namespace of its own, joined
# to the host's by a veth pair with private addresses (the whole session runs
# in a user namespace of its own; the services reach the viewer's loopback
# through a socket file); once the checks' input is through, nftables drops
# PCT % of the UDP datagrams the host sends the viewer, at random. The summary
# counts them. Needs unshare, ip, nft and socat, and a kernel that lets a user
# namespace make veth links and nf_tables rules.
# --netns-cut MS: the same two namespaces; once the checks' results are back
# at the viewer, nftables drops every UDP datagram the host sends
# the viewer for MS milliseconds (a cut of the path), then none. The summary
# gives how long the rule really stood; its longest picture gap then holds the
# cut and the recovery after it.
# --wire-log (with --netns-loss or --netns-cut): every UDP datagram the
# veth's two ends receive is written down (wire-viewer.txt, wire-host.txt in
# the work folder: monotonic seconds, source, destination, payload bytes), and
# the summary gives the longest time the viewer's end saw no datagram over
# 1000 bytes from the host, with how many smaller ones came meanwhile: a
# picture gap that the wire shows too is the sender's or the path's, one it
# does not is the viewer's.
# --noise: the test desktop draws fresh random pixels under its picture in
# every frame, the hardest picture to encode.
# --desktop-fps N: the test desktop's picture moves N times a second (1 to 120;
# 30 by default), for sessions at a higher frame rate.
# --still-after S: from S seconds after it starts the test desktop draws a new
# picture only when input or the clipboard changed something: a still screen,
# whose rests the summary counts as still, not frozen.
# --no-sound: no sound servers and no tone, whatever the stream (TCP and UDP
# carry no sound anyway), so that a data-channel or WebRTC session's picture
# can be set beside theirs with nothing else sharing the machine.
# --compare-webrtc (with --account and an own stream): once the session has
# ended, the same viewer connects to the same host once more with WebRTC video
# for as long, and the summary sets the two glass-to-glass p50 figures side by
# side with their difference.
set -u
sessionArgs=("$@")

build="" seconds=15 display="" work="" hostStops=0 route=code size=1280x720 stream=channels viewerMode=() curtain=0 fit=0 fitMirror=0 clockAhead=0 rtpDropEvery=0 dropTypes=102,111 dropOthers=0 desktopArgs=() desktopFPS=30 compare=0 netnsLoss=0 netnsCut=0 sound=1 wireLog=0
while [ $# -gt 0 ]; do
  case "$1" in
    --build) build=$2; shift 2 ;;
    --seconds) seconds=$2; shift 2 ;;
    --size) size=$2; shift 2 ;;
    --display) display=$2; shift 2 ;;
    --work) work=$2; shift 2 ;;
    --host-stops) hostStops=1; shift ;;
    --account) route=account; shift ;;
    --headless) viewerMode+=(--headless); shift ;;
    --stats) viewerMode+=(--stats); shift ;;
    --app-window) viewerMode+=(--app-window); shift ;;
    --curtain) curtain=1; shift ;;
    --noise) desktopArgs+=(--noise); shift ;;
    --still-after)
      case "${2:-}" in ''|*[!0-9]*) echo "session.sh: --still-after expects a whole number of seconds" >&2; exit 2 ;; esac
      desktopArgs+=(--still-after "$2"); shift 2 ;;
    --desktop-fps)
      case "${2:-}" in ''|*[!0-9]*) echo "session.sh: --desktop-fps expects a whole number from 1 to 120" >&2; exit 2 ;; esac
      [ "$2" -ge 1 ] && [ "$2" -le 120 ] || { echo "session.sh: --desktop-fps expects a whole number from 1 to 120" >&2; exit 2; }
      desktopArgs+=(--fps "$2"); desktopFPS=$2; shift 2 ;;
    --rtp-repairs-lost) dropOthers=1; shift ;;
    --fit) fit=1; shift ;;
    --fit-mirror) fit=1; fitMirror=1; shift ;;
    --compare-webrtc) compare=1; shift ;;
    --no-sound) sound=0; shift ;;
    --viewer-clock-ahead) clockAhead=$2; shift 2 ;;
    --host-rtp-drop-every) rtpDropEvery=$2; shift 2 ;;
    --netns-loss)
      case "${2:-}" in ''|*[!0-9]*) echo "session.sh: --netns-loss expects a whole percentage from 1 to 99" >&2; exit 2 ;; esac
      [ "$2" -ge 1 ] && [ "$2" -le 99 ] || { echo "session.sh: --netns-loss expects a whole percentage from 1 to 99" >&2; exit 2; }
      netnsLoss=$2; shift 2 ;;
    --netns-cut)
      case "${2:-}" in ''|*[!0-9]*) echo "session.sh: --netns-cut expects milliseconds from 1 to 10000" >&2; exit 2 ;; esac
      [ "$2" -ge 1 ] && [ "$2" -le 10000 ] || { echo "session.sh: --netns-cut expects milliseconds from 1 to 10000" >&2; exit 2; }
      netnsCut=$2; shift 2 ;;
    --wire-log) wireLog=1; shift ;;
    --stream)
      case "${2:-}" in webrtc|channels|udp|tcp) stream=$2 ;; *) echo "session.sh: --stream expects webrtc, channels, udp or tcp" >&2; exit 2 ;; esac
      shift 2 ;;
    --help)
      sed -n '2,/^set -u$/{/^#/p}' "$0" | sed 's/^# \{0,1\}//'; exit 0 ;;
    *) echo "session.sh: unexpected argument \"$1\"" >&2; exit 2 ;;
  esac
done
[ -n "$build" ] || { echo "session.sh: --build DIR is needed" >&2; exit 2; }
if [ "$compare" -eq 1 ]; then
  [ "$stream" != webrtc ] || { echo "session.sh: --compare-webrtc compares an own stream with WebRTC video; leave out --stream webrtc" >&2; exit 2; }
  [ "$route" = account ] && [ "$hostStops" -eq 0 ] && [ "$rtpDropEvery" -eq 0 ] && [ "$fit" -eq 0 ] && [ "$curtain" -eq 0 ] ||
    { echo "session.sh: --compare-webrtc needs --account, and none of --host-stops, --host-rtp-drop-every, --fit and --curtain" >&2; exit 2; }
fi
# The comparison's viewer: the same window and options, with WebRTC video and without the media library.
compareMode=(${viewerMode[@]+"${viewerMode[@]}"} --stream webrtc)
viewerMode+=(--stream "$stream")
# The viewer also lists the host's media library locations.
viewerMode+=(--browse "")
case "$seconds" in ''|*[!0-9]*) echo "session.sh: --seconds expects whole seconds" >&2; exit 2 ;; esac
case "$clockAhead" in ''|*[!0-9]*) echo "session.sh: --viewer-clock-ahead expects milliseconds" >&2; exit 2 ;; esac
case "$rtpDropEvery" in ''|*[!0-9]*|1) echo "session.sh: --host-rtp-drop-every expects a whole number of 2 or more" >&2; exit 2 ;; esac
netns=0
{ [ "$netnsLoss" -gt 0 ] || [ "$netnsCut" -gt 0 ]; } && netns=1
[ "$wireLog" -eq 0 ] || [ "$netns" -eq 1 ] || { echo "session.sh: --wire-log needs --netns-loss or --netns-cut" >&2; exit 2; }
if [ "$netns" -eq 1 ]; then
  [ "$rtpDropEvery" -eq 0 ] && [ "$compare" -eq 0 ] ||
    { echo "session.sh: --netns-loss goes without --host-rtp-drop-every and --compare-webrtc" >&2; exit 2; }
  for tool in unshare nsenter ip nft socat ss; do
    command -v "$tool" >/dev/null || { echo "session.sh: --netns-loss needs $tool (util-linux, iproute2, nftables, socat)" >&2; exit 1; }
  done
  if [ -z "${ZORVIK_SESSION_NETNS:-}" ]; then
    # Everything from here on in a network namespace of its own: the host's side. A user namespace gives
    # it to any user, but there even root lacks the machine's CAP_SYS_NICE, and the host and the viewer
    # could not raise their picture and sound threads as they do outside it: root needs none.
    userNS=(-r)
    [ "$(id -u)" -eq 0 ] && userNS=()
    exec unshare ${userNS[@]+"${userNS[@]}"} -n env ZORVIK_SESSION_NETNS=1 bash "$0" "${sessionArgs[@]}"
  fi
  ip link set lo up || { echo "session.sh: the loopback link of the host's namespace did not come up" >&2; exit 1; }
fi
[[ "$size" =~ ^[0-9]+x[0-9]+$ ]] || { echo "session.sh: --size expects WIDTHxHEIGHT" >&2; exit 2; }
if [ "$fit" -eq 1 ]; then
  [ -z "$display" ] || { echo "session.sh: --fit runs its own Xvfb for the host; leave out --display" >&2; exit 2; }
  command -v xrdb >/dev/null && command -v xrandr >/dev/null && command -v xdpyinfo >/dev/null ||
    { echo "session.sh: --fit needs xrdb, xrandr and xdpyinfo (x11-xserver-utils, x11-utils)" >&2; exit 1; }
  size=3200x1800
  viewerMode+=(--window 1280x800)
  # The fitted screen: a mode of the screen, or the helper's virtual display it mirrors.
  fitExpected=2880x1800
  [ "$fitMirror" -eq 1 ] && fitExpected=3600x2250
fi
[ -d "$build" ] && build=$(cd "$build" && pwd)
zorvik=$build/Zorvik/zorvik
services=$build/testing/zorvik-local-services
desktop=$build/testing/zorvik-test-desktop
for program in "$zorvik" "$services" "$desktop"; do
  [ -x "$program" ] || { echo "session.sh: $program is not built" >&2; exit 1; }
done
command -v Xvfb >/dev/null || [ -n "$display" ] || { echo "session.sh: Xvfb is not installed" >&2; exit 1; }

. "$(dirname "${BASH_SOURCE[0]}")/../testing/process-test-lib.sh"
scriptsDir=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
[ -n "$work" ] || work=$(mktemp -d "${TMPDIR:-/tmp}/zorvik-session-XXXXXX")
mkdir -p "$work" && work=$(cd "$work" && pwd) || exit 1
# Everything starts in the work folder, so that a process left there after the cleanup is found.
cd "$work" || exit 1
here=$(pwd -P)
private_runtime
step() { printf '%-8s %s\n' "[$(( $(date +%s) - start ))s]" "$*"; }
start=$(date +%s)
trap 'exit 130' INT TERM

# Waits while the program $1 runs, at most $2 seconds by the clock, or until
# the file $3 holds the pattern $4.
wait_while_running() {
  local pid=$1 until=$((SECONDS + $2)) file=${3:-} pattern=${4:-}
  while kill -0 "$pid" 2>/dev/null && [ "$SECONDS" -lt "$until" ]; do
    [ -n "$file" ] && grep -q -- "$pattern" "$file" 2>/dev/null && return 0
    sleep 0.1
  done
}

fail() { step "FAILED: $*"; for f in "$work"/*.log; do echo "--- $(basename "$f")"; quiet_xvfb < "$f" | tail -n 25; done; exit 1; }

# An Xvfb on a display number it picks itself, in the network namespace of
# the process $3 if given; sets xdisplay to ":N".
xvfb() { start_xvfb ${3:+--in "$3"} "$work/$1.display" "$work/$1.log" "$2" -noreset; }

# A throwaway PulseAudio server with one null sink (its default), on a socket
# in the work folder; sets pulseServer to its address. Not in a subshell either.
pulse() {
  local name=$1 dir="$work/$1"
  mkdir -p "$dir/runtime" && chmod 700 "$dir" "$dir/runtime"
  HOME=$dir XDG_RUNTIME_DIR=$dir/runtime ${deathsig[@]+"${deathsig[@]}"} pulseaudio -n --daemonize=no --system=false --exit-idle-time=-1 \
    --use-pid-file=no --disable-shm=yes --log-target="file:$dir/server.log" \
    -L "module-null-sink sink_name=$name" -L "module-native-protocol-unix socket=$dir/native auth-anonymous=1" \
    > "$work/$name.log" 2>&1 &
  pids+=($!)
  for _ in $(seq 1 100); do
    if [ -S "$dir/native" ]; then pulseServer="unix:$dir/native"; return 0; fi
    sleep 0.1
  done
  return 1
}

# 1. The services.
start_services "$work/services" --approve-sign-ins-as "Zorvik user" || fail "the local services did not start"
step "local services on $origin (account, rooms and code; their own test CA)"

# The viewer's network namespace: a veth pair to the host's, and the services'
# port on its loopback, carried through a socket file to the host's loopback.
viewerNet=()
if [ "$netns" -eq 1 ]; then
  ${deathsig[@]+"${deathsig[@]}"} unshare -n sleep infinity &
  viewerNS=$!
  pids+=($viewerNS)
  for _ in $(seq 1 50); do
    [ "$(readlink /proc/$viewerNS/ns/net 2>/dev/null)" != "$(readlink /proc/$$/ns/net)" ] && break
    sleep 0.1
  done
  viewerNet=(nsenter -t "$viewerNS" -n)
  ip link add name zv-host type veth peer name zv-viewer netns "$viewerNS" > "$work/netns.log" 2>&1 &&
    ip addr add 10.88.0.1/24 dev zv-host && ip link set zv-host up &&
    "${viewerNet[@]}" sh -c 'ip link set lo up && ip addr add 10.88.0.2/24 dev zv-viewer && ip link set zv-viewer up' >> "$work/netns.log" 2>&1 ||
    fail "the veth pair between the host's and the viewer's namespaces could not be made"
  # The loss rule comes later; the counter here counts every datagram towards the viewer.
  nft -f - >> "$work/netns.log" 2>&1 <<'RULES' || fail "nftables refused the loss table"
table inet zorvik_loss {
  chain towards_viewer {
    type filter hook output priority 0;
    oifname "zv-host" meta l4proto udp counter
  }
}
RULES
  port=${origin##*:}
  ${deathsig[@]+"${deathsig[@]}"} socat "UNIX-LISTEN:$work/services.socket,fork" "TCP:127.0.0.1:$port" > "$work/bridge-host.log" 2>&1 &
  pids+=($!)
  ${deathsig[@]+"${deathsig[@]}"} "${viewerNet[@]}" socat "TCP-LISTEN:$port,bind=127.0.0.1,reuseaddr,fork" "UNIX-CONNECT:$work/services.socket" > "$work/bridge-viewer.log" 2>&1 &
  pids+=($!)
  for _ in $(seq 1 50); do
    [ -S "$work/services.socket" ] && [ -n "$("${viewerNet[@]}" ss -Hltn "sport = :$port")" ] && break
    sleep 0.1
  done
  [ -S "$work/services.socket" ] && [ -n "$("${viewerNet[@]}" ss -Hltn "sport = :$port")" ] || fail "the services' bridge into the viewer's namespace did not start"
  step "viewer's network namespace: veth 10.88.0.1 (host) - 10.88.0.2 (viewer), the services on its loopback through $work/services.socket"
  if [ "$wireLog" -eq 1 ]; then
    recorder=$scriptsDir/wire-recorder.py
    ${deathsig[@]+"${deathsig[@]}"} "${viewerNet[@]}" python3 "$recorder" zv-viewer "$work/wire-viewer.txt" 2> "$work/wire-viewer.log" &
    pids+=($!)
    ${deathsig[@]+"${deathsig[@]}"} python3 "$recorder" zv-host "$work/wire-host.txt" 2> "$work/wire-host.log" &
    pids+=($!)
    for _ in $(seq 1 300); do [ -e "$work/wire-viewer.txt" ] && [ -e "$work/wire-host.txt" ] && break; sleep 0.1; done
    [ -e "$work/wire-viewer.txt" ] && [ -e "$work/wire-host.txt" ] || fail "the wire recorders did not start"
    step "wire recorders on both ends of the veth: $work/wire-viewer.txt, $work/wire-host.txt"
  fi
fi

# Sound: a PulseAudio server each for the host and the viewer (each its own
# null sink), when PulseAudio is installed; the test desktop plays a tone into
# the host's, and the viewer's checks listen for it in the viewer's output.
hostEnv=(env) viewerEnv=(env) toneArgs=() expectArgs=()
case "$sound:$stream" in
  *:tcp|*:udp) step "sound: none, the host sends sound only beside WebRTC video or the data channels" ;;
  0:*) step "sound: none (--no-sound)" ;;
  *)
    if ! command -v pulseaudio >/dev/null; then
      step "sound: PulseAudio is not installed; the session runs without sound"
    elif pulse host-pulse && hostServer=$pulseServer && pulse viewer-pulse; then
      hostEnv=(env "PULSE_SERVER=$hostServer") viewerEnv=(env "PULSE_SERVER=$pulseServer")
      toneArgs=(--tone 1000) expectArgs=(--expect-tone 1000)
      step "sound: PulseAudio servers for the host and the viewer; the host's desktop plays a 1000 Hz tone"
    else
      fail "PulseAudio did not start"
    fi ;;
esac

# Each side keeps its transfer journals in a data folder of its own.
hostEnv+=("XDG_DATA_HOME=$work/host-data") viewerEnv+=("XDG_DATA_HOME=$work/viewer-data")
# The host's home is its own: the display helper it starts for a fit allows one display of each kind
# to a user by a lock in that home, and a helper of another session on this machine would hold it.
mkdir -p "$work/host-home" && chmod 700 "$work/host-home"
# The services are on loopback: each side's peer gathers on its end of the veth instead of 127.0.0.1.
[ "$netns" -eq 1 ] && hostEnv+=("ZORVIK_TEST_PEER_ADDRESSES=10.88.0.1") viewerEnv+=("ZORVIK_TEST_PEER_ADDRESSES=10.88.0.2")
if [ "$clockAhead" -gt 0 ]; then
  # Only the viewer's wall clock runs ahead; its input stamps must still be on the host's clock.
  skew=$build/testing/libzorvik-clock-ahead.so
  [ -f "$skew" ] || { echo "session.sh: $skew is not built" >&2; exit 1; }
  # A sanitized build's runtime must otherwise come first in the library list.
  viewerEnv+=("LD_PRELOAD=$skew" "ZORVIK_TEST_CLOCK_AHEAD_MS=$clockAhead"
              "ASAN_OPTIONS=${ASAN_OPTIONS:+$ASAN_OPTIONS:}verify_asan_link_order=0")
fi
if [ "$rtpDropEvery" -gt 0 ]; then
  # Only what the host sends is lost: the viewer's counters of the picture it receives see it. Of the
  # host's payload types only H.264 and Opus lose datagrams: their retransmissions repair each loss
  # (with --rtp-repairs-lost every retransmission is lost instead).
  # The loss begins once the checks' input is through (the file below), as a network that turns bad.
  loss=$build/testing/libzorvik-rtp-loss.so
  [ -f "$loss" ] || { echo "session.sh: $loss is not built" >&2; exit 1; }
  hostEnv+=("LD_PRELOAD=$loss" "ZORVIK_TEST_RTP_DROP_EVERY=$rtpDropEvery" "ZORVIK_TEST_RTP_DROP_TYPES=$dropTypes" "ZORVIK_TEST_RTP_DROP_OTHERS=$dropOthers" "ZORVIK_TEST_RTP_DROP_WHILE=$work/rtp-loss-on"
            "ASAN_OPTIONS=${ASAN_OPTIONS:+$ASAN_OPTIONS:}verify_asan_link_order=0")
fi
# A file each way: from-host.bin waits in the host's received-files folder, to-host.bin is the viewer's.
# 12 whole chunks of 8192 bytes and a short last one. A transfer goes a chunk per acknowledgement, so its size
# is its time, and each round trip passes a dozen thread hand-offs that a loaded machine stretches.
mkdir -p "$work/host-files" "$work/viewer-send" "$work/viewer-files"
fileBytes=100000
head -c "$fileBytes" /dev/urandom > "$work/host-files/from-host.bin"
head -c "$fileBytes" /dev/urandom > "$work/viewer-send/to-host.bin"
fileArgs=()
[ "$route" = account ] && fileArgs=(--send "$work/viewer-send/to-host.bin" --get from-host.bin --files-dir "$work/viewer-files")

# 2. The host's desktop.
if [ -z "$display" ] && [ "$fitMirror" -eq 1 ]; then
  # Xvfb's screen never grows past the frame buffer it started with.
  xvfb host-xvfb 4096x3200 || fail "Xvfb for the host did not start"
  display=$xdisplay
  step "host desktop: Xvfb $display with a frame buffer of 4096x3200"
elif [ -z "$display" ]; then
  xvfb host-xvfb "$size" || fail "Xvfb for the host did not start"
  display=$xdisplay
  step "host desktop: Xvfb $display at $size"
else
  step "host desktop: the given display $display"
fi
"${hostEnv[@]}" "$desktop" --display "$display" ${toneArgs[@]+"${toneArgs[@]}"} ${desktopArgs[@]+"${desktopArgs[@]}"} > "$work/desktop.log" 2>&1 &
pids+=($!)
wait_for "$work/desktop.log" 100 "window mapped" || fail "the test desktop did not start"
step "test desktop: a clock, a moving block and a frame stamp on $display, $desktopFPS frames a second"
if [ "$fit" -eq 1 ]; then
  # After the desktop connected: an Xvfb without clients resets and forgets resources and new modes.
  echo "Xft.dpi: 192" | xrdb -display "$display" -merge || fail "xrdb could not set Xft.dpi on $display"
  xrandr --display "$display" --newmode 2880x1800 483.25 2880 3112 3424 3968 1800 1803 1809 1865 -hsync +vsync &&
    xrandr --display "$display" --addmode screen 2880x1800 || fail "xrandr could not add a 2880x1800 mode on $display"
  if [ "$fitMirror" -eq 1 ]; then
    # The test desktop's window keeps the frame buffer's size, so it covers a screen that grows.
    xrandr --display "$display" --newmode 3200x1800 492.00 3200 3456 3800 4400 1800 1803 1808 1865 -hsync +vsync &&
      xrandr --display "$display" --addmode screen 3200x1800 &&
      xrandr --display "$display" --output screen --mode 3200x1800 --fb 3200x1800 ||
      fail "xrandr could not set the host's screen to 3200x1800"
  fi
  step "host desktop scale 2 (Xft.dpi 192), modes 3200x1800 and 2880x1800"
fi

# Both devices sign in to one account (the services approve every browser sign-in).
if [ "$route" = account ]; then
  for end in host viewer; do
    mkdir -p "$work/$end" && chmod 700 "$work/$end"
    net=()
    [ "$end" = viewer ] && net=(${viewerNet[@]+"${viewerNet[@]}"})
    ZORVIK_KEYCHAIN_DIR=$work/$end/keychain ZORVIK_DEFAULTS_FILE=$work/$end/defaults.json \
      ZORVIK_INFO_PLIST=$work/services/Info.json ${net[@]+"${net[@]}"} "$zorvik" account login --no-browser > "$work/$end-login.log" 2>&1 ||
      fail "the $end could not sign in"
  done
  step "host and viewer signed in to one account"
fi

# 3. The host, answering its approval prompt through a pipe.
mkfifo "$work/answers"
curtainArgs=() stampArgs=()
# A second of the test desktop's frames at its rate, and never fewer than 10.
stampsUnderCover=$(( desktopFPS > 10 ? desktopFPS : 10 ))
[ "$curtain" -eq 1 ] && curtainArgs=(--curtain-on-connect on) stampArgs=(--stamp-log "$work/stamps.txt")
# The host covers its screen only on a session known to be unlocked: a
# stand-in logind on a private bus gives the host's display one (no login
# session holds this Xvfb).
${deathsig[@]+"${deathsig[@]}"} "$build/testing/zorvik-fake-logind" > "$work/logind.out" 2> "$work/logind.log" &
pids+=($!)
wait_for "$work/logind.out" 100 "^export DBUS_SYSTEM_BUS_ADDRESS=" || fail "the stand-in logind did not start"
hostEnv+=("DBUS_SYSTEM_BUS_ADDRESS=$(sed -n "s/^export DBUS_SYSTEM_BUS_ADDRESS='\(.*\)'\$/\1/p" "$work/logind.out")")
"${hostEnv[@]}" "HOME=$work/host-home" "$zorvik" host --display "$display" --services "$origin" --state "$work/host" --name "Zorvik test host" --sessions $((1 + compare)) --media-read on ${curtainArgs[@]+"${curtainArgs[@]}"} \
  --files-folder "$work/host-files" --file-access read,write \
  < "$work/answers" > "$work/host.log" 2>&1 &
host=$!
pids+=($host)
exec 3>"$work/answers"
wait_for "$work/host.log" 300 "code to enter on the viewer" || fail "the host got no code"
code=$(sed -n 's/.*code to enter on the viewer: //p' "$work/host.log" | head -n 1)
step "zorvik host shares $display; its code is $code"
routeArgs=(--code "$code")
if [ "$route" = account ]; then
  wait_for "$work/host.log" 300 "route published to the account" || fail "the host did not publish its account route"
  hostDevice=$(sed -n 's/^host: device //p' "$work/host.log" | head -n 1)
  routeArgs=(--account --host "$hostDevice")
  step "the host's route is published to the account (device $hostDevice)"
fi

# 4. The viewer, on a display of its own (its window and clipboard are not the host's).
# In the viewer's own namespace, if it has one: its clients there reach it by its abstract socket.
xvfb viewer-xvfb 1280x800 ${viewerNS:-} || fail "Xvfb for the viewer did not start"
viewerDisplay=$xdisplay
# The session lasts --seconds after its first frame, and on while this script's own steps beside it (the curtain's,
# the clipboard's, the path's) are not through, which a loaded machine stretches: the viewer ends once the script
# leaves its end file, two minutes later at the most. A stopped host ends it otherwise.
if [ "$hostStops" -eq 1 ]; then viewerTime=(--seconds 600); else viewerTime=(--seconds $((seconds + 120)) --end-file "$work/viewer-end"); fi
${viewerNet[@]+"${viewerNet[@]}"} "${viewerEnv[@]}" "$zorvik" viewer "${routeArgs[@]}" ${viewerMode[@]+"${viewerMode[@]}"} ${expectArgs[@]+"${expectArgs[@]}"} ${fileArgs[@]+"${fileArgs[@]}"} --services "$origin" --state "$work/viewer" --name "Zorvik test viewer" \
  --display "$viewerDisplay" "${viewerTime[@]}" --session-check --screenshot "$work/viewer-screenshot.png" ${stampArgs[@]+"${stampArgs[@]}"} \
  > "$work/viewer.log" 2>&1 &
viewer=$!
pids+=($viewer)
if [ "$route" = account ]; then
  step "zorvik viewer connects by the account's route (its own display $viewerDisplay)"
else
  step "zorvik viewer asks with the code (its own display $viewerDisplay)"
  wait_for "$work/host.log" 300 "asks to connect" || fail "the host was not asked"
  echo once >&3
  step "the host's user answers the prompt: approve once"
fi
# The viewer's own line, not the summary's "time to first frame"; a viewer that ended has no picture to wait for.
# The viewer gives up by itself when no picture comes; the bound here is only the ceiling over it.
wait_while_running "$viewer" 240 "$work/viewer.log" "^viewer: first frame"
grep -q "^viewer: first frame" "$work/viewer.log" || fail "the viewer got no picture"
firstFrameMS=$(date +%s%3N)
step "$(sed -n 's/^viewer: first frame/first frame/p' "$work/viewer.log" | head -n 1)"

# The screen's size as the X server has it now.
screen_size() { xdpyinfo -display "$display" 2>/dev/null | sed -n 's/^ *dimensions: *\([0-9]*x[0-9]*\) pixels.*/\1/p'; }
fitBefore="" fitDuring=""
if [ "$fit" -eq 1 ]; then
  fitBefore=$size
  # The host's answers name the display; its restores name their reason.
  wait_for "$work/host.log" 300 "^host: display fit: [a-z]* display=" || fail "the host answered no display fit"
  answer=$(grep '^host: display fit: [a-z]* display=' "$work/host.log" | head -n 1 | sed 's/^host: //')
  [[ "$answer" == "display fit: matched display="* ]] || fail "the host did not fit its display: $answer"
  wait_for "$work/viewer.log" 300 "^viewer: display fit: " || fail "the viewer heard no display-fit answer"
  fitDuring=$(screen_size)
  step "$answer; the host's screen is $fitDuring; the viewer heard \"$(sed -n 's/^viewer: display fit: //p' "$work/viewer.log" | head -n 1)\""
fi

# The curtain: black on the host's screen, lifted by a key pressed at the host.
curtainLine=""
if [ "$curtain" -eq 1 ]; then
  wait_for "$work/host.log" 100 "curtain_revealed" || fail "the host did not cover its screen on connect"
  covered=$("$desktop" --display "$display" --root-screenshot "$work/host-covered.png") || fail "no picture of the host's screen"
  black=$(sed -n 's/.*: \([0-9.]*\) % black$/\1/p' <<< "$covered")
  awk -v b="$black" 'BEGIN { exit !(b >= 95) }' || fail "the covered host screen is not black ($covered)"
  step "host screen covered: $covered"
  # The viewer's picture stays live under the cover: fresh stamps, drawn and decoded after the cover was seen, come
  # back before the local key, and the screen is still black once they have. A frozen picture brings none; a loaded
  # machine only slows them: 20 s without a new one is a freeze, and the minute by the clock bounds a trickle.
  coveredFrom=$(date +%s%3N) coverLimit=$((SECONDS + 60)) fresh=0 seen=0 seenAt=$SECONDS
  while :; do
    fresh=$(awk -v from="$coveredFrom" '$1 >= from && $3 >= from { n++ } END { print n + 0 }' "$work/stamps.txt" 2>/dev/null)
    fresh=${fresh:-0}
    [ "$fresh" -ge "$stampsUnderCover" ] && break
    [ "$fresh" -gt "$seen" ] && seen=$fresh seenAt=$SECONDS
    kill -0 "$viewer" 2>/dev/null || fail "the viewer ended under the curtain with $fresh fresh frame stamps read back"
    [ $((SECONDS - seenAt)) -lt 20 ] && [ "$SECONDS" -lt "$coverLimit" ] ||
      fail "the viewer's picture did not stay live under the curtain: $fresh fresh frame stamps read back, $stampsUnderCover needed"
    sleep 0.1
  done
  covered=$("$desktop" --display "$display" --root-screenshot "$work/host-covered-after.png") || fail "no picture of the host's screen"
  black=$(sed -n 's/.*: \([0-9.]*\) % black$/\1/p' <<< "$covered")
  awk -v b="$black" 'BEGIN { exit !(b >= 95) }' || fail "the host screen was uncovered before the local key ($covered)"
  step "the viewer read $fresh fresh frame stamps back under the cover in $(( $(date +%s%3N) - coveredFrom )) ms; the host screen is still black"
  "$desktop" --display "$display" --local-key > "$work/local-key.log" 2>&1 || fail "the local key could not be pressed"
  wait_for "$work/host.log" 100 "curtain_dismissed_locally" || fail "a local key did not lift the curtain"
  # The covers are unmapped when the host says so; the desktop's window then repaints what they hid. The first
  # picture usually shows it; a loaded machine may need a few, and the clock bounds them rather than a count.
  lifted="" shots=0 liftedFrom=$SECONDS
  while :; do
    lifted=$("$desktop" --display "$display" --root-screenshot "$work/host-lifted.png") || fail "no picture of the host's screen"
    shots=$((shots + 1))
    black=$(sed -n 's/.*: \([0-9.]*\) % black$/\1/p' <<< "$lifted")
    awk -v b="$black" 'BEGIN { exit !(b < 50) }' && break
    [ $((SECONDS - liftedFrom)) -lt 10 ] || fail "the host screen stayed black for 10 s after the local key ($lifted, $shots pictures)"
    sleep 0.1
  done
  step "a local key lifted the curtain: $lifted (picture $shots after the host uncovered)"
  curtainLine=covered
fi

# Another program copies on the host (xclip): the host sends the text by
# itself and the viewer's display comes to hold it; nothing asks for it. A
# loaded machine only delays it: the minute's ceiling is for a hang.
if [ "$route" = account ] && command -v xclip >/dev/null; then
  copied="copied on the host with xclip $$"
  printf '%s' "$copied" | DISPLAY=$display xclip -quiet -selection clipboard -i > "$work/xclip.log" 2>&1 &
  pids+=($!)
  held=""
  copiedAt=$SECONDS
  while [ $((SECONDS - copiedAt)) -lt 60 ]; do
    sleep 0.1
    held=$(DISPLAY=$viewerDisplay ${viewerNet[@]+"${viewerNet[@]}"} timeout 5 xclip -o -selection clipboard 2>/dev/null) && [ "$held" = "$copied" ] && break
  done
  [ "$held" = "$copied" ] || fail "the host's copied text did not reach the viewer's clipboard within $((SECONDS - copiedAt)) s (it holds \"$held\")"
  step "xclip copied \"$copied\" on the host: the viewer's clipboard held it after $((SECONDS - copiedAt)) s"
fi

if [ "$rtpDropEvery" -gt 0 ]; then
  # The pointer and keys first, on a clean path; then the path turns lossy while the session runs.
  wait_for "$work/viewer.log" 300 "typed \"" || fail "the checks did not get through"
  touch "$work/rtp-loss-on"
  step "the path from the host loses every ${rtpDropEvery}th video and sound datagram from now on"
  # The diagnosis needs a few seconds of lossy statistics.
  wait_for "$work/viewer.log" 300 "^viewer: diagnosis " || fail "the viewer named no diagnosis of the lossy path"
  step "$(sed -n 's/^viewer: diagnosis /the viewer diagnosed: /p' "$work/viewer.log" | head -n 1)"
fi
if [ "$netnsLoss" -gt 0 ]; then
  wait_for "$work/viewer.log" 300 "typed \"" || fail "the checks did not get through"
  nft add rule inet zorvik_loss towards_viewer oifname "zv-host" meta l4proto udp numgen random mod 100 '<' "$netnsLoss" counter drop ||
    fail "nftables refused the loss rule"
  step "nftables drops $netnsLoss % of the host's UDP datagrams towards the viewer from now on"
fi
if [ "$netnsCut" -gt 0 ]; then
  # The cut comes once the checks' results are back, so that it neither holds them up nor meets a picture still
  # settling after the checks' input.
  wait_for "$work/viewer.log" 300 "^viewer: the checks' results are in" || fail "the checks' results did not come back"
  nft add counter inet zorvik_loss cut || fail "nftables refused the cut's counter"
  cutHandle=$(nft --echo --handle add rule inet zorvik_loss towards_viewer oifname "zv-host" meta l4proto udp counter name cut drop |
    sed -n 's/.*# handle \([0-9]*\).*/\1/p')
  [ -n "$cutHandle" ] || fail "nftables refused the cut rule"
  # On a loaded machine the rule can stand well past MS: its real span is timed, from the moment the rule is in
  # place to the moment it is gone, so the way back is measured from the cut's real end.
  cutFrom=$(date +%s%N)
  step "nftables cuts the host's UDP datagrams towards the viewer for $netnsCut ms"
  sleep "$(awk -v ms="$netnsCut" 'BEGIN { printf "%.3f", ms / 1000 }')"
  nft delete rule inet zorvik_loss towards_viewer handle "$cutHandle" || fail "nftables kept the cut rule"
  cutSpan=$(( ($(date +%s%N) - cutFrom) / 1000000 ))
  cutCount=$(nft list counter inet zorvik_loss cut 2>/dev/null | sed -n 's/.*packets \([0-9]*\) .*/\1/p')
  step "the cut ended"
fi
# 5. The session runs its checks and ends by itself (or the host's user stops the host).
if [ "$hostStops" -eq 0 ]; then
  while [ $(( $(date +%s%3N) - firstFrameMS )) -lt $(( seconds * 1000 )) ] && kill -0 "$viewer" 2>/dev/null; do sleep 0.1; done
  touch "$work/viewer-end"
fi
if [ "$hostStops" -eq 1 ]; then
  wait_for "$work/viewer.log" 300 "typed \"" || fail "the checks did not get through"
  # The typed keys are still on their way when the viewer has pressed the last one.
  wait_for "$work/desktop.log" 300 "typed \"" || fail "the host's window did not receive the typed line"
  if [ "$route" = account ]; then
    # The account's own devices share the clipboard; a code session carries none.
    wait_for "$work/viewer.log" 300 "clipboard text from the host" || fail "the checks did not get through"
    wait_for "$work/viewer.log" 300 "another program copied" || fail "the checks did not get through"
    wait_for "$work/viewer.log" 300 "clipboard text to the host" || fail "the viewer did not pass the copied text on"
  fi
  # Stopped only once the viewer has read back what its summary needs (the typed text, the pointer's round trips).
  wait_for "$work/viewer.log" 300 "^viewer: the checks' results are in" || fail "the checks' results did not come back"
  kill -TERM "$host"
  step "the host is stopped with SIGTERM"
  wait_for "$work/viewer.log" 100 "the host ended the session" || fail "the viewer did not hear the host end the session"
  step "the viewer heard that the host ended the session"
fi
# The viewer ends by itself: its checks, its files (up to a minute) and its goodbye are bounded by its own
# clock, which a loaded machine stretches; this is the ceiling over them.
limit=$(( seconds + 180 ))
wait_while_running "$viewer" "$limit"
if kill -0 "$viewer" 2>/dev/null; then fail "the viewer did not end"; fi
wait "$viewer"; viewerStatus=$?
wait_for "$work/host.log" 100 "session 1 ended" || fail "the host did not see the session end"
if [ "$hostStops" -eq 1 ]; then
  for _ in $(seq 1 50); do kill -0 "$host" 2>/dev/null || break; sleep 0.1; done
  kill -0 "$host" 2>/dev/null && fail "the host did not stop within 5 s of SIGTERM"
  wait "$host"; hostStatus=$?
  [ "$hostStatus" -eq 0 ] || fail "the host exited $hostStatus after SIGTERM"
  step "the host stopped: $(sed -n 's/^host: stopped/stopped/p' "$work/host.log" | head -n 1)"
fi
step "the session ended: $(sed -n 's/^host: session 1 ended: //p' "$work/host.log" | head -n 1)"
# The comparison: the same viewer, host and desktop, once more with WebRTC video.
compareStatus=0
if [ "$compare" -eq 1 ]; then
  "${viewerEnv[@]}" "$zorvik" viewer "${routeArgs[@]}" "${compareMode[@]}" ${expectArgs[@]+"${expectArgs[@]}"} --services "$origin" --state "$work/viewer" --name "Zorvik test viewer" \
    --display "$viewerDisplay" --seconds "$seconds" --session-check > "$work/viewer-webrtc.log" 2>&1 &
  compareViewer=$!
  pids+=($compareViewer)
  step "zorvik viewer connects once more, with WebRTC video, for the comparison"
  wait_while_running "$compareViewer" "$limit"
  if kill -0 "$compareViewer" 2>/dev/null; then fail "the comparison's viewer did not end"; fi
  wait "$compareViewer"; compareStatus=$?
  wait_for "$work/host.log" 100 "session 2 ended" || fail "the host did not see the comparison's session end"
  step "the comparison's session ended: $(sed -n 's/^host: session 2 ended: //p' "$work/host.log" | head -n 1)"
fi
fitLine=""
if [ "$fit" -eq 1 ]; then
  wait_for "$work/host.log" 100 "^host: display fit: restored (" || fail "the host did not give its display mode back"
  fitAfter=$(screen_size)
  step "$(grep '^host: display fit: restored (' "$work/host.log" | tail -n 1 | sed 's/^host: //'); the host's screen is $fitAfter"
  [ "$fitDuring" = "$fitExpected" ] && [ "$fitAfter" = "$fitBefore" ] ||
    fail "display fit: host $fitBefore → $fitDuring during the session, $fitAfter after it"
  fitLine="display fit: matched, host $fitBefore → $fitDuring during the session, $fitAfter after it"
else
  answer=$(sed -n 's/^viewer: \(display fit: .*\)/\1/p' "$work/viewer.log" | head -n 1)
  fitLine=${answer:-"display fit: the host gave no answer"}
fi
# The media library's locations, as the host's table has them; a host that
# does not serve the library on this session says why, and the run goes on.
mediaRefused=0
if grep -q "^viewer: media library: not served by the host" "$work/viewer.log"; then
  mediaRefused=1
  step "media library: $(sed -n 's/^viewer: media library: //p' "$work/viewer.log" | head -n 1) on this session"
else
  locations=$(grep '^d [a-z]* ' "$work/viewer.log" | head -n 7 | cut -d' ' -f2 | tr '\n' ' ')
  [ "$locations" = "home desktop documents downloads movies volumes mac " ] ||
    fail "the media library listed other locations than its table's: $locations"
  step "media library: 7 locations listed"
fi
# The files, byte for byte on the other side.
if [ "$route" = account ]; then
  cmp -s "$work/viewer-send/to-host.bin" "$work/host-files/to-host.bin" || fail "the file sent to the host differs or did not arrive"
  cmp -s "$work/host-files/from-host.bin" "$work/viewer-files/from-host.bin" || fail "the file taken from the host differs or did not arrive"
  filesLine="files: to the host identical ($(stat -c %s "$work/host-files/to-host.bin") bytes), from the host identical ($(stat -c %s "$work/viewer-files/from-host.bin") bytes)"
else
  filesLine="files: not offered on code access"
fi
step "$filesLine"
# The typed line as the host's window received it, character for character:
# capitals and shifted symbols need Shift at the host, the erased scratch word Control.
typedExpected='typed "Hello ABC !@#$%^&*()_+{}|:\"<>?~ from the viewer"'
if grep -qF -- "$typedExpected" "$work/desktop.log"; then
  step "the host's window received the typed line exactly (Shift and Control+U included)"
else
  fail "the host's window did not receive the typed line exactly: expected $typedExpected, got $(grep '^typed ' "$work/desktop.log" | tail -n 1)"
fi
exec 3>&-
cleanup
nothing_left || fail "the cleanup left processes running"
step "everything stopped"

echo
# The own stream's frame stages: the host's half (capture, submit, encoded, sent) on its clock, then the viewer's.
hostStages=$(sed -n 's/^host: session 1 frame stages: //p' "$work/host.log" | head -n 1)
sed -n '/^Session summary/,$p' "$work/viewer.log" | awk -v host="$hostStages" '
  /^  frame stages  / && host != "" { prefix = substr($0, 1, 29); print prefix host "; " substr($0, 30); next }
  { print }'
if [ "$compare" -eq 1 ]; then
  # The p50 of a summary's glass-to-glass row, in whole ms; empty without one.
  glass() { sed -n 's/^  glass-to-glass latency  *p50 \([0-9][0-9]*\) ms.*/\1/p' "$1" | head -n 1; }
  own=$(glass "$work/viewer.log") webrtc=$(glass "$work/viewer-webrtc.log")
  case "$stream" in channels) ownName="own stream (data channels)" ;; *) ownName="own stream ($(tr a-z A-Z <<< "$stream"))" ;; esac
  if [ -n "$own" ] && [ -n "$webrtc" ]; then
    printf '  %-26s %s p50 %s ms, WebRTC video p50 %s ms (the next session): difference %+d ms\n' \
      "glass-to-glass, both paths" "$ownName" "$own" "$webrtc" "$((own - webrtc))"
  else
    printf '  %-26s %s p50 %s, WebRTC video p50 %s: no difference\n' "glass-to-glass, both paths" "$ownName" \
      "${own:+$own ms}${own:-not measured}" "${webrtc:+$webrtc ms}${webrtc:-not measured}"
    compareStatus=1
  fi
  printf '  %-26s %s\n' "WebRTC session's result" "$(sed -n 's/^  result  *//p' "$work/viewer-webrtc.log" | head -n 1)"
fi
echo "  host CPU                   $(sed -n 's/^host: session 1 used //p' "$work/host.log" | head -n 1)"
echo "  host's desktop saw         $(sed -n 's/^summary //p' "$work/desktop.log")"
# The picture's way through the host, beside the desktop's own rate above and the frames shown: the capture's
# complete frames in its 5 s timing windows (the first, the start's, left out) and what the WebRTC source took.
captureRate=$(grep -a -o 'capture_timing epoch=[^ ]* status_complete_idle_blank_suspended_started_stopped_unknown=[0-9]*' "$work/host.log" |
  sed 's/.*=//' | awk 'NR > 1 { s += $1; n++ } END { if (n) printf "%.1f", s / n / 5 }')
sourceRate=$(grep -a 'video_pipeline .*role=send' "$work/host.log" | grep -a -o ' source_fps=[0-9.]*' | sed 's/.*=//' |
  awk 'NR > 1 { s += $1; n++ } END { if (n) printf "%.1f", s / n }')
echo "  host capture               ${captureRate:-no} complete frames a second (its 5 s timing windows after the first)${sourceRate:+; the WebRTC source took $sourceRate a second (its statistics after the first)}"
if [ "$netnsLoss" -gt 0 ]; then
  # The first counter counts every datagram towards the viewer, the second the dropped ones (since the loss began).
  counts=($(nft list chain inet zorvik_loss towards_viewer 2>/dev/null | sed -n 's/.*counter packets \([0-9]*\) .*/\1/p'))
  printf '  %-26s %s\n' "nftables loss" "${counts[1]:-?} of ${counts[0]:-?} UDP datagrams from the host towards the viewer dropped ($netnsLoss % at random once the checks' input was through)"
fi
if [ "$netnsCut" -gt 0 ]; then
  printf '  %-26s %s\n' "nftables cut" "${cutCount:-?} UDP datagrams from the host towards the viewer dropped in a cut of $netnsCut ms (the rule stood ${cutSpan:-?} ms)"
fi
if [ "$wireLog" -eq 1 ]; then
  wireGap=$(awk '$2 == "10.88.0.1" && $3 == "10.88.0.2" {
      if ($4 > 1000) { if (last != "" && $1 - last > gap) { gap = $1 - last; small = n } last = $1; n = 0 } else n++ }
    END { if (last != "") printf "%d ms without a datagram over 1000 bytes from the host, while %d smaller ones came", gap * 1000, small }' "$work/wire-viewer.txt")
  printf '  %-26s %s\n' "wire at the viewer" "longest ${wireGap:-? (no datagram over 1000 bytes came)}"
fi
echo "  logs                       $work"
echo "$filesLine"
echo "$fitLine"
# A refused media library is the viewer's exit status 1 on its own; the checks' result row still decides.
if [ "$viewerStatus" -ne 0 ] && [ "$mediaRefused" -eq 1 ] && grep -q "^  result  *every step happened" "$work/viewer.log"; then
  viewerStatus=0
fi
[ "$viewerStatus" -eq 0 ] || { echo "the session check FAILED (viewer exit status $viewerStatus)"; exit 1; }
[ "$compareStatus" -eq 0 ] || { echo "the comparison with WebRTC video FAILED (its viewer's exit status or a missing figure)"; exit 1; }
# The viewer's checks read the host's frame stamps back through the stream while it was covered.
[ "$curtainLine" = covered ] && echo "curtain: host screen black, viewer picture live, lifted by local input"
exit 0
