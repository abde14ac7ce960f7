#!/usr/bin/env bash
# Runs a command on a virtual X server of its own, a 1280x720 screen (the smallest the
# configurator is made for). Xvfb picks a free display number itself
# (-displayfd), so tests running in parallel never race for one.
set -euo pipefail
dir=$(mktemp -d "${TMPDIR:-/tmp}/zyr-xvfb-XXXXXX")
Xvfb -displayfd 3 -screen 0 1280x720x24 -nolisten tcp 3>"$dir/display" 2>"$dir/xvfb.log" &
xvfb=$!
trap 'kill "$xvfb" 2>/dev/null || true; wait "$xvfb" 2>/dev/null || true; rm -rf "$dir"' EXIT
for _ in $(seq 200); do
  [ -s "$dir/display" ] && break
  kill -0 "$xvfb" 2>/dev/null || break
  sleep 0.1
done
if [ ! -s "$dir/display" ]; then
  echo "xvfb.sh: Xvfb did not start" >&2
  cat "$dir/xvfb.log" >&2
  exit 1
fi
export DISPLAY=":$(head -n 1 "$dir/display")"
"$@"
