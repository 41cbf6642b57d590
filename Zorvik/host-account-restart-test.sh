#!/usr/bin/env bash
# A signed-in host through a restart of the local services at the same address: the services forget the route and
# the sign-in; the host's room comes back, the host sends its route again, hears that the sign-in is no longer
# accepted and says so with what to do, instead of waiting for account viewers that cannot find it.
set -u
build=$1
zorvik=$build/Zorvik/zorvik services=$build/testing/zorvik-local-services
work=$(mktemp -d "${TMPDIR:-/tmp}/zorvik-host-account-restart-XXXXXX")
cd "$work" || exit 1
pids=()
cleanup() {
  for (( i=${#pids[@]}-1; i>=0; i-- )); do
    kill "${pids[i]}" 2>/dev/null
    for _ in $(seq 1 50); do kill -0 "${pids[i]}" 2>/dev/null || break; sleep 0.1; done
    kill -9 "${pids[i]}" 2>/dev/null; wait "${pids[i]}" 2>/dev/null
  done
  pids=()
}
trap cleanup EXIT
fail() { echo "FAILED: $*"; for f in *.log; do echo "--- $f"; grep -v '^\[.*\] \(info\|debug\)' "$f" | tail -n 25; done; exit 1; }
# Waits up to $2 tenths of a second for $3 to appear at least $4 times (once by default) in $1.
wait_for() { for _ in $(seq 1 "$2"); do [ "$(grep -c -- "$3" "$1" 2>/dev/null)" -ge "${4:-1}" ] && return 0; sleep 0.1; done; return 1; }
deathsig=()
command -v setpriv >/dev/null && deathsig=(setpriv --pdeathsig KILL)

: > display
${deathsig[@]+"${deathsig[@]}"} Xvfb -displayfd 3 -screen 0 640x480x24 -nolisten tcp -noreset 3>display > xvfb.log 2>&1 &
pids+=($!)
for _ in $(seq 1 100); do [ -s display ] && break; sleep 0.1; done
[ -s display ] || fail "no Xvfb"
xdisplay=":$(tr -d '\n' < display)"
"$services" --port 0 --state services --approve-sign-ins-as "Zorvik user" > services.log 2>&1 &
servicesPid=$!
pids+=($servicesPid)
wait_for services.log 300 "^serving until" || fail "the local services did not start"
origin=$(sed -n 's/^origin //p' services.log)
export ZORVIK_SERVICE_CA_FILE=$work/services/ca.pem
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
wait_for services-again.log 300 "^PUT /direct/rooms/" || fail "the host's room did not come back within 30 s"
wait_for host.log 300 "^host: the account route is gone" ||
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
