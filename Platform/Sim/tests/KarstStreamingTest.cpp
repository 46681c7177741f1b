// The Karst board's streaming at register level, written from docs/sim/Karst.md: the MinMax image's
// segment headers pulled by one-descriptor DMA, and the cascade image's segment causes and overflow.
#include <algorithm>
#include <cstring>
#include <vector>

#include "KarstFixture.h"

namespace qv::sim::karst::test {
namespace {

class KarstStreaming : public KarstTest {
 protected:
  void Arm(uint32_t segments) {
    SetWindow(1024, 512, segments, true);
    ASSERT_EQ(WriteNios(0, kCmdArm), 1);
  }
  // One segment: the ring filled (5.12 us at 200 MS/s) before the forced trigger, then its depth.
  void CaptureSegment() {
    Advance(10 * kMicrosecond);
    SetReg(kRegStatus, kStatusWriteForceTrigger);
    Advance(10 * kMicrosecond);
  }
  uint32_t Map(void* data, size_t bytes) {
    const auto address = machine_->bus().addressMap().Map(std::make_shared<HostMemoryTarget>(data, bytes), bytes);
    EXPECT_TRUE(address);
    return static_cast<uint32_t>(address.value_or(0));
  }
  // The driver's header DMA: one descriptor {buffer, FIFO, length, end | host | to host}, interrupt mode.
  void StartHeaderDma(uint32_t buffer, uint32_t length) {
    descriptor_ = {buffer, kLocalFifo, length, 11};
    SetPlx(plx::kDmaMode0, 0x20FC3);
    SetPlx(plx::kDmaDescriptor0, Map(&descriptor_, 16) | 9);
    SetPlx(plx::kDmaCsr, 3);
  }
  plx::Descriptor descriptor_{};
};

// The minimum and maximum of a channel's segment as the header carries them: value << 46 | the
// sample's index in the segment / 2 (dual mode).
std::pair<uint64_t, uint64_t> Extremes(unsigned channel, uint32_t segment) {
  std::vector<int16_t> samples;
  for (int64_t t = -512; t < 512; ++t) samples.push_back(static_cast<int16_t>(Sample(7, 12, channel, segment, t)));
  const auto [low, high] = std::minmax_element(samples.begin(), samples.end());
  auto word = [&](std::vector<int16_t>::iterator at) {
    return uint64_t{static_cast<uint16_t>(*at & 0xFFFC)} << 46 | static_cast<uint64_t>(at - samples.begin()) >> 1;
  };
  return {word(low), word(high)};
}

TEST_F(KarstStreaming, MinMaxHeadersArriveOneDmaAtATimeAndOverflowBeyondTheQueue) {
  dir_ = qv::test::Root() / "karst-minmax";
  Start("slot 0 Karst dma_rate=0 trigger_period=0 seed=7 image1=0x140:0x4\n");
  PowerUp();
  LoadFpga(kImage1);
  PowerUp();
  ASSERT_EQ(Control("stream depth 1"), "ok");
  SetReg(kRegInterruptMask, kCauseStreamOverflow);
  SetPlx(plx::kIntcsr, plx::kIntPciEnable | plx::kIntDma0Enable | plx::kIntLocalEnable);
  Arm(3);
  std::vector<uint64_t> header(6, 0);
  StartHeaderDma(Map(header.data(), 48), 48);
  EXPECT_EQ(Control("dma state"), "ok waiting");  // held until a segment ends
  CaptureSegment();
  ASSERT_EQ(Plx(plx::kIntcsr) & plx::kIntDma0Active, plx::kIntDma0Active);
  EXPECT_EQ(header[1] & 0x1FFFFFF, ReadNios(0, kCmdTriggerAddress) & 0x1FFFFFF);
  // The counter / 4 (dual mode); the processor reports it / 16.
  EXPECT_EQ(header[0] >> 2, uint64_t{ReadNios(0, kCmdTimeStampHigh)} << 32 | ReadNios(0, kCmdTimeStampLow));
  EXPECT_EQ(std::make_pair(header[2], header[3]), Extremes(1, 1));
  EXPECT_EQ(std::make_pair(header[4], header[5]), Extremes(2, 1));
  SetPlx(plx::kDmaCsr, plx::kCsrClearInterrupt);
  // Segment 2 waits in the queue; segment 3 finds it full: lost, with the overflow cause.
  CaptureSegment();
  EXPECT_FALSE(Board()->interruptAsserted());
  CaptureSegment();
  EXPECT_EQ(Reg(kRegInterruptStatus) & kCauseStreamOverflow, kCauseStreamOverflow);
  StartHeaderDma(Map(header.data(), 48), 48);
  EXPECT_EQ(std::make_pair(header[2], header[3]), Extremes(1, 2));
  SetPlx(plx::kDmaCsr, plx::kCsrClearInterrupt);
  StartHeaderDma(Map(header.data(), 48), 48);
  EXPECT_EQ(Control("dma state"), "ok waiting");
  // A read-out set up after the acquisition ends the stream: the FIFO gives samples again.
  SetReg(kRegControl, 0x10000);
  SetupReadout(1, 0, 2);
  EXPECT_EQ(Control("stream state"), "ok headers=0 unread=0");
}

TEST_F(KarstStreaming, SingleChannelHeadersAreThirtyTwoBytes) {
  dir_ = qv::test::Root() / "karst-minmax-single";
  Start("slot 0 Karst dma_rate=0 trigger_period=0 seed=7 fpga=0x140:0x4\n");
  PowerUp();
  SetReg(kRegControl, 0x10000);
  Arm(2);
  CaptureSegment();
  CaptureSegment();
  // Read through the FIFO register: header 1, header 2, then zeros.
  std::vector<uint32_t> words(24);
  for (auto& w : words) w = Reg(kRegFifo);
  uint64_t first[4], second[4];
  std::memcpy(first, words.data(), 32);
  std::memcpy(second, words.data() + 8, 32);
  EXPECT_EQ(std::make_pair(first[2], first[3]), Extremes(1, 1));
  EXPECT_EQ(std::make_pair(second[2], second[3]), Extremes(1, 2));
  EXPECT_TRUE(std::all_of(words.begin() + 16, words.end(), [](uint32_t w) { return w == 0; }));
}

TEST_F(KarstStreaming, CascadeSegmentsRaiseTheirCauseAndOverflowWhenNotReadOut) {
  dir_ = qv::test::Root() / "karst-cascade";
  Start("slot 0 Karst dma_rate=0 trigger_period=0 seed=7 fpga=0x150:0x8\n");
  PowerUp();
  ASSERT_EQ(Control("stream capacity 2"), "ok");
  ASSERT_EQ(Control("stream sequence on"), "ok");
  Arm(6);
  for (int s = 0; s < 2; ++s) {
    CaptureSegment();
    EXPECT_EQ(Reg(kRegInterruptStatus), kCauseTrigger | kCauseSegment);
    ASSERT_EQ(WriteNios(0, kCmdReadoutStop), 1);  // read out
  }
  CaptureSegment();
  CaptureSegment();
  EXPECT_EQ(Reg(kRegInterruptStatus) & kCauseRingOverflow, 0u);
  CaptureSegment();
  EXPECT_EQ(Reg(kRegInterruptStatus) & kCauseRingOverflow, kCauseRingOverflow);
  // The sequence check's trigger addresses: 1, 2, 3 ...
  for (uint32_t s = 1; s <= 5; ++s) EXPECT_EQ(ReadNios(s - 1, kCmdTriggerAddress), s);
}

}  // namespace
}  // namespace qv::sim::karst::test
