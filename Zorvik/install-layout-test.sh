#!/bin/bash
# Installs the built tree into a scratch prefix and runs what was installed.
set -euo pipefail
build="$1"
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
cmake --install "$build" --prefix "$scratch/opt/zorvik" > "$scratch/install.log"
p="$scratch/opt/zorvik"
fail() { echo "FAIL: $*"; exit 1; }
[ -L "$p/bin/zorvik" ] || fail "no bin/zorvik symlink"
[ "$(readlink "$p/bin/zorvik")" = "../libexec/zorvik/zorvik" ] || fail "bin/zorvik points elsewhere"
for f in libexec/zorvik/zorvik libexec/zorvik/Info.json libexec/zorvik/Contents/Helpers/KaldrevianDisplayHelper \
         libexec/kaldrevian-power-helper libexec/zorvik-sleep-setting libexec/zorvik-reboot-helper; do
  [ -e "$p/$f" ] || fail "missing $f"
done
# The login module is built where PAM's development files are installed.
if [ "${2:-}" = "with-login-module" ]; then
  [ -e "$p/lib/zorvik/pam_zorvik_login.so" ] || fail "missing lib/zorvik/pam_zorvik_login.so"
fi
ls "$p"/libexec/zorvik/libZorvikHEVCQuality.so.* > /dev/null || fail "no quality library beside zorvik"
[ ! -e "$p/bin/libZorvikHEVCQuality.so" ] || fail "a library in bin"
# Runs with no library path: the run path finds the quality library.
out=$(env -u LD_LIBRARY_PATH "$p/bin/zorvik" --help 2>&1) || fail "installed zorvik does not start: $out"
# Read whole before matching: with pipefail, grep -q leaving early makes the
# writer's SIGPIPE fail the pipeline.
grep -q "usage: zorvik" <<< "$out" || fail "unexpected help: $out"
libraries=$(ldd "$p/libexec/zorvik/zorvik")
grep -qF "libZorvikHEVCQuality.so.0 => $p/libexec/zorvik/" <<< "$libraries" || fail "quality library not from the prefix: $libraries"
echo "installed layout runs"
