#!/usr/bin/env bash
# Sets up a fresh Debian machine, builds the whole tree and runs every test; then runs the suites
# again under AddressSanitizer with UndefinedBehaviorSanitizer (every suite but the crash reports
# and the API suite against the families another family of their generation stands for: see
# tests/integration/CMakeLists.txt) and under ThreadSanitizer (the suites labelled `threads`,
# without their cases that run nothing beside their requests: UNTHREADED in cmake/QvBuild.cmake),
# each in a tree of clang that builds only those suites; the simulated boards, which stand in for
# hardware, are not instrumented there (Platform/Sim/CMakeLists.txt). Prints the time of each
# stage, and the table of them at the end.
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

# skipped <tree>: each test the tree's last run skipped, with the reason the test gave (the lines
# after GoogleTest's "Skipped" up to its closing line).
skipped() {
  awk '
    /^[0-9]+\/[0-9]+ Testing: / { sub(/^[0-9]+\/[0-9]+ Testing: /, ""); name = $0; reason = ""; next }
    /^Output:$/ { output = 1; grab = 0; next }
    /^<end of output>$/ { output = 0 }
    grab && (/^$/ || /^\[  SKIPPED \]/) { grab = 0 }
    output && grab { reason = reason (reason == "" ? "" : " ") $0 }
    output && /: Skipped$/ { grab = 1 }
    /^Skip regular expression found in output/ {
      printf "   %s: %s\n", name, reason == "" ? "(no reason given)" : reason
    }
  ' "$1/Testing/Temporary/LastTest.log"
}

# run_tests <tree> <ctest arguments...>: runs the tests and lists those skipped with their
# reasons; those that fail run once more, for the output of a second run, and the stage fails
# either way: a test that passes only on its rerun fails at times, which is a fault to find, not
# to let through.
run_tests() {
  local tree=$1
  shift
  local status=0
  ctest --test-dir "$tree" "$@" || status=$?
  local reasons
  reasons=$(skipped "$tree")
  if [ -n "$reasons" ]; then
    echo "== tests not run, and why:"
    echo "$reasons"
  fi
  [ "$status" -eq 0 ] && return 0
  local failed=$tree/Testing/Temporary/LastTestsFailed.log
  [ -s "$failed" ] || return 1
  local names
  names=$(cut -d: -f2- "$failed")
  echo "== running the failed tests once more:" $names
  if ctest --test-dir "$tree" "$@" --rerun-failed; then
    echo "== failed, then passed on the rerun (an intermittent fault; the stage fails):" $names
  fi
  return 1
}

stage setup scripts/setup.sh
jobs=$(nproc)
test_jobs=$((2 * jobs))  # tests wait on other processes and sockets more than they compute
stage configure cmake -S . -B build -G Ninja
stage build cmake --build build -j "$jobs"
stage test run_tests build -j "$test_jobs" --output-on-failure --no-tests=error

# Tests a run leaves out. The address run: the frame test reads each caller's arguments where
# their debug information places them; clang's AddressSanitizer moves an instrumented function's
# arguments into a frame of its own, addressed through another register (rbx) than the frame
# base, which the diagnostics library's walker does not follow (the normal build runs the test).
address_skip=(
  DbgCallStack.FramesShowSourceSignatureArgumentsAndOffset
)
# A ctest regular expression matching exactly the named tests.
exactly() {
  local IFS='|'
  local names="$*"
  echo "^(${names//./[.]})\$"
}
declare -A skip=([address]="$(exactly "${address_skip[@]}")" [thread]='^$')
# The sanitizer trees leave warnings as warnings: clang warns of things g++ lets pass, and the
# warnings gate is the build above.
for run in address:asan thread:tsan; do
  sanitizer=${run%:*} label=${run#*:}
  tree=build-$sanitizer
  stage "configure-$sanitizer" cmake -S . -B "$tree" -G Ninja -DCMAKE_BUILD_TYPE=Debug \
    -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ -DQV_SANITIZE=$sanitizer -DQV_WERROR=OFF
  stage "build-$sanitizer" cmake --build "$tree" -j "$jobs" --target sanitize-tests
  stage "test-$sanitizer" run_tests "$tree" -j "$test_jobs" -L "$label" -E "${skip[$sanitizer]}" \
    --output-on-failure --no-tests=error
done
