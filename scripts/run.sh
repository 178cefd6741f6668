#!/usr/bin/env bash
# Installs, builds and starts the launcher. Arguments are passed on (for example --root DIR).
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
bash "$top/scripts/build.sh" >&2
build=${QV_BUILD_DIR:-$top/build}
exec "$build/quorvanta-launcher" "$@"
