#!/bin/sh
# Builds every libFuzzer target with clang (AddressSanitizer and
# UndefinedBehaviorSanitizer, coverage on the whole tree) and runs each from
# its seeds for a bounded time. CI runs the same targets' seeds and a few
# thousand deterministic mutations as unit tests (FuzzTarget.*).
#   scripts/fuzz.sh [seconds per target, default 60] [target ...]
set -eu
root=$(cd "$(dirname "$0")/.." && pwd)
secs=${1:-60}
[ $# -gt 0 ] && shift
build="$root/build/fuzz"
cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ -DZORVIK_BENCH=OFF -DZORVIK_FUZZ=ON \
  -DCMAKE_C_FLAGS="-fsanitize=fuzzer-no-link,address,undefined -fno-sanitize=function" \
  -DCMAKE_CXX_FLAGS="-fsanitize=fuzzer-no-link,address,undefined -fno-sanitize=function" >/dev/null
targets=${*:-$(sed -n '/set(ZORVIK_FUZZ_TARGETS/,/CACHE/p' "$root/Kaldrevian/Fuzz/CMakeLists.txt" |
  sed 's/set(ZORVIK_FUZZ_TARGETS//; s/CACHE INTERNAL "")//')}
exes=""
for t in $targets; do exes="$exes ${t}Fuzz"; done
ninja -C "$build" -j"${JOBS:-3}" $exes
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
for t in $targets; do
  mkdir -p "$work/$t"
  echo "fuzz: $t for ${secs}s"
  # The target writes its seeds into the corpus first; -rss_limit_mb and
  # -timeout turn runaway memory and hangs into failures.
  ZORVIK_FUZZ_SEEDS="$work/$t" "$build/Kaldrevian/Fuzz/${t}Fuzz" -max_total_time="$secs" -timeout=5 \
    -rss_limit_mb=1024 -max_len=70000 "$work/$t"
done
