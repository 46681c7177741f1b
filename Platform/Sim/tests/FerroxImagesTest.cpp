// The Ferrox board's on-board images (streaming, on-board averaging, FIR) and its DMA read-out at
// register level, written from docs/sim/Ferrox.md.
#include <cstring>

#include "FerroxFixture.h"

namespace qv::sim::ferrox::test {
namespace {

class FerroxImages : public FerroxTest {
 protected:
  // Base image 1 (at 0x100000) loaded in place of image 0.
  void BootImage1(const std::string& attributes) {
    Start("slot 0 Ferrox dma_rate=0 " + attributes + "\n");
    PowerUp();
    LoadFpga(0x100000);
    PowerUp();
  }
  uint32_t Map(void* data, size_t bytes) {
    const auto address = machine_->bus().addressMap().Map(std::make_shared<HostMemoryTarget>(data, bytes), bytes);
    EXPECT_TRUE(address);
    return static_cast<uint32_t>(address.value_or(0));
  }
  // One transfer of bytes from the FIFO without chaining, in demand mode with the done interrupt.
  void StartBlockDma(uint32_t address, uint32_t bytes) {
    SetPlx(plx::kDmaMode0, 0x3 | plx::kModeDoneInterrupt | plx::kModeConstantLocal | plx::kModeDemand | plx::kModeInterruptToPci);
    SetPlx(plx::kDmaPciAddress0, address);
    SetPlx(plx::kDmaLocalAddress0, kLocalFifo);
    SetPlx(plx::kDmaSize0, bytes);
    SetPlx(plx::kDmaDescriptor0, plx::kNextLocalToPci);
    SetPlx(plx::kDmaCsr, plx::kCsrEnable | plx::kCsrStart);
  }
  bool DmaDone() { return (Plx(plx::kDmaCsr) & plx::kCsrDone) != 0; }
};

TEST_F(FerroxImages, EachDemandModeDmaOfTheStreamingImageMovesOneBlockAndAFullQueueRaisesTheOverflow) {
  BootImage1("seed=6 image1=0x213:4");
  constexpr uint32_t f = 64, perSlot = 4, blockBytes = 16 + 2 * 16;
  Configure(2, f, f, 2);  // mode 2: positions 1 and 5; the segment all after its trigger
  SetPlx(plx::kIntcsr, plx::kIntPciEnable | plx::kIntDma0Enable | plx::kIntLocalEnable);
  SetReg(kRegInterruptMask, kCauseStreamOverflow);
  SetReg(kRegControl, 0x600 | 1u << 20 | kControlStreamFinite);
  std::vector<uint64_t> block(blockBytes / 8 + 1, ~0ull);
  const uint32_t address = Map(block.data(), block.size() * 8);
  StartBlockDma(address, blockBytes);
  ASSERT_EQ(WriteNios(0, kCmdStreamArm), 1);
  for (uint32_t index = 0; index < 2; ++index) {
    SCOPED_TRACE(index);
    Advance(5 * kMicrosecond);
    EXPECT_FALSE(DmaDone()) << "the engine waits for a finished block";
    ForceTrigger();
    Advance(5 * kMicrosecond);
    ASSERT_TRUE(DmaDone());
    EXPECT_EQ(Plx(plx::kIntcsr) & plx::kIntDma0Active, plx::kIntDma0Active);
    EXPECT_TRUE(Board()->interruptAsserted());
    // The stamp << 4, the trigger slot, then per channel A the maximum and B the minimum: the code
    // in bits 46-61, the position in the segment in units of 2 samples.
    const Words w = Trigger(index);
    EXPECT_EQ(block[0], uint64_t{ReadNios(index, kCmdTimeStampHigh)} << 32 | ReadNios(index, kCmdTimeStampLow));
    EXPECT_EQ(block[1] & 0x1FFFFFF, w.slot);
    for (unsigned channel = 0; channel < 2; ++channel) {
      uint16_t high = 0, low = 0xFFFF;
      uint64_t highAt = 0, lowAt = 0;
      for (uint64_t i = 0; i < f * perSlot; ++i) {
        const uint16_t s = Sample(6, 14, 1 + 4 * channel, index + 1, static_cast<int64_t>(i));
        if (static_cast<int16_t>(s) > static_cast<int16_t>(high) || i == 0) high = s, highAt = i;
        if (static_cast<int16_t>(s) < static_cast<int16_t>(low) || i == 0) low = s, lowAt = i;
      }
      EXPECT_EQ(block[2 + 2 * channel], uint64_t{high} << 46 | highAt >> 1) << channel;
      EXPECT_EQ(block[3 + 2 * channel], uint64_t{low} << 46 | lowAt >> 1) << channel;
    }
    EXPECT_EQ(block[6], ~0ull) << "exactly one block";
    SetPlx(plx::kDmaCsr, plx::kCsrClearInterrupt);
    std::fill(block.begin(), block.end(), ~0ull);
    if (index == 0) StartBlockDma(address, blockBytes);
  }
  EXPECT_TRUE(Idle()) << "a finite count ends";
  // Endless: the fifth block finds the queue of four full.
  SetReg(kRegControl, 0x600 | 1u << 20);
  ASSERT_EQ(WriteNios(0, kCmdStreamArm), 1);
  for (int n = 1; n <= 5; ++n) {
    Advance(5 * kMicrosecond);
    ForceTrigger();
    Advance(5 * kMicrosecond);
    EXPECT_EQ((Reg(kRegAcknowledge) & kCauseStreamOverflow) != 0, n == 5) << n;
  }
  EXPECT_TRUE(Board()->interruptAsserted());
  EXPECT_FALSE(Idle()) << "an endless stream runs until it is aborted";
  ASSERT_EQ(WriteNios(0, kCmdAbort), 1);
  EXPECT_TRUE(Idle());
}

// The driver arms plainly, then with the stream arm; a host slow to send the second lets the plain
// capture end first. Its segments queue no block: a demand-mode DMA already waiting gets the stream
// arm's first segment.
TEST_F(FerroxImages, APlainArmsSegmentsQueueNoStreamingBlock) {
  BootImage1("seed=6 image1=0x213:4");
  constexpr uint32_t f = 64, blockBytes = 16 + 2 * 16;
  Configure(2, f, f, 2);
  SetReg(kRegControl, 0x600 | 1u << 20 | kControlStreamFinite);
  std::vector<uint64_t> block(blockBytes / 8, ~0ull);
  StartBlockDma(Map(block.data(), blockBytes), blockBytes);
  ASSERT_EQ(WriteNios(0, kCmdArm), 1);
  for (int segment = 0; segment < 2; ++segment) {
    Advance(5 * kMicrosecond);
    ForceTrigger();
  }
  Advance(5 * kMicrosecond);
  ASSERT_TRUE(Idle()) << "the plain capture ended";
  EXPECT_FALSE(DmaDone()) << "no block of the plain arm's segments";
  ASSERT_EQ(WriteNios(0, kCmdStreamArm), 1);
  Advance(40 * kMicrosecond);
  ForceTrigger();
  Advance(5 * kMicrosecond);
  ASSERT_TRUE(DmaDone());
  EXPECT_EQ(block[0], uint64_t{ReadNios(0, kCmdTimeStampHigh)} << 32 | ReadNios(0, kCmdTimeStampLow))
      << "the stream arm's first segment";
  EXPECT_EQ(block[1] & 0x1FFFFFF, Trigger(0).slot);
}

TEST_F(FerroxImages, TheAveragingImageSumsTheSegmentsIntoARecordInTheSlotLayout) {
  BootImage1("seed=7");
  // Mode 4: positions 1, 3, 5, 7, two samples of each per slot.
  constexpr uint32_t f = 32, segments = 3;
  Configure(1, f, f, segments);
  ASSERT_EQ(WriteNios(0, kCmdArm), 1);
  for (uint32_t n = 0; n < segments; ++n) {
    Advance(5 * kMicrosecond);
    ForceTrigger();
    Advance(5 * kMicrosecond);
  }
  ASSERT_TRUE(Idle());
  ASSERT_EQ(WriteNios(0, kCmdSegment), 1);
  SetReg(kRegStrobes, 0x12 | kStrobeLatchSelection);
  SetReg(kRegStrobes, 0x12);
  ASSERT_EQ(WriteNios(0, kCmdAveragedReadout), 1);
  Advance(20 * kMicrosecond);
  // Word k: slot k / 8; within it the j-th channel's two samples; the record starts 6 samples
  // before the trigger; each word the sum of the segments' signed 14-bit codes.
  for (uint32_t k = 0; k < f * 8; ++k) {
    const unsigned j = k % 8 / 2;
    const int64_t t = int64_t{k / 8 * 2 + k % 2} - 6;
    int32_t sum = 0;
    for (uint32_t n = 1; n <= segments; ++n) sum += static_cast<int16_t>(Sample(7, 14, 1 + 2 * j, n, t)) >> 2;
    ASSERT_EQ(static_cast<int32_t>(Reg(kRegFifo)), sum) << k;
  }
  EXPECT_EQ(Reg(kRegFifo), 0u);
  // The base image has no averaged read-out.
  LoadFpga(0);
  PowerUp();
  EXPECT_EQ(WriteNios(0, kCmdAveragedReadout), -100);
}

TEST_F(FerroxImages, TheFirImageDelaysTheDataByTheLatencyTheReadOutSetUpTakesBack) {
  BootImage1("seed=8 image1=0x213:1");
  struct Case {
    uint32_t control;
    int64_t atTrigger;  // the sample time the recorded trigger's slot holds
  } cases[] = {{0, 2 - 2}, {kFirOn, 2 - 33}, {kFirOn | kFirForward, 2 - 12}};
  Configure(0, 64, 16, 1);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.control);
    SetReg(kRegFirControl, c.control);
    ASSERT_EQ(WriteNios(0, kCmdArm), 1);
    Advance(10 * kMicrosecond);
    ForceTrigger();
    Advance(10 * kMicrosecond);
    SetupReadout(0, Trigger(0).slot, 0x03);  // position 1
    const auto samples = ReadFifo(2);
    EXPECT_EQ(samples[0], Sample(8, 14, 1, 1, c.atTrigger));
    EXPECT_EQ(samples[1], Sample(8, 14, 1, 1, c.atTrigger + 1));
  }
}

