#!/usr/bin/env bash
# Runs a command against a private Secret Service: its own D-Bus session bus and a gnome-keyring
# whose login collection is created and unlocked with a throwaway password, all under a temporary
# HOME and XDG folders that are removed afterwards. The command's exit status is passed on.
#   with-keyring.sh PROGRAM [ARGS...]
set -euo pipefail

if [[ "${1:-}" != "--inside-session" ]]; then
  scratch=$(mktemp -d "${TMPDIR:-/tmp}/qv-keyring-XXXXXX")
  trap 'rm -rf "$scratch"' EXIT
  export HOME="$scratch/home"
  export XDG_CONFIG_HOME="$scratch/config" XDG_DATA_HOME="$scratch/data" XDG_CACHE_HOME="$scratch/cache"
  export XDG_RUNTIME_DIR="$scratch/runtime"
  mkdir -p "$HOME" "$XDG_CONFIG_HOME" "$XDG_DATA_HOME" "$XDG_CACHE_HOME" "$XDG_RUNTIME_DIR"
  chmod 700 "$XDG_RUNTIME_DIR"
  # No display: nothing may try to show an unlock prompt.
  unset DISPLAY WAYLAND_DISPLAY GNOME_KEYRING_CONTROL
  status=0
  dbus-run-session -- bash "$0" --inside-session "$@" || status=$?
  exit "$status"
fi
shift

password=$(head -c 18 /dev/urandom | base64)
# Tests that lock the collection unlock it again with this through the keyring's own interface.
export QV_KEYRING_PASSWORD="$password"
printf '%s' "$password" | gnome-keyring-daemon --foreground --unlock --components=secrets >/dev/null 2>&1 &
keyring=$!
trap 'kill "$keyring" 2>/dev/null || true; wait "$keyring" 2>/dev/null || true' EXIT

# Wait until the daemon owns the Secret Service name on this bus.
service_up() {
  dbus-send --session --print-reply --dest=org.freedesktop.DBus /org/freedesktop/DBus \
    org.freedesktop.DBus.NameHasOwner string:org.freedesktop.secrets 2>/dev/null | grep -q 'boolean true'
}
for _ in $(seq 1 100); do
  service_up && break
  sleep 0.05
done
service_up || echo "with-keyring.sh: gnome-keyring did not come up on the private bus" >&2

status=0
"$@" || status=$?
exit "$status"
