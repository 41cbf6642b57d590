#!/usr/bin/env bash
# Builds every libFuzzer target with clang (AddressSanitizer and
# UndefinedBehaviorSanitizer, coverage on the whole tree) and runs each from
# its seeds for a bounded time. CI runs the same targets' seeds and a few
# thousand deterministic mutations as unit tests (FuzzTarget.*).
#   scripts/fuzz.sh [seconds per target, default 60] [target ...]
# FUZZ_PARALLEL=n runs n targets at a time (default 1); FUZZ_CPUS pins them
# (a taskset list, e.g. 2-14); JOBS: the build's jobs; FUZZ_BUILD: the build
# folder (default build/fuzz-<compiler>); FUZZ_CC/FUZZ_CXX: the compiler
# (default clang, Debian's clang 14; e.g. FUZZ_CC=clang-19). Debian's clang 19
# measured no faster on the slow targets (docs/design.md).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
secs=${1:-60}
[ $# -gt 0 ] && shift
cc=${FUZZ_CC:-clang}
cxx=${FUZZ_CXX:-${cc/clang/clang++}}
# The compilers, their lld and the libFuzzer runtime (a package of its own).
usable() {
  command -v "$cc" >/dev/null && command -v "$cxx" >/dev/null && [ -x "$("$cc" -print-prog-name=ld.lld)" ] &&
    [ -f "$("$cc" -print-resource-dir)/lib/linux/libclang_rt.fuzzer-$(uname -m).a" ]
}
if [ "$cc" != clang ] && ! usable; then
  echo "fuzz: $cc cannot build the targets here (for clang 19: clang-19 libclang-rt-19-dev lld-19), building with clang"
  cc=clang cxx=clang++
fi
# A folder per compiler: CMake does not change a configured folder's compiler.
build=${FUZZ_BUILD:-$root/build/fuzz-$(basename "$cc")}
# The leak check's suppressions name functions, so the stacks need a
# symbolizer: Debian's clang 19 runtime looks only for llvm-symbolizer-19
# (package llvm-19), else any llvm-symbolizer does.
if [ -z "${ASAN_SYMBOLIZER_PATH:-}" ]; then
  symbolizer=$("$cc" -print-prog-name=llvm-symbolizer)
  [ -x "$symbolizer" ] || symbolizer=$(command -v llvm-symbolizer || true)
  if [ -n "$symbolizer" ]; then export ASAN_SYMBOLIZER_PATH=$symbolizer; else echo "fuzz: no llvm-symbolizer found"; fi
fi
# libFuzzer walks and clears every coverage counter linked in after each
# input, so each executable links only what its target reaches: lld drops the
# sections no kept code refers to (ld.bfd keeps every counter section), and
# AddressSanitizer's globals go into sections of their own
# (-fsanitize-address-globals-dead-stripping, which needs the unit's symbol
# from Kaldrevian/Fuzz/UnitSymbol.h) instead of one array that keeps them all;
# a shared library no kept code calls is not loaded (--as-needed).
flags="-fsanitize=fuzzer-no-link,address,undefined -fno-sanitize=function -fsanitize-address-globals-dead-stripping"
flags="$flags -include $root/Kaldrevian/Fuzz/UnitSymbol.h"
unit='-DZORVIK_FUZZ_UNIT=\"<OBJECT>\" -o <OBJECT> -c <SOURCE>'
cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DCMAKE_C_COMPILER="$cc" -DCMAKE_CXX_COMPILER="$cxx" -DZORVIK_BENCH=OFF -DZORVIK_FUZZ=ON -DZORVIK_LLD=ON \
  -DCMAKE_C_FLAGS="$flags" -DCMAKE_CXX_FLAGS="$flags" -DCMAKE_EXE_LINKER_FLAGS=-Wl,--as-needed \
  -DCMAKE_C_COMPILE_OBJECT="<CMAKE_C_COMPILER> <DEFINES> <INCLUDES> <FLAGS> $unit" \
  -DCMAKE_CXX_COMPILE_OBJECT="<CMAKE_CXX_COMPILER> <DEFINES> <INCLUDES> <FLAGS> $unit" >/dev/null
targets=${*:-$(sed -n '/set(ZORVIK_FUZZ_TARGETS/,/CACHE/p' "$root/Kaldrevian/Fuzz/CMakeLists.txt" |
  sed 's/set(ZORVIK_FUZZ_TARGETS//; s/CACHE INTERNAL "")//')}
exes=""
for t in $targets; do exes="$exes ${t}Fuzz"; done
ninja -C "$build" -j"${JOBS:-3}" $exes
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
# FUZZ_PARALLEL targets run side by side (each one process), a log each,
# shown when the target fails; the first finding ends the script with its
# target's status once the running ones are done.
parallel=${FUZZ_PARALLEL:-1}
status=0
running=()
finish() {
  local t=${running[0]}
  running=("${running[@]:1}")
  if wait "${pids[$t]}"; then
    echo "fuzz: $t done ($(grep -o 'Done [0-9]* runs' "$work/$t.log" | head -1)," \
      "$(grep -o 'average_exec_per_sec: *[0-9]*' "$work/$t.log" | grep -o '[0-9]*$' | head -1) exec/s)"
  else
    status=1
    echo "fuzz: $t FOUND A FAULT"
    tail -n 100 "$work/$t.log"
    # Keep the input that failed beside the build.
    cp "$work"/crash-* "$work"/timeout-* "$work"/oom-* "$build/" 2>/dev/null || true
  fi
}
declare -A pids
for t in $targets; do
  [ "${#running[@]}" -ge "$parallel" ] && finish
  mkdir -p "$work/$t"
  echo "fuzz: $t for ${secs}s"
  # The target writes its seeds into the corpus first; -rss_limit_mb and
  # -timeout turn runaway memory and hangs into failures. The leak check at
  # exit takes the sanitizer build's suppressions: the blocks x265 leaves on
  # every encoder it closes (the seeds of the video targets encode a stream)
  # are the library's, not a fault of a target.
  (cd "$work" && LSAN_OPTIONS="suppressions=$root/testing/sanitizer-suppressions.txt:print_suppressions=0${LSAN_OPTIONS:+:$LSAN_OPTIONS}" \
    ZORVIK_FUZZ_SEEDS="$work/$t" ${FUZZ_CPUS:+taskset -c "$FUZZ_CPUS"} "$build/Kaldrevian/Fuzz/${t}Fuzz" -max_total_time="$secs" -timeout=5 \
    -rss_limit_mb=1024 -max_len=70000 -print_final_stats=1 "$work/$t" >"$work/$t.log" 2>&1) &
  pids[$t]=$!
  running+=("$t")
done
while [ "${#running[@]}" -gt 0 ]; do finish; done
exit $status
