#!/usr/bin/env bash
# Builds everything with warnings as errors and runs the whole test suite,
# then the sanitizer build of the folders that parse peer and server input
# (scripts/sanitize.sh --parsers; its cold time on 2 cores is in docs/design.md).
set -euo pipefail
cd "$(dirname "${BASH_SOURCE[0]}")/.."
bash scripts/setup.sh
cmake --preset ci
cmake --build --preset ci
ctest --preset ci
bash scripts/sanitize.sh --parsers
