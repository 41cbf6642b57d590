#!/usr/bin/env bash
# A file of the host played over its media library in a real session: a
# scratch home whose Videos folder holds a 2-second clip, zorvik host
# --media-read on, and zorvik viewer --play movies/clip.mp4 --headless by the
# account's route; the player must count the clip's 60 frames to its end.
# Then a file that is no clip: the player's error ends the play with exit 1.
# Then a 10-second clip played in a window, in real time, so that its later
# blocks are read while it plays: rewritten on the host once playing began,
# the next read finds it changed and ends the play with exit 1.
set -u
build=$(cd "$1" && pwd)
zorvik=$build/Zorvik/zorvik
. "$(dirname "${BASH_SOURCE[0]}")/../testing/process-test-lib.sh"
scratch media-play
here=$(pwd -P)
fail() { echo "FAILED: $*"; for f in host.log viewer1.log viewer2.log viewer3.log; do echo "--- $f"; grep -v "^\[" "$f" 2>/dev/null | tail -n 25; done; exit 1; }
xvfb() { start_xvfb "$1" "$1.log" 640x480 -noreset; } # $1: name; sets xdisplay

# The host's scratch home: its Videos folder named by user-dirs.dirs.
home=$here/home
mkdir -p "$home/.config" "$home/Filme" "$home/Desktop"
echo 'XDG_VIDEOS_DIR="$HOME/Filme"' > "$home/.config/user-dirs.dirs"
"$build/testing/zorvik-test-clip" "$home/Filme/clip.mp4" 60 || fail "the test clip could not be made"
# No clip: the same bytes every run. Fresh random bytes now and then read as
# some stream that yields a frame, and the play passed.
head -c 1048576 /dev/zero > "$home/Filme/noise.mp4"

start_services services --approve-sign-ins-as "Zorvik user" || fail "the local services did not start"
xvfb host.display || fail "no Xvfb for the host"
hostDisplay=$xdisplay
xvfb viewer.display || fail "no Xvfb for the viewer"
viewerDisplay=$xdisplay

# The media library is for the account's own devices: both sign in to one account.
sign_in_both "$work/services/Info.json"

mkfifo answers
exec 3<>answers
HOME=$home XDG_CONFIG_HOME=$home/.config "$zorvik" host --display "$hostDisplay" --services "$origin" --state host \
  --name "Test host" --sessions 3 --media-read on < answers > host.log 2>&1 &
host=$!
pids+=($host)
wait_for host.log 300 "route published to the account" || fail "the host did not publish its account route"
hostDevice=$(sed -n 's/^host: device //p' host.log | head -n 1)
run_viewer() {
  log=$1
  shift
  "$zorvik" viewer --account --host "$hostDevice" --services "$origin" --state viewer --name "Test viewer" \
    --display "$viewerDisplay" "$@" > "$log" 2>&1 &
  viewer=$!
  pids+=($viewer)
}
wait_viewer() {
  for _ in $(seq 1 900); do kill -0 "$viewer" 2>/dev/null || break; sleep 0.1; done
  kill -0 "$viewer" 2>/dev/null && fail "the viewer did not end"
  wait "$viewer"
}
size=$(stat -c %s "$home/Filme/clip.mp4")
run_viewer viewer1.log --headless --play movies/clip.mp4
wait_viewer || fail "the viewer exited $? playing the clip"
grep -q "^viewer: playing movies/clip.mp4 (video/mp4, $size bytes)" viewer1.log || fail "no playing line"
grep -q "^viewer: played movies/clip.mp4: 60 frames in [0-9.]* s, [0-9]* reads of at most 262144 bytes, at most [1-3] at once" viewer1.log ||
  fail "the clip did not play to its end with 60 frames"
for _ in $(seq 1 300); do [ "$(grep -c '^host: session [0-9]* ended' host.log)" -ge 1 ] && break; sleep 0.1; done
run_viewer viewer2.log --headless --play movies/noise.mp4
wait_viewer && fail "the viewer exited 0 playing noise"
grep -q '^viewer: play "movies/noise.mp4" failed: ' viewer2.log || fail "the failed play was not reported"

"$build/testing/zorvik-test-clip" "$home/Filme/long.mp4" 300 640 480 30 || fail "the long clip could not be made"
cp "$home/Filme/long.mp4" long.copy
for _ in $(seq 1 300); do [ "$(grep -c '^host: session [0-9]* ended' host.log)" -ge 2 ] && break; sleep 0.1; done
run_viewer viewer3.log --play movies/long.mp4
wait_for viewer3.log 900 "^viewer: playing movies/long.mp4 " || fail "the long clip did not start playing"
# The same bytes into the same file: only its change time tells that it was rewritten.
cat long.copy > "$home/Filme/long.mp4"
wait_viewer
rc=$?
[ "$rc" -eq 1 ] || fail "the viewer exited $rc playing a clip rewritten mid-play"
grep -q '^viewer: play "movies/long.mp4" failed: 파일이 변경되었습니다. 목록을 새로고침하고 다시 여세요.$' viewer3.log ||
  fail "the rewritten clip did not end the play with the changed text"
grep -h '^viewer: play' viewer1.log viewer2.log viewer3.log
exec 3>&-
cleanup
echo "the host's clip played to its end over the media library; noise ended the play with an error; a clip rewritten mid-play ended it as changed"
cd /
rm -rf "$work"
