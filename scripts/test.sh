#!/usr/bin/env bash
# Builds everything with warnings as errors and runs the whole test suite,
# then the sanitizer build of the folders that parse peer and server input
# (scripts/sanitize.sh --parsers; its cold time on 2 cores is in docs/design.md).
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
ctest --preset ci -j "$CTEST_PARALLEL_LEVEL"
bash scripts/sanitize.sh --parsers
