#!/usr/bin/env bash
# Installs every Debian package the build and the tests need. Idempotent and non-interactive:
# packages already present are left alone, so a second run costs one dpkg query.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
mapfile -t wanted < <(grep -hv '^\s*#' "$here"/packages/*.txt | tr -s ' \t' '\n' | sed '/^$/d' | sort -u)
sudo_cmd=()
[ "$(id -u)" -eq 0 ] || sudo_cmd=(sudo)
export DEBIAN_FRONTEND=noninteractive
updated=false
apt_install() {
  $updated || "${sudo_cmd[@]}" apt-get update -qq
  updated=true
  "${sudo_cmd[@]}" apt-get install -y -qq --no-install-recommends "$@"
}

missing=()
for pkg in "${wanted[@]}"; do
  dpkg-query -W -f='${Status}' "$pkg" 2>/dev/null | grep -q 'install ok installed' || missing+=("$pkg")
done
[ ${#missing[@]} -eq 0 ] || apt_install "${missing[@]}"

# Debian's nodejs comes without npm, which is a package of its own there; a Node.js that brings its
# own npm (NodeSource's nodejs) conflicts with Debian's npm package, so it is installed only when no
# npm is on the machine.
command -v npm >/dev/null || apt_install npm
