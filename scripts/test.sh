#!/usr/bin/env bash
# Builds the suite with AddressSanitizer, UndefinedBehaviorSanitizer and warnings as errors,
# then runs every test with ctest.
set -euo pipefail
cd "$(dirname "$0")/.."

build_dir=${ZYR_BUILD_DIR:-build-test}
jobs=${ZYR_JOBS:-$(nproc)}

cmake -S . -B "$build_dir" -G Ninja \
  -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DZYR_SANITIZE=${ZYR_SANITIZE:-ON} \
  -DZYR_WERROR=ON \
  -DZYR_BUILD_TESTS=ON
cmake --build "$build_dir" --parallel "$jobs"

export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=1:strict_string_checks=1}
export LSAN_OPTIONS=${LSAN_OPTIONS:-suppressions=$PWD/tests/lsan.supp:print_suppressions=0}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}
# Python's dbus and gi bindings live in Debian's interpreter, not in one earlier on PATH.
export ZYR_PYTHON=${ZYR_PYTHON:-/usr/bin/python3}

ctest --test-dir "$build_dir" --output-on-failure --parallel "$jobs" --timeout 600 "$@"
