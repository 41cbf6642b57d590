#!/usr/bin/env bash
# Failed and refused transfers end on both sides, with the real programs:
# zorvik host on an Xvfb with its files folder and zorvik viewer --send /
# --get by the account's route, each side with journals of its own. After
# each failure (a name taken on either side, a corrupted partial, a transfer
# cut off and cancelled) a new --send and --get of other files must succeed
# and --cancel-transfer must leave no journal of an unfinished transfer and
# no partial file on either side.
# With --small-disk the host's folder is a small tmpfs mounted inside a
# private mount namespace of this test: an offer larger than its free space
# is refused at once, and one that fills it mid-way leaves no partial.
# Each failure and the transfers after it have a host, a viewer and folders
# of their own, and the four run side by side: most of a cut-off case is
# waiting for the host to notice the killed viewer's silence (about 15 s).
set -u
if [ "${2:-}" = "--small-disk" ] && [ -z "${ZORVIK_FILE_FAILURES_NS:-}" ]; then
  # The machine's own mounts are never touched: the tmpfs lives and dies with this namespace.
  unshare --mount --propagation private true 2>/dev/null || { echo "SKIPPED: no private mount namespace here"; exit 77; }
  ZORVIK_FILE_FAILURES_NS=1 exec unshare --mount --propagation private bash "$0" "$@"
fi
build=$(cd "$1" && pwd)
small=${2:-}
zorvik=$build/Zorvik/zorvik
. "$(dirname "${BASH_SOURCE[0]}")/../testing/process-test-lib.sh"
scratch file-failures
top=$work
logs=()
fail() {
  echo "FAILED: $*"
  for f in "${logs[@]}"; do echo "--- $f"; grep -v "^\[" "$f" 2>/dev/null | tail -n 20; done
  exit 1
}
started=$(date +%s)
step() { echo "[$(( $(date +%s) - started ))s] $*"; }
validation="파일 전송 검증 실패. 파일 이름·권한·남은 공간을 확인하세요."

start_services services --approve-sign-ins-as "Zorvik user" || fail "the local services did not start"
# The cut-off transfers are paced (about 0.5 MiB/s): 2 MiB leave 3.2 s after the 20 % line for the kill.
size=2097152
mkdir -p send
head -c "$size" /dev/urandom > send/big.bin

