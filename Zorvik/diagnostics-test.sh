#!/usr/bin/env bash
# Failure logs and their upload in real sessions through the local services:
# killing the host mid-session leaves the viewer's failure log and sends its
# record before the viewer ends; killing the
# viewer leaves the host's, and the host's attempt record reaches the
# account service: reduced to four keys without the sharing opt-in, in full
# (with JSON numbers and Booleans) with it. zorvik account diagnostics reads
# each side's log as the copy button copies it.
set -u
build=$(cd "$1" && pwd)
zorvik=$build/Zorvik/zorvik
. "$(dirname "${BASH_SOURCE[0]}")/../testing/process-test-lib.sh"
scratch diagnostics
fail() { echo "FAILED: $*"; for f in services.log host*.log viewer*.log; do echo "--- $f"; grep -v "^\[" "$f" 2>/dev/null | tail -n 25; done; exit 1; }
xvfb() { start_xvfb "$1" "$1.log" 640x480; } # $1: name; sets xdisplay

start_services services --approve-sign-ins-as "Zorvik user" --operator "Zorvik user" || fail "the local services did not start"
export ZORVIK_INFO_PLIST=$work/services/Info.json
xvfb host.display || fail "no Xvfb for the host"
hostDisplay=$xdisplay

as() { local end=$1; shift; ZORVIK_KEYCHAIN_DIR=$work/$end/keychain ZORVIK_DEFAULTS_FILE=$work/$end/defaults.json "$zorvik" "$@"; }
for end in host viewer; do sign_in "$end" || fail "the $end could not sign in"; done
as host account diagnostics > diagnostics0.log 2>&1 || fail "zorvik account diagnostics failed"
grep -qx "sharing off" diagnostics0.log && grep -qx "queued 0" diagnostics0.log && grep -qx "no failure log" diagnostics0.log ||
  fail "a fresh device's diagnostics are not off, empty and without a log"

# A host that is silent: ended (and how), or where each of its threads waits.
host_state() {
  if ! kill -0 "$1" 2>/dev/null; then
    wait "$1"; echo "it ended with status $?"
    return
  fi
  echo "still running, waiting in $(cat "/proc/$1/wchan" 2>/dev/null)"
  ps -o pid=,stat=,wchan:24=,args= -p "$1" --ppid "$1" 2>/dev/null | cut -c1-160
  command -v gdb > /dev/null && timeout 30 gdb -p "$1" -batch -ex "thread apply all bt 12" 2>/dev/null | grep -E "^(#|Thread)" | head -n 80
}
mkfifo answers
exec 3<>answers
n=0
run_host() {
  n=$((n + 1))
  "$zorvik" host --display "$hostDisplay" --services "$origin" --state host --name "Test host" < answers > "host$n.log" 2>&1 &
  host=$!
  pids+=($host)
  wait_for "host$n.log" 300 "route published to the account" || fail "the host did not publish its account route ($(host_state "$host"))"
  hostDevice=$(sed -n 's/^host: device //p' "host$n.log" | head -n 1)
}
run_viewer() {
  "$zorvik" viewer --account --host "$hostDevice" --services "$origin" --state viewer --name "Test viewer" --headless \
    --seconds 120 > "viewer$n.log" 2>&1 &
  viewer=$!
  pids+=($viewer)
  wait_for "viewer$n.log" 600 "^viewer: first frame" || fail "no picture in viewer$n.log"
}
uploads() { grep -c '"path":"/v1/connection-failures"' services/diagnostics-uploads.jsonl 2>/dev/null || echo 0; }

# 1. The host goes away mid-session: the viewer keeps its failure log and sends its record.
before=$(uploads)
run_host
run_viewer
kill -9 "$host"
wait "$host" 2>/dev/null
wait_for viewer1.log 600 "^viewer: failure log stored" || fail "the viewer stored no failure log"
for _ in $(seq 1 600); do kill -0 "$viewer" 2>/dev/null || break; sleep 0.1; done
as viewer account diagnostics > diagnostics1.log 2>&1 || fail "the viewer's diagnostics could not be read"
[ "$(sed -n '/^failure log:$/{n;p;q}' diagnostics1.log | cut -c1-7)" = "Zorvik " ] || fail "the viewer's log does not begin with its header"
# Under the local services' property list the header still names this program's version.
sed -n '/^failure log:$/{n;p;q}' diagnostics1.log | grep -Eq '^Zorvik [0-9][0-9.]* \([0-9][0-9.]*\) \| Linux [0-9]+\.[0-9]+\.[0-9]+ \| ' ||
  fail "the viewer's header does not name its version: $(sed -n '/^failure log:$/{n;p;q}' diagnostics1.log)"
