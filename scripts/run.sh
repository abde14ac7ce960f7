#!/usr/bin/env bash
# Builds the suite and runs the configurator.
set -euo pipefail
cd "$(dirname "$0")/.."
build_dir=${ZYR_BUILD_DIR:-build}
cmake -S . -B "$build_dir" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DZYR_BUILD_TESTS=ON
cmake --build "$build_dir" --parallel "$(nproc)"
if [ -x "$build_dir/configurator/Quarvel.exe" ]; then
  exec "$build_dir/configurator/Quarvel.exe" "$@"
fi
echo "The configurator is not built yet; running the unit tests of what exists."
ctest --test-dir "$build_dir" --output-on-failure -L unit
