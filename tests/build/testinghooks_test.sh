#!/usr/bin/env bash
# Configures one scratch build folder with tests, then again without them, and checks from
# compile_commands.json which units compile the testing hooks: every configuration with
# tests has some, and the same folder without tests has none.
set -euo pipefail
source_dir=$1
build_dir=$2
cxx=$3
cc=$4

rm -rf "$build_dir"
trap 'rm -rf "$build_dir"' EXIT

configure() {
  cmake -S "$source_dir" -B "$build_dir" -G Ninja -DCMAKE_CXX_COMPILER="$cxx" -DCMAKE_C_COMPILER="$cc" "$@" >/dev/null
}

# Units whose command line defines ZYR_TESTING_HOOKS.
hooked_units() {
  /usr/bin/python3 - "$build_dir/compile_commands.json" <<'PY'
import json, sys
units = json.load(open(sys.argv[1]))
print(sum(1 for u in units if "-DZYR_TESTING_HOOKS" in u.get("command", " ".join(u.get("arguments", [])))))
PY
}

expect() {
  local what=$1 want=$2 got
  got=$(hooked_units)
  if [ "$want" = some ] && [ "$got" -gt 0 ]; then
    echo "$what: $got units with testing hooks"
  elif [ "$want" = none ] && [ "$got" -eq 0 ]; then
    echo "$what: no unit with testing hooks"
  else
    echo "FAIL $what: $got units compile the testing hooks, expected $want" >&2
    exit 1
  fi
}

configure -DZYR_BUILD_TESTS=ON
expect "tests on" some
configure -DZYR_BUILD_TESTS=OFF
expect "the same folder, tests off" none
# A setting of the hooks left from an older configuration, or given by hand, changes nothing.
configure -DZYR_BUILD_TESTS=OFF -DZYR_TESTING_HOOKS=ON
expect "tests off, hooks asked for" none
configure -DZYR_BUILD_TESTS=ON -DZYR_TESTING_HOOKS=OFF
expect "tests on, hooks turned off" some
