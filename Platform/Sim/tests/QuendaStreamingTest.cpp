// The Quenda board's streaming and processing images, the add-on processing version and the narrow
// variant at register level, written from docs/sim/Quenda.md.
#include <algorithm>
#include <cstring>

#include "QuendaFixture.h"

namespace qv::sim::quenda::test {
namespace {

class QuendaImages : public QuendaTest {
 protected:
  // A board running base image 1 with the given option word.
  void BootImage(uint32_t option, const std::string& more = "") {
    Start("slot 0 Quenda trigger_period=0 seed=9 image1=0x20105:" + Hex(option) + " " + more + "\n");
    PowerUp();
    LoadFpga(kImage1);
    PowerUp();
    ConnectInputs();
  }
  // Segments of a ring of 128 words with 64 after the trigger, each triggered 2 us after its arm.
  void Capture(bool dual, uint32_t segments, bool stopEach = false) {
    SetMode(dual);
    SetWindow(128, 64, segments);
    ASSERT_EQ(WriteNios(0, kCmdArm), 1);
    for (uint32_t n = 0; n < segments; ++n) {
      Advance(2 * kMicrosecond);
      ForceTrigger();
      Advance(2 * kMicrosecond);
      if (stopEach) {
        ASSERT_EQ(WriteNios(0, kCmdReadoutStop), 1);
      }
    }
  }
  std::vector<uint64_t> ReadHeader(size_t bytes) {
    const auto raw = ReadFifo(bytes);
    std::vector<uint64_t> words(bytes / 8);
    std::memcpy(words.data(), raw.data(), bytes);
    return words;
  }
};

// An input's minimum and maximum in a segment as a header carries them: the 8-bit code as the
// signed 16-bit (code - 128) << 8 in bits 46-61, its index in the segment >> shift in bits 0-47.
// The segment holds pre samples before the recorded trigger, which lies the pipeline before the
// trigger sample.
std::pair<uint64_t, uint64_t> Extremes(unsigned input, uint32_t segment, int64_t pre, int64_t post, unsigned shift,
                                       int64_t pipeline) {
  std::vector<int16_t> values;
  for (int64_t t = -pre; t < post; ++t) {
    values.push_back(static_cast<int16_t>((Sample(9, input, segment, t - pipeline) - 128) * 256));
  }
  const auto [low, high] = std::minmax_element(values.begin(), values.end());
  auto word = [&](std::vector<int16_t>::iterator at) {
    return uint64_t{static_cast<uint16_t>(*at)} << 46 | static_cast<uint64_t>(at - values.begin()) >> shift;
  };
  return {word(low), word(high)};
}

TEST_F(QuendaImages, SegmentHeadersComeThroughTheFifoUntilAReadOutAfterTheAcquisition) {
  struct Case {
    bool dual;
    unsigned perWord, shift;
    std::vector<unsigned> inputs;  // of the header's channels: read-out step 1's first
    int64_t pipeline;              // at decimation 1
  } cases[] = {{true, 8, 1, {2, 1}, 4}, {false, 16, 2, {1}, 12}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.dual ? "dual" : "single");
    BootImage(kImageHeaders);
    Capture(c.dual, 2);
    ASSERT_TRUE(Idle());
    EXPECT_EQ(Control("stream state"), "ok headers=2 unread=0 header-stream");
    for (uint32_t segment = 1; segment <= 2; ++segment) {
      const auto header = ReadHeader(16 + 16 * c.inputs.size());
      const uint32_t position = ReadNios(segment - 1, kCmdPosition), address = ReadNios(segment - 1, kCmdTriggerAddress);
      EXPECT_EQ(header[1] & 0x3FFFFFF, (position >> 8) | (address & 1u << 25)) << segment;  // T, wrapped
      const uint64_t stamp = (uint64_t{ReadNios(segment - 1, kCmdTimeStampHigh)} << 32 | ReadNios(segment - 1, kCmdTimeStampLow)) >> 4;
      EXPECT_EQ(header[0], c.dual ? stamp >> 2 : stamp) << segment;
      const int64_t depth = 64 * c.perWord, pre = 128 * c.perWord - depth;
      for (size_t k = 0; k < c.inputs.size(); ++k) {
        EXPECT_EQ(std::make_pair(header[2 + 2 * k], header[3 + 2 * k]), Extremes(c.inputs[k], segment, pre, depth, c.shift, c.pipeline))
            << "segment " << segment << " channel " << k + 1;
      }
    }
    EXPECT_EQ(ReadFifo(4), std::vector<uint8_t>(4, 0));  // nothing queued
    SetupReadout(1, 0, 1, c.dual);
    EXPECT_EQ(Control("stream state"), "ok headers=0 unread=0");
    EXPECT_NE(ReadFifo(8), std::vector<uint8_t>(8, 0));  // the read-out again
  }
}

TEST_F(QuendaImages, TheResultRingOverflowsWhenSegmentsAreNotReadOut) {
  for (const bool stopEach : {false, true}) {
    SCOPED_TRACE(stopEach ? "read out" : "not read out");
    BootImage(kImageResultRing);
    ASSERT_EQ(Control("stream capacity 2"), "ok");
    Capture(true, 3, stopEach);
    EXPECT_EQ(Reg(kRegInterruptStatus) & (kCauseRingOverflow | kCauseSegment), (stopEach ? 0u : uint32_t{kCauseRingOverflow}) | kCauseSegment);
  }
}

TEST_F(QuendaImages, TheFirImageKeepsItsCoefficientsAndDelaysTheInputByTheDriversLead) {
  BootImage(kImageFir);
  for (uint32_t i = 0; i < 20; ++i) {
    SetReg(kRegFirControl, i);
    SetReg(kRegFirData, 0x100 + i);
  }
  SetReg(kRegFirControl, 7);
  EXPECT_EQ(Reg(kRegFirData), 0x107u);
  // Two samples late unless the filter runs with the reversed order; after the dual pipeline (4).
  struct Case {
    uint32_t control;
    int64_t lead;
  } cases[] = {{0, 2}, {kFirOn | kFirForwardOrder, 2}, {kFirOn, 0}, {kFirForwardOrder, 2}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.control);
    SetReg(kRegFirControl, c.control);
    Capture(true, 1);
    const uint32_t word = ReadNios(0, kCmdPosition) >> 8, sample = ReadNios(0, kCmdPosition) >> 4 & 0xF;
    SetupReadout(1, word, 2, true);
    const auto bytes = ReadFifo(16);
    for (uint32_t k = 0; k < 16; ++k) {
      EXPECT_EQ(bytes[k], Sample(9, 1, 1, static_cast<int64_t>(k) - sample - 4 - c.lead)) << k;
    }
  }
}

