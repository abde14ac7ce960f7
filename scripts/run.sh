#!/usr/bin/env bash
# Builds the configurator and runs it. With a Bluetooth adapter behind the system's BlueZ it
# scans the air; otherwise it runs against simulated devices: the fake BlueZ peer on a private
# D-Bus bus with a limiter, a password-protected limiter (password 1234), an FSR logger and a
# device left in its bootloader, and a loopback HTTPS server with a firmware list and packages
# for them (its certificate authority is made here; builds with testing hooks trust it through
# ZYR_TEST_FIRMWARE_SERVERS and ZYR_TEST_FIRMWARE_CA). Without a display it runs on a virtual
# X server of its own.
#
# The helpers (the simulated BlueZ, its bus, the firmware server, the virtual X server) run in
# sessions of their own, as a system's BlueZ and X server do: the terminal's Ctrl+C reaches this
# script, which asks the configurator to end (SIGTERM) and stops the helpers once it has ended
# its links and exited.
#
#   ZYR_BUILD_DIR     build directory (default: build)
#   ZYR_NO_BUILD=1    run the configurator already built there
#   ZYR_JOBS          parallel build jobs (default: every core)
#   ZYR_SIMULATE=1    use the simulated devices even when an adapter is present
#   ZYR_RUN_SECONDS   end the configurator after this many seconds (for unattended runs)
# Arguments are passed on to the configurator. Exit status: the configurator's; 0 when
# ZYR_RUN_SECONDS ran out; 130 after Ctrl+C or SIGTERM, 129 after SIGHUP.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
build_dir=${ZYR_BUILD_DIR:-build}
jobs=${ZYR_JOBS:-$(nproc)}
python=${ZYR_PYTHON:-/usr/bin/python3}

if [ -z "${ZYR_NO_BUILD:-}" ]; then
  cmake -S . -B "$build_dir" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DZYR_BUILD_TESTS=ON
  cmake --build "$build_dir" --parallel "$jobs" --target zyr_configurator
fi
program="$build_dir/configurator/Quarvel.exe"
if [ ! -x "$program" ]; then
  echo "run.sh: $program is not built." >&2
  exit 1
fi

