// The Quenda board at register level: identity, EEPROM, base and add-on flash, add-on bring-up,
// cabling. Written from docs/sim/Quenda.md.
#include "QuendaFixture.h"

namespace qv::sim::quenda::test {
namespace {

TEST_F(QuendaTest, PowerOnBringsUpTheBoardTheAddonAndItsProcessorWithTheirIdentities) {
  Start("slot 0 Quenda serial=0x12345678 memory=256M memory_word=0x40 addoncpld=0x10230045\n");
  EXPECT_EQ(Board()->identity().device, kDeviceId);
  EXPECT_EQ(VpdRead(256), 0x2000000u);              // memory limit in KB
  EXPECT_EQ(VpdRead(260), 0x56780100u);             // version 0x100, serial low half
  EXPECT_EQ(VpdRead(264), 0x00401234u);             // serial high half, the word at 266
  EXPECT_EQ(Reg(kRegVersion), 0xFFFFFFFFu);         // the FPGA still loads
  EXPECT_EQ(ReadNios(0, kCmdAddonStatus), kNoAnswer);
  Advance(260 * kMillisecond);
  EXPECT_EQ(Reg(kRegVersion), 0x00020005u);
  EXPECT_EQ(Reg(kRegAddonWord), 0x0001u);
  EXPECT_EQ(ReadNios(0, kCmdMemory), 64u << 24);    // 256 MB: 64 x 4 MB
  EXPECT_EQ(ReadNios(0, kCmdAddonStatus), kNoAnswer);  // the add-on still configures
  Advance(100 * kMillisecond);
  EXPECT_NE(ReadNios(0, kCmdAddonStatus), kNoAnswer);
  EXPECT_EQ(ReadNios(0, kCmdAddonVersionHigh), 0x0003u);
  EXPECT_EQ(ReadNios(0, kCmdAddonVersionLow), 0x0002u);
  EXPECT_EQ(ReadAddon(21), 0x10230045u);             // raw
  EXPECT_EQ(ReadAddon(20), sim::addon::kStatusConfigured | kAddonFlashReady);
  EXPECT_EQ(Cpld(0x14), 0x11u);                      // configuration CPLD version
  EXPECT_EQ(WriteNios(0, 0x123456), -100);           // unknown command
  EXPECT_EQ(WriteNios(0, kFrontEndCommand | 0x400), -100);  // a front-end register that does not exist
}

TEST_F(QuendaTest, AnErasedEepromReadsAllOnes) {
  Start("slot 0 Quenda eeprom=erased\n");
  for (uint32_t offset : {256u, 260u, 264u}) EXPECT_EQ(VpdRead(offset), 0xFFFFFFFFu) << offset;
}

TEST_F(QuendaTest, IdentityOptionWordsGiveTheModelsAndAnErasedRecordReadsAllOnes) {
  struct Case {
    const char* attributes;
    uint32_t optionWord, serial;
  } cases[] = {
      {"", 0, 0x30240000},                     // two inputs, 1 GHz
      {"model=1", 1, 0x30240000},              // one input
      {"model=2", 2, 0x30240000},              // two inputs, 500 MHz
      {"model=2 narrow=on", 6, 0x30240000},    // narrow ranges
      {"addon_serial=0x77", 0, 0x77},
      {"identity=erased", 0xFFFFFFFF, 0xFFFFFFFF},
  };
  for (const auto& c : cases) {
    std::filesystem::remove_all(dir_);
    Start(std::string("slot 0 Quenda ") + c.attributes + "\n");
    PowerUp();
    EXPECT_EQ(AddonFlashWord(kAddonIdentity + 8), c.optionWord) << c.attributes;
    EXPECT_EQ(AddonFlashWord(kAddonIdentity), c.serial) << c.attributes;
    EXPECT_EQ(AddonFlashWord(kAddonHeader0 + 4), kFlashSignature) << c.attributes;
  }
}

TEST_F(QuendaTest, AddonFlashProgramsOnlyClearBitsAndErasesOnTheVirtualClock) {
  Start("slot 0 Quenda\n");
  PowerUp();
  const uint32_t block = kCalibrationBlocks[0];
  // Programming 0x0F over an erased cell, then 0xF0 over it: only clears.
  AddonFlashWrite(block + 5, 0x40);
  AddonFlashWrite(block + 5, 0x0F);
  EXPECT_TRUE(AddonFlashBusy());  // the program's time
  EXPECT_GE(WaitAddonFlash(kSecond), 0);
  AddonFlashWrite(block + 5, 0x40);
  AddonFlashWrite(block + 5, 0xF0);
  EXPECT_GE(WaitAddonFlash(kSecond), 0);
  EXPECT_EQ(AddonFlashRead(block + 5) & 0x90, 0x90);  // status (ready, program error) until the pulse
  EXPECT_EQ(AddonFlashRead(block + 6), AddonFlashRead(block + 5));
  AddonPulse();
  EXPECT_EQ(AddonFlashRead(block + 5), 0x00);
  EXPECT_EQ(AddonFlashRead(block + 6), 0xFF);
  // A block erase: busy at the first poll, done in virtual time; a command meanwhile changes nothing.
  AddonFlashWrite(block + 0x1234, 0x20);
  AddonFlashWrite(block + 0x10, 0xD0);
  EXPECT_TRUE(AddonFlashBusy());
  AddonFlashWrite(block + 0x20, 0x40);
  AddonFlashWrite(block + 0x20, 0x00);
  const Time took = WaitAddonFlash(200 * kSecond);
  EXPECT_GE(took, 900 * kMillisecond);
  EXPECT_LE(took, 2 * kSecond);
  AddonPulse();
  EXPECT_EQ(AddonFlashRead(block + 5), 0xFF);
  EXPECT_EQ(AddonFlashRead(block + 0x20), 0xFF);
  EXPECT_EQ(AddonFlashRead(block - 1), 0xFF);  // the block before: the add-on image's erased tail
  EXPECT_EQ(AddonFlashRead(0), 0x51);          // the image's first byte
  // The identifier lasts until the pulse.
  AddonFlashWrite(0x20000 * 5, 0x90);
  EXPECT_EQ(AddonFlashRead(0x20000 * 5), 0x89);
  EXPECT_EQ(AddonFlashRead(0x20000 * 5 + 1), 0x17);
  EXPECT_EQ(AddonFlashRead(0), 0x89);
  AddonPulse();
  EXPECT_EQ(AddonFlashRead(0), 0x51);
}

TEST_F(QuendaTest, AddonFlashFaultKnobs) {
  Start("slot 0 Quenda\n");
  PowerUp();
  const uint32_t block = kCalibrationBlocks[1];
  EXPECT_EQ(Control("addon-flash erase hang"), "ok");
  AddonFlashWrite(block, 0x20);
  AddonFlashWrite(block, 0xD0);
  EXPECT_EQ(WaitAddonFlash(300 * kSecond), -1);
  AddonPulse();  // the reset pin ends it
  EXPECT_FALSE(AddonFlashBusy());
  EXPECT_EQ(Control("addon-flash erase normal"), "ok");
  EXPECT_EQ(Control("addon-flash stuck " + std::to_string(block + 1) + " 0x01"), "ok");
  AddonFlashWrite(block + 1, 0x40);
  AddonFlashWrite(block + 1, 0x00);
  EXPECT_GE(WaitAddonFlash(kSecond), 0);
  AddonPulse();
  EXPECT_EQ(AddonFlashRead(block + 1), 0x01);
  EXPECT_EQ(Control("addon-flash busy stuck"), "ok");
  EXPECT_TRUE(AddonFlashBusy());
  EXPECT_EQ(WaitAddonFlash(10 * kSecond), -1);
}

TEST_F(QuendaTest, PowerLostInAnAddonFlashWriteLeavesItPartlyProgrammedAfterARestart) {
  Start("slot 0 Quenda\n");
  PowerUp();
  const uint32_t at = kCalibrationBlocks[2];
  EXPECT_EQ(Control("power-loss 2"), "ok");
  for (uint32_t i = 0; i < 4; ++i) {
    AddonFlashWrite(at + i, 0x40);
    AddonFlashWrite(at + i, static_cast<uint8_t>(i));
    Advance(kMillisecond);
  }
  Restart();
  PowerUp();
  EXPECT_EQ(AddonFlashWord(at), 0xFFFF0100u);
}

TEST_F(QuendaTest, AnAddonResetConfiguresFromAValidImageOnlyAndItsProcessorAnswersAfterwards) {
  Start("slot 0 Quenda\nslot 1 Quenda addon_header=invalid\nslot 2 Quenda addon_fpga=damaged\n");
  PowerUp();
  for (unsigned slot = 0; slot < 3; ++slot) {
    WriteAddon(16, 16, slot);
    EXPECT_EQ(ReadAddon(20, slot) & sim::addon::kStatusConfigured, 0u);
    WriteAddon(16, 0, slot);
  }
  // The driver's wait: port 20 bit 1 within 4 s.
  auto waitConfigured = [&](unsigned slot) {
    const Time start = machine_->clock().Now();
    while (!(ReadAddon(20, slot) & sim::addon::kStatusConfigured)) {
      if (machine_->clock().Now() - start > 4 * kSecond) return false;
      Advance(kMillisecond);
    }
    return true;
  };
  EXPECT_TRUE(waitConfigured(0));
  EXPECT_NE(ReadNios(0, kCmdAddonStatus, 0), kNoAnswer);
  EXPECT_FALSE(waitConfigured(1));
  EXPECT_FALSE(waitConfigured(2));
  EXPECT_EQ(ReadNios(0, kCmdAddonStatus, 1), kNoAnswer);
  // The knob: the add-on's processor never reports ready.
  EXPECT_EQ(Control("addon-processor never"), "ok");
  EXPECT_EQ(ReadNios(0, kCmdAddonStatus, 0), kNoAnswer);
  // Without an add-on no transaction completes.
  Start("slot 0 Quenda addon=absent\n");
  PowerUp();
  EXPECT_EQ(WriteAddon(16, 16), sim::addon::kTransportError);
  EXPECT_EQ(ReadNios(0, kCmdAddonStatus), kNoAnswer);
}

TEST_F(QuendaTest, CabledBoardsReadTheirPositionsAndSlavesSenseTheHeadsRole) {
  Start("slot 0 Quenda\nslot 1 Quenda\nslot 2 Quenda\nslot 3 Quenda\ncable 2 0 1\n");
  PowerUp();
  auto position = [&](unsigned slot) { return (ReadNios(0, kCmdCablePosition, slot) >> 10) & 7; };
  auto senses = [&](unsigned slot) { return (ReadNios(0, kCmdCablePosition, slot) >> 7) & 1; };
  EXPECT_EQ(position(2), 0u);
  EXPECT_EQ(position(0), 1u);
  EXPECT_EQ(position(1), 2u);
  EXPECT_EQ(position(3), 7u);
  for (unsigned slot : {0u, 1u, 2u, 3u}) EXPECT_EQ(senses(slot), 0u) << slot;
  // The head's role field (bits 11-12) non-zero: its slaves sense it; cleared: they do not.
  ASSERT_EQ(WriteNios((0x3 | 3 << 9) << 2, kCmdMsWord, 2), 1);
  EXPECT_EQ(senses(0), 1u);
  EXPECT_EQ(senses(1), 1u);
  EXPECT_EQ(senses(2), 0u);
  EXPECT_EQ(senses(3), 0u);
  ASSERT_EQ(WriteNios((0x1 | 3 << 9) << 2, kCmdMsWord, 0), 1);  // a slave's own word is not sensed
  ASSERT_EQ(WriteNios(0, kCmdMsWord, 2), 1);
  EXPECT_EQ(senses(0), 0u);
  EXPECT_EQ(senses(1), 0u);
}

}  // namespace
}  // namespace qv::sim::quenda::test
