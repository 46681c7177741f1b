// The Ferrox board at register level: identity, EEPROM, base flash images, the processor's identity
// commands and version words, the add-on's bring-up, SPI test and flash. Written from
// docs/sim/Ferrox.md.
#include "FerroxFixture.h"

namespace qv::sim::ferrox::test {
namespace {

// The profile line is the only input, and each attribute is traced to the place a driver reads it.
// The EEPROM is read before PowerUp, while the processor's commands come only after it.
TEST_F(FerroxTest, TheProfileGivesTheIdentityEepromAndCapabilities) {
  Start("slot 0 Ferrox device=0x422 serial=0x12345678 option_word=0x40 maxrate=100 bits=12 memory=262144 "
        "ranges50=2000,500 ranges1m=8000 coupling=3 capwords=1:-1:0x30:-1 channels=4\n");
  EXPECT_EQ(Board()->identity().device, kDeviceSecondRunAvg);
  EXPECT_EQ(VpdRead(256), 0x2000000u);
  // The serial straddles two 32-bit words: of 0x12345678, 0x5678 fills the top half of the word at
  // 260 and 0x1234 the bottom half of the word at 264.
  EXPECT_EQ(VpdRead(260), 0x56780100u);  // version 0x100, serial low half
  EXPECT_EQ(VpdRead(264), 0x00401234u);  // serial high half, the option word at 266
  PowerUp();
  EXPECT_EQ(ReadNios(0, kCmdMemoryKb), 262144u);
  EXPECT_EQ(ReadNios(0, kCmdMemory), 64u << 24);  // 256 MB: 64 x 4 MB
  // By index: 0 is channels=4, 1 is coupling=3, 4 to 7 are the four capwords with -1 read back as
  // 0xFFFFFFFF, 8 follows from bits=12 and 9 is maxrate=100.
  const uint32_t capabilities[10] = {4, 3, 0, 0, 1, 0xFFFFFFFF, 0x30, 0xFFFFFFFF, kDataFormat12Bit, 100};
  for (uint32_t i = 0; i < 10; ++i) EXPECT_EQ(ReadNios(i, kCmdCapability), capabilities[i]) << i;
  EXPECT_EQ(ReadNios(0, kCmdRanges50), 2000u);
  EXPECT_EQ(ReadNios(1, kCmdRanges50), 500u);
  // An index past the end of a range list reads 0, so a reader can walk the list without knowing
  // its length.
  EXPECT_EQ(ReadNios(2, kCmdRanges50), 0u);
  EXPECT_EQ(ReadNios(0, kCmdRanges1M), 8000u);
  EXPECT_EQ(ReadNios(1, kCmdRanges1M), 0u);
  EXPECT_EQ(Cpld(0x14), 0x12u);
  EXPECT_EQ(WriteNios(0, 0x123456), -100);  // unknown command
}

TEST_F(FerroxTest, ABlankEepromReadsAllOnesAndABadProfileIsRefused) {
  Start("slot 0 Ferrox eeprom=blank\n");
  for (uint32_t offset : {256u, 260u, 264u}) EXPECT_EQ(VpdRead(offset), 0xFFFFFFFFu) << offset;
  for (const char* bad : {"device=0x403", "channels=3", "bits=16", "maxrate=30", "ranges50=300000", "capwords=1:2:3"}) {
    // The stream is a temporary, so the file is truncated, written and closed by the end of this
    // statement, before the machine below loads it. Each pass thus sees a single bad slot line and
    // expects a single entry from Load.
    std::ofstream(dir_ / Machine::kDescriptionFile) << "slot 1 Ferrox " << bad << "\n";
    Machine machine(dir_, Clock::Mode::Manual);
    EXPECT_EQ(machine.Load().size(), 1u) << bad;
  }
}

TEST_F(FerroxTest, TheClockCommandLeavesTheWordInEffectInTheDataRegister) {
  // The command answers 1 even for a word that is not taken, so only the data register tells which
  // clock is in effect. Every case first sets 0x64 (100 MHz), which is what a refused word leaves
  // behind.
  struct Case {
    const char* attributes;
    uint32_t word, expected;
  } cases[] = {
      {"", 0x64, 0x64},
      {"", 0x7D, 0x7D},                   // 125 MHz
      {"maxrate=100", 0x7D, 0x64},        // above the maximum: the previous word stays
      {"", 0x1E, 0x64},                   // 30 MHz is not a base clock
      {"extclock=100000000", 0xE4, 0xE4},
      {"", 0xE4, 0x64},                   // no external clock: bit 7 clear
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.attributes) + " " + Hex(c.word));
    Start(std::string("slot 0 Ferrox ") + c.attributes + "\n");
    PowerUp();
    ASSERT_EQ(WriteNios(0x64, kCmdClock), 1);
    ASSERT_EQ(WriteNios(c.word, kCmdClock), 1);
    EXPECT_EQ(Reg(kRegMailboxData), c.expected);
  }
}

