#!/usr/bin/env bash
# Transfers with a Windows PC cut off by kill -9 resume on the next run, with
# the real programs on loopback: the scripted PC (zorvik-windows-host-double
# with its files folder and journals) and the viewer's Windows wire tool
# (zorvik-windows-wire lan --send / --get of a 2 MiB file through the viewer
# window's file transfer). With an account owner the storage is durable: an
# upload and a download killed at 20 % resume and end verified. Without one
# (a pairing-link session) the rerun of a killed download starts over and
# still ends verified. Last the same with zorvik viewer over the account route
# and, in a network namespace, over a pairing link.
# The four parts (the scripted PC, a PC that grants reading only, zorvik
# viewer, the pairing link in a namespace) have processes and folders of
# their own and run side by side.
set -u
build=$(cd "$1" && pwd)
double=$build/testing/zorvik-windows-host-double
wire=$build/testing/zorvik-windows-wire
work=$(mktemp -d "${TMPDIR:-/tmp}/zorvik-windows-file-resume-XXXXXX")
cd "$work" || exit 1
# The transfers keep a pace of their own (about 0.5 MiB/s on loopback): the size is their time, and 2 MiB
# take a journal through 256 chunks, with 3.2 s of the transfer left after its 20 % line for the kill.
size=2097152
pids=()
# A PC whose WebRTC pipeline still pushes into a dead viewer's data channel
# can take minutes to stop: each gets 10 s after its TERM, then a KILL.
stop() {
  kill "$1" 2>/dev/null
  for _ in $(seq 1 100); do kill -0 "$1" 2>/dev/null || break; sleep 0.1; done
  kill -0 "$1" 2>/dev/null && { echo "pid $1 ($(cat "/proc/$1/comm" 2>/dev/null)) did not stop within 10 s of its TERM; killed"; kill -9 "$1" 2>/dev/null; }
  wait "$1" 2>/dev/null
}
cleanup() { for (( i=${#pids[@]}-1; i>=0; i-- )); do stop "${pids[i]}"; done; pids=(); }
trap 'cleanup; rm -rf "$work"' EXIT
logs=()
fail() {
  echo "FAILED: $*"
  for f in "${logs[@]}"; do echo "--- $f"; grep -v "^\[\|^후보\|^확인\|^내 후보\|^상대 후보\|^DTLS\|^수치\|· [0-9]*%" "$f" 2>/dev/null | tail -n 25; done
  exit 1
}
started=$(date +%s)
step() { echo "[$(( $(date +%s) - started ))s] $*"; }
. "$(dirname "${BASH_SOURCE[0]}")/../testing/process-test-lib.sh" --waits
# kill -9 of the transferring process itself, which must end by that kill.
killed() { # pid, log
  local status=0
  kill -9 "$1" 2>/dev/null
  wait "$1" 2>/dev/null || status=$?
  [ "$status" -eq 137 ] || fail "$2: the process ended with $status before its kill -9"
}
deathsig=()
command -v setpriv >/dev/null && deathsig=(setpriv --pdeathsig KILL)

mkdir -p send
head -c "$size" /dev/urandom > send/big.bin

wire_run() { # log, arguments...
  local log=$1; shift
  logs+=("$log")
  timeout 300 "$wire" lan --address 127.0.0.1 --port "$port" --key-file key --pc-key "$pcKey" --files-dir V "$@" > "$log" 2>&1
}
killed_run() { # log, arguments...: killed after its 20 % line
  local log=$1; shift
  logs+=("$log")
  # No timeout wrapper: the kill must hit the tool itself (bounded by the wait below).
  "$wire" lan --address 127.0.0.1 --port "$port" --key-file key --pc-key "$pcKey" --files-dir V "$@" > "$log" 2>&1 &
  local pid=$!
  wait_for "$log" 1800 "big.bin · 20%" || { kill -9 $pid 2>/dev/null; wait $pid 2>/dev/null; fail "$log never reached 20 %"; }
  killed $pid "$log"
}
first_percent() { sed -n 's/^files: big\.bin · \([0-9]*\)%$/\1/p' "$1" | head -n 1; }
durable=(--identity-file id --storage-owner "Zorvik user")
reader_run() { # log, arguments...
  local log=$1; shift
  logs+=("$log")
  XDG_DATA_HOME=$work/reader-data timeout 120 "$wire" lan --address 127.0.0.1 --port "$rport" --key-file keyr --pc-key "$rkey" \
    --files-dir VR "$@" > "$log" 2>&1
}
viewer_run() { # log, arguments...
  local log=$1; shift
  logs+=("$log")
  timeout 300 "$zorvik" "${viewer_args[@]}" "$@" > "$log" 2>&1
  local status=$?
  return $status
}
viewer_killed() { # log, arguments...: killed after its 20 % line
  local log=$1; shift
  logs+=("$log")
  "$zorvik" "${viewer_args[@]}" "$@" > "$log" 2>&1 &
  local pid=$!
  for _ in $(seq 1 1800); do
    grep -q -- "big.bin · 20%" "$log" && break
    kill -0 $pid 2>/dev/null || { wait $pid; fail "$log ended before 20 %"; }
    sleep 0.1
  done
  grep -q -- "big.bin · 20%" "$log" || { kill -9 $pid 2>/dev/null; wait $pid 2>/dev/null; fail "$log never reached 20 %"; }
  killed $pid "$log"
}

# The scripted PC: an upload and a download on a durable connection, a download on a pairing link.
scripted_pc() {
  logs+=(pc.log)
  mkdir -p PC V && chmod 700 PC V
  # Each side keeps its journals in a data folder of its own.
  XDG_DATA_HOME=$work/pc-data ${deathsig[@]+"${deathsig[@]}"} "$double" --listen 127.0.0.1:0 --link-file link \
    --files-folder PC > pc.log 2>&1 &
  pids+=($!)
  wait_for pc.log 300 "^pc key " || fail "the PC did not start"
  port=$(sed -n 's/^listening on 127\.0\.0\.1:\([0-9]*\)$/\1/p' pc.log)
  pcKey=$(sed -n 's/^pc key //p' pc.log)
  # The pairing link's key, as the viewer reads it from the link.
  sed 's|^zorvik-windows://pair/||' link | base64 -d | sed 's/.*"key":"\([^"]*\)".*/\1/' > key
  [ -n "$port" ] && [ -n "$pcKey" ] && [ -s key ] || fail "no port, PC key or link key"
  export XDG_DATA_HOME=$work/viewer-data

  step "upload, killed at 20 %"
  killed_run up1.log --send send/big.bin "${durable[@]}"
  [ ! -e PC/big.bin ] || fail "the PC published big.bin from a killed upload"
  wire_run up2.log --send send/big.bin "${durable[@]}" || fail "the resumed upload did not succeed"
  grep -qx "resuming big.bin" up2.log || fail "the upload was not resumed"
  grep -qx "sent big.bin ($size bytes, SHA-256 verified by the PC)" up2.log || fail "no verified upload line"
  [ "$(first_percent up2.log)" -ge 10 ] || fail "the resumed upload started from the beginning"
  cmp -s send/big.bin PC/big.bin || fail "the PC's big.bin differs"
  [ -z "$(find V -name big.bin)" ] || fail "the staged copy of the upload is still there"
  wait_for pc.log 100 "file: received big.bin ($size bytes)" || fail "the PC did not report the file"

  step "download, killed at 20 %"
  killed_run dn1.log --get big.bin "${durable[@]}"
  [ -z "$(find V -name big.bin)" ] || fail "a killed download published big.bin"
  wire_run dn2.log --get big.bin "${durable[@]}" || fail "the resumed download did not succeed"
  grep -qx "resuming big.bin" dn2.log || fail "the download was not resumed"
  grep -q "^received big.bin into .* ($size bytes, SHA-256 verified)$" dn2.log || fail "no verified download line"
  [ "$(first_percent dn2.log)" -ge 10 ] || fail "the resumed download started from the beginning"
  received=$(find V -name big.bin)
  [ "$(echo "$received" | wc -l)" = 1 ] && cmp -s send/big.bin "$received" || fail "the received big.bin differs"
  rm -f "$received"

  step "download over a pairing link, killed at 20 %"
  killed_run ln1.log --get big.bin
  wire_run ln2.log --get big.bin || fail "the rerun of the download did not succeed"
  ! grep -q "^resuming" ln2.log || fail "a pairing-link session resumed"
  grep -q "^received big.bin into .* ($size bytes, SHA-256 verified)$" ln2.log || fail "no verified download line"
  received=$(find V -name big.bin)
  [ "$(echo "$received" | wc -l)" = 1 ] && cmp -s send/big.bin "$received" || fail "the received big.bin differs"
}

# A PC that grants reading only refuses a send and serves a get.
reading_pc() {
  step "a PC that grants reading only"
  mkdir -p PCR && chmod 700 PCR && printf 'read me' > PCR/small.txt && printf 'write me' > send/small.txt
  logs+=(pcr.log)
  XDG_DATA_HOME=$work/pcr-data ${deathsig[@]+"${deathsig[@]}"} "$double" --listen 127.0.0.1:0 --link-file linkr \
    --files-folder PCR --file-access read > pcr.log 2>&1 &
  pids+=($!)
  wait_for pcr.log 300 "^pc key " || fail "the reading-only PC did not start"
  rport=$(sed -n 's/^listening on 127\.0\.0\.1:\([0-9]*\)$/\1/p' pcr.log)
  rkey=$(sed -n 's/^pc key //p' pcr.log)
  sed 's|^zorvik-windows://pair/||' linkr | base64 -d | sed 's/.*"key":"\([^"]*\)".*/\1/' > keyr
  ! reader_run rd1.log --send send/small.txt || fail "a send to a PC that grants no writing succeeded"
  grep -qx "file transfer failed: small.txt: the PC grants no writing, or the name is not a file name" rd1.log ||
    fail "no refusal line for the send"
  [ "$(ls -A PCR)" = small.txt ] && [ "$(cat PCR/small.txt)" = "read me" ] || fail "the reading-only PC's folder changed"
  reader_run rd2.log --get small.txt || fail "a get from the reading-only PC did not succeed"
  grep -q "^received small.txt into .* (7 bytes, SHA-256 verified)$" rd2.log || fail "no verified line for the get"
}

# The same through zorvik viewer --account and the PC of zorvik-local-services:
# the account's storage key makes the connection durable.
zorvik=$build/Zorvik/zorvik
zorvik_viewer() {
  mkdir -p PC2 V2 viewer && chmod 700 PC2 V2 viewer
  logs+=(services.log)
  XDG_DATA_HOME=$work/services-data ${deathsig[@]+"${deathsig[@]}"} "$build/testing/zorvik-local-services" --port 0 --state services \
    --approve-sign-ins-as "Zorvik user" --windows-host-double "Test PC" --windows-unattended --windows-files-folder PC2 \
    > services.log 2>&1 &
  pids+=($!)
  wait_for services.log 300 "^serving until" || fail "the local services did not start"
  origin=$(sed -n 's/^origin //p' services.log)
  export ZORVIK_SERVICE_CA_FILE=$work/services/ca.pem ZORVIK_INFO_PLIST=$work/services/Info.json
  export ZORVIK_KEYCHAIN_DIR=$work/viewer/keychain ZORVIK_DEFAULTS_FILE=$work/viewer/defaults.json
  export XDG_DATA_HOME=$work/viewer2-data LIBGL_ALWAYS_SOFTWARE=1
  # The viewer shows the PC's picture on a display of its own.
  : > display
  ${deathsig[@]+"${deathsig[@]}"} Xvfb -displayfd 3 -screen 0 1280x800x24 -nolisten tcp -noreset 3>display > xvfb.log 2>&1 &
  pids+=($!)
  for _ in $(seq 1 100); do [ -s display ] && break; sleep 0.1; done
  [ -s display ] || fail "no Xvfb for the viewer"
  viewerDisplay=":$(tr -d '\n' < display)"
  "$zorvik" account login --no-browser > login.log 2>&1 || { logs+=(login.log); fail "the viewer could not sign in"; }
  viewer_args=(viewer --account --host "Test PC" --services "$origin" --state viewer --name "Test viewer" --display "$viewerDisplay"
    --files-dir V2)


  step "zorvik viewer: upload, killed at 20 %"
  viewer_killed vup1.log --send send/big.bin
  [ ! -e PC2/big.bin ] || fail "the PC published big.bin from a killed upload"
  viewer_run vup2.log --send send/big.bin || fail "the resumed upload did not succeed"
  grep -qx "resuming big.bin" vup2.log || fail "the upload was not resumed"
  [ "$(first_percent vup2.log)" -ge 10 ] || fail "zorvik viewer's resumed upload started from the beginning"
  grep -qx "sent big.bin ($size bytes, SHA-256 verified by the PC)" vup2.log || fail "no verified upload line"
  cmp -s send/big.bin PC2/big.bin || fail "the PC's big.bin differs"
  [ -z "$(find V2 -name big.bin)" ] || fail "the staged copy of the upload is still there"
  wait_for services.log 100 "file: received big.bin ($size bytes)" || fail "the PC did not report the file"

  step "zorvik viewer: download, killed at 20 %"
  viewer_killed vdn1.log --get big.bin
  [ -z "$(find V2 -name big.bin)" ] || fail "a killed download published big.bin"
  viewer_run vdn2.log --get big.bin || fail "the resumed download did not succeed"
  grep -qx "resuming big.bin" vdn2.log || fail "the download was not resumed"
  [ "$(first_percent vdn2.log)" -ge 10 ] || fail "zorvik viewer's resumed download started from the beginning"
  grep -q "^received big.bin into .* ($size bytes, SHA-256 verified)$" vdn2.log || fail "no verified download line"
  received=$(find V2 -name big.bin)
  [ "$(echo "$received" | wc -l)" = 1 ] && cmp -s send/big.bin "$received" || fail "the received big.bin differs"
}

# zorvik viewer by a pairing link takes the PC on the local network, so this
# part runs in a network namespace of its own with a private address, its own
# Xvfb (whose abstract socket lives in that namespace) and a PC with files.
# Link sessions have no storage key: the rerun after the kill starts over.
pairing_link_viewer() {
  step "zorvik viewer over a pairing link: download, killed at 20 %"
  if unshare -rn true 2>/dev/null; then
    mkdir -p PC3 V3 && chmod 700 PC3 V3
    cp send/big.bin PC3/big.bin
    logs+=(pc3.log lvdn1.log lvdn2.log)
    cat > link-run.sh <<'EOF'
set -u
zorvik=$1 double=$2
ip link set lo up && ip addr add 10.77.0.1/24 dev lo || exit 3
inner=()
stop() {
  kill "$1" 2>/dev/null
  for _ in $(seq 1 100); do kill -0 "$1" 2>/dev/null || break; sleep 0.1; done
  kill -9 "$1" 2>/dev/null
  wait "$1" 2>/dev/null
}
trap 'for (( i=${#inner[@]}-1; i>=0; i-- )); do stop "${inner[i]}"; done' EXIT
: > display3
Xvfb -displayfd 3 -screen 0 1280x800x24 -nolisten tcp -noreset 3>display3 > xvfb3.log 2>&1 &
inner+=($!)
for _ in $(seq 1 100); do [ -s display3 ] && break; sleep 0.1; done
[ -s display3 ] || exit 4
XDG_DATA_HOME=$PWD/pc3-data "$double" --listen 10.77.0.1:0 --link-file link3 --mode s2 --files-folder PC3 > pc3.log 2>&1 &
inner+=($!)
for _ in $(seq 1 300); do [ -s link3 ] && break; sleep 0.1; done
[ -s link3 ] || exit 5
args=(viewer --windows-link link3 --state viewer3 --display ":$(tr -d '\n' < display3)" --files-dir V3 --get big.bin)
XDG_DATA_HOME=$PWD/viewer3-data "$zorvik" "${args[@]}" > lvdn1.log 2>&1 &
pid=$!
for _ in $(seq 1 1800); do
  grep -q -- "big.bin · 20%" lvdn1.log && break
  kill -0 $pid 2>/dev/null || break
  sleep 0.1
done
kill -9 $pid 2>/dev/null
wait $pid 2>/dev/null
status=$?
grep -q -- "big.bin · 20%" lvdn1.log || exit 6
[ $status -eq 137 ] || exit 9
[ -z "$(find V3 -name big.bin)" ] || exit 7
XDG_DATA_HOME=$PWD/viewer3-data timeout 300 "$zorvik" "${args[@]}" > lvdn2.log 2>&1 || exit 8
EOF
    timeout 700 unshare -rn bash link-run.sh "$zorvik" "$double"
    rc=$?
    case $rc in
      0) ;;
      3) echo "no address can be added in the network namespace: the pairing-link viewer run is left out" ;;
      6) fail "lvdn1.log never reached 20 %" ;;
      7) fail "a killed link download published big.bin" ;;
      8) fail "the rerun of the link download did not succeed" ;;
      9) fail "the link download ended before its kill -9" ;;
      *) fail "the pairing-link viewer run failed to start ($rc)" ;;
    esac
    if [ "$rc" = 0 ]; then
      ! grep -q "^resuming" lvdn2.log || fail "a pairing-link session resumed"
      [ "$(first_percent lvdn2.log)" -lt 20 ] || fail "the rerun of the link download did not start over"
      grep -q "^received big.bin into .* ($size bytes, SHA-256 verified)$" lvdn2.log || fail "no verified download line"
      received=$(find V3 -name big.bin)
      [ "$(echo "$received" | wc -l)" = 1 ] && cmp -s send/big.bin "$received" || fail "the received big.bin differs"
    fi
  else
    echo "no user and network namespaces here (unshare -rn): the pairing-link viewer run is left out"
  fi
}

parts=(scripted_pc reading_pc zorvik_viewer pairing_link_viewer)
# Each part stops only what it started.
own_part() { pids=(); logs=(); trap cleanup EXIT; "$1"; }
side_by_side own_part "${parts[@]}" || exit 1
step "done"
