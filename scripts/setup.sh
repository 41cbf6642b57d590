#!/usr/bin/env bash
# Installs the Debian packages listed in debian-packages.txt that are missing.
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
mapfile -t wanted < <(grep -v -E '^\s*(#|$)' "$here/debian-packages.txt")
missing=()
for p in "${wanted[@]}"; do
  status=$(dpkg-query -W -f='${Status}' "$p" 2>/dev/null || true)
  [[ "$status" == "install ok installed" ]] || missing+=("$p")
done
if ((${#missing[@]})); then
  echo "setup: installing ${missing[*]}"
  export DEBIAN_FRONTEND=noninteractive
  # apt's listing of a fresh machine runs to hundreds of kilobytes: it goes to a
  # log, shown in part when it fails.
  log=$(mktemp "${TMPDIR:-/tmp}/zorvik-setup.XXXXXX")
  if ! { apt-get -o DPkg::Lock::Timeout=120 update &&
         apt-get -o DPkg::Lock::Timeout=120 install -y --no-install-recommends "${missing[@]}"; } >"$log" 2>&1; then
    tail -n 60 "$log"
    echo "setup: installing the packages failed; the whole output is in $log" >&2
    exit 1
  fi
  rm -f "$log"
  echo "setup: installed ${#missing[@]} packages"
fi
