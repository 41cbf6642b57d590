#!/usr/bin/env bash
# Host and viewer as two processes: the host listens on a loopback port of
# its own choosing, the viewer connects to it; both must complete.
set -u
zorvik=$1
state=$(mktemp -d)
out="$state/host.out"
"$zorvik" local host --port 0 --sessions 1 --state "$state" > "$out" 2>&1 &
host=$!
port=""
for _ in $(seq 1 100); do
  port=$(sed -n 's/.*listening on 127\.0\.0\.1:\([0-9]*\).*/\1/p' "$out" | head -n 1)
  [ -n "$port" ] && break
  sleep 0.1
done
if [ -z "$port" ]; then
  echo "host did not start listening"; cat "$out"; kill "$host" 2>/dev/null; rm -rf "$state"; exit 1
fi
"$zorvik" local viewer --port "$port" --state "$state"
viewer=$?
hostStatus=1
for _ in $(seq 1 100); do
  if ! kill -0 "$host" 2>/dev/null; then wait "$host"; hostStatus=$?; break; fi
  sleep 0.1
done
kill "$host" 2>/dev/null
echo "--- host ---"; cat "$out"
rm -rf "$state"
[ "$viewer" -eq 0 ] && [ "$hostStatus" -eq 0 ]
