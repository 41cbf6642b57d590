#!/usr/bin/env bash
# S1 report entries in a real session through the local services: zorvik
# viewer --s1-entries sends the sequences 0, 1, 1 (the same line again) and 2
# of one report, and 0 and 2 of another; zorvik host keeps them under its
# --state folder's S1Reports and answers each.
set -u
build=$(cd "$1" && pwd)
zorvik=$build/Zorvik/zorvik
. "$(dirname "${BASH_SOURCE[0]}")/../testing/process-test-lib.sh"
scratch s1-reports
fail() { echo "FAILED: $*"; for f in host.log viewer.log; do echo "--- $f"; grep -v "^\[" "$f" 2>/dev/null | tail -n 25; done; exit 1; }
xvfb() { start_xvfb "$1" "$1.log" 640x480; } # $1: name; sets xdisplay

start_services services --approve-sign-ins-as "Zorvik user" || fail "the local services did not start"
xvfb host.display || fail "no Xvfb for the host"
hostDisplay=$xdisplay

for end in host viewer; do sign_in "$end" || fail "the $end could not sign in"; done
# A file of the first form beside the reports: it goes when the host's store starts.
mkdir -p host/S1Reports && chmod 700 host/S1Reports
echo '{"old":true}' > host/S1Reports/interim.jsonl

mkfifo answers
exec 3<>answers
"$zorvik" host --display "$hostDisplay" --services "$origin" --state host --name "Test host" --sessions 1 < answers > host.log 2>&1 &
host=$!
pids+=($host)
wait_for host.log 300 "route published to the account" || fail "the host did not publish its account route"
hostDevice=$(sed -n 's/^host: device //p' host.log | head -n 1)

a=0A1B2C3D-0000-4000-8000-00000000000A
b=0A1B2C3D-0000-4000-8000-00000000000B
payload='{"kind":"sample","values":{"rtt":12.5,"loss":0},"labels":{"path":"direct"}}'
cat > entries.jsonl <<LINES
{"reportID":"$a","sequence":0,"payload":{"kind":"trial","values":{"n":1},"labels":{}}}
{"reportID":"$a","sequence":1,"payload":$payload}
{"reportID":"$a","sequence":1,"payload":$payload}
{"reportID":"$a","sequence":2,"payload":{"kind":"summary","values":{"frames":300},"labels":{"result":"ok"}}}
{"reportID":"$b","sequence":0,"payload":{"kind":"trial","values":{},"labels":{}}}
{"reportID":"$b","sequence":2,"payload":{"kind":"trial","values":{},"labels":{}}}
LINES
"$zorvik" viewer --account --host "$hostDevice" --services "$origin" --state viewer --name "Test viewer" --headless \
  --s1-entries entries.jsonl > viewer.log 2>&1 &
viewer=$!
pids+=($viewer)
for _ in $(seq 1 900); do kill -0 "$viewer" 2>/dev/null || break; sleep 0.1; done
kill -0 "$viewer" 2>/dev/null && fail "the viewer did not end"
wait "$viewer"
status=$?
expected="viewer: s1_ack report=$a sequence=0 saved=true
viewer: s1_ack report=$a sequence=1 saved=true
viewer: s1_ack report=$a sequence=1 saved=true
viewer: s1_ack report=$a sequence=2 saved=true
viewer: s1_ack report=$b sequence=0 saved=true
viewer: s1_ack report=$b sequence=2 saved=false"
[ "$(grep '^viewer: s1_ack ' viewer.log)" = "$expected" ] || fail "the answers are not the expected ones"
[ "$status" -eq 0 ] || fail "the viewer exited $status though every entry was answered"

[ -e host/S1Reports/interim.jsonl ] && fail "the first form's interim file is still there"
files=(host/S1Reports/*-"$a".jsonl)
[ ${#files[@]} -eq 1 ] && [ -f "${files[0]}" ] || fail "not one file for report $a"
name=$(basename "${files[0]}")
[ ${#name} -eq 79 ] || fail "the file name $name is not 79 characters"
[ "$(stat -c %a "${files[0]}")" = 600 ] || fail "the report file is not 0600"
[ "$(stat -c %a host/S1Reports)" = 700 ] || fail "the folder is not 0700"
[ "$(wc -l < "${files[0]}")" -eq 3 ] || fail "report $a does not have three lines"
[ "$(sed -n 's/.*"sequence":\([0-9]*\)}$/\1/p' "${files[0]}" | tr '\n' ' ')" = "0 1 2 " ] || fail "the sequences are not 0 1 2"
grep -q '^{"entry":{"kind":"sample","labels":{"path":"direct"},"values":{"loss":0,"rtt":12.5}},"receivedAtMS":' "${files[0]}" ||
  fail "the second line is not the sorted entry"
[ "$(wc -l < host/S1Reports/*-"$b".jsonl)" -eq 1 ] || fail "report $b does not have one line"

exec 3>&-
cleanup
nothing_left || fail "the cleanup left processes running"
echo "the host kept report $a as three lines 0, 1, 2 (the repeat saved once) and refused a gap in report $b"
rm -rf "$work"
