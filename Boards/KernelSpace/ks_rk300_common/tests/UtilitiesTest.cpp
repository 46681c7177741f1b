// The older core's utilities: range index, ring arithmetic, interleave, settle delay and the
// event-log size rule of the unfiltered writer.
#include <gtest/gtest.h>

#include <numeric>
#include <string>
#include <vector>

#include "QvDrvMessages.h"
#include "QvRk300Utilities.h"
#include "Rk300Fixture.h"

namespace qv::kdrv::rk300::test {
namespace {

using namespace qv::kernel;

TEST(Rk300UtilitiesTest, RangeIndexCoversEveryRowAndFallsBackToTheTwoVoltRow) {
  const std::pair<uint32_t, uint32_t> rows[] = {{20000, 0}, {10000, 1}, {4000, 2}, {2000, 3}, {1000, 4},
                                                {400, 5},   {200, 6},   {100, 7},  {5000, 3}, {0, 3}};
  for (const auto& [range, index] : rows) EXPECT_EQ(GetRangeIndex(range), index) << range;
}

TEST(Rk300UtilitiesTest, RingArithmeticAcrossTheWrap) {
  EXPECT_EQ(RingDistance(10, 30, 100), 20u);
  EXPECT_EQ(RingDistance(90, 10, 100), 20u);
  EXPECT_EQ(RingDistance(5, 5, 100), 0u);
  struct Case {
    uint32_t pos, start, end;
    bool in;
  } cases[] = {
      {50, 40, 60, true},  {61, 40, 60, false}, {39, 40, 60, false},
      // A window that wraps (end below start) takes positions on both sides of the ring's end.
      {95, 90, 10, true},  {5, 90, 10, true},   {10, 90, 10, true}, {11, 90, 10, false}, {89, 90, 10, false},
  };
  for (const Case& c : cases) {
    bool wrapped = false;
    EXPECT_EQ(IsInRingWindow(c.pos, c.start, c.end, 100, &wrapped), c.in) << c.pos << " in " << c.start << ".." << c.end;
    EXPECT_EQ(wrapped, !c.in);
  }
  // Once wrapped, everything is in.
  bool wrapped = true;
  EXPECT_TRUE(IsInRingWindow(70, 40, 60, 100, &wrapped));
}

TEST(Rk300UtilitiesTest, InterleaveInPlaceEqualsAReferenceMerge) {
  for (uint32_t n : {2u, 3u, 8u, 9u, 1000u}) {
    std::vector<uint16_t> first(n), second(n / 2), expected(n);
    std::iota(first.begin(), first.begin() + n / 2, 1000);
    std::iota(second.begin(), second.end(), 5000);
    for (uint32_t k = 0; k < n / 2; ++k) {
      expected[2 * k] = first[k];
      expected[2 * k + 1] = second[k];
    }
    if (n % 2) expected[n - 1] = first[n - 1];
    InterleaveWords(first.data(), second.data(), n);
    EXPECT_EQ(first, expected) << n;
  }
}

TEST(Rk300UtilitiesTest, IsBufferZeroLooksAtTheGivenLengthOnly) {
  const uint8_t bytes[] = {0, 0, 0, 1};
  EXPECT_TRUE(IsBufferZero(bytes, 3));
  EXPECT_FALSE(IsBufferZero(bytes, 4));
}

class Rk300DelayTest : public ::testing::Test {
 protected:
  Rk300DelayTest() { SetRuleMode(RuleMode::FailFast); }
  ~Rk300DelayTest() override { SetRuleMode(RuleMode::Count); }
  sim::Machine machine{{}, sim::Clock::Mode::Manual};
  Runtime runtime{machine};
};

TEST_F(Rk300DelayTest, SettleDelayBusyWaitsBelowTwoHundredAndSleepsFromThere) {
  struct Case {
    uint32_t value;
    sim::Time expected;  // (w + 1) x 100 us in the clock's 100 ns units
  } cases[] = {{0, 0}, {170, 192 * 1000ull}, {180, 203 * 1000ull}};
  for (const Case& c : cases) {
    const sim::Time before = machine.clock().Now();
    SettleDelay(c.value);
    const sim::Time waited = machine.clock().Now() - before;
    // The interval timer's periods are about 100 us each.
    EXPECT_NEAR(static_cast<double>(waited), static_cast<double>(c.expected), c.expected * 0.01 + 1) << c.value;
  }
  // A busy wait is allowed at DISPATCH_LEVEL, a sleep is not.
  const KIRQL irql = RaiseIrql(DISPATCH_LEVEL);
  SettleDelay(170);
  LowerIrql(irql);
  SetRuleMode(RuleMode::Count);
  const uint64_t before = RuleViolationCount();
  const KIRQL raised = RaiseIrql(DISPATCH_LEVEL);
  SettleDelay(180);
  LowerIrql(raised);
  EXPECT_GT(RuleViolationCount(), before);
}

using Rk300LogTest = Rk300Test;

TEST_F(Rk300LogTest, EveryEntryIsWrittenUpToTheSizeOfAPacket) {
  CRk300Device& device = Start(0);
  const std::string fifty(50, 'x'), sixty(60, 'y');
  LogEvent(device.eventLog, QVDRV_MSG_ERROR_TEXT, fifty.c_str(), 0);  // 48 + 102 bytes
  LogEvent(device.eventLog, QVDRV_MSG_ERROR_TEXT, sixty.c_str(), 0);  // 48 + 122 bytes: dropped
  EXPECT_TRUE(Logged(QVDRV_MSG_ERROR_TEXT, fifty));
  EXPECT_FALSE(Logged(QVDRV_MSG_ERROR_TEXT, sixty));
}

}  // namespace
}  // namespace qv::kdrv::rk300::test