# A case in its own folder under the scratch one: an Xvfb, a host and a
# viewer signed in to the one account, their data, the host's scratch home.
run_case() {
  local name=$1
  work=$top/$name
  mkdir -p "$work" && cd "$work" || exit 1
  private_runtime
  pids=() logs=() viewerRuns=0 round=0
  trap 'cleanup; [ -n "$small" ] && umount "$work/tiny" "$work/host-files" 2>/dev/null' EXIT
  start_xvfb display xvfb.log 640x480 -noreset || fail "no Xvfb for the host"
  hostDisplay=$xdisplay
  sign_in_both "$top/services/Info.json"
  mkdir -p host-files send viewer-files
  if [ -n "$small" ]; then
    # 160 MiB: 64 MiB stay in reserve, so 96 MiB may be offered.
    mount -t tmpfs -o size=160m,mode=0700 zorvik-test "$work/host-files" || fail "no tmpfs in the private namespace"
  fi
  # The host's scratch home: its Videos folder serves --fetch.
  mkdir -p home/.config home/Filme
  echo 'XDG_VIDEOS_DIR="$HOME/Filme"' > home/.config/user-dirs.dirs
  head -c 2097152 /dev/urandom > home/Filme/clip.bin
  cp "$top/send/big.bin" send/big.bin
  mkfifo answers
  exec 3<>answers
  start_host
  step "$name: zorvik host serves $work/host-files"
  "$name"
  exec 3>&-
}
start_host() {
  hostLog=host.log
  logs+=("$hostLog")
  HOME=$work/home XDG_CONFIG_HOME=$work/home/.config XDG_DATA_HOME=$work/host-data "$zorvik" host --media-read on --display "$hostDisplay" --services "$origin" --state host --name "Test host" \
    --files-folder "$work/host-files" --file-access read,write < answers > "$hostLog" 2>&1 &
  host=$!
  pids+=($host)
  wait_for "$hostLog" 300 "route published to the account" || fail "the host did not publish its account route"
  hostDevice=$(sed -n 's/^host: device //p' "$hostLog" | head -n 1)
}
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
    --name "Test viewer" --headless $([ "$1" = --fetch ] || echo --files-dir "$work/viewer-files") "$@" > "$viewerLog" 2>&1 &
  viewer=$!
  pids+=($viewer)
}
wait_viewer() {
  for _ in $(seq 1 1800); do kill -0 "$viewer" 2>/dev/null || break; sleep 0.1; done
  kill -0 "$viewer" 2>/dev/null && fail "the viewer did not end ($viewerLog)"
  wait "$viewer"
}
# kill -9 of the viewer itself, which must end by that kill (mid-way, not after its transfer).
kill9() {
  local status=0
  kill -9 "$1" 2>/dev/null
  wait "$1" 2>/dev/null || status=$?
  [ "$status" -eq 137 ] || fail "pid $1 ended with $status before its kill -9"
}
partials() { find "$@" -maxdepth 1 -name '.quorrelix-*.partial' | wc -l; }
# The host removes a cancelled or failed transfer's partial as it handles the viewer's message, which may come
# after the viewer has ended: a bounded wait for it to go.
host_partial_gone() {
  for _ in $(seq 1 100); do [ "$(partials host-files)" -eq 0 ] && return 0; sleep 0.1; done
  return 1
}
# Journals that still name a transfer in flight (a completed one names none).
open_journals() { find host-data viewer-data -name '*.json' -path '*TransferJournals*' -exec grep -l '"direction":"\(sending\|serving\|receiving\)"' {} + 2>/dev/null | wc -l; }
until_twenty() {
  for _ in $(seq 1 1200); do grep -q -- "$2" "$1" 2>/dev/null && return 0; sleep 0.1; done
  fail "no 20% line in $1"
}
# The pair still works: other files both ways, then nothing is left over.
pair_works() {
  round=$((round + 1))
  head -c 65536 /dev/urandom > "send/out$round.bin"
  head -c 65536 /dev/urandom > "host-files/in$round.bin"
  run_viewer --send "$work/send/out$round.bin"
  wait_viewer || fail "$1: a later --send failed ($viewerLog)"
  cmp -s "send/out$round.bin" "host-files/out$round.bin" || fail "$1: the later --send arrived different"
  run_viewer --get "in$round.bin"
  wait_viewer || fail "$1: a later --get failed ($viewerLog)"
  cmp -s "host-files/in$round.bin" "viewer-files/in$round.bin" || fail "$1: the later --get arrived different"
  run_viewer --cancel-transfer
  wait_viewer || fail "$1: --cancel-transfer exited $? ($viewerLog)"
  [ "$(partials host-files viewer-files)" -eq 0 ] || fail "$1: partial files were left"
  [ "$(open_journals)" -eq 0 ] || fail "$1: a journal still names a transfer"
  step "$1: a later --send and --get worked; nothing was left over"
}

# A name the host's folder holds already: refused at once, the file untouched.
send_conflict() {
  printf 'the host own' > host-files/taken.bin
  printf 'the viewer one' > send/taken.bin
  run_viewer --send "$work/send/taken.bin"
  wait_viewer && fail "send conflict: the viewer exited 0"
  grep -qF "file transfer failed: taken.bin: $validation" "$viewerLog" || fail "send conflict: no failure line"
  [ "$(cat host-files/taken.bin)" = "the host own" ] || fail "send conflict: the host's file changed"
  [ "$(partials host-files)" -eq 0 ] && [ "$(open_journals)" -eq 0 ] || fail "send conflict: a partial or a journal was left"
  pair_works "send conflict"
}

# A name the viewer's files folder holds already.
get_conflict() {
  printf 'the host copy' > host-files/mine.bin
  printf 'the viewer copy' > viewer-files/mine.bin
  run_viewer --get mine.bin
  wait_viewer && fail "get conflict: the viewer exited 0"
  grep -qF "file transfer failed: mine.bin: $validation" "$viewerLog" || fail "get conflict: no failure line"
  [ "$(cat viewer-files/mine.bin)" = "the viewer copy" ] || fail "get conflict: the viewer's file changed"
  [ "$(open_journals)" -eq 0 ] || fail "get conflict: a journal was left"
  pair_works "get conflict"
}

# A byte of the host's partial flipped while the viewer is away.
corrupted_partial() {
  local partial byte
  run_viewer --send "$work/send/big.bin"
  until_twenty "$viewerLog" "^sending big.bin [2-9][0-9]% "
  kill9 "$viewer"
  partial=$(find host-files -maxdepth 1 -name '.quorrelix-*.partial' | head -n 1)
  [ -n "$partial" ] || fail "corruption: no partial file"
  # Changed for certain: a byte written over with a fixed value may have held that value.
  byte=$(dd if="$partial" bs=1 skip=4096 count=1 2>/dev/null | od -An -tu1 | tr -d ' ')
  printf "$(printf '\\%03o' $(( (byte + 1) % 256 )))" | dd of="$partial" bs=1 seek=4096 conv=notrunc 2>/dev/null
  run_viewer --send "$work/send/big.bin"
  wait_viewer && fail "corruption: the rerun exited 0"
  grep -qF "file transfer failed: big.bin: $validation" "$viewerLog" || fail "corruption: the rerun did not report the failed check"
  [ -e host-files/big.bin ] && fail "corruption: big.bin was published"
  [ "$(partials host-files)" -eq 0 ] && [ "$(open_journals)" -eq 0 ] || fail "corruption: a partial or a journal was left"
  pair_works "corrupted partial"
}

