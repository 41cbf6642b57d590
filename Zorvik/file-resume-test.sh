#!/usr/bin/env bash
# Transfers cut off by kill -9 resume on the next run, with the real programs:
# the local services, zorvik host on an Xvfb with its received-files folder,
# and zorvik viewer --send / --get of a 2 MiB file by the account's route,
# each side with a data folder of its own for its journals. Killed are the
# viewer or the host at 20 % of an upload and of a download; last, a byte of
# the host's partial file is flipped while the viewer is away, and the rerun
# must fail its check and publish nothing; the same with the viewer's partial
# of a download.
# Each of the six cases has a host, a viewer and folders of its own, and they
# run side by side: most of a case is waiting for one side to notice the other's
# silence (about 15 s), which costs no processor time.
set -u
build=$(cd "$1" && pwd)
zorvik=$build/Zorvik/zorvik
. "$(dirname "${BASH_SOURCE[0]}")/../testing/process-test-lib.sh"
scratch file-resume
top=$work
# The transfers are paced (a chunk of 8 KiB per acknowledgement, about 0.5 MiB/s): the size is their time, and
# 2 MiB take a journal through 256 chunks, with 3.2 s of the transfer left after its 20 % line for the kill
# on a loaded machine (1 MiB left 1.6 s, near what a starved polling loop can lose).
size=2097152
logs=()
fail() {
  echo "FAILED: $*"
  for f in "${logs[@]}"; do echo "--- $f"; grep -v "^\[" "$f" 2>/dev/null | tail -n 20; done
  exit 1
}
step() { echo "[$(( $(date +%s) - started ))s] $*"; }
started=$(date +%s)

start_services services --approve-sign-ins-as "Zorvik user" || fail "the local services did not start"
mkdir -p send
head -c "$size" /dev/urandom > send/big.bin

start_host() {
  hostRuns=$((hostRuns + 1))
  hostLog=host$hostRuns.log
  logs+=("$hostLog")
  XDG_DATA_HOME=$work/host-data "$zorvik" host --display "$hostDisplay" --services "$origin" --state host --name "Test host" \
    --files-folder "$work/host-files" --file-access read,write < answers > "$hostLog" 2>&1 &
  host=$!
  pids+=($host)
  wait_for "$hostLog" 300 "route published to the account" || fail "the host did not publish its account route"
  hostDevice=$(sed -n 's/^host: device //p' "$hostLog" | head -n 1)
}
# The host serves one viewer at a time: a killed viewer's session ends when
# the host notices its silence (at most a minute and a half).
host_idle() {
  local connected ended
  for _ in $(seq 1 900); do
    connected=$(grep -c "^host: session [0-9]* connected" "$hostLog")
    ended=$(grep -c "^host: session [0-9]* ended" "$hostLog")
    [ "$connected" -eq "$ended" ] && return 0
    sleep 0.1
  done
  fail "the host did not end the last viewer's session"
}
run_viewer() {
  host_idle
  viewerRuns=$((viewerRuns + 1))
  viewerLog=viewer$viewerRuns.log
  logs+=("$viewerLog")
  XDG_DATA_HOME=$work/viewer-data "$zorvik" viewer --account --host "$hostDevice" --services "$origin" --state viewer \
    --name "Test viewer" --headless --files-dir "$work/viewer-files" "$@" > "$viewerLog" 2>&1 &
  viewer=$!
  pids+=($viewer)
}
# The viewer's exit status, once it ended by itself (at most 180 s).
wait_viewer() {
  for _ in $(seq 1 1800); do kill -0 "$viewer" 2>/dev/null || break; sleep 0.1; done
  kill -0 "$viewer" 2>/dev/null && fail "the viewer did not end ($viewerLog)"
  wait "$viewer"
}
# kill -9 of the process itself, which must end by that kill.
kill9() {
  local status=0
  kill -9 "$1" 2>/dev/null
  wait "$1" 2>/dev/null || status=$?
  [ "$status" -eq 137 ] || fail "pid $1 ended with $status before its kill -9"
}
partials() { find "$1" -maxdepth 1 -name '.quorrelix-*.partial' | wc -l; }
resumed() {
  local n
  n=$(sed -n "s/^resuming big.bin at \([0-9]*\) of $size bytes\$/\1/p" "$viewerLog" | head -n 1)
  [ -n "$n" ] && [ "$n" -gt 0 ] || fail "$1: the rerun did not resume from a later offset ($viewerLog)"
  step "$1: the rerun resumed at $n of $size bytes"
}
# Waits for a line of the pattern after the first $2 lines of the log $1.
twenty() {
  for _ in $(seq 1 1200); do
    tail -n +"$(( $2 + 1 ))" "$1" 2>/dev/null | grep -q -- "$3" && return 0
    sleep 0.1
  done
  fail "no 20% line in $1"
}

