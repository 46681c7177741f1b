// The Karst board's processing images at register level, written from docs/sim/Karst.md: the
// processing unit's indexed registers and its FFT, and the FFT-information image's table.
#include "KarstFixture.h"

namespace qv::sim::karst::test {
namespace {

class KarstProcessing : public KarstTest {
 protected:
  void SetIndexed(uint32_t index, uint32_t value) {
    SetReg(kRegFirControl, index);
    SetReg(kRegFirData, value);
  }
  uint32_t Indexed(uint32_t index) {
    SetReg(kRegFirControl, index);
    return Reg(kRegFirData);
  }
};

TEST_F(KarstProcessing, TheFftStartsReportsItsLengthAndResultsAndInterruptsAtTheEnd) {
  dir_ = qv::test::Root() / "karst-fft";
  Start("slot 0 Karst dma_rate=0 trigger_period=0 seed=2 fpga=0x160:0x20\n");
  PowerUp();
  EXPECT_EQ(Indexed(kIndexFftLength), 4096u);
  // FIR coefficients, envelope and FIR control are kept as written.
  for (uint32_t index : {0u, 13u, 20u, 30u, 31u}) SetIndexed(index, 0x1000 + index);
  for (uint32_t index : {0u, 13u, 20u, 30u, 31u}) EXPECT_EQ(Indexed(index), 0x1000 + index);
  // Started as the driver does it (the pulse, then the shadow): running within its 0.5 s.
  SetIndexed(kIndexFftControl, kFftInterrupt | kFftStart);
  SetIndexed(kIndexFftControl, kFftInterrupt);
  EXPECT_EQ(Indexed(kIndexFftStatus), 0u);
  Advance(kMillisecond);
  EXPECT_EQ(Indexed(kIndexFftStatus), kFftStatusRunning);
  SetReg(kRegInterruptMask, kCauseFftEnd);
  SetPlx(plx::kIntcsr, plx::kIntPciEnable | plx::kIntLocalEnable);
  SetWindow(8192, 8192, 1, true);
  ASSERT_EQ(WriteNios(0, kCmdArm), 1);
  SetReg(kRegStatus, kStatusWriteForceTrigger);
  Advance(100 * kMicrosecond);
  EXPECT_TRUE(Board()->interruptAsserted());
  EXPECT_EQ(Reg(kRegInterruptStatus) & (kCauseFftEnd | kCauseEnd), kCauseFftEnd | kCauseEnd);
  // A ramp over one whole period of the 12-bit codes: the mean is -1/2, so bin 0 is -8 (x 16 /
  // length); bin k's magnitude is 8 / sin(pi k / 4096): power 128 at k = 1024.
  auto power = [&](uint32_t bin, unsigned channel) {
    SetIndexed(kIndexFftAddress, bin | 0x5000);
    return Indexed(kIndexFftResult + 2 * channel) + Indexed(kIndexFftResult + 2 * channel + 1);
  };
  for (unsigned channel : {0u, 1u}) {
    EXPECT_EQ(power(0, channel), 64u);
    EXPECT_NEAR(power(1024, channel), 128, 1);
  }
  SetIndexed(kIndexFftControl, kFftInterrupt | kFftStop);
  EXPECT_EQ(Indexed(kIndexFftStatus), 0u);
}

TEST_F(KarstProcessing, TheFftInformationImageTakesItsControlWordAndTable) {
  dir_ = qv::test::Root() / "karst-fftinfo";
  Start("slot 0 Karst trigger_period=0 fpga=0x170:0x10\n");
  PowerUp();
  SetReg(kRegFirControl, 0x2000 | 0x80000);
  const uint32_t v = Reg(kRegFirControl);
  EXPECT_EQ(v, 0x82000u);
  for (uint32_t i = 0; i < 8; ++i) {
    SetReg(kRegFirControl, (v & ~0xFFFu) | i);
    SetReg(kRegFirData, 0x10001);
  }
  SetReg(kRegFirControl, (v & ~0xFFFu) | 7);
  EXPECT_EQ(Reg(kRegFirData), 0x10001u);
  SetReg(kRegFirControl, (v & ~0xFFFu) | 8);
  EXPECT_EQ(Reg(kRegFirData), 0u);
}

}  // namespace
}  // namespace qv::sim::karst::test
