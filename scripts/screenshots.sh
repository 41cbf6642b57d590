#!/usr/bin/env bash
# Builds the tree, runs the window tests that take screenshots and lists the files they wrote.
set -euo pipefail
cd "$(dirname "${BASH_SOURCE[0]}")/.."
[ -f build/ci/CMakeCache.txt ] || cmake --preset ci
nice cmake --build build/ci -j"${JOBS:-3}"
rm -rf build/ci/screenshots
# The window tests write their pictures there as they run (in the suite too).
ctest --test-dir build/ci -j"${JOBS:-3}" --output-on-failure -R '^(AppWindows|AgentWindow|RemoteDesktopWindow|SessionControlsWindow|UpdateDialogsView|UpdateInApp|SupportViewsTest|InputSettingsSheet|ChordRecorder|DisplaySettingsView|WindowsPCSheet|InputSettingsSession|SetupViewsTest|FirstSetupView|FirstSetupSignIn|CloudAccountView|HostPageWindow)\.|^CodeRequestMenu\.(TheApproval|TheTray)|^SettingsControlsView\.TheGallery'
# Every page, sheet and first-run step the window tests draw: a missing one is a failure.
missing=0
for shot in 03-home-sharing-off 03-home-reduce-transparency 05-file-access-guide 05-login-items \
    05-background-actions-failures 06-welcome 06-files-denied 06-background 06-login 06-complete 07-settings-page \
    07-account-page 07-details-page 08-host-page-connections 08-host-page-hosting 02-approval-sheet; do
  [ -s "build/ci/screenshots/$shot.png" ] || { echo "screenshots.sh: $shot.png was not written" >&2; missing=1; }
done
ls -1 "$PWD"/build/ci/screenshots/*.png
exit "$missing"
