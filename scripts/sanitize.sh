#!/usr/bin/env bash
# Builds the suite under AddressSanitizer + UndefinedBehaviorSanitizer (Debug)
# and runs it. Not part of scripts/test.sh: on 2 cores from a cold cache the
# sanitizer build and run together take longer than the normal CI run's
# whole 90-minute budget (see docs/design.md).
#   scripts/sanitize.sh [ctest arguments, e.g. -R NativePeer]
set -euo pipefail
cd "$(dirname "${BASH_SOURCE[0]}")/.."
bash scripts/setup.sh
cmake --preset asan
# CMAKE_BUILD_PARALLEL_LEVEL and CTEST_PARALLEL_LEVEL set the build's and the
# run's parallelism as they do for any CMake project (JOBS: the older name).
cmake --build --preset asan -j"${CMAKE_BUILD_PARALLEL_LEVEL:-${JOBS:-2}}"
ctest --preset asan ${CTEST_PARALLEL_LEVEL:+-j "$CTEST_PARALLEL_LEVEL"} "$@"
