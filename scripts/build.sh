#!/usr/bin/env bash
# Installs the dependencies and builds everything into build/ (or $QV_BUILD_DIR).
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
bash "$top/scripts/install-deps.sh"
build=${QV_BUILD_DIR:-$top/build}
if [ -f "$top/package-lock.json" ]; then
  (cd "$top" && { [ -d node_modules ] && npm ls --silent >/dev/null 2>&1 || npm ci --no-audit --no-fund --loglevel=error; })
fi
generator=()
command -v ninja >/dev/null && generator=(-G Ninja)
[ -f "$build/CMakeCache.txt" ] && generator=()
cmake -S "$top" -B "$build" "${generator[@]}" "$@"
cmake --build "$build" -j "$(nproc)"
