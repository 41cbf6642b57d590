#!/bin/sh
# Builds the stream transport's libFuzzer targets with clang and runs each for
# a while: scripts/fuzz-transport.sh [seconds per target, default 60]
set -eu
root=$(cd "$(dirname "$0")/.." && pwd)
build="$root/build-fuzz"
seconds=${1:-60}
cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ -DZORVIK_FUZZ=ON -DZORVIK_BENCH=OFF
ninja -C "$build" -j"${JOBS:-3}" ZorvikStreamHeaderFuzz ZorvikStreamCutterFuzz
for target in ZorvikStreamHeaderFuzz ZorvikStreamCutterFuzz; do
  corpus="$build/corpus/$target"
  mkdir -p "$corpus"
  "$build/Kaldrevian/Transport/$target" -max_total_time="$seconds" -max_len=70000 "$corpus"
done
