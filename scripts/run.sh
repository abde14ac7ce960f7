#!/usr/bin/env bash
# Builds the configurator and runs it. With a Bluetooth adapter behind the system's BlueZ it
# scans the air; otherwise it runs against simulated devices: the fake BlueZ peer on a private
# D-Bus bus with a limiter, a password-protected limiter (password 1234) and an FSR logger.
# Without a display it runs on a virtual X server (xvfb-run).
#
#   ZYR_BUILD_DIR     build directory (default: build)
#   ZYR_SIMULATE=1    use the simulated devices even when an adapter is present
#   ZYR_RUN_SECONDS   end the configurator after this many seconds (for unattended runs)
# Arguments are passed on to the configurator.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
build_dir=${ZYR_BUILD_DIR:-build}
python=${ZYR_PYTHON:-/usr/bin/python3}

cmake -S . -B "$build_dir" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DZYR_BUILD_TESTS=ON
cmake --build "$build_dir" --parallel "$(nproc)" --target zyr_configurator
program="$build_dir/configurator/Quarvel.exe"

work=$(mktemp -d "${TMPDIR:-/tmp}/zyr-run-XXXXXX")
pids=()
cleanup() {
  local pid i
  for pid in "${pids[@]}"; do
    kill "$pid" 2>/dev/null || true
  done
  # A peer busy in its main loop may miss the TERM; it gets 3 s, then KILL.
  for pid in "${pids[@]}"; do
    for ((i = 0; i < 30; i++)); do
      kill -0 "$pid" 2>/dev/null || break
      sleep 0.1
    done
    kill -KILL "$pid" 2>/dev/null || true
    wait "$pid" 2>/dev/null || true
  done
  rm -rf "$work"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

real_adapter() {
  [ -z "${ZYR_SIMULATE:-}" ] || return 1
  command -v dbus-send >/dev/null || return 1
  timeout 5 dbus-send --system --print-reply --dest=org.bluez / \
      org.freedesktop.DBus.ObjectManager.GetManagedObjects 2>/dev/null | grep -q org.bluez.Adapter1
}

wait_for() { # file pattern seconds pid
  local i
  for ((i = 0; i < $3 * 10; i++)); do
    if grep -q "$2" "$1" 2>/dev/null; then return 0; fi
    kill -0 "$4" 2>/dev/null || return 1
    sleep 0.1
  done
  return 1
}

start_simulation() {
  local socket="$work/system_bus_socket"
  dbus-daemon --nofork --config-file="$root/tests/fakebluez/system-bus.conf" \
    --address="unix:path=$socket" --print-address=1 >"$work/bus.address" 2>"$work/bus.log" &
  pids+=($!)
  if ! wait_for "$work/bus.address" unix: 10 "${pids[-1]}"; then
    echo "run.sh: the private D-Bus bus did not start:" >&2
    cat "$work/bus.log" >&2
    exit 1
  fi
  export DBUS_SYSTEM_BUS_ADDRESS="unix:path=$socket"
  # Qt uses BlueZ's D-Bus API for connections only when it believes BlueZ is 5.42 or later.
  export BLUETOOTH_FORCE_DBUS_LE_VERSION=5.66

  PYTHONPATH="$root/tests/fakebluez" "$python" -m fakebluez --bus "$DBUS_SYSTEM_BUS_ADDRESS" \
    --device 'limiter,C0:FF:EE:00:00:01,{"name": "ZYR-LIM-0001", "adv_state": {"user_name": "Jane Racer", "reg_number": 12, "battery": 87.5}}' \
    --device 'limiter,C0:FF:EE:00:00:02,{"name": "ZYR-LIM-0002", "password": "1234", "adv_state": {"user_name": "Max Power", "reg_number": 77, "battery": 42, "limit_set": 7}}' \
    --device 'fsr_logger,C0:FF:EE:00:00:03,{"name": "ZYR-FSR-0003"}' \
    >"$work/peer.out" 2>"$work/peer.log" &
  pids+=($!)
  if ! wait_for "$work/peer.out" READY 20 "${pids[-1]}"; then
    echo "run.sh: the simulated BlueZ did not start:" >&2
    cat "$work/peer.log" >&2
    exit 1
  fi
  echo "Simulated devices: ZYR-LIM-0001, ZYR-LIM-0002 (password 1234), ZYR-FSR-0003 (Devices family > Fsr Logger)."
}

if real_adapter; then
  echo "Using the system's Bluetooth adapter."
else
  start_simulation
fi

command=("$program" "$@")
if [ -n "${ZYR_RUN_SECONDS:-}" ]; then
  command=(timeout --preserve-status "$ZYR_RUN_SECONDS" "${command[@]}")
fi
if [ -z "${DISPLAY:-}" ] && [ -z "${WAYLAND_DISPLAY:-}" ]; then
  echo "No display: running on a virtual X server."
  command=(xvfb-run -a -s "-screen 0 1280x800x24" "${command[@]}")
fi

status=0
"${command[@]}" || status=$?
# timeout's TERM ends the configurator as a user would; that is not a failure.
if [ -n "${ZYR_RUN_SECONDS:-}" ] && [ "$status" -eq 143 ]; then
  status=0
fi
exit "$status"
