#!/usr/bin/env bash
# Sets up a fresh Debian machine, builds the whole tree and runs every test; then builds the tests
# labelled `sanitize` with the address and the thread sanitizer and runs them again.
set -euo pipefail
cd "$(dirname "$0")/.."

scripts/setup.sh
jobs=$(nproc)
cmake -S . -B build -G Ninja
cmake --build build -j "$jobs"
ctest --test-dir build -j "$jobs" --output-on-failure --no-tests=error

for sanitizer in address thread; do
  tree=build-$sanitizer
  cmake -S . -B "$tree" -G Ninja -DCMAKE_BUILD_TYPE=Debug -DQV_SANITIZE=$sanitizer
  cmake --build "$tree" -j "$jobs" --target sanitize-tests
  ctest --test-dir "$tree" -j "$jobs" -L sanitize --output-on-failure --no-tests=error
done
