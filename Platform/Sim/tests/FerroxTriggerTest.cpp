// The Ferrox board's trigger engines, front ends and interrupts at register level, written from
// docs/sim/Ferrox.md.
#include "FerroxFixture.h"

namespace qv::sim::ferrox::test {
namespace {

class FerroxTrigger : public FerroxTest {
 protected:
  // Armed for one segment: whether a trigger came within the time.
  bool TriggersWithin(Time time) {
    EXPECT_EQ(WriteNios(0, kCmdArm), 1);
    Advance(time);
    const bool triggered = State() >= 5;
    EXPECT_EQ(WriteNios(0, kCmdAbort), 1);
    return triggered;
  }
};

constexpr uint8_t kFlags = 0x55, kLevels = 0x5E;  // + p; + 4 (p - 1)

TEST_F(FerroxTrigger, EnginesTakeEffectAtTheCommitAndFireWhenTheirSourceCrossesTheLevel) {
  // Position 3: a 100 kHz sine of 400 mV at its 50 Ohm (800 mV from its source; codes of +-819 in
  // the top 12 bits at 2000 mV).
  Start("slot 0 Ferrox seed=2 input3=sine:100000:800 extinput=sine:1000:1500\n");
  PowerUp();
  Configure(0, 64, 16, 1);
  ASSERT_EQ(WriteSpi(kFlags + 3, kEngineA), 1);
  ASSERT_EQ(WriteSpi(kLevels + 8, 10 * 4096 / 200), 1);  // 10 %
  EXPECT_FALSE(TriggersWithin(kMillisecond)) << "not committed yet";
  ASSERT_EQ(WriteSpi(kFlags, 0), 1);
  EXPECT_FALSE(TriggersWithin(5 * kMicrosecond));
  EXPECT_TRUE(TriggersWithin(11 * kMicrosecond));
  // A level beyond the sine's extremes is never crossed; engine B of position 4 on its neighbour's
  // channel (3) is.
  ASSERT_EQ(WriteSpi(kLevels + 8, 90 * 4096 / 200), 1);
  ASSERT_EQ(WriteSpi(kFlags, 0), 1);
  EXPECT_FALSE(TriggersWithin(kMillisecond));
  ASSERT_EQ(WriteSpi(kFlags + 4, kEngineB | kEngineBNeighbour | kEngineBFalling), 1);
  ASSERT_EQ(WriteSpi(kLevels + 12 + 2, static_cast<uint16_t>(-20 * 4096 / 200)), 1);
  ASSERT_EQ(WriteSpi(kFlags, 0), 1);
  EXPECT_TRUE(TriggersWithin(11 * kMicrosecond));
  // The ramp pattern of position 1 passes every level once in 2^14 samples (164 us at 100 MS/s).
  ASSERT_EQ(WriteSpi(kFlags + 4, 0), 1);
  ASSERT_EQ(WriteSpi(kFlags + 3, 0), 1);
  ASSERT_EQ(WriteSpi(kFlags + 1, kEngineA), 1);
  ASSERT_EQ(WriteSpi(kFlags, 0), 1);
  EXPECT_FALSE(TriggersWithin(150 * kMicrosecond));
  EXPECT_TRUE(TriggersWithin(170 * kMicrosecond));
  ASSERT_EQ(WriteSpi(kFlags + 1, 0), 1);
  // The external input (1 kHz, 1500 mV) against DAC 0x82E's level: 50 % of the 2000 mV range's
  // half is crossed, of the 10000 mV range's is not.
  ASSERT_EQ(WriteNios(1024, 0x810000 + kDacExternalLevel), 1);
  for (const auto& [input, fires] : {std::pair{0x0Fu, true}, std::pair{0x0Du, false}, std::pair{0x07u, false}}) {
    SCOPED_TRACE(input);
    ASSERT_EQ(WriteSpi(0x25, input, 4), 1);
    ASSERT_EQ(WriteSpi(kFlags, 0), 1);
    EXPECT_EQ(TriggersWithin(2 * kMillisecond), fires);
  }
}

TEST_F(FerroxTrigger, FrontEndWordsSetRangeImpedanceAndCouplingAndAWordOutsideTheListIsRefused) {
  Start("slot 0 Ferrox seed=5 input1=dc:800 ranges50=2000,1000 ranges1m=4000,2000\n");
  PowerUp();
  Configure(0, 1024, 512, 1);
  constexpr uint32_t kConnected = kFrontEndConnected | kFrontEndFilterOff;
  ASSERT_EQ(WriteFrontEnd(1, 0, true, kConnected), 1);
  const double wide = CaptureMean(0x03, 1024);
  ASSERT_EQ(WriteFrontEnd(1, 1, true, kConnected), 1);
  const double narrow = CaptureMean(0x03, 1024);
  // 800 mV from a 50 Ohm source is 400 mV at 50 Ohm: 13107 codes more at 1000 mV than at 2000 mV
  // (the board's gain within 1 %).
  EXPECT_NEAR(narrow - wide, 13107, 13107 * 0.012);
  // At 1 MOhm (2000 mV) the input sees its source's whole 800 mV: twice the codes of 50 Ohm; AC
  // coupling takes the level away (the position's offset stays).
  ASSERT_EQ(WriteFrontEnd(1, 1, false, kConnected), 1);
  const double high = CaptureMean(0x03, 1024);
  EXPECT_NEAR(high - wide, 13107, 13107 * 0.012);
  ASSERT_EQ(WriteFrontEnd(1, 1, false, kConnected | kFrontEndAc), 1);
  EXPECT_NEAR(high - CaptureMean(0x03, 1024), 26214, 26214 * 0.012);
  ASSERT_EQ(WriteFrontEnd(1, 1, true, kConnected), 1);
  // Index 2 of a two-range list: logged, the word in effect stays.
  ASSERT_EQ(Control("log board clear").rfind("ok", 0), 0u);
  ASSERT_EQ(WriteFrontEnd(1, 2, true, kConnected), 1);
  EXPECT_NE(Control("log board").find("names no position or range"), std::string::npos);
  EXPECT_NEAR(CaptureMean(0x03, 1024), narrow, 2);
}

TEST_F(FerroxTrigger, CausesLatchTheLineIsCausesAndMaskAndTheCaptureIsIdleBeforeItsEnd) {
  Start("slot 0 Ferrox irq=20\nslot 1 Ferrox irq=20\n");
  PowerUp();
  for (unsigned slot : {0u, 1u}) SetPlx(plx::kIntcsr, plx::kIntPciEnable | plx::kIntLocalEnable, slot);
  // Whether the board was idle whenever the line rose.
  std::vector<bool> idleAtRise;
  machine_->bus().interrupts().SetListener([&](unsigned) { idleAtRise.push_back(Idle()); });
  Configure(0, 64, 16, 1);
  SetReg(kRegInterruptMask, kCauseTrigger | kCauseEnd);
  ASSERT_EQ(WriteNios(0, kCmdArm), 1);
  Advance(10 * kMicrosecond);
  EXPECT_FALSE(Board()->interruptAsserted());
  SetReg(kRegInterruptMask, kCauseEnd);  // the trigger cause latches, masked
  ForceTrigger();
  EXPECT_EQ(Reg(kRegAcknowledge) & kCauseTrigger, kCauseTrigger);
  EXPECT_FALSE(Board()->interruptAsserted());
  Advance(10 * kMicrosecond);
  ASSERT_TRUE(Board()->interruptAsserted());
  EXPECT_EQ(Plx(plx::kIntcsr) & plx::kIntLocalActive, plx::kIntLocalActive);
  ASSERT_EQ(idleAtRise.size(), 1u);
  EXPECT_TRUE(idleAtRise[0]) << "the end cause came before the capture read idle";
  // Masking the cause drops the line; unmasking raises it again; the read of 0x100 clears it.
  SetReg(kRegInterruptMask, 0);
  EXPECT_FALSE(Board()->interruptAsserted());
  SetReg(kRegInterruptMask, kCauseEnd | kCauseTrigger);
  EXPECT_TRUE(Board()->interruptAsserted());
  EXPECT_EQ(Reg(kRegInterruptStatus) & (kCauseEnd | kCauseTrigger), kCauseEnd | kCauseTrigger);
  EXPECT_FALSE(Board()->interruptAsserted());
  // A capture whose trigger raises no cause (knob) still ends with 0x200.
  ASSERT_EQ(Control("trigger-cause lost"), "ok");
  ASSERT_EQ(WriteNios(0, kCmdArm), 1);
  Advance(10 * kMicrosecond);
  ForceTrigger();
  Advance(10 * kMicrosecond);
  EXPECT_EQ(Reg(kRegInterruptStatus) & (kCauseEnd | kCauseTrigger), kCauseEnd);
  // The other board on the line raises its own interrupt: this board's INTCSR shows nothing.
  SetReg(kRegInterruptMask, kCauseTrigger, 1);
  ASSERT_EQ(Control("raise 0x8000", 1), "ok");
  EXPECT_TRUE(machine_->bus().interrupts().IsAsserted(20));
  EXPECT_TRUE(Board(1)->interruptAsserted());
  EXPECT_FALSE(Board()->interruptAsserted());
  EXPECT_EQ(Plx(plx::kIntcsr) & plx::kIntLocalActive, 0u);
  EXPECT_EQ(Reg(kRegAcknowledge), 0u);
}

}  // namespace
}  // namespace qv::sim::ferrox::test
