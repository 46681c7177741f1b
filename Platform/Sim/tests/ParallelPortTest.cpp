// The parallel port's recorder at port level, written from docs/sim/ParallelPort.md: the bytes of
// the eight-channel boards' test output as their driver shifts a word out.
#include <gtest/gtest.h>

#include <algorithm>

#include "QvSimParallelPort.h"

namespace qv::sim {
namespace {

TEST(ParallelPortTest, AShiftedWordDecodesAndTheFourMarkerPulsesKeepTheirWidths) {
  Clock clock(Clock::Mode::Manual);
  ParallelPort port(0x378, clock);
  const auto write = [&](uint8_t byte) { port.window().Write(ParallelPort::kData, 1, byte); };
  // 19 bits from bit 18 down on bit 1, each with the clock (bit 4) set then cleared, bit 5 high
  // while the first word goes out; the latch (bit 3), then with bit 0; four pulses of bit 5.
  constexpr uint32_t kWord = 0x5A0F3;
  uint8_t byte = 0;
  for (int bit = 18; bit >= 0; --bit) {
    byte = static_cast<uint8_t>(((kWord >> bit) & 1 ? 0x02 : 0) | 0x10 | 0x20);
    write(byte);
    write(byte &= ~0x10);
  }
  write(byte |= 0x08);
  write(byte |= 0x01);
  constexpr Time kWidth = 25 * kMillisecond;
  for (int i = 0; i < 4; ++i) {
    write(byte & ~0x20);
    clock.Advance(kWidth);
    write(byte | 0x20);
    clock.Advance(kWidth + i * kMillisecond);
  }
  write(byte & ~0x20);
  const auto words = port.Words();
  ASSERT_EQ(words.size(), 1u);
  EXPECT_EQ(words[0].value, kWord);
  EXPECT_EQ(words[0].bits, 19u);
  const auto pulses = port.MarkerPulses();
  ASSERT_EQ(pulses.size(), 5u);  // the word's, then the four
  EXPECT_EQ(pulses[0].width, 0);
  for (int i = 0; i < 4; ++i) EXPECT_EQ(pulses[1 + i].width, kWidth + i * kMillisecond) << i;
  EXPECT_EQ(port.Bytes().size(), 2u * 19 + 2 + 9);
  const auto report = port.Report();
  EXPECT_EQ(std::count_if(report.begin(), report.end(), [](const std::string& l) { return l.rfind("pulse ", 0) == 0; }), 5);
}

}  // namespace
}  // namespace qv::sim
