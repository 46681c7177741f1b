#!/usr/bin/env bash
# Sets up a fresh Debian machine, builds the whole tree and runs every test; then builds the tests
# labelled `sanitize` with the address and the thread sanitizer and runs them again. Prints the
# time of each stage, and the table of them at the end.
set -euo pipefail
cd "$(dirname "$0")/.."

timings=()
# stage <name> <command...>: runs the command and notes its wall time.
stage() {
  local name=$1 start=$SECONDS
  shift
  "$@"
  local took=$((SECONDS - start))
  timings+=("$(printf '%-24s %4d:%02d' "$name" $((took / 60)) $((took % 60)))")
  echo "== stage $name: ${took} s"
}
report() {
  echo "== stage times (min:s)"
  printf '   %s\n' "${timings[@]}"
}
trap report EXIT

stage setup scripts/setup.sh
jobs=$(nproc)
stage configure cmake -S . -B build -G Ninja
stage build cmake --build build -j "$jobs"
stage test ctest --test-dir build -j "$jobs" --output-on-failure --no-tests=error

for sanitizer in address thread; do
  tree=build-$sanitizer
  stage "configure-$sanitizer" cmake -S . -B "$tree" -G Ninja -DCMAKE_BUILD_TYPE=Debug -DQV_SANITIZE=$sanitizer
  stage "build-$sanitizer" cmake --build "$tree" -j "$jobs" --target sanitize-tests
  stage "test-$sanitizer" ctest --test-dir "$tree" -j "$jobs" -L sanitize --output-on-failure --no-tests=error
done