work=$(mktemp -d "${TMPDIR:-/tmp}/zyr-run-XXXXXX")
pids=()
# The configurator (or timeout running it) once started; the exit status a signal asked for.
child=
starting=
signalled=
on_signal() { # exit status
  signalled=$1
  if [ -n "$child" ]; then
    kill -TERM "$child" 2>/dev/null || true
  elif [ -z "$starting" ]; then
    exit "$1"
  fi
}
cleanup() {
  local pid i
  # The helpers stay until the configurator has ended its links.
  if [ -n "$child" ] && kill -0 "$child" 2>/dev/null; then
    kill -TERM "$child" 2>/dev/null || true
    wait "$child" 2>/dev/null || true
  fi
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
trap 'on_signal 130' INT TERM
trap 'on_signal 129' HUP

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

start_firmware_server() {
  local dir="$work/firmware" port
  mkdir -p "$dir/site"
  if ! openssl req -x509 -newkey rsa:2048 -nodes -keyout "$dir/key.pem" -out "$dir/ca.pem" -days 2 \
      -subj /CN=127.0.0.1 -addext subjectAltName=IP:127.0.0.1 >"$dir/openssl.log" 2>&1; then
    echo "run.sh: cannot make the firmware server's certificate:" >&2
    cat "$dir/openssl.log" >&2
    exit 1
  fi
  # The server runs until its standard input closes: this script keeps the pipe open.
  mkfifo "$dir/server.in"
  setsid "$python" "$root/tests/firmware/httpsserver.py" "$dir/site" "$dir/ca.pem" "$dir/key.pem" \
    <"$dir/server.in" >"$dir/server.port" 2>"$dir/server.log" &
  pids+=($!)
  exec {firmware_server_in}>"$dir/server.in"
  if ! wait_for "$dir/server.port" '[0-9]' 10 "${pids[-1]}"; then
    echo "run.sh: the firmware server did not start:" >&2
    cat "$dir/server.log" >&2
    exit 1
  fi
  port=$(head -n 1 "$dir/server.port")
  "$python" "$root/tests/firmware/simfirmware.py" "$dir" "https://127.0.0.1:$port" >"$dir/packages"
  export ZYR_TEST_FIRMWARE_SERVERS="127.0.0.1:$port"
  export ZYR_TEST_FIRMWARE_CA="$dir/ca.pem"
  echo "Firmware list and packages: https://127.0.0.1:$port/upd-fw.json; the same packages as files:"
  sed 's/^/  /' "$dir/packages"
}

start_simulation() {
  local socket="$work/system_bus_socket"
  setsid dbus-daemon --nofork --config-file="$root/tests/fakebluez/system-bus.conf" \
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

  # A device's bootloader comes up at its address plus one, so the addresses leave room. The
  # bootloaders take their time like real ones: a 15 ms connection interval, page erase and
  # flash writes. DfuTarg was left in its bootloader by ZYR-LIM-0004, which it restarts into
  # once recovered. The limiters race: their telemetry and adverts move through a race, and each
  # log holds a race of its own as long as the device's settings make it (about 5 min), read at a
  # radio's pace: several seconds each, recorded at times of their own. Each device's adverts,
  # records, telemetry and logs tell one story (fakebluez/limiter.py, fakebluez/race.py).
  local timing='"conn_interval_ms": 15, "erase_ms": 20, "write_ms": 1'
  local logs='"records": "race", "chunk_ms": 8'
  PYTHONPATH="$root/tests/fakebluez" setsid "$python" -m fakebluez --bus "$DBUS_SYSTEM_BUS_ADDRESS" \
    --device 'limiter,C0:FF:EE:00:00:10,{"name": "ZYR-LIM-0001", "adv_state": {"user_name": "Jane Racer", "reg_number": 12, "battery": 87.5}, "recorded": "2024-12-14 15:10:20", '"$logs"', "bootloader": {'"$timing"'}}' \
    --device 'limiter,C0:FF:EE:00:00:20,{"name": "ZYR-LIM-0002", "password": "1234", "adv_state": {"user_name": "Max Power", "reg_number": 77, "battery": 42, "limit_set": 8}, "sessions": [1, 4], "recorded": "2024-12-08 16:45:05", '"$logs"', "bootloader": {'"$timing"'}}' \
    --device 'fsr_logger,C0:FF:EE:00:00:30,{"name": "ZYR-FSR-0003", "sessions": [10, 12], "recorded": "2024-11-30 12:05:40", '"$logs"', "bootloader": {'"$timing"'}}' \
    --device 'dfu_bootloader,C0:FF:EE:00:00:41,{"name": "DfuTarg", '"$timing"', "application": {"type": "limiter", "name": "ZYR-LIM-0004", "adv_state": {"user_name": "Rita Rescue", "reg_number": 4, "battery": 63}, "sessions": [1, 2], "recorded": "2024-12-01 11:20:00", '"$logs"'}}' \
    >"$work/peer.out" 2>"$work/peer.log" &
  pids+=($!)
  if ! wait_for "$work/peer.out" READY 20 "${pids[-1]}"; then
    echo "run.sh: the simulated BlueZ did not start:" >&2
    cat "$work/peer.log" >&2
    exit 1
  fi
  echo "Simulated devices: ZYR-LIM-0001, ZYR-LIM-0002 (password 1234), ZYR-FSR-0003 (Devices family > Fsr Logger)"
  echo "and DfuTarg, a device left in its bootloader (Tools > Recover device); recovered, it comes back as ZYR-LIM-0004."
  start_firmware_server
}

if real_adapter; then
  echo "Using the system's Bluetooth adapter."
else
  start_simulation
fi

# A virtual X server with an authorization cookie of its own. It picks a free display itself and
# takes every cookie of the file it is given, whatever display that names.
start_display() {
  local auth="$work/Xauthority" cookie display
  cookie=$(mcookie)
  xauth -q -f "$auth" add :0 . "$cookie" 2>/dev/null
  setsid Xvfb -displayfd 3 -screen 0 1280x800x24 -nolisten tcp -auth "$auth" \
    3>"$work/display" >"$work/xvfb.log" 2>&1 &
  pids+=($!)
  if ! wait_for "$work/display" '[0-9]' 20 "${pids[-1]}"; then
    echo "run.sh: the virtual X server did not start:" >&2
    cat "$work/xvfb.log" >&2
    exit 1
  fi
  display=":$(head -n 1 "$work/display")"
  xauth -q -f "$auth" add "$display" . "$cookie"
  export DISPLAY="$display" XAUTHORITY="$auth"
}

if [ -z "${DISPLAY:-}" ] && [ -z "${WAYLAND_DISPLAY:-}" ]; then
  echo "No display: running on a virtual X server."
  start_display
fi

command=("$program" "$@")
if [ -n "${ZYR_RUN_SECONDS:-}" ]; then
  command=(timeout --preserve-status "$ZYR_RUN_SECONDS" "${command[@]}")
fi

# In the background, so that a signal to this script is handled while the configurator runs.
starting=1
"${command[@]}" &
child=$!
starting=
[ -z "$signalled" ] || kill -TERM "$child" 2>/dev/null || true
# A trapped signal ends the wait early: wait again until the configurator has exited.
while :; do
  status=0
  wait "$child" || status=$?
  kill -0 "$child" 2>/dev/null || break
done
child=
if [ -n "$signalled" ]; then
  exit "$signalled"
fi
# timeout's TERM ends the configurator as a user would; that is not a failure.
if [ -n "${ZYR_RUN_SECONDS:-}" ] && [ "$status" -eq 143 ]; then
  status=0
fi
exit "$status"
