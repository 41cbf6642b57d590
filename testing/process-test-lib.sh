# The process tests' shared set-up, sourced after `set -u`: a scratch folder,
# the children they start (stopped newest first at exit), Xvfb on a free
# display, the local services, and waiting for a line in a log.
#   . "$(dirname "$0")/../testing/process-test-lib.sh"

# scratch NAME: a fresh folder under $TMPDIR as $work, and the current one.
scratch() {
  work=$(mktemp -d "${TMPDIR:-/tmp}/zorvik-$1-XXXXXX")
  cd "$work" || exit 1
}

pids=()
# stop_pid PID: TERM, up to 5 s to go, then KILL; reaped either way.
stop_pid() {
  kill "$1" 2>/dev/null
  for _ in $(seq 1 50); do kill -0 "$1" 2>/dev/null || break; sleep 0.1; done
  kill -9 "$1" 2>/dev/null; wait "$1" 2>/dev/null
}
cleanup() {
  for (( i=${#pids[@]}-1; i>=0; i-- )); do stop_pid "${pids[i]}"; done
  pids=()
}
trap cleanup EXIT

# wait_for FILE TENTHS PATTERN [COUNT]: up to TENTHS tenths of a second for
# PATTERN to stand in FILE at least COUNT times (once by default).
wait_for() {
  local n
  for _ in $(seq 1 "$2"); do
    n=$(grep -c -- "$3" "$1" 2>/dev/null)
    [ "${n:-0}" -ge "${4:-1}" ] && return 0
    sleep 0.1
  done
  return 1
}

# Children die with the test even when it is killed.
deathsig=()
command -v setpriv >/dev/null && deathsig=(setpriv --pdeathsig KILL)

# start_xvfb FILE LOG SIZE [XVFB_ARGS...]: Xvfb at SIZE (WxH, 24 bits) on a
# display it picks itself, its number in FILE and its output in LOG; sets xdisplay.
start_xvfb() {
  local file=$1 log=$2 size=$3
  shift 3
  : > "$file"
  ${deathsig[@]+"${deathsig[@]}"} Xvfb -displayfd 3 -screen 0 "${size}x24" -nolisten tcp "$@" 3>"$file" > "$log" 2>&1 &
  pids+=($!)
  for _ in $(seq 1 100); do [ -s "$file" ] && { xdisplay=":$(tr -d '\n' < "$file")"; return 0; }; sleep 0.1; done
  return 1
}

# start_services STATE [ARGS...]: the local services on a free loopback port
# with their state in STATE and their output in STATE.log, trusted by what
# starts next; sets origin and servicesPid. $services, else the build's.
start_services() {
  local state=$1
  shift
  "${services:-$build/testing/zorvik-local-services}" --port 0 --state "$state" "$@" > "$state.log" 2>&1 &
  servicesPid=$!
  pids+=($servicesPid)
  wait_for "$state.log" "${servicesWait:-300}" "^serving until" || return 1
  origin=$(sed -n 's/^origin //p' "$state.log")
  export ZORVIK_SERVICE_CA_FILE=$work/$state/ca.pem
}
