#!/usr/bin/env bash
# The host's media library in a real session through the local services: a
# scratch home with a Videos folder, zorvik host --media-read on, and
# zorvik viewer --browse / --fetch by the account's route; then the same host with --media-read off,
# where the viewer says the library is not served and exits 1.
set -u
build=$(cd "$1" && pwd)
zorvik=$build/Zorvik/zorvik
. "$(dirname "${BASH_SOURCE[0]}")/../testing/process-test-lib.sh"
scratch media-library
here=$(pwd -P)
fail() { echo "FAILED: $*"; for f in host1.log host2.log viewer1.log viewer2.log; do echo "--- $f"; grep -v "^\[" "$f" 2>/dev/null | tail -n 25; done; exit 1; }
xvfb() { start_xvfb "$1" "$1.log" 640x480 -noreset; } # $1: name; sets xdisplay

# The host's scratch home: its Videos folder named by user-dirs.dirs.
home=$here/home
mkdir -p "$home/.config" "$home/Filme" "$home/Desktop"
echo 'XDG_VIDEOS_DIR="$HOME/Filme"' > "$home/.config/user-dirs.dirs"
head -c 1048576 /dev/urandom > "$home/Filme/clip.bin"

start_services services --approve-sign-ins-as "Zorvik user" || fail "the local services did not start"
xvfb host.display || fail "no Xvfb for the host"
hostDisplay=$xdisplay
xvfb viewer.display || fail "no Xvfb for the viewer"
viewerDisplay=$xdisplay

# The media library is for the account's own devices: both sign in to one account.
sign_in_both "$work/services/Info.json"

mkfifo answers
exec 3<>answers
# One host run per switch.
run_host() {
  HOME=$home XDG_CONFIG_HOME=$home/.config "$zorvik" host --display "$hostDisplay" --services "$origin" --state host \
    --name "Test host" --sessions 1 --media-read "$2" < answers > "$1" 2>&1 &
  host=$!
  pids+=($host)
  wait_for "$1" 300 "route published to the account" || fail "the host did not publish its account route in $1"
  hostDevice=$(sed -n 's/^host: device //p' "$1" | head -n 1)
}
run_viewer() {
  log=$1
  shift
  "$zorvik" viewer --account --host "$hostDevice" --services "$origin" --state viewer --name "Test viewer" \
    --display "$viewerDisplay" --headless "$@" > "$log" 2>&1 &
  viewer=$!
  pids+=($viewer)
}
wait_viewer() {
  for _ in $(seq 1 900); do kill -0 "$viewer" 2>/dev/null || break; sleep 0.1; done
  kill -0 "$viewer" 2>/dev/null && fail "the viewer did not end"
  wait "$viewer"
}

run_host host1.log on
run_viewer viewer1.log --browse "" --browse movies --fetch movies/clip.bin --out "$work/fetched.bin"
wait_viewer || fail "the viewer exited $? with the library served"
grep -q "media library: serving" host1.log || fail "the host did not say it serves the media library"
expected="d home 사용자 폴더
d desktop 바탕화면
d documents 문서
d downloads 다운로드
d movies 동영상
d volumes 외장 디스크
d mac Mac 전체"
[ "$(grep '^d [a-z]* ' viewer1.log | head -n 7)" = "$expected" ] || fail "the locations are not the table's"
grep -qx "f movies/clip.bin 1048576" viewer1.log || fail "movies did not list the clip"
grep -q "^viewer: fetched movies/clip.bin (1048576 bytes, " viewer1.log || fail "the fetch was not reported"
cmp "$home/Filme/clip.bin" "$work/fetched.bin" || fail "the fetched file differs"
for _ in $(seq 1 100); do kill -0 "$host" 2>/dev/null || break; sleep 0.1; done

run_host host2.log off
run_viewer viewer2.log --browse ""
wait_viewer && fail "the viewer exited 0 without the library"
grep -q "^viewer: media library: not served by the host (whole-disk read off)" viewer2.log ||
  fail "the viewer did not say the library is not served"
grep -q "media library: not served (whole-disk read off)" host2.log || fail "the host did not say why it does not serve"
exec 3>&-
cleanup
cd /
left=()
for _ in $(seq 1 50); do
  left=($(find /proc -mindepth 2 -maxdepth 2 -name cwd -lname "$here" 2>/dev/null | sed -n 's|^/proc/\([0-9]*\)/cwd$|\1|p'))
  [ ${#left[@]} -eq 0 ] && break
  sleep 0.1
done
if [ ${#left[@]} -gt 0 ]; then
  kill -9 "${left[@]}" 2>/dev/null
  fail "the cleanup left processes running"
fi
echo "the media library listed its locations, a folder and fetched a file; refused with whole-disk read off"
rm -rf "$work"
