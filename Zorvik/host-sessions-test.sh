#!/usr/bin/env bash
# zorvik host serves one viewer after another: the first is approved "always"
# on the prompt, the later ones (the same device) are admitted as known
# without a prompt, and the host ends by itself after its sessions
# (--sessions N, N = $2, default 2). With more than two, a finished session
# must leave nothing behind in the host: no ICE thread and no UDP socket of
# it, descriptors within 2 and memory within 20 MB of what the host held
# after the first session. With more than two the host's screen is 1920x1080:
# frame buffers that large are what glibc's rising mmap threshold used to keep
# in the threads' heaps (+75 MB over 20 sessions; at 640x480 it did not show).
# Heaptrack found no per-session leak at exit; it was 11 MB a session before
# the peers' pipelines were released. Measured before the host's trim, a loaded
# two-core run grew by 23 MB in 13 sessions and fell back by 16 MB at once.
set -u
build=$(cd "$1" && pwd)
count=${2:-2}
zorvik=$build/Zorvik/zorvik
. "$(dirname "${BASH_SOURCE[0]}")/../testing/process-test-lib.sh"
scratch host-sessions
fail() { echo "FAILED: $*"; for f in host.log viewer1.log viewer2.log; do echo "--- $f"; grep -v "^\[" "$f" 2>/dev/null | tail -n 20; done; exit 1; }
xvfb() { start_xvfb "$1" "$1.log" "${2:-640x480}" -noreset; } # $1: name, $2: size; sets xdisplay

start_services services || fail "the local services did not start"
hostSize=640x480
# Many sessions in a row look for what a finished one leaves behind, which a second of pictures shows as well
# as three do (a 1920x1080 frame buffer comes with the first picture): each lasts one second after its first.
viewerSeconds=3
[ "$count" -gt 2 ] && hostSize=1920x1080 viewerSeconds=1
xvfb host.display "$hostSize" || fail "no Xvfb for the host"
hostDisplay=$xdisplay
xvfb viewer.display || fail "no Xvfb for the viewer"
viewerDisplay=$xdisplay

mkfifo answers
"$zorvik" host --display "$hostDisplay" --services "$origin" --state host --name "Test host" --sessions "$count" \
  < answers > host.log 2>&1 &
