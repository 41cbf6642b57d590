#!/usr/bin/env bash
# cmake --install into a scratch prefix: the application, its link, desktop entry and icon; the linked command
# runs and the desktop entry is valid.
set -u
build=$1
prefix=$(mktemp -d "${TMPDIR:-/tmp}/zorvik-install.XXXXXX")
trap 'rm -rf "$prefix"' EXIT
failures=0
fail() { echo "FAIL: $*"; failures=$((failures + 1)); }
if ! cmake --install "$build" --prefix "$prefix" >"$prefix.log" 2>&1; then
  cat "$prefix.log"; rm -f "$prefix.log"; fail "cmake --install"; exit 1
fi
rm -f "$prefix.log"
for f in libexec/zorvik/zorvik libexec/zorvik/Info.json share/applications/zorvik.desktop \
         share/icons/hicolor/scalable/apps/zorvik.svg; do
  [ -f "$prefix/$f" ] || fail "$f is not installed"
done
[ -x "$prefix/libexec/zorvik/zorvik" ] || fail "libexec/zorvik/zorvik is not executable"
[ -L "$prefix/bin/zorvik" ] || fail "bin/zorvik is not a symlink"
[ "$(readlink -f "$prefix/bin/zorvik")" = "$(readlink -f "$prefix/libexec/zorvik/zorvik")" ] || fail "bin/zorvik does not lead to libexec/zorvik/zorvik"
out=$(DISPLAY= "$prefix/bin/zorvik" --help 2>&1); rc=$?
[ "$rc" -eq 0 ] && grep -qF "usage: zorvik <command>" <<<"$out" || { echo "$out" | head -5; fail "bin/zorvik --help (exit $rc)"; }
grep -qx "Exec=zorvik app" "$prefix/share/applications/zorvik.desktop" || fail "Exec line"
grep -qx "Name\[ko\]=조르빅" "$prefix/share/applications/zorvik.desktop" || fail "Korean name"
grep -qx "Categories=Network;RemoteAccess;" "$prefix/share/applications/zorvik.desktop" || fail "categories"
if command -v desktop-file-validate >/dev/null; then
  desktop-file-validate "$prefix/share/applications/zorvik.desktop" || fail "desktop-file-validate"
else
  fail "desktop-file-validate is missing (scripts/setup.sh installs desktop-file-utils)"
fi
[ "$failures" -eq 0 ] && echo "zorvik_app_install: all passed"
exit $((failures > 0))