# Cut off mid-way: a pending upload blocks a download and says so; then cancelled.
cancel_mid_way() {
  run_viewer --send "$work/send/big.bin"
  until_twenty "$viewerLog" "^sending big.bin [2-9][0-9]% "
  kill9 "$viewer"
  printf 'wanted' > host-files/wanted.bin
  run_viewer --get wanted.bin
  wait_viewer && fail "pending: the blocked --get exited 0"
  grep -q "^file transfer failed: wanted.bin: waits for big.bin (interrupted at [0-9]* of 2 MB); run the same command again to resume, or --cancel-transfer$" "$viewerLog" ||
    fail "pending: the blocked --get did not name what it waits for"
  run_viewer --cancel-transfer
  wait_viewer || fail "cancel: --cancel-transfer exited $?"
  grep -q "^cancelled big.bin" "$viewerLog" || fail "cancel: big.bin was not cancelled"
  host_partial_gone || fail "cancel: the host kept its partial"
  [ "$(open_journals)" -eq 0 ] || fail "cancel: a journal was left"
  pair_works "cancel mid-way"
}

# On the small disk, one case after another on one host.
small_disk() {
  # Larger than the free space less the reserve: refused before a byte moves.
  # Fits the raw free space (160 MiB) but not once the 64 MiB reserve is kept.
  head -c 120000000 /dev/zero > send/huge.bin
  run_viewer --send "$work/send/huge.bin"
  wait_viewer && fail "space: the viewer exited 0"
  grep -qF "file transfer failed: huge.bin: $validation" "$viewerLog" || fail "space: no failure line"
  grep -q "^sending huge.bin [1-9]" "$viewerLog" && fail "space: bytes moved before the refusal"
  [ "$(partials host-files)" -eq 0 ] && [ "$(open_journals)" -eq 0 ] || fail "space: a partial or a journal was left"
  pair_works "space refused"

  # The disk fills mid-way: the transfer fails and its partial goes.
  head -c 4194304 /dev/urandom > send/mid.bin
  run_viewer --send "$work/send/mid.bin"
  until_twenty "$viewerLog" "^sending mid.bin [2-9][0-9]% "
  dd if=/dev/zero of=host-files/.filler bs=1M 2>/dev/null
  wait_viewer && fail "full disk: the viewer exited 0"
  grep -qF "file transfer failed: mid.bin: $validation" "$viewerLog" || fail "full disk: no failure line"
  host_partial_gone || fail "full disk: the host kept its partial"
  rm -f host-files/.filler
  pair_works "full disk"

  # A fetch that fails once its output is open (a disk too small for it)
  # leaves an existing target as it was.
  mkdir -p tiny
  mount -t tmpfs -o size=1m,mode=0700 zorvik-tiny "$work/tiny" || fail "no tmpfs for the fetch"
  printf 'eighteen bytes ok\n' > tiny/target.bin
  run_viewer --fetch movies/clip.bin --out "$work/tiny/target.bin"
  wait_viewer && fail "fetch: the failed fetch exited 0"
  grep -q 'fetch "movies/clip.bin" failed: the output file cannot be written' "$viewerLog" || fail "fetch: no failure line"
  [ "$(cat tiny/target.bin)" = "eighteen bytes ok" ] || fail "fetch: the existing target changed"
  [ "$(ls -A tiny)" = "target.bin" ] || fail "fetch: a temporary file was left: $(ls -A tiny | tr '\n' ' ')"
  umount "$work/tiny"
  step "a failed fetch left its target unchanged"
}

if [ -z "$small" ]; then
  cases=(send_conflict get_conflict corrupted_partial cancel_mid_way)
else
  cases=(small_disk)
fi
side_by_side run_case "${cases[@]}" || exit 1
if [ -z "$small" ]; then
  echo "failed and refused transfers ended on both sides; every later transfer worked"
else
  echo "an offer over the free space was refused at once; a disk full mid-way left no partial"
fi
cleanup
cd /
rm -rf "$work"