host=$!
pids+=($host)
exec 3>answers
wait_for host.log 300 "code to enter on the viewer" || fail "no code"
code=$(sed -n 's/.*code to enter on the viewer: //p' host.log | head -n 1)
# What a finished session may have left in the host.
ice_threads() { grep -l ":ice" /proc/"$host"/task/*/comm 2>/dev/null | wc -l; }
udp_sockets() {
  local inodes
  inodes=$(find /proc/"$host"/fd -lname 'socket:*' -printf '%l\n' 2>/dev/null | sed 's/socket:\[\(.*\)\]/\1/')
  [ -z "$inodes" ] && { echo 0; return; }
  awk 'NR > 1 { print $10 }' /proc/"$host"/net/udp /proc/"$host"/net/udp6 2>/dev/null | grep -cxF "$inodes"
}
descriptors() { find /proc/"$host"/fd -mindepth 1 2>/dev/null | wc -l; }
# AddressSanitizer holds freed blocks back (a quarantine of 256 MB): a host built with it grows
# until that is full whatever it keeps, so only its sockets and descriptors are bounded.
rss_bound=1
ldd "$zorvik" 2>/dev/null | grep -q libasan && { rss_bound=0; echo "a sanitizer build: the resident size is not bounded"; }
rss_kb() { sed -n 's/^VmRSS:[[:space:]]*\([0-9]*\).*/\1/p' /proc/"$host"/status; }
baseUDP=""
for n in $(seq 1 "$count"); do
  # The code stays; the host says when it listens for the next viewer.
  [ "$n" -eq 1 ] || wait_for host.log 300 "waiting for the next viewer with the same code" "$((n - 1))" ||
    fail "not listening for viewer $n"
  if [ "$n" -eq 1 ] && [ "$count" -le 2 ]; then
    # Four requests from strangers with the code that never say hello: the
    # real viewer after them is still asked about within 15 s.
    for i in 1 2 3 4; do
      key=$(head -c 32 /dev/urandom | base64 -w0)
      curl -sS --max-time 10 --cacert "$ZORVIK_SERVICE_CA_FILE" -H "Authorization: Bearer silent$i" \
        -H "Content-Type: application/json" -d "{\"code\":\"$code\",\"viewerKey\":\"$key\"}" \
        "$origin/codes/connect" > "silent$i.json" 2>&1 || fail "silent request $i: $(cat "silent$i.json")"
    done
  fi
  "$zorvik" viewer --code "$code" --services "$origin" --state viewer --name "Test viewer" --display "$viewerDisplay" \
    --headless --seconds "$viewerSeconds" > "viewer$n.log" 2>&1 &
  viewer=$!
  pids+=($viewer)
  if [ "$n" -eq 1 ]; then
    wait_within host.log 150 "asks to connect" || fail "the host did not ask about viewer 1 within 15 s"
    echo always >&3
  fi
  for _ in $(seq 1 600); do kill -0 "$viewer" 2>/dev/null || break; sleep 0.1; done
  kill -0 "$viewer" 2>/dev/null && fail "viewer $n did not end"
  wait "$viewer" || fail "viewer $n exited $?"
  grep -q "^viewer: first frame" "viewer$n.log" || fail "viewer $n got no picture"
  wait_for host.log 100 "session $n ended" || fail "the host did not see session $n end"
  if [ "$count" -gt 2 ] && [ "$n" -lt "$count" ]; then
    # The session's peer goes on the host's main loop soon after its end.
    for _ in $(seq 1 100); do [ "$(ice_threads)" -eq 0 ] && break; sleep 0.1; done
    [ "$(ice_threads)" -eq 0 ] || fail "session $n left $(ice_threads) ICE thread(s) in the host"
    # Measured once the host has given the session's freed memory back, before the next viewer comes.
    wait_for host.log 100 "session $n's freed memory went back to the system" ||
      fail "the host did not give back session $n's memory"
    if [ "$n" -eq 1 ]; then
      baseUDP=$(udp_sockets); baseFDs=$(descriptors); baseRSS=$(rss_kb)
      echo "after session 1: $baseUDP UDP socket(s), $baseFDs descriptors, $baseRSS kB"
    else
      udp=$(udp_sockets); fds=$(descriptors); rss=$(rss_kb)
      echo "after session $n: $udp UDP socket(s), $fds descriptors, $rss kB"
      [ "$udp" -le "$baseUDP" ] || fail "session $n left UDP sockets ($udp, $baseUDP after session 1)"
      [ "$fds" -le $((baseFDs + 2)) ] || fail "session $n left descriptors ($fds, $baseFDs after session 1)"
      [ "$rss_bound" -eq 0 ] || [ "$rss" -le $((baseRSS + 20480)) ] || fail "the host grew to $rss kB ($baseRSS kB after session 1)"
    fi
  fi
done
grep -q "is known (approved always before): admitted" host.log || fail "the second viewer was not admitted as known"
[ "$(grep -c "asks to connect" host.log)" -eq 1 ] || fail "the host asked about the known viewer again"
for _ in $(seq 1 100); do kill -0 "$host" 2>/dev/null || break; sleep 0.1; done
kill -0 "$host" 2>/dev/null && fail "the host did not end after its $count sessions"
wait "$host" || fail "the host exited $?"
grep -q "stopped after $count session(s)" host.log || fail "the host did not report its $count sessions"
exec 3>&-
cleanup
nothing_left || fail "the cleanup left processes running"
echo "host served $count viewers one after another and ended"
rm -rf "$work"
