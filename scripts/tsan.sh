#!/usr/bin/env bash
# Builds the Windows stream receiver's tests under ThreadSanitizer (the tsan
# preset) and runs them: their concurrency test feeds messages from a second
# thread while the main thread starts, stops and re-clocks the receiver.
#   scripts/tsan.sh [gtest arguments, e.g. --gtest_filter=WindowsStreamReceiver.*]
set -euo pipefail
cd "$(dirname "${BASH_SOURCE[0]}")/.."
bash scripts/setup.sh
cmake --preset tsan
cmake --build build/tsan --target WindowsRemoteClient_Video_devtests -j"${CMAKE_BUILD_PARALLEL_LEVEL:-2}"
# The uninstrumented libraries' own races are suppressed (their locking is
# invisible to the sanitizer); every report left is the project's, and the
# run goes on to the end so that all of them are seen (exit 66 when any).
TSAN_OPTIONS="halt_on_error=0:second_deadlock_stack=1:suppressions=$PWD/testing/tsan-suppressions.txt" build/tsan/WindowsRemoteClient/Video/WindowsRemoteClient_Video_devtests "$@"
