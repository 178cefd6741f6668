#!/usr/bin/env bash
# Runs a command on a private virtual X display: starts Xvfb on a free display number (Xvfb picks
# it and reports it), runs the command with DISPLAY set, and stops the server afterwards.
#   with-xvfb.sh [--as-session] COMMAND [ARGS...]
# By default WebKit is told to paint in software without DMA-BUF buffers; --as-session leaves the
# renderer to choose as in a user's desktop session (it then composites, backdrop filters included).
set -uo pipefail
as_session=0
if [[ "${1:-}" == "--as-session" ]]; then
  as_session=1
  shift
fi
fifo_dir=$(mktemp -d)
trap 'rm -rf "$fifo_dir"' EXIT
mkfifo "$fifo_dir/display"
Xvfb -displayfd 3 -screen 0 1600x1200x24 -nolisten tcp -noreset 3>"$fifo_dir/display" 2>"$fifo_dir/xvfb.log" &
xvfb_pid=$!
if ! read -r -t 20 display_number <"$fifo_dir/display"; then
  echo "with-xvfb: the virtual display did not start" >&2
  cat "$fifo_dir/xvfb.log" >&2
  kill "$xvfb_pid" 2>/dev/null
  exit 1
fi
export DISPLAY=":$display_number"
unset WAYLAND_DISPLAY
if [[ $as_session == 0 ]]; then
  # No GPU on a virtual display: WebKit paints in software.
  export WEBKIT_DISABLE_DMABUF_RENDERER=1
  export LIBGL_ALWAYS_SOFTWARE=1
fi
"$@"
status=$?
kill "$xvfb_pid" 2>/dev/null
wait "$xvfb_pid" 2>/dev/null
exit $status