TEST_F(FerroxTest, LoadingAnImageGivesItsVersionAndAnErasedOneLeavesTheBoardSilent) {
  Start("slot 0 Ferrox fpga=0x213 image1=0x224:2 image2=erased\n");
  PowerUp();
  EXPECT_EQ(Reg(kRegVersion), 0x213u);
  // Images start 0x100000 apart. The PowerUp after each load gives the FPGA and its processor time
  // to come up before a register is read.
  LoadFpga(0x100000);
  PowerUp();
  EXPECT_EQ(Reg(kRegVersion), 0x224u);
  EXPECT_EQ(ReadNios(0, kCmdMemoryKb), 512u * 1024);
  LoadFpga(0x200000);
  PowerUp();
  EXPECT_EQ(Reg(kRegStatus), 0xFFFFFFFFu);  // unconfigured
  EXPECT_NE(WriteNios(0, kCmdMemoryKb), 1);  // no processor runs
  // Image 0 is loaded from the unconfigured state without a new Start, so an erased image does not
  // lock the board out.
  LoadFpga(0);
  PowerUp();
  EXPECT_EQ(Reg(kRegVersion), 0x213u);
  // The image table keeps packed versions; the markers say which images are there.
  EXPECT_EQ(FlashRead(0x380004), 0x56);
  EXPECT_EQ(FlashRead(0x380008), 0xFF);
}

TEST_F(FerroxTest, AnAddonResetShowsConfiguringUntilTheImageHasLoaded) {
  struct Case {
    const char* attributes;
    bool comesUp;
  } cases[] = {{"", true}, {"addon_fpga=damaged", false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.attributes);
    // Removes what the previous case left on disk, so that the damaged image is not tested against
    // the first case's files.
    std::filesystem::remove_all(dir_);
    Start(std::string("slot 0 Ferrox addon_fpga=0x01230000 ") + c.attributes + "\n");
    PowerUp();
    AddonReset();
    // The bit reads set while the add-on is not up and clears once its image has loaded; a damaged
    // image leaves it set for good.
    EXPECT_EQ(ReadAddon(20) & addon::kStatusConfigured, addon::kStatusConfigured);
    EXPECT_EQ(ReadNios(0, kCmdAddonVersionHigh), kNoAnswer);
    Advance(60 * kMillisecond);
    EXPECT_EQ(ReadAddon(20) & addon::kStatusConfigured, c.comesUp ? 0u : addon::kStatusConfigured);
    EXPECT_EQ(ReadNios(0, kCmdAddonVersionHigh), c.comesUp ? 0x0123u : kNoAnswer);
    EXPECT_EQ(ReadAddon(21), 0x00210021u);
  }
}

TEST_F(FerroxTest, TheSpiTestReadsTheChipSelectsThatAnswer) {
  Start("slot 0 Ferrox\n");
  PowerUp();
  // Port 33 opens and closes the test, and port 34 collects one bit per chip select that answered.
  // Port 34 has to be read before the closing writes, because it reads 0 outside the test.
  auto test = [&](std::vector<int> expected) {
    WriteAddon(33, 1);
    std::vector<int> results;
    for (unsigned cs = 0; cs < 6; ++cs) results.push_back(WriteNios(0x1F, 0x810000 | 1u << cs));
    const uint32_t answered = ReadAddon(34);
    WriteAddon(33, 2);
    WriteAddon(33, 0);
    EXPECT_EQ(results, expected);
    return answered;
  };
  EXPECT_EQ(test({1, 1, 1, 1, 1, 1}), 63u);
  ASSERT_EQ(Control("addon spi-fail 3"), "ok");
  // The knob counts chip selects from 1: number 3 is bit 2, so its write gives -100 and the mask
  // is 63 - 4 = 59.
  EXPECT_EQ(test({1, 1, -100, 1, 1, 1}), 59u);
  EXPECT_EQ(ReadAddon(34), 0u);  // outside the test
}