# 1. Upload, the viewer killed at 20 %.
upload_viewer_killed() {
  run_viewer --send "$work/send/big.bin"
  twenty "$viewerLog" 0 "^sending big.bin [2-9][0-9]% "
  kill9 "$viewer"
  step "upload: the viewer was killed after its 20% line"
  [ -e host-files/big.bin ] && fail "upload: big.bin was published although the viewer was killed"
  [ "$(partials host-files)" -eq 1 ] || fail "upload: the host's folder holds $(partials host-files) partial files, not one"
  run_viewer --send "$work/send/big.bin"
  wait_viewer || fail "upload: the rerun exited $? ($viewerLog)"
  resumed "upload, viewer killed"
  cmp -s send/big.bin host-files/big.bin || fail "upload: the host's copy differs"
  [ "$(partials host-files)" -eq 0 ] || fail "upload: a partial file was left"
  grep -q "^sent big.bin ($size bytes, SHA-256 verified by the host)" "$viewerLog" || fail "upload: no sent line"
  grep -q "host: file: received big.bin ($size bytes) into $work/host-files" "$hostLog" || fail "upload: the host did not print the file"
}

# 2. Upload, the host killed at 20 % and started again with the same state and folder.
upload_host_killed() {
  local mark
  mark=$(wc -l < "$hostLog")
  run_viewer --send "$work/send/big.bin"
  twenty "$hostLog" "$mark" "file: big.bin [2-9]0%"
  kill9 "$host"
  step "upload: the host was killed after its 20% line"
  start_host
  wait_viewer && fail "upload: the viewer exited 0 although the host was killed"
  grep -q "^interrupted: big.bin at [0-9]* of $size bytes; run the same command again to resume" "$viewerLog" ||
    fail "upload: the viewer did not report the transfer interrupted"
  run_viewer --send "$work/send/big.bin"
  wait_viewer || fail "upload: the rerun after the host's kill exited $?"
  resumed "upload, host killed"
  cmp -s send/big.bin host-files/big.bin || fail "upload: the host's copy differs after its kill"
  [ "$(partials host-files)" -eq 0 ] || fail "upload: a partial file was left after the host's kill"
}

# 3. Download, the viewer killed at 20 %.
download_viewer_killed() {
  cp send/big.bin host-files/big.bin
  run_viewer --get big.bin
  twenty "$viewerLog" 0 "^receiving big.bin [2-9][0-9]% "
  kill9 "$viewer"
  step "download: the viewer was killed after its 20% line"
  run_viewer --get big.bin
  wait_viewer || fail "download: the rerun exited $?"
  resumed "download, viewer killed"
  cmp -s host-files/big.bin viewer-files/big.bin || fail "download: the viewer's copy differs"
  [ "$(ls -A viewer-files)" = "big.bin" ] || fail "download: the files folder holds $(ls -A viewer-files | tr '\n' ' ')"
  grep -q "^received big.bin into $work/viewer-files ($size bytes, SHA-256 verified)" "$viewerLog" || fail "download: no received line"
}

# 4. Download, the host killed at 20 %.
download_host_killed() {
  local mark
  cp send/big.bin host-files/big.bin
  mark=$(wc -l < "$hostLog")
  run_viewer --get big.bin
  twenty "$hostLog" "$mark" "file: big.bin [2-9]0%"
  kill9 "$host"
  step "download: the host was killed after its 20% line"
  start_host
  wait_viewer && fail "download: the viewer exited 0 although the host was killed"
  grep -q "^interrupted: big.bin " "$viewerLog" || fail "download: the viewer did not report the transfer interrupted"
  run_viewer --get big.bin
  wait_viewer || fail "download: the rerun after the host's kill exited $?"
  resumed "download, host killed"
  cmp -s host-files/big.bin viewer-files/big.bin || fail "download: the viewer's copy differs after the host's kill"
  [ "$(ls -A viewer-files)" = "big.bin" ] || fail "download: the files folder holds $(ls -A viewer-files | tr '\n' ' ')"
}

