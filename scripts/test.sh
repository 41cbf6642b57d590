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
cmake --preset ci
cmake --build --preset ci
ctest --preset ci -j "$CTEST_PARALLEL_LEVEL"
bash scripts/sanitize.sh --parsers