TEST_F(FerroxTest, VersionWordsOfTheFrontEndAndTriggerCplds) {
  Start("slot 0 Ferrox fecpld=0x103 trigcpld=0x105\n");
  PowerUp();
  EXPECT_EQ(ReadNios(0, kCmdFrontEndCpldHigh), 0x103u);
  EXPECT_EQ(ReadNios(0, kCmdFrontEndCpldHigh + 1), 0x103u);
  EXPECT_EQ(WriteNios(0, kCmdTriggerCpldHigh), -100);  // not latched yet
  // This pulse on port 33 latches the trigger CPLD's version; the front-end CPLD's words above are
  // readable without it.
  WriteAddon(33, 4);
  WriteAddon(33, 0);
  EXPECT_EQ(ReadNios(0, kCmdTriggerCpldHigh), 0x105u);
  ASSERT_EQ(Control("cpld differ on"), "ok");
  EXPECT_NE(ReadNios(0, kCmdFrontEndCpldHigh + 1), ReadNios(0, kCmdFrontEndCpldHigh));
}

TEST_F(FerroxTest, AddonFlashProgramsOnlyClearBitsErasesOnTheClockAndKeepsTheIdentityBlock) {
  Start("slot 0 Ferrox addon_serial=0x77 options=4\n");
  PowerUp();
  EXPECT_EQ(AddonFlashWord(kAddonIdentity), kFlashSignature);
  EXPECT_EQ(AddonFlashWord(kAddonIdentity + 4), 0x77u);
  EXPECT_EQ(AddonFlashWord(kAddonIdentity + 12), 4u);
  EXPECT_EQ(AddonFlashWord(kAddonIdentity + 16), 0xFFFFFFFFu);
  const uint32_t at = 0x170000;  // calibration block 2, erased
  AddonFlashWrite(at, 0x40);
  AddonFlashWrite(at, 0x0F);
  while (AddonFlashBusy()) Advance(kMicrosecond);
  AddonPulse();
  EXPECT_EQ(AddonFlashRead(at), 0x0F);
  AddonFlashWrite(at, 0x40);
  // Programming ANDs into the stored byte: 0x0F & 0xF0 leaves 0x00, and only the erase below
  // brings back 0xFF.
  AddonFlashWrite(at, 0xF0);  // cannot set bits
  while (AddonFlashBusy()) Advance(kMicrosecond);
  AddonPulse();
  EXPECT_EQ(AddonFlashRead(at), 0x00);
  AddonFlashWrite(at, 0x20);
  AddonFlashWrite(at, 0xD0);
  EXPECT_TRUE(AddonFlashBusy());
  const Time start = machine_->clock().Now();
  while (AddonFlashBusy()) Advance(kMillisecond);
  // The time is that of the manual clock, and the loop polls in steps of 1 ms, hence the tolerance
  // of one step.
  EXPECT_NEAR(static_cast<double>(machine_->clock().Now() - start), 20.0 * kMillisecond, kMillisecond);
  AddonPulse();
  EXPECT_EQ(AddonFlashRead(at), 0xFF);
  Restart();
  PowerUp();
  EXPECT_EQ(AddonFlashWord(kAddonIdentity + 4), 0x77u);
}

TEST_F(FerroxTest, PowerLostInAnAddonBlockWriteLeavesItPartlyProgrammedAfterARestart) {
  Start("slot 0 Ferrox\n");
  PowerUp();
  // A calibration block's save: erase its 128 KB block, then program; the power fails 100 bytes in.
  const uint32_t block = kCalibrationBlocks[0];
  // The budget counts erased bytes as well as programmed ones: the erase uses up 131072 of the
  // 131172, which leaves 100 for the loop below.
  ASSERT_EQ(Control("power-loss " + std::to_string(128 * 1024 + 100)), "ok");
  AddonFlashWrite(block, 0x20);
  AddonFlashWrite(block, 0xD0);
  while (AddonFlashBusy()) Advance(kMillisecond);
  for (uint32_t i = 0; i < 256; ++i) {
    AddonFlashWrite(block + i, 0x40);
    AddonFlashWrite(block + i, static_cast<uint8_t>(i));
    // A fixed wait instead of a poll of the busy bit, so the loop ends whatever the flash reports
    // once the power is gone. Writes from byte 100 on have no effect.
    Advance(100 * kMicrosecond);
  }
  EXPECT_NE(Control("status").find("power=lost"), std::string::npos);
  Restart();
  PowerUp();
  AddonPulse();
  // Bytes 0 to 99 hold their own index; the rest still read 0xFF from the completed erase.
  for (uint32_t i = 0; i < 256; ++i) ASSERT_EQ(AddonFlashRead(block + i), i < 100 ? i : 0xFF) << i;
  EXPECT_EQ(AddonFlashWord(kAddonIdentity), kFlashSignature);  // the rest as it was
  EXPECT_EQ(ReadNios(0, kCmdAddonVersionHigh), 0x0112u);
}

}  // namespace
}  // namespace qv::sim::ferrox::test
