/*
 * Checks that Guard and GuardOr turn whatever a body throws into a return value, and how a channel
 * status is packed.
 */
#include "QvGuard.h"

#include <gtest/gtest.h>

#include <stdexcept>

TEST(Guard, TurnsEveryExceptionIntoAStatus) {
  EXPECT_EQ(qv::Guard([] { return QV_STATUS(QV_STATUS_COERCED); }), QV_STATUS_COERCED);
  EXPECT_EQ(qv::Guard([]() -> QV_STATUS { throw qv::StatusError(QV_E_INVALID_STATE); }), QV_E_INVALID_STATE);
  EXPECT_EQ(qv::Guard([]() -> QV_STATUS { throw std::bad_alloc(); }), QV_E_MEMORY);
  EXPECT_EQ(qv::Guard([]() -> QV_STATUS { throw std::runtime_error("x"); }), QV_E_MISC);
  // An int matches no typed handler, only the catch-all.
  EXPECT_EQ(qv::Guard([]() -> QV_STATUS { throw 42; }), QV_E_MISC);
  EXPECT_EQ(qv::GuardOr(-1, []() -> int { throw 1; }), -1);
}

TEST(Guard, ChannelCarryingCalibrationStatus) {
  // 196608 + 203, negated, is -196811.
  EXPECT_EQ(QV_CHANNEL_STATUS(3, QV_E_CAL_COARSE_OFFSET), -(3 * 65536 + 203));
}