TEST_F(QuendaImages, TheAddonReportsItsProcessingVersionFromAResetUntilItsStatusIsRead) {
  for (const uint32_t processing : {0x40007u, 0u}) {
    SCOPED_TRACE(processing);
    BootImage(kImageFir, "addon_processing=" + Hex(processing));
    auto version = [&] { return ReadNios(0, kCmdAddonVersionHigh) << 16 | ReadNios(0, kCmdAddonVersionLow); };
    ASSERT_EQ(ReadNios(0, kCmdAddonStatus), 1u);
    EXPECT_EQ(version(), 0x30002u);
    WriteAddon(16, 16);
    WriteAddon(16, 0);
    for (int i = 0; i < 400 && !(ReadAddon(20) & addon::kStatusConfigured); ++i) Advance(10 * kMillisecond);
    EXPECT_EQ(version(), processing ? processing : 0x30002u);
    EXPECT_EQ(version(), processing ? processing : 0x30002u);
    ASSERT_EQ(ReadNios(0, kCmdAddonStatus), 1u);
    EXPECT_EQ(version(), 0x30002u);
  }
}

TEST_F(QuendaImages, TheNarrowVariantsFrontEndHasThe400MvRangeOnly) {
  // The 100 mV range bypasses the null amplifier; the narrow front end has no such path.
  for (const bool narrow : {false, true}) {
    SCOPED_TRACE(narrow ? "narrow" : "wide");
    Start(std::string("slot 0 Quenda analog=ideal narrow=") + (narrow ? "on" : "off") + "\n");
    PowerUp();
    ASSERT_EQ(WriteNios(kChannelInput[0] | 64, kCmdChannelWord), 1);
    const std::string state = Control("analog state");
    EXPECT_EQ(state.find("null1=0uV") != std::string::npos, !narrow) << state;
    const auto board = Board()->events().Texts("board");
    EXPECT_EQ(std::count(board.begin(), board.end(), "range code 64 on the narrow front end: 400 mV"), narrow ? 1 : 0);
  }
}

}  // namespace
}  // namespace qv::sim::quenda::test
