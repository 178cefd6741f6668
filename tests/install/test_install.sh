#!/usr/bin/env bash
# Installs the built launcher into a temporary prefix, as `cmake --install build --prefix DIR`
# does for a user, and checks what a desktop sees of it: exactly the product launcher, its
# desktop entry and its icons; an entry that desktop-file-validate accepts and that names the
# installed executable, icon and window class; icons of their stated sizes; and the installed
# launcher opening its window under the entry's class and exiting 0 when the window is closed.
# Runs on a virtual display (tests/support/with-xvfb.sh).
#   test_install.sh CMAKE BUILD_DIR APP_ID
set -uo pipefail
cmake=$1
build=$2
app_id=$3

work=$(mktemp -d)
launcher_pid=
manager_pid=
# `cmake --install` writes the list of what it installed into the build folder; the list of a
# developer's own install is kept.
manifest="$build/install_manifest.txt"
[ -f "$manifest" ] && cp -p "$manifest" "$work/install_manifest.saved"
cleanup() {
  [ -n "$launcher_pid" ] && kill "$launcher_pid" 2>/dev/null
  [ -n "$manager_pid" ] && kill "$manager_pid" 2>/dev/null
  wait 2>/dev/null
  if [ -f "$work/install_manifest.saved" ]; then
    mv -f "$work/install_manifest.saved" "$manifest"
  else
    rm -f "$manifest"
  fi
  rm -rf "$work"
}
trap cleanup EXIT

failures=0
fail() {
  echo "FAIL: $*" >&2
  failures=$((failures + 1))
}
expect_eq() {  # WHAT ACTUAL EXPECTED
  [ "$2" = "$3" ] || fail "$1: expected '$3', got '$2'"
}

# A space in the prefix, as in many home folders, has to survive into the entry's Exec line.
prefix="$work/Quorvanta Apps"
if ! "$cmake" --install "$build" --prefix "$prefix" >"$work/install.log" 2>&1; then
  cat "$work/install.log" >&2
  echo "FAIL: cmake --install failed" >&2
  exit 1
fi

# ---- the layout: the product launcher, its entry and its icons, and nothing else ----
icon_sizes=(16 24 32 48 64 128 256)
entry="share/applications/$app_id.desktop"
expected=("bin/quorvanta-launcher" "$entry")
for size in "${icon_sizes[@]}"; do expected+=("share/icons/hicolor/${size}x${size}/apps/$app_id.png"); done
expected_list=$(printf '%s\n' "${expected[@]}" | sort)
actual_list=$(cd "$prefix" && find . ! -type d | sed 's|^\./||' | sort)
expect_eq "installed files" "$actual_list" "$expected_list"
[ -x "$prefix/bin/quorvanta-launcher" ] || fail "the installed launcher is not executable"

# ---- the desktop entry ----
if ! validation=$(desktop-file-validate "$prefix/$entry" 2>&1) || [ -n "$validation" ]; then
  fail "desktop-file-validate: $validation"
