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

# skipped <tree>: each test case the tree's last run skipped, with the reason it gave: GoogleTest's
# "Skipped" line is followed by the reason, up to the case's "[  SKIPPED ] <case> (<n> ms)" (the
# summary at a program's end names the case again, without the time). A case that ran alone is
# shown as not run by CTest, one in a batch (QV_TESTS_PER_PROCESS) only here.
skipped() {
  awk '
    /^\[ RUN      \] / { reason = ""; grab = 0; next }
    grab && (/^$/ || /^\[  SKIPPED \]/) { grab = 0 }
    grab { reason = reason (reason == "" ? "" : " ") $0 }
    /: Skipped$/ { grab = 1 }
    /^\[  SKIPPED \] .* ms\)$/ {
      printf "   %s: %s\n", $4, reason == "" ? "(no reason given)" : reason
      reason = ""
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
# Up to eight cases of a suite run in one process (cmake/QvTestBatches.cmake): an instrumented
# process costs a quarter of a second to start and end, whatever it runs.
batches=-DQV_TESTS_PER_PROCESS=8
stage configure cmake -S . -B build -G Ninja "$batches"
stage build cmake --build build -j "$jobs"
stage test run_tests build -j "$test_jobs" --output-on-failure --no-tests=error

# The sanitizer trees leave warnings as warnings: clang warns of things g++ lets pass, and the
# warnings gate is the build above.
for run in address:asan thread:tsan; do
  sanitizer=${run%:*} label=${run#*:}
  tree=build-$sanitizer
  stage "configure-$sanitizer" cmake -S . -B "$tree" -G Ninja -DCMAKE_BUILD_TYPE=Debug \
    -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ -DQV_SANITIZE=$sanitizer -DQV_WERROR=OFF "$batches"
  stage "build-$sanitizer" cmake --build "$tree" -j "$jobs" --target sanitize-tests
  stage "test-$sanitizer" run_tests "$tree" -j "$test_jobs" -L "$label" --output-on-failure --no-tests=error
done
