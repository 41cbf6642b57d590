#!/usr/bin/env bash
# A session whose picture keeps the host's frames: the viewer shows at least
# three in four of the frames the host's encoder put out (its cadence reports;
# the queue fault this guards against kept half of them or fewer),
# and the summary gives the rate and the longest gap between two new frames.
# The rate itself depends on this computer's load: its targets are
# bench/SessionBench's.
#   picture-rate-session-test.sh SESSION_SH BUILD [session arguments...]
set -u
script=$1 build=$2
shift 2
work=$(mktemp -d "${TMPDIR:-/tmp}/zorvik-picture-rate-XXXXXX")
out=$work/out.txt
bash "$script" --build "$build" --headless --work "$work/session" "$@" 2>&1 | tee "$out"
status=${PIPESTATUS[0]}
failures=0
[ "$status" -eq 0 ] || { echo "session.sh exited $status"; failures=$((failures + 1)); }
shown=$(sed -n 's/^  frames shown *[0-9.]* per second (\([0-9]*\) frames.*/\1/p' "$out")
gap=$(sed -n 's/^  longest picture gap *\([0-9]*\) ms.*/\1/p' "$out")
# The host reports what its encoder put out every 5 s; the windows lie inside the session.
encoded=$(grep -o 'game_cadence .*encoded_count=[0-9]*' "$work/session/host.log" | sed 's/.*encoded_count=//' |
          awk '{ s += $1 } END { print s + 0 }')
if [ -z "$shown" ]; then echo "MISSING in the summary: frames shown"; failures=$((failures + 1))
elif [ "$encoded" -eq 0 ]; then echo "MISSING in the host's log: its encoder's cadence reports"; failures=$((failures + 1))
elif [ $((shown * 4)) -lt $((encoded * 3)) ]; then
  echo "FRAMES LOST: the viewer showed $shown of the $encoded frames the host encoded"; failures=$((failures + 1))
else
  echo "the viewer showed $shown frames; the host encoded $encoded in its full cadence windows"
fi
[ -n "$gap" ] || { echo "MISSING in the summary: the longest picture gap"; failures=$((failures + 1)); }
[ "$failures" -eq 0 ] && rm -rf "$work"
[ "$failures" -eq 0 ]
