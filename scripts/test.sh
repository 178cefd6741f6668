#!/usr/bin/env bash
# Installs, builds and runs every test: the native tests, the launcher under a virtual display and
# the page in a real browser, all registered with CTest. Arguments are passed on to CMake.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
bash "$top/scripts/build.sh" "$@"
build=${QV_BUILD_DIR:-$top/build}
cd "$build"
ctest --output-on-failure -j "$(nproc)" --timeout 600