fi
entry_value() {  # KEY: its value in the [Desktop Entry] group
  awk -v key="$1" -F= '
    /^\[/ { group = $0; next }
    group == "[Desktop Entry]" && $1 == key { sub(/^[^=]*=/, ""); print; exit }' "$prefix/$entry"
}
while IFS='|' read -r key value; do
  expect_eq "entry $key" "$(entry_value "$key")" "$value"
done <<EOF
Type|Application
Name|Quorvanta Launcher
Exec|"$prefix/bin/quorvanta-launcher"
Icon|$app_id
Terminal|false
Categories|Game;
StartupWMClass|$app_id
EOF

# ---- the entry's mode is fixed, whatever the installer's umask ----
# Anyone who may edit the entry chooses what its Exec line starts; one unreadable to others is no
# entry for them.
expect_eq "entry mode" "$(stat -c %a "$prefix/$entry")" "644"
for mask in 000 077; do
  masked="$work/umask-$mask"
  if ! (umask "$mask" && exec "$cmake" --install "$build" --prefix "$masked") >"$work/install-$mask.log" 2>&1; then
    fail "cmake --install under umask $mask failed: $(cat "$work/install-$mask.log")"
    continue
  fi
  expect_eq "entry mode under umask $mask" "$(stat -c %a "$masked/$entry")" "644"
done

# ---- a prefix with a percent sign is refused before anything is installed ----
# The desktop checks the entry's first Exec word before it expands field codes, so an entry whose
# path holds a percent sign could never start the launcher.
percent="$work/100% Apps"
if "$cmake" --install "$build" --prefix "$percent" >"$work/install-percent.log" 2>&1; then
  fail "cmake --install accepted a prefix with a percent sign"
fi
# CMake wraps a long message over several lines.
tr -s ' \n' ' ' <"$work/install-percent.log" | grep -q "holds a percent sign" ||
  fail "the refused install does not say why: $(cat "$work/install-percent.log")"
[ -e "$percent/$entry" ] && fail "a desktop entry was written under a prefix with a percent sign"
written=$([ -d "$percent" ] && cd "$percent" && find . ! -type d)
expect_eq "files installed under a prefix with a percent sign" "$written" ""

# ---- the icons: PNG files of the size their folder names ----
for size in "${icon_sizes[@]}"; do
  icon="$prefix/share/icons/hicolor/${size}x${size}/apps/$app_id.png"
  [ -f "$icon" ] || continue
  # The signature, then the IHDR chunk's width and height as 32-bit big-endian numbers.
  read -r -a header < <(od -An -v -tu1 -N24 "$icon" | tr -s ' \n' ' ')
  expect_eq "icon $size signature" "${header[*]:0:8}" "137 80 78 71 13 10 26 10"
  width=$(((header[16] << 24) | (header[17] << 16) | (header[18] << 8) | header[19]))
  height=$(((header[20] << 24) | (header[21] << 16) | (header[22] << 8) | header[23]))
  expect_eq "icon $size dimensions" "${width}x${height}" "${size}x${size}"
done

# ---- the installed launcher's window ----
# A window manager, so that closing the window goes the way a user's does. Its first start on a new
# machine can take long (font caches are built then), so the wait is bounded generously.
openbox >/dev/null 2>&1 &
manager_pid=$!
manager_up() { xprop -root _NET_SUPPORTING_WM_CHECK 2>/dev/null | grep -q "window id"; }
for _ in $(seq 1200); do
  manager_up && break
  sleep 0.1
done
manager_up || fail "the window manager did not start"

# Everything the launcher keeps goes under the work folder. Its service requests, which go to the
# product's service host, are sent to a closed port on the loopback address instead. `timeout`
# ends a launcher that hangs, so that a fault shows as a failure rather than a stuck test.
data="$work/data"
no_service=http://127.0.0.1:9
(cd / && exec env XDG_DATA_HOME="$data/xdg-data" XDG_CACHE_HOME="$data/xdg-cache" \
  XDG_CONFIG_HOME="$data/xdg-config" https_proxy=$no_service HTTPS_PROXY=$no_service \
  http_proxy=$no_service HTTP_PROXY=$no_service all_proxy=$no_service ALL_PROXY=$no_service \
  no_proxy= NO_PROXY= timeout -k 10 240 "$prefix/bin/quorvanta-launcher" --root "$data/root" --no-session-restore \
  >"$work/launcher.log" 2>&1) &
launcher_pid=$!

# xdotool's --sync search waits until the window exists; the time-out bounds a launcher that never
# opens one.
window=$(timeout 120 xdotool search --sync --onlyvisible --name '^Quorvanta$' 2>/dev/null | head -n 1)
if [ -z "$window" ]; then
  fail "the installed launcher opened no window"
  cat "$work/launcher.log" >&2
else
  class=$(xprop -id "$window" WM_CLASS 2>&1)
  expect_eq "WM_CLASS" "$class" "WM_CLASS(STRING) = \"$app_id\", \"$app_id\""
  # On a machine's first start the window manager can still be setting up its key bindings when the
  # window appears, and the first press is lost; like a user, press again until the window goes.
  for _ in $(seq 60); do
    xdotool windowactivate --sync "$window" key alt+F4 2>/dev/null
    for _ in $(seq 20); do
      kill -0 "$launcher_pid" 2>/dev/null || break 2
      sleep 0.1
    done
  done
  wait "$launcher_pid"
  status=$?
  launcher_pid=
  expect_eq "exit code after closing the window" "$status" "0"
  [ "$status" = 0 ] || cat "$work/launcher.log" >&2
fi

if [ "$failures" -gt 0 ]; then
  echo "$failures check(s) failed" >&2
  exit 1
fi
echo "The installed launcher, its desktop entry and its icons are in place."
