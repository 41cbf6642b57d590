#!/bin/bash
# A relaunched zorvik waits for the instance that started it: while that one
# outlives the wait (150 × 0.2 s) the new one ends with status 70 and logs
# relaunch_wait_timeout instead of running beside it; an old instance that is
# gone, or a reused process id (another start time), lets it run at once.
set -u
zorvik="$1"
log=$(mktemp)
sleep 600 &
old=$!
trap 'kill "$old" 2>/dev/null; rm -f "$log"' EXIT
# Field 22 of /proc/PID/stat, counted after the command name.
start=$(sed 's/.*) //' "/proc/$old/stat" | awk '{print $20}')

"$zorvik" "--relaunch-after=$old:$start" --help >/dev/null 2>"$log"
rc=$?
if [ "$rc" -ne 70 ]; then echo "old instance alive: exit $rc, expected 70"; cat "$log"; exit 1; fi
grep -q "relaunch_wait_timeout" "$log" || { echo "no relaunch_wait_timeout logged"; cat "$log"; exit 1; }

"$zorvik" "--relaunch-after=$old:$((start + 1))" --help >/dev/null 2>"$log"
rc=$?
if [ "$rc" -ne 0 ]; then echo "reused pid: exit $rc, expected 0"; cat "$log"; exit 1; fi

kill "$old"
wait "$old" 2>/dev/null
"$zorvik" "--relaunch-after=$old:$start" --help >/dev/null 2>"$log"
rc=$?
if [ "$rc" -ne 0 ]; then echo "old instance gone: exit $rc, expected 0"; cat "$log"; exit 1; fi
echo "relaunch wait: ok"
