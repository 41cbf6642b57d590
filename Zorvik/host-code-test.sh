#!/usr/bin/env bash
# The host's code when the local services come back changed: restarted on a
# new port (everything forgotten), the host drops its saved code and prints a
# new one within 5 s of starting; restarted at the same address while the host
# runs, the host registers again by itself; with the services gone it says
# within 10 s that it cannot reach the code service, naming its address.
set -u
build=$1
zorvik=$build/Zorvik/zorvik services=$build/testing/zorvik-local-services
. "$(dirname "${BASH_SOURCE[0]}")/../testing/process-test-lib.sh"
scratch host-code-test
fail() { echo "FAILED: $*"; for f in *.log; do echo "--- $f"; tail -n 20 "$f"; done; exit 1; }

start_xvfb display xvfb.log 640x480 -noreset || fail "Xvfb did not start"

startServices() { # $1: run number; sets origin and its pid
  local servicesWait=100
  start_services "services$1" || fail "the local services did not start"
}
stopLast() { # the newest process started
  local pid=${pids[${#pids[@]}-1]}
  kill "$pid" 2>/dev/null; wait "$pid" 2>/dev/null
  unset 'pids[${#pids[@]}-1]'
}
startHost() { # $1: log; the host keeps its state (and its saved code) in one folder
  "$zorvik" host --display "$xdisplay" --services "$origin" --state host --name "Code test host" < /dev/null > "$1" 2>&1 &
  pids+=($!)
}

# 1. A code from the first services.
startServices 1
startHost host1.log
wait_for host1.log 300 "code to enter on the viewer" || fail "the first run got no code"
first=$(sed -n 's/.*code to enter on the viewer: //p' host1.log | head -n 1)
stopLast            # the host
stopLast            # the services
# 2. The services again, on a new port, having forgotten the host.
startServices 2
startHost host2.log
wait_within host2.log 50 "code to enter on the viewer" || fail "the second run printed no code within 5 s"
second=$(sed -n 's/.*code to enter on the viewer: //p' host2.log | head -n 1)
[ "$second" != "$first" ] || fail "the second run printed the saved code $first, which the new services do not know"
grep -q "the saved code was dropped" host2.log || fail "the second run did not say why its code changed"
[ "$(grep -c 'code to enter on the viewer' host2.log)" -eq 1 ] || fail "the host printed its code more than once"
# A wrong code is told apart from a dead service.
wrong=$(( (10#${second:0:1} + 1) % 10 ))${second:1}
"$zorvik" viewer --code "$wrong" --services "$origin" --state viewer --headless --seconds 5 > wrong.log 2>&1
status=$?
[ "$status" -eq 1 ] || fail "a viewer with a wrong code exited $status"
grep -q "no host has this code: check the code the host printed" wrong.log || fail "a wrong code was not told as such"
# 3. The services restarted at the same address (and folder, so the same CA) while the host runs: they forgot the
# host, whose request socket is refused; the host registers again, says so and a viewer reaches it with the new code.
port=${origin##*:}
kill "$servicesPid"; wait "$servicesPid" 2>/dev/null
"$services" --port "$port" --state services2 > services2-again.log 2>&1 &
servicesPid=$!
pids+=($servicesPid)
wait_for services2-again.log 100 "^serving until" || fail "the local services did not start again on port $port"
[ "$(sed -n 's/^origin //p' services2-again.log)" = "$origin" ] || fail "the services came back at another address"
grep -q "the CA kept in" services2-again.log && fail "the services did not keep their CA: $(grep 'the CA kept in' services2-again.log)"
wait_for host2.log 300 "code to enter on the viewer" 2 ||
  fail "the running host did not register again within 30 s of the services' restart"
third=$(sed -n 's/.*code to enter on the viewer: //p' host2.log | sed -n 2p)
[ "$(grep -c 'the saved code was dropped (the code service no longer knows the saved code): a new code is registered' host2.log)" -eq 1 ] ||
  fail "the host did not say once that its code changed"
"$zorvik" viewer --code "$third" --services "$origin" --state viewer --headless --seconds 5 > again.log 2>&1 &
againViewer=$!
pids+=($againViewer)
wait_for host2.log 300 "asks to connect" || fail "a viewer with the new code $third did not reach the host"
stopLast            # the viewer
stopLast            # the restarted services
stopLast            # the host
# 4. No services at all: the host names the address it cannot reach.
address="$origin/direct"
stopLast            # the first instance of the second services, already stopped
# On a terminal, where the host shows only its own lines.
command -v script >/dev/null || fail "script (bsdutils) is not installed"
script -qfec "'$zorvik' host --display '$xdisplay' --services '$origin' --state host --name 'Code test host'" /dev/null < /dev/null > host3.log 2>&1 &
pids+=($!)
wait_for host3.log 100 "no code yet: cannot reach the code service at $address" ||
  fail "the host did not say within 10 s that it cannot reach $address"
grep -q "code to enter on the viewer" host3.log && fail "the host printed a code without its services"
strays=$(tr -d '\r' < host3.log | grep -v -e '^host: ' -e '^$')
[ -z "$strays" ] || fail "the host on a terminal printed more than its own lines: $strays"
echo "first code $first; after the restart $second; after a restart at the same address $third; without services: $(grep -o 'no code yet: .*' host3.log | head -n 1)"
cleanup
rm -rf "$work"
