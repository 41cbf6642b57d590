#!/usr/bin/env bash
# Builds everything with warnings as errors and runs the whole test suite,
# and beside it the sanitizer build and binaries of the folders that parse
# peer and server input (scripts/sanitize.sh --parsers; its cold time on 2
# cores is in docs/design.md).
set -euo pipefail
cd "$(dirname "${BASH_SOURCE[0]}")/.."
bash scripts/setup.sh
# The suite's parallelism follows the machine: its cores, at least 2, at most 8
# (CTEST_PARALLEL_LEVEL sets it, as for any CMake project).
if [ -z "${CTEST_PARALLEL_LEVEL:-}" ]; then
  cores=$(nproc)
  CTEST_PARALLEL_LEVEL=$(( cores < 2 ? 2 : cores > 8 ? 8 : cores ))
fi
export CTEST_PARALLEL_LEVEL
# The build's jobs follow the cores and the memory: a test unit takes up to
# about 2.5 GB, and a job that runs out of memory fails the build
# (CMAKE_BUILD_PARALLEL_LEVEL sets it; the sanitizer part has its own bound).
buildJobs=${CMAKE_BUILD_PARALLEL_LEVEL:-}
if [ -z "$buildJobs" ]; then
  cores=$(nproc)
  memoryGB=$(( $(sed -n 's/^MemAvailable: *\([0-9]*\) kB/\1/p' /proc/meminfo) / 1048576 ))
  byMemory=$(( memoryGB * 2 / 5 ))
  buildJobs=$(( cores + 2 < byMemory ? cores + 2 : byMemory ))
  buildJobs=$(( buildJobs < 1 ? 1 : buildJobs ))
fi
cmake --preset ci
# Ninja's line a step comes to a few hundred kilobytes over a cold build: the
# steps are counted, everything else (warnings, a failed step) is shown.
set +e
cmake --build --preset ci -j "$buildJobs" 2>&1 | awk '
  /^\[[0-9]+\/[0-9]+\] / { if (++steps % 500 == 0) { print "test.sh: " steps " build steps done"; fflush() }; next }
  { print; fflush() }'
buildStatus=${PIPESTATUS[0]}
set -e
[ "$buildStatus" -eq 0 ] || { echo "test.sh: the build failed ($buildStatus)" >&2; exit "$buildStatus"; }
# The suite's tests mostly wait in real time (on two cores they keep the
# processors about 40 % busy), so the sanitizer part runs beside them: its
# build at idle priority (SCHED_IDLE takes a processor only when no test wants
# it; nice 19 where the system refuses it), then its binaries one at a time at
# nice 10, since their own tests wait in real time too and idle priority could
# starve them past their bounds. Its output goes to a log: the binaries'
# results are shown after the suite, the log's end when it failed.
mkdir -p build
sanitizerLog=build/sanitizer-build.log
idle=(chrt --idle 0)
"${idle[@]}" true 2>/dev/null || idle=(nice -n 19)
setsid bash -c '"$@" --build-only || exit 2; CTEST_PARALLEL_LEVEL=1 nice -n 10 bash scripts/sanitize.sh --parsers' sanitizer \
  "${idle[@]}" bash scripts/sanitize.sh --parsers >"$sanitizerLog" 2>&1 </dev/null &
sanitizerBuild=$!
# A failed suite leaves no build behind: the whole group the build started ends.
stopSanitizerBuild() {
  [ -z "${sanitizerBuild:-}" ] && return
  kill -TERM -- "-$sanitizerBuild" 2>/dev/null || true
  wait "$sanitizerBuild" 2>/dev/null || true
}
trap stopSanitizerBuild EXIT
# ctest pads each line to the longest test name (about 300 bytes): the whole
# listing is over a megabyte, and a CI that keeps only part of it would hide
# the failures. So the full listing goes to a log, and what is shown is every
# line but the passed ones and the starts, a failed test's output cut to its
# first and last 150 lines (testing/ctest-brief.awk).
suiteLog=build/ctest-output.log
set +e
ctest --preset ci -j "$CTEST_PARALLEL_LEVEL" 2>&1 | tee "$suiteLog" | awk -f testing/ctest-brief.awk
suite=${PIPESTATUS[0]}
set -e
if [ "$suite" -ne 0 ]; then
  echo "test.sh: the suite failed ($suite); its whole listing is in $suiteLog" >&2
  exit "$suite"
fi
sanitized=0
wait "$sanitizerBuild" || sanitized=$?
sanitizerBuild=""
grep '^sanitize: ' "$sanitizerLog" || true
if [ "$sanitized" -ne 0 ]; then
  tail -n 200 "$sanitizerLog"
  what="sanitizer binaries"
  [ "$sanitized" -eq 2 ] && what="sanitizer build"
  echo "test.sh: the $what failed; the whole output is in $sanitizerLog" >&2
  exit 1
fi
