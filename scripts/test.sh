#!/usr/bin/env bash
# Builds everything with warnings as errors and runs the whole test suite,
# then the sanitizer build of the folders that parse peer and server input
# (scripts/sanitize.sh --parsers, built beside the suite; its cold time on
# 2 cores is in docs/design.md).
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
cmake --build --preset ci -j "$buildJobs"
# The suite's tests mostly wait in real time (on two cores they keep the
# processors about 40 % busy), so the sanitizer part is built beside them at
# idle priority: SCHED_IDLE takes a processor only when no test wants it
# (nice 19 where the system refuses it).
# Its output goes to a log, shown when it fails.
mkdir -p build
sanitizerLog=build/sanitizer-build.log
idle=(chrt --idle 0)
"${idle[@]}" true 2>/dev/null || idle=(nice -n 19)
setsid "${idle[@]}" bash scripts/sanitize.sh --parsers --build-only >"$sanitizerLog" 2>&1 </dev/null &
sanitizerBuild=$!
# A failed suite leaves no build behind: the whole group the build started ends.
stopSanitizerBuild() {
  [ -z "${sanitizerBuild:-}" ] && return
  kill -TERM -- "-$sanitizerBuild" 2>/dev/null || true
  wait "$sanitizerBuild" 2>/dev/null || true
}
trap stopSanitizerBuild EXIT
ctest --preset ci -j "$CTEST_PARALLEL_LEVEL"
built=0
wait "$sanitizerBuild" || built=$?
sanitizerBuild=""
if [ "$built" -ne 0 ]; then
  tail -n 200 "$sanitizerLog"
  echo "test.sh: the sanitizer build failed ($built); its whole output is in $sanitizerLog" >&2
  exit 1
fi
bash scripts/sanitize.sh --parsers
