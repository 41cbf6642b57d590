#!/usr/bin/env bash
# A signed-in host through a restart of the local services at the same address: the services forget the route and
# the sign-in; the host's room comes back, the host sends its route again, hears that the sign-in is no longer
# accepted and says so with what to do, instead of waiting for account viewers that cannot find it.
set -u
build=$1
zorvik=$build/Zorvik/zorvik services=$build/testing/zorvik-local-services
. "$(dirname "${BASH_SOURCE[0]}")/../testing/process-test-lib.sh"
scratch host-account-restart
fail() { echo "FAILED: $*"; for f in *.log; do echo "--- $f"; grep -v '^\[.*\] \(info\|debug\)' "$f" | tail -n 25; done; exit 1; }

start_xvfb display xvfb.log 640x480 -noreset || fail "no Xvfb"
start_services services --approve-sign-ins-as "Zorvik user" || fail "the local services did not start"
ZORVIK_KEYCHAIN_DIR=$work/host/keychain ZORVIK_DEFAULTS_FILE=$work/host/defaults.json \
  ZORVIK_INFO_PLIST=$work/services/Info.json "$zorvik" account login --no-browser > login.log 2>&1 ||
  fail "the host could not sign in"
"$zorvik" host --display "$xdisplay" --services "$origin" --state host --name "Restart test host" < /dev/null > host.log 2>&1 &
pids+=($!)
wait_for host.log 300 "route published to the account" || fail "the signed-in host did not publish its route"
grep -q "the account route is gone" host.log && fail "the route was called gone before the restart"

port=${origin##*:}
kill "$servicesPid"; wait "$servicesPid" 2>/dev/null
"$services" --port "$port" --state services --approve-sign-ins-as "Zorvik user" > services-again.log 2>&1 &
pids+=($!)
wait_for services-again.log 100 "^serving until" || fail "the local services did not start again on port $port"
# The room is registered again, then the route sent again: the forgotten sign-in is refused (401 invalid_token,
# which leaves the sign-in as it is, so the host cannot tell a forgotten sign-in from a passing refusal).
wait_within services-again.log 300 "^PUT /direct/rooms/" || fail "the host's room did not come back within 30 s"
wait_within host.log 300 "^host: the account route is gone" ||
  fail "the host did not say within 30 s of its room's return that its account route is gone"
line=$(grep "the account route is gone" host.log)
grep -qF "run zorvik account login, then start zorvik host again (viewers with the code still connect)" <<<"$line" &&
  grep -qF "같은 계정 자동 연결을 준비하지 못했습니다: " <<<"$line" ||
  fail "the host did not say what to do: $line"
[ "$(grep -c "the account route is gone" host.log)" -eq 1 ] || fail "the host said more than once that its route is gone"
grep -q "^host: status: 같은 계정의 기기 연결 대기 중" host.log || fail "no waiting status before the restart"
echo "after the restart: $line"
cleanup
rm -rf "$work"
