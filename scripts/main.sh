#!/usr/bin/env bash
# Builds the application and runs one complete session on this machine:
# the local services, an X desktop with the test desktop on it (its own Xvfb
# unless --display NAME is given), `zorvik host` sharing it and `zorvik viewer`
# connecting by the host's code for about 15 s, then the session's summary.
#   bash scripts/main.sh [--display NAME] [--seconds S]
set -euo pipefail
cd "$(dirname "${BASH_SOURCE[0]}")/.."
bash scripts/setup.sh
cmake --preset default >/dev/null
cmake --build --preset default --target zorvik zorvik-local-services zorvik-test-desktop
exec bash scripts/session.sh --build build/default "$@"
