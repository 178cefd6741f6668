#!/usr/bin/env bash
# Installs, builds and starts the launcher. Arguments are passed on (for example --root DIR).
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
bash "$top/scripts/build.sh" >&2
build=${QV_BUILD_DIR:-$top/build}
if [ ! -x "$build/quorvanta-launcher" ]; then
  echo "The launcher window is not built yet; the core library and its tests were built." >&2
  exit 0
fi
exec "$build/quorvanta-launcher" "$@"
