# The process tests' shared set-up, sourced after `set -u`: a scratch folder,
# the children they start (stopped newest first at exit), Xvfb on a free
# display, the local services, and waiting for a line in a log.
#   . "$(dirname "${BASH_SOURCE[0]}")/../testing/process-test-lib.sh"
# With the argument --waits only the waits are defined, nothing else is set.

# wait_for FILE TENTHS PATTERN [COUNT]: until PATTERN stands in FILE at least
# COUNT times (once by default). TENTHS tenths of a second is how long FILE may
# stay with nothing new in it: a program still writing is still working, and a
# loaded machine only slows it. Ten times that, by the clock, is the ceiling.
wait_for() {
  local file=$1 tenths=$2 pattern=$3 times=${4:-1} size=-1 grown now started s n
  started=${EPOCHREALTIME/./} grown=$started
  while :; do
    n=$(grep -ac -- "$pattern" "$file" 2>/dev/null)
    [ "${n:-0}" -ge "$times" ] && return 0
    now=${EPOCHREALTIME/./}
    s=$(stat -c %s -- "$file" 2>/dev/null || echo -1)
    [ "$s" != "$size" ] && size=$s grown=$now
    (( now - grown > tenths * 100000 || now - started > tenths * 1000000 )) && return 1
    sleep 0.1
  done
}

# wait_within FILE TENTHS PATTERN [COUNT]: the same, but TENTHS by the clock
# whatever is written: for the checks whose time bound is what they test.
wait_within() {
  local n until=$(( ${EPOCHREALTIME/./} + $2 * 100000 ))
  while :; do
    n=$(grep -ac -- "$3" "$1" 2>/dev/null)
    [ "${n:-0}" -ge "${4:-1}" ] && return 0
    (( ${EPOCHREALTIME/./} > until )) && return 1
    sleep 0.1
  done
}

# side_by_side RUNNER NAME...: runs "RUNNER NAME" for each NAME at once, each
# in a subshell with its output in NAME.out, then prints those outputs in
# order, each line prefixed by its name. 1 when any of them failed.
side_by_side() {
  local runner=$1 i name failed=0 ran=()
  shift
  for name in "$@"; do
    ( "$runner" "$name" ) > "$name.out" 2>&1 &
    ran+=($!)
    pids+=($!)
  done
  local names=("$@")
  for i in "${!names[@]}"; do
    wait "${ran[i]}" || failed=1
    sed "s/^/${names[i]}: /" "${names[i]}.out"
  done
  return "$failed"
}

[ "${1:-}" = --waits ] && return 0

# sign_in_both INFO: "host" and "viewer" folders in $work, each with its own
# keychain and defaults, both signed in to the one account of the services
# whose Info.json is INFO ($zorvik account login); the script fails otherwise.
sign_in_both() {
  local end
  for end in host viewer; do
    mkdir -p "$work/$end" && chmod 700 "$work/$end"
    ZORVIK_KEYCHAIN_DIR=$work/$end/keychain ZORVIK_DEFAULTS_FILE=$work/$end/defaults.json \
      ZORVIK_INFO_PLIST=$1 "$zorvik" account login --no-browser > "$work/$end-login.log" 2>&1 ||
      fail "the $end could not sign in"
  done
}

# private_runtime: XDG_RUNTIME_DIR in $work for everything started from here.
# Without one, every PulseAudio client or server with a home of its own makes a
# fresh /tmp/pulse-* folder and leaves it there.
private_runtime() {
  mkdir -p "$work/runtime" && chmod 700 "$work/runtime" || exit 1
  export XDG_RUNTIME_DIR=$work/runtime
}

# scratch NAME: a fresh folder under $TMPDIR as $work (its real path $here),
# and the current one.
scratch() {
  work=$(mktemp -d "${TMPDIR:-/tmp}/zorvik-$1-XXXXXX") || exit 1
  cd "$work" || exit 1
  here=$(pwd -P)
  private_runtime
}