# 5. A byte of the host's partial flipped while the viewer is away.
corrupted_partial() {
  local partial byte
  run_viewer --send "$work/send/big.bin"
  twenty "$viewerLog" 0 "^sending big.bin [2-9][0-9]% "
  kill9 "$viewer"
  partial=$(find host-files -maxdepth 1 -name '.quorrelix-*.partial' | head -n 1)
  [ -n "$partial" ] || fail "corruption: no partial file"
  byte=$(dd if="$partial" bs=1 skip=4096 count=1 2>/dev/null | od -An -tu1 | tr -d ' ')
  printf "$(printf '\\%03o' $(( (byte + 1) % 256 )))" | dd of="$partial" bs=1 seek=4096 conv=notrunc 2>/dev/null
  step "corruption: one byte of the host's partial file flipped"
  run_viewer --send "$work/send/big.bin"
  wait_viewer && fail "corruption: the rerun exited 0"
  grep -qF "file transfer failed: big.bin: 파일 전송 검증 실패. 파일 이름·권한·남은 공간을 확인하세요." "$viewerLog" ||
    fail "corruption: the rerun did not report the failed check"
  [ -e host-files/big.bin ] && fail "corruption: big.bin was published"
  step "corruption: the rerun failed its check and published nothing"
}

# 6. The same for a download: a byte of the viewer's partial flipped while it is away. A receiver that
# started over instead of resuming would write the byte again and end verified.
download_corrupted_partial() {
  local partial byte
  cp send/big.bin host-files/big.bin
  run_viewer --get big.bin
  twenty "$viewerLog" 0 "^receiving big.bin [2-9][0-9]% "
  kill9 "$viewer"
  partial=$(find viewer-files -maxdepth 1 -name '.quorrelix-*.partial' | head -n 1)
  [ -n "$partial" ] || fail "download corruption: no partial file in the viewer's folder"
  byte=$(dd if="$partial" bs=1 skip=4096 count=1 2>/dev/null | od -An -tu1 | tr -d ' ')
  printf "$(printf '\\%03o' $(( (byte + 1) % 256 )))" | dd of="$partial" bs=1 seek=4096 conv=notrunc 2>/dev/null
  step "download corruption: one byte of the viewer's partial file flipped"
  run_viewer --get big.bin
  wait_viewer && fail "download corruption: the rerun exited 0"
  grep -qF "file transfer failed: big.bin: 파일 전송 검증 실패. 파일 이름·권한·남은 공간을 확인하세요." "$viewerLog" ||
    fail "download corruption: the rerun did not report the failed check"
  [ -e viewer-files/big.bin ] && fail "download corruption: big.bin was published"
  step "download corruption: the rerun failed its check and published nothing"
}

# A case in its own folder under the scratch one: an Xvfb, a host and a
# viewer signed in to the one account, their data, and the file to send.
run_case() {
  local name=$1
  work=$top/$name
  mkdir -p "$work" && cd "$work" || exit 1
  private_runtime
  pids=() logs=() hostRuns=0 viewerRuns=0
  trap cleanup EXIT
  start_xvfb display xvfb.log 640x480 -noreset || fail "no Xvfb for the host"
  hostDisplay=$xdisplay
  # Files go to the account's own devices: both sign in to one account.
  sign_in_both "$top/services/Info.json"
  mkdir -p host-files send viewer-files
  cp "$top/send/big.bin" send/big.bin
  mkfifo answers
  exec 3<>answers
  start_host
  step "$name: zorvik host serves $work/host-files"
  "$name"
  exec 3>&-
}

cases=(upload_viewer_killed upload_host_killed download_viewer_killed download_host_killed corrupted_partial
  download_corrupted_partial)
side_by_side run_case "${cases[@]}" || exit 1
cleanup
cd /
echo "transfers killed on either side resumed from their journals; a corrupted partial failed its check"
rm -rf "$work"
