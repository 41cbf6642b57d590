#!/usr/bin/env bash
# Builds the suite under AddressSanitizer + UndefinedBehaviorSanitizer (Debug)
# and runs it.
#   scripts/sanitize.sh [ctest arguments, e.g. -R NativePeer]
#   scripts/sanitize.sh --parsers [--build-only]
# --parsers builds and runs only the per-folder test binaries of the folders
# that parse peer and server input: the part scripts/test.sh runs after the
# normal suite (ZORVIK_SANITIZE_FOLDERS names another set, e.g. "Viewer");
# --build-only stops once they are built (scripts/test.sh builds them beside
# the suite).
# The whole suite on 2 cores from a cold cache takes longer than
# CI's budget (see docs/design.md).
set -euo pipefail
cd "$(dirname "${BASH_SOURCE[0]}")/.."
bash scripts/setup.sh
cmake --preset asan >/dev/null
# CMAKE_BUILD_PARALLEL_LEVEL and CTEST_PARALLEL_LEVEL set the build's and the
# run's parallelism as they do for any CMake project (JOBS: the older name).
# By default as many as the cores, at most 6 (a sanitizer unit takes over a GB),
# for both: the test presets fix no parallelism of their own.
cores=$(nproc)
jobs=${CMAKE_BUILD_PARALLEL_LEVEL:-${JOBS:-$(( cores > 6 ? 6 : cores ))}}
if [ "${1:-}" != --parsers ]; then
  cmake --build --preset asan -j"$jobs"
  ctest --preset asan -j "${CTEST_PARALLEL_LEVEL:-$(( cores > 6 ? 6 : cores ))}" "$@"
  exit
fi

# The folders that parse peer and server input, and the fuzz targets' seeds
# and mutations (Fuzz); docs/design.md has the measured times. Longest run
# first (Stream about 140 s, mostly waiting in real time; Transport 6 s), so
# that the short ones fill in beside the long ones instead of one long run at
# the end alone.
folders=(${ZORVIK_SANITIZE_FOLDERS:-Stream CodeAccess Rendezvous Account Fuzz Protocol Files Transport})
# Whole allocation stacks (the preset's fast_unwind_on_malloc=0) only where a
# binary starts GLib's type system: its once-made block is told from a leak
# by the type functions deeper in its stack, and a frame-pointer stack stops
# at g_malloc. The others unwind by frame pointers, which the project's code
# keeps: a leak of ours still shows with its stack, and the run takes a
# quarter of the processor time (Account 82 CPU-s against 7). A binary of
# this list that reports a block allocated from g_malloc alone belongs in it.
wholeStacks=" Stream CodeAccess Files "
targets=()
for f in "${folders[@]}"; do targets+=("Kaldrevian_${f}_devtests"); done
cmake --build --preset asan -j"$jobs" --target "${targets[@]}"
[ "${2:-}" != --build-only ] || exit 0
# The options of the asan test preset (CMakePresets.json), which runs through
# CTest; these binaries run directly.
eval "$(sed -n 's/^ *"\([A-Z]*SAN_OPTIONS\)": "\(.*\)",\{0,1\}$/export \1="\2"/p' CMakePresets.json |
  sed "s|\${sourceDir}|$PWD|g")"
: "${ASAN_OPTIONS:?the asan test preset names no ASAN_OPTIONS}"
logs=$PWD/build/asan/parsers
mkdir -p "$logs"
# Binaries side by side (CTEST_PARALLEL_LEVEL of them), each with its own log,
# shown when it fails. They run where CTest runs the suite's binaries.
parallel=${CTEST_PARALLEL_LEVEL:-2}
failed=()
declare -A running=()
# Whichever binary ends first frees its place for the next.
wait_one() {
  local pid status=0
  wait -n -p pid "${!running[@]}" || status=$?
  local name=${running[$pid]}
  unset "running[$pid]"
  if [ "$status" -eq 0 ]; then
    echo "sanitize: $name $(grep -h '^\[  PASSED  \]' "$logs/$name.log")"
  else
    echo "sanitize: $name FAILED"
    tail -n 200 "$logs/$name.log"
    failed+=("$name")
  fi
}
for f in "${folders[@]}"; do
  [ "${#running[@]}" -ge "$parallel" ] && wait_one
  options=$ASAN_OPTIONS
  [[ "$wholeStacks" == *" $f "* ]] || options="$ASAN_OPTIONS:fast_unwind_on_malloc=1"
  (cd build/asan && ASAN_OPTIONS=$options timeout 1800 "Kaldrevian/$f/Kaldrevian_${f}_devtests" --gtest_brief=1 >"$logs/$f.log" 2>&1) &
  running[$!]=$f
done
while [ "${#running[@]}" -gt 0 ]; do wait_one; done
[ "${#failed[@]}" -eq 0 ] || { echo "sanitize: failed: ${failed[*]}"; exit 1; }