pids=()
# ours PID: PID is still a child of this shell. Bash reaps its children as
# they end, and on a busy machine (pid numbers up to 32768) a pid that ended
# soon belongs to another program: another test's, or anyone's.
ours() { [ "$(ps -o ppid= -p "$1" 2>/dev/null | tr -d ' ')" = "$BASHPID" ]; }
# stop_pid PID: TERM, up to 5 s to go, then KILL; reaped either way. Only
# while PID is ours: one that already ended is only reaped.
stop_pid() {
  ours "$1" && kill "$1" 2>/dev/null
  for _ in $(seq 1 50); do ours "$1" && kill -0 "$1" 2>/dev/null || break; sleep 0.1; done
  ours "$1" && kill -9 "$1" 2>/dev/null
  wait "$1" 2>/dev/null
}
cleanup() {
  for (( i=${#pids[@]}-1; i>=0; i-- )); do stop_pid "${pids[i]}"; done
  pids=()
}
trap cleanup EXIT

# nothing_left: after the cleanup, no process runs on in the scratch folder
# (every program here starts there, so one still there is one the cleanup
# lost). Leaves the folder; a process found is listed and killed, and the
# answer is 1.
nothing_left() {
  local left=()
  cd / || return 1
  for _ in $(seq 1 50); do
    left=($(find /proc -mindepth 2 -maxdepth 2 -name cwd -lname "$here" 2>/dev/null | sed -n 's|^/proc/\([0-9]*\)/cwd$|\1|p'))
    [ ${#left[@]} -eq 0 ] && return 0
    sleep 0.1
  done
  ps -o pid,ppid,args -p "$(IFS=,; echo "${left[*]}")"
  kill -9 "${left[@]}" 2>/dev/null
  return 1
}

# Children die with the test even when it is killed.
deathsig=()
command -v setpriv >/dev/null && deathsig=(setpriv --pdeathsig KILL)

# Xvfb -displayfd tries each display number in use first and says so in two
# lines each; they tell nothing.
quiet_xvfb() { grep --line-buffered -v '^_XSERVTrans'; }

# start_xvfb [--at :N] [--in PID] FILE LOG SIZE [XVFB_ARGS...]: Xvfb at SIZE
# (WxH, 24 bits) on a display it picks itself, its number in FILE, or with
# --at on display :N; in PID's network namespace with --in. Its output, but
# for its display probing, goes to LOG; sets xdisplay and xpid. Not to be run
# in a subshell ($(...)), so that its pid reaches the cleanup.
# Always -noreset: -displayfd takes no lock file, so an Xvfb in another
# network namespace may take the same number and, when it ends, remove the
# socket file; a server that then resets (its last client gone) accepts new
# clients on its abstract socket and never answers them.
start_xvfb() {
  local at="" in=()
  while :; do
    case "$1" in
      --at) at=$2; shift 2 ;;
      --in) in=(nsenter -t "$2" -n); shift 2 ;;
      *) break ;;
    esac
  done
  local file=$1 log=$2 size=$3
  shift 3
  : > "$file"
  if [ -n "$at" ]; then
    ${deathsig[@]+"${deathsig[@]}"} ${in[@]+"${in[@]}"} Xvfb "$at" -screen 0 "${size}x24" -nolisten tcp -noreset "$@" > >(quiet_xvfb > "$log") 2>&1 &
    xpid=$!
    pids+=($xpid)
    for _ in $(seq 1 100); do
      [ -S "/tmp/.X11-unix/X${at#:}" ] && { echo "${at#:}" > "$file"; xdisplay=$at; sleep 0.3; return 0; }
      sleep 0.1
    done
    return 1
  fi
  ${deathsig[@]+"${deathsig[@]}"} ${in[@]+"${in[@]}"} Xvfb -displayfd 3 -screen 0 "${size}x24" -nolisten tcp -noreset "$@" 3>"$file" > >(quiet_xvfb > "$log") 2>&1 &
  xpid=$!
  pids+=($xpid)
  for _ in $(seq 1 100); do [ -s "$file" ] && { xdisplay=":$(tr -d '\n' < "$file")"; return 0; }; sleep 0.1; done
  return 1
}

# start_services STATE [ARGS...]: the local services on a free loopback port
# with their state in STATE (under $work unless absolute) and their output in
# STATE.log, trusted by what starts next; sets origin and servicesPid.
# $services, else the build's.
start_services() {
  local state=$1 dir=$1
  shift
  [[ "$dir" = /* ]] || dir=$work/$state
  "${services:-$build/testing/zorvik-local-services}" --port 0 --state "$state" "$@" > "$state.log" 2>&1 &
  servicesPid=$!
  pids+=($servicesPid)
  wait_for "$state.log" "${servicesWait:-300}" "^serving until" || return 1
  origin=$(sed -n 's/^origin //p' "$state.log")
  export ZORVIK_SERVICE_CA_FILE=$dir/ca.pem
}

# sign_in END: the device END (its keychain and settings in $work/END) signs in
# to the local services' account (state in $work/services), its output in
# END-login.log; they approve every sign-in of the user they are told to.
sign_in() {
  mkdir -p "$work/$1" && chmod 700 "$work/$1"
  ZORVIK_KEYCHAIN_DIR=$work/$1/keychain ZORVIK_DEFAULTS_FILE=$work/$1/defaults.json \
    ZORVIK_INFO_PLIST=$work/services/Info.json "$zorvik" account login --no-browser > "$work/$1-login.log" 2>&1
}