TEST_F(FerroxImages, ATwoDescriptorChainReadsAChannelOutAsTheFifoDoes) {
  Start("slot 0 Ferrox dma_rate=0 seed=3\n");
  PowerUp();
  constexpr uint32_t f = 256, perSlot = 4, bytes = f * perSlot * 2;
  Configure(2, f, 64, 1);
  ASSERT_EQ(WriteNios(0, kCmdArm), 1);
  Advance(15 * kMicrosecond);
  ForceTrigger();
  Advance(10 * kMicrosecond);
  const uint64_t start = (Trigger(0).slot + f - 3) % f;
  SetupReadout(0, start, 1 | 1 << 4);  // channel 5
  const auto fifo = ReadFifo(f * perSlot);
  std::vector<uint16_t> host(f * perSlot, 0);
  const uint32_t data = Map(host.data(), bytes);
  plx::Descriptor chain[2] = {{data, kLocalFifo, bytes / 2, (kLocalBase + kRegDescriptors + 16) | plx::kNextLocalToPci},
                              {data + bytes / 2, kLocalFifo, bytes / 2, plx::kNextEndOfChain | plx::kNextLocalToPci}};
  Window(kBarBoard).WriteBlock(kRegDescriptors, chain, sizeof chain, 4);
  SetupReadout(0, start, 1 | 1 << 4);
  SetPlx(plx::kDmaMode0, 0x3 | plx::kModeChaining | plx::kModeDoneInterrupt | plx::kModeConstantLocal | plx::kModeInterruptToPci);
  SetPlx(plx::kDmaDescriptor0, (kLocalBase + kRegDescriptors) | plx::kNextLocalToPci);
  SetPlx(plx::kDmaCsr, plx::kCsrEnable | plx::kCsrStart);
  ASSERT_TRUE(Plx(plx::kDmaCsr) & plx::kCsrDone);
  EXPECT_EQ(host, fifo);
  // Wrapped at the ring's end: the slot before the start holds the samples just before it.
  EXPECT_EQ(static_cast<uint16_t>(host[f * perSlot - 1] + 4), host[0]);
}

}  // namespace
}  // namespace qv::sim::ferrox::test
