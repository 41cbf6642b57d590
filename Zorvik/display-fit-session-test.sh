#!/usr/bin/env bash
# A shortened session with display fitting: the host's Xvfb at 3200x1800 and
# scale 2 with a 2880x1800 mode, a viewer window of 1280x800. The host must
# switch its screen to 2880x1800 during the session and back afterwards.
# Further arguments go to the session (--account: by the account's route;
# --fit-mirror: the screen mirrors the display helper's 3600x2250 display).
set -u
script=$1 build=$2
shift 2
fitted=2880x1800 mirror=0
for a in "$@"; do [ "$a" = --fit-mirror ] && fitted=3600x2250 mirror=1; done
work=$(mktemp -d "${TMPDIR:-/tmp}/zorvik-fit-test-XXXXXX")
out=$work/out.txt
bash "$script" --build "$build" --seconds 6 --work "$work/session" --fit "$@" 2>&1 | tee "$out"
status=${PIPESTATUS[0]}
failures=0
missing() { echo "MISSING: $*"; failures=$((failures + 1)); }
grep -qxF -- "display fit: matched, host 3200x1800 → $fitted during the session, 3200x1800 after it" "$out" ||
  missing "the fit's summary line"
grep -qF -- "result                     every step happened" "$out" || missing "every step of the session's checks"
grep -qxF -- "  display fit                matched: Mac에 가로 화면 맞춤을 적용했어요. (asked 1280x800)" "$out" ||
  missing "the summary's display-fit row"
# The host's own lines: the answer with the display's mode then, and the restore at the session's end.
grep -qE -- "^host: display fit: matched display=[0-9]+ mode=$fitted( owned=true .*)?$" "$work/session/host.log" ||
  missing "the host's answer line"
grep -qF -- "host: display fit: restored (viewer_session_end)" "$work/session/host.log" || missing "the host's restore line"
# Xvfb refuses the helper's mirror: the host says so and keeps the mode it fell back to, never giving it back to
# ask the helper again (the screen went 2880x1800, 3200x1800, 2880x1800 once).
if [ "$mirror" -eq 1 ]; then
  # The helper's display was mirrored and given back by the helper at the session's end.
  grep -qF -- "fit_mirror_restore reason=viewer_session_end" "$work/session/host.log" || missing "the mirror's restore line"
  grep -qE -- "display_helper exit pid=[0-9]+ status=0 reason=1" "$work/session/host.log" || missing "the helper's clean exit"
  ! grep -qF -- "fit_mirror_start_failed" "$work/session/host.log" || missing "a mirror that started"
else
  grep -qF -- "fit_mirror_start_failed reason=helper_start_ERR 6" "$work/session/host.log" || missing "the refused mirror's line"
fi
if grep -qF -- "host: display fit: restored (replace_owned_mode)" "$work/session/host.log"; then
  missing "no give-back of the fitted mode within the session"
fi
# The viewer heard the answer to its own request (its id) with the notice it shows.
grep -qxF -- "viewer: display fit: matched: Mac에 가로 화면 맞춤을 적용했어요." "$work/session/viewer.log" ||
  missing "the viewer's answer line"
# The picture follows the new mode: a 16:10 stream once the host shows 1440x900 points.
grep -qE -- "^viewer: host ready: display (2880x1800|2560x1600)," "$work/session/viewer.log" ||
  missing "a 16:10 picture after the fit"
[ "$status" -eq 0 ] || { echo "session.sh exited $status"; failures=$((failures + 1)); }
[ "$failures" -eq 0 ] && rm -rf "$work"
[ "$failures" -eq 0 ]
