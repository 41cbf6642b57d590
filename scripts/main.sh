#!/usr/bin/env bash
# Builds the application and runs its main job.
set -euo pipefail
cd "$(dirname "${BASH_SOURCE[0]}")/.."
bash scripts/setup.sh
cmake --preset default >/dev/null
cmake --build --preset default --target zorvik
exec ./build/default/Zorvik/zorvik "$@"