grep -q "^attempt=.* role=viewer target=linux route=account$" diagnostics1.log || fail "the viewer's log has no attempt line"
[ "$(uploads)" -eq $((before + 1)) ] || fail "the viewer's failure record did not reach the service before it ended"

# 2. The viewer goes away: the host keeps its log and sends the reduced record.
before=$(uploads)
run_host
run_viewer
kill -9 "$viewer"
wait "$viewer" 2>/dev/null
wait_for "host$n.log" 900 "^host: failure log stored" || fail "the host stored no failure log"
for _ in $(seq 1 600); do [ "$(uploads)" -gt "$before" ] && break; sleep 0.1; done
[ "$(uploads)" -eq $((before + 1)) ] || fail "not one failure record reached the service"
reduced=$(grep '"path":"/v1/connection-failures"' services/diagnostics-uploads.jsonl | tail -n 1)
python3 - "$reduced" <<'PY' || fail "the record sent without the opt-in is not the reduced one: $reduced"
import json, sys
body = json.loads(sys.argv[1])["body"]
assert sorted(body) == ["build", "cause", "id", "occurredAt"], body
assert body["cause"] == "unexpected_end" and isinstance(body["occurredAt"], int), body
PY
kill "$host"
wait "$host" 2>/dev/null
as host account diagnostics > diagnostics2.log 2>&1
[ "$(sed -n '/^failure log:$/{n;p;q}' diagnostics2.log | cut -c1-7)" = "Zorvik " ] || fail "the host's log does not begin with its header"

# 3. With the opt-in the host sends the whole attempt record.
as host account diagnostics --share on > diagnostics3.log 2>&1
grep -qx "sharing on" diagnostics3.log || fail "--share on did not switch sharing on"
before=$(uploads)
run_host
run_viewer
kill -9 "$viewer"
wait "$viewer" 2>/dev/null
for _ in $(seq 1 900); do [ "$(uploads)" -gt "$before" ] && break; sleep 0.1; done
[ "$(uploads)" -eq $((before + 1)) ] || fail "not one failure record reached the service with sharing on"
full=$(grep '"path":"/v1/connection-failures"' services/diagnostics-uploads.jsonl | tail -n 1)
python3 - "$full" <<'PY' || fail "the shared record lacks its typed fields: $full"
import json, sys
body = json.loads(sys.argv[1])["body"]
assert body["role"] == "host", body
assert isinstance(body["elapsedMs"], int) and not isinstance(body["elapsedMs"], bool), body
assert isinstance(body["connected"], bool) and isinstance(body["controlOpen"], bool), body
assert isinstance(body["buffered"], int) and isinstance(body["cause"], str), body
PY

# 4. A problem report through the form's model, without a window.
as viewer account report --category playback --message " the picture froze " > report.log 2>&1 || fail "zorvik account report failed"
grep -Eq "^report [0-9a-f-]{36}$" report.log || fail "no report number printed"
as viewer account report --category other > report2.log 2>&1 && fail "a report without --message was accepted"

# 5. The operator's counters without a window (the services' own snapshot: one member, the report above open).
as viewer account operations > operations.log 2>&1 || fail "zorvik account operations failed: $(cat operations.log)"
grep -qx "전체 회원=1" operations.log && grep -qx "미처리 신고=1" operations.log &&
  grep -qx "기존 방식 첫 화면 p95=표본 없음 또는 집계 한도 초과" operations.log && grep -q "^관측: " operations.log ||
  fail "the operations rows are not as served: $(cat operations.log)"

exec 3>&-
cleanup
nothing_left || fail "the cleanup left processes running"
echo "failure logs on both sides; the host's attempt record reached the service reduced, then in full with sharing on"
rm -rf "$work"
