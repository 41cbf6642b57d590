#!/bin/sh
# Builds the protocol fuzz targets with clang and runs each for a bounded time.
#   scripts/fuzz.sh [seconds per target, default 60]
set -eu
root=$(cd "$(dirname "$0")/.." && pwd)
secs=${1:-60}
build="$root/build-fuzz"
cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ \
  -DCMAKE_CXX_FLAGS="-fsanitize=fuzzer-no-link,address" -DZORVIK_FUZZ=ON >/dev/null
ninja -C "$build" -j3 ControlMessageFuzz
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
mkdir -p "$work/corpus"
cp "$root"/Kaldrevian/Protocol/fuzz-corpus/control/* "$root"/Kaldrevian/Protocol/fuzz-corpus/signal/* "$work/corpus/"
# -rss_limit_mb and -timeout turn leaks of memory and hangs into failures.
"$build/Kaldrevian/Protocol/ControlMessageFuzz" -max_total_time="$secs" -timeout=5 -rss_limit_mb=1024 \
  -max_len=32768 "$work/corpus"
