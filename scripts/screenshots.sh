#!/usr/bin/env bash
# Builds the tree, runs the window tests that take screenshots and lists the files they wrote.
set -euo pipefail
cd "$(dirname "${BASH_SOURCE[0]}")/.."
[ -f build/ci/CMakeCache.txt ] || cmake --preset ci
nice cmake --build build/ci -j"${JOBS:-3}"
rm -rf build/ci/screenshots
ctest --test-dir build/ci -L screenshots --output-on-failure
ls -1 "$PWD"/build/ci/screenshots/*.png
