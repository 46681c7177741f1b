// A test's checks in a process of their own, for what a process does once and keeps.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <functional>

namespace qv::test {

// Runs a test's checks in the test program started afresh (GoogleTest's "threadsafe" death-test
// style runs just this test again in a new process): for what a process does once and keeps (a
// state it never leaves), so that the test holds also after other tests of the same process. The
// new process's failures are printed as they happen and fail the test.
inline void ExpectInFreshProcess(const std::function<void()>& checks) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        checks();
        std::_Exit(::testing::Test::HasFailure() ? 1 : 0);
      },
      ::testing::ExitedWithCode(0), "")
      << "the checks in a fresh process failed";
}

}  // namespace qv::test
