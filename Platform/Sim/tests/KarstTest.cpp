// The Karst board at register level, written from docs/sim/Karst.md.
#include <cstring>
#include <vector>

#include "KarstFixture.h"
#include "QvSimFpgaImage.h"

namespace qv::sim::karst::test {
namespace {

TEST_F(KarstTest, PowerOnConfiguresTheFpgaFromFlashAndThenTheProcessorAnswers) {
  Start("slot 0 Karst device=0x213\n");
  EXPECT_EQ(Board()->ConfigRead(kPciVendorId, 4), 0x02135156u);
  EXPECT_EQ(Board()->ConfigRead(0x34, 1), 0x40u);
  EXPECT_EQ(Board()->ConfigRead(plx::kVpdAddress, 1), 0x03u);  // the VPD capability
  EXPECT_EQ(Cpld(0x10) & 0xC0, 0xC0u);                          // configuring, version register present
  EXPECT_EQ(Cpld(0x14), 0x10u);
  EXPECT_EQ(Reg(kRegStatus), 0xFFFFFFFFu);  // no FPGA yet
  EXPECT_EQ(Reg(kRegVersion), 0xFFFFFFFFu);
  Advance(200 * kMillisecond);
  EXPECT_EQ(Cpld(0x10) & 0x80, 0u);
  EXPECT_EQ(Reg(kRegVersion), 0x129u);
  EXPECT_NE(Reg(kRegStatus), 0xFFFFFFFFu);
  EXPECT_EQ(ReadNios(0, kCmdMemory), kNoAnswer);  // the processor still boots
  Advance(50 * kMillisecond);
  EXPECT_EQ(ReadNios(0, kCmdMemory), 0x40000000u);
  EXPECT_EQ(Reg(kRegCommandStatus) & kStatusIdle, kStatusIdle);
  EXPECT_EQ(Control("status"), "ok fpga=0x129 nios=running addon=unconfigured capture=0 power=on");
  Advance(50 * kMillisecond);
  EXPECT_EQ(ReadNios(0, kCmdAddonVersionHigh), 0x0300u);
  EXPECT_EQ(ReadNios(0, kCmdTrigCpldHigh), 0x201u);
  EXPECT_EQ(ReadNios(0, kCmdAnCpldHigh), 0x102u);
  EXPECT_EQ(ReadAddon(21), 0x01010000u);
  const auto fpga = Board()->events().Texts("fpga");
  ASSERT_EQ(fpga.size(), 2u);
  EXPECT_EQ(fpga[1], "configured version 0x129 options 0x0");
}

TEST_F(KarstTest, VpdReadsAndWritesTheEepromWhichSurvivesARestart) {
  Start("slot 0 Karst serial=0x12345678 eeprom_limit=0 option=2\n");
  EXPECT_EQ(VpdRead(256), 0u);                         // memory limit
  EXPECT_EQ(VpdRead(260), 0x56780100u);                // hardware version, serial low half
  EXPECT_EQ(VpdRead(264) & 0xFFFF, 0x1234u);           // serial high half
  EXPECT_EQ(VpdRead(264) >> 16, 2u);                   // the option word at +266
  ASSERT_TRUE(VpdWrite(300, 0xCAFEF00D));
  EXPECT_EQ(VpdRead(300), 0xCAFEF00Du);
  // Below the protected boundary (0x30 dwords after reset) a write is refused until it is cleared.
  ASSERT_TRUE(VpdWrite(100, 0x11111111));
  EXPECT_EQ(VpdRead(100), 0u);
  SetPlx(plx::kProtectArea, Plx(plx::kProtectArea) & ~0x00FF0000u);
  ASSERT_TRUE(VpdWrite(100, 0x11111111));
  EXPECT_EQ(VpdRead(100), 0x11111111u);
  // A stuck part never clears the flag; the write does not happen.
  EXPECT_EQ(Control("vpd stuck on"), "ok");
  EXPECT_FALSE(VpdWrite(304, 1));
  EXPECT_EQ(Control("vpd stuck off"), "ok");
  Restart();
  EXPECT_EQ(VpdRead(300), 0xCAFEF00Du);
  EXPECT_EQ(VpdRead(100), 0x11111111u);
  EXPECT_EQ(VpdRead(304), 0u);
}

TEST_F(KarstTest, FlashProgramsOnlyClearBitsAndErasesOnTheVirtualClock) {
  Start("slot 0 Karst\n");
  PowerUp();
  const uint32_t block = 0x38, at = 0x380010;
  auto cpldRecords = [&] {
    size_t n = 0;
    for (const auto& r : Board()->log().Records()) n += r.window == kBarCpld && (r.kind == AccessKind::Read || r.kind == AccessKind::Write);
    return n;
  };
  EXPECT_EQ(FlashRead(at), 0xFF);
  EXPECT_EQ(cpldRecords(), 0u);  // the CPLD window is left out of the access log unless asked
  EXPECT_EQ(Control("access 3 on"), "ok");
  EXPECT_EQ(FlashRead(at), 0xFF);
  EXPECT_EQ(cpldRecords(), 7u);
  FlashProgram(at, 0x0F);
  EXPECT_EQ(FlashRead(at), 0x0F);
  FlashProgram(at, 0xF5);  // cannot set bits again
  EXPECT_EQ(FlashRead(at), 0x05);
  FlashCommand(block, {0xAA, 0x55, 0x90});  // autoselect
  EXPECT_EQ(FlashRead(block << 16), 0x01);
  EXPECT_EQ(FlashRead((block << 16) + 1), 0xA3);
  FlashCommand(block, {0xF0});
  // Sector erase: busy at the first poll, DQ6 toggling, DQ2 toggling in the block.
  FlashCommand(block, {0xAA, 0x55, 0x80, 0xAA, 0x55, 0x30});
  const uint8_t first = FlashRead(block << 16), second = FlashRead(block << 16);
  EXPECT_EQ(first ^ second, 0x44);
  EXPECT_EQ(first & 0x20, 0);
  FlashProgram(at + 1, 0x00);  // ignored while busy
  EXPECT_EQ(Control("flash state"), "ok erasing block 0x38");
  Advance(699 * kMillisecond);
  EXPECT_NE(FlashRead(block << 16), FlashRead(block << 16));
  Advance(kMillisecond);
  EXPECT_EQ(FlashRead(at), 0xFF);
  EXPECT_EQ(FlashRead(at + 1), 0xFF);
  EXPECT_EQ(FlashRead(0x300000), 0x02);  // the image table in another block is untouched
  EXPECT_EQ(Board()->events().Texts("flash"),
            (std::vector<std::string>{"program 0x380010 +1", "program 0x380010 +1", "erase block 0x38",
                                      "command 0xAA while busy ignored", "command 0x55 while busy ignored",
                                      "command 0xA0 while busy ignored", "command 0x0 while busy ignored",
                                      "erase block 0x38 done"}));
  // Suspend: the erasing block reads DQ7 with DQ2 toggling, the others their data; resume ends it.
  FlashProgram(at, 0x00);
  FlashCommand(block, {0xAA, 0x55, 0x80, 0xAA, 0x55, 0x30});
  Advance(100 * kMillisecond);
  FlashCommand(block, {0xB0});
  EXPECT_EQ(FlashRead(at) ^ FlashRead(at), 0x04);
  EXPECT_EQ(FlashRead(0x300000), 0x02);
  Advance(5 * kSecond);
  FlashCommand(block, {0x30});
  Advance(599 * kMillisecond);
  EXPECT_EQ(Control("flash state"), "ok erasing block 0x38");
  Advance(kMillisecond);
  EXPECT_EQ(FlashRead(at), 0xFF);
}

TEST_F(KarstTest, FlashFaultKnobs) {
  Start("slot 0 Karst\n");
  PowerUp();
  // A stuck bit never programs: the verify of the driver fails however often it retries.
  EXPECT_EQ(Control("flash stuck 0x380000 0x10"), "ok");
  for (int i = 0; i < 11; ++i) FlashProgram(0x380000, 0x00);
  EXPECT_EQ(FlashRead(0x380000), 0x10);
  // An erase that never ends stays busy until the interface reset.
  EXPECT_EQ(Control("flash erase hang"), "ok");
  FlashCommand(0x20, {0xAA, 0x55, 0x80, 0xAA, 0x55, 0x30});
  Advance(200 * kSecond);
  EXPECT_NE(FlashRead(0x200000), FlashRead(0x200000));
  for (uint8_t c : {0x40, 0x40, 0x00}) SetCpld(0x10, c);
  EXPECT_EQ(Control("flash state"), "ok read array");
  EXPECT_EQ(Board()->events().Texts("cpld").back(), "interface reset");
  // An erase that fails shows DQ5; one that does not take leaves the part idle.
  EXPECT_EQ(Control("flash erase fail"), "ok");
  FlashCommand(0x20, {0xAA, 0x55, 0x80, 0xAA, 0x55, 0x30});
  EXPECT_EQ(FlashRead(0x200000) & 0x20, 0x20);
  SetCpld(0x10, 0x40);
  EXPECT_EQ(Control("flash erase ignore 2"), "ok");
  FlashCommand(0x20, {0xAA, 0x55, 0x80, 0xAA, 0x55, 0x30});
  EXPECT_EQ(FlashRead(0x200000), FlashRead(0x200000));
  EXPECT_EQ(Control("flash stuck 0x1000000 1").rfind("error usage", 0), 0u);
}

TEST_F(KarstTest, ErasedOrDamagedImagesLeaveTheFpgaUnconfiguredAndTheProcessorSilent) {
  struct Case {
    const char* fpga;
    bool busyAfterLoad;
  } cases[] = {{"erased", true}, {"damaged", false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.fpga);
    std::filesystem::remove_all(dir_);
    Start(std::string("slot 0 Karst fpga=") + c.fpga + "\n");
    Advance(8 * kSecond);
    EXPECT_EQ((Cpld(0x10) & 0x80) != 0, c.busyAfterLoad);
    EXPECT_EQ(Reg(kRegVersion), 0xFFFFFFFFu);
    EXPECT_EQ(Reg(kRegStatus), 0xFFFFFFFFu);
    EXPECT_EQ(ReadNios(0, kCmdMemory), kNoAnswer);
  }
  // A healthy board loading an erased image 1 stays busy until image 0 is loaded again.
  std::filesystem::remove_all(dir_);
  Start("slot 0 Karst image1=0x131:0x10\n");
  PowerUp();
  LoadFpga(kImage1);
  Advance(200 * kMillisecond);
  EXPECT_EQ(Reg(kRegVersion), 0x131u);
  LoadFpga(kImage2);
  Advance(8 * kSecond);
  EXPECT_EQ(Cpld(0x10) & 0x80, 0x80u);
  LoadFpga(0);
  Advance(250 * kMillisecond);
  EXPECT_EQ(Reg(kRegVersion), 0x129u);
  EXPECT_EQ(ReadNios(0, kCmdMemory), 0x40000000u);
  EXPECT_EQ(Board()->events().Texts("cpld"),
            (std::vector<std::string>{"load FPGA from 0x0", "load FPGA from 0x100000", "load FPGA from 0x200000", "load FPGA from 0x0"}));
}

TEST_F(KarstTest, MailboxAnswersErrorsAndTheRegisterFile) {
  Start("slot 0 Karst\n");
  PowerUp();
  EXPECT_EQ(WriteNios(0, 0x123456), -100);
  EXPECT_EQ(ReadNios(0, 0x123456), kNoAnswer);
  // The add-on's SPI data test: the register reads back what was written.
  EXPECT_EQ(WriteNios(0x43C3, 0x812001), 1);
  EXPECT_EQ(ReadNios(0x43C3, 0x802001) & 0x7FFF, 0x43C3u);
  EXPECT_EQ(WriteNios(0x3C3C, 0x812001), 1);
  EXPECT_EQ(ReadNios(0x3C3C, 0x802001) & 0x7FFF, 0x3C3Cu);
  EXPECT_EQ(Control("addon spi-data bad"), "ok");
  EXPECT_EQ(ReadNios(0x3C3C, 0x802001), 0x3C3Du);
  EXPECT_EQ(Control("addon spi-data good"), "ok");
  EXPECT_EQ(ReadNios(0, 0x805501), 0u);  // never written
  EXPECT_EQ(WriteNios(1, 0x814040), -100);  // no such bus
  for (uint32_t cs : {0x810001u, 0x810002u, 0x810004u, 0x810008u, 0x810010u, 0x810020u}) EXPECT_EQ(WriteNios(31, cs), 1);
  EXPECT_EQ(Control("nios fail 0x900000"), "ok");
  EXPECT_EQ(ReadNios(0, kCmdMemory), kNoAnswer);
  EXPECT_EQ(Control("nios fail none"), "ok");
  EXPECT_EQ(Control("nios dead"), "ok");
  EXPECT_EQ(ReadNios(0, kCmdMemory), kNoAnswer);
  EXPECT_EQ(Control("nios hung"), "ok");
  EXPECT_EQ(WriteNios(0, kCmdAbort), -101);
  EXPECT_EQ(Control("nios normal"), "ok");
  EXPECT_EQ(WriteNios(0, kCmdAbort), 1);
  const auto nios = Board()->events().Texts("nios");
  EXPECT_EQ(nios[1], "0x123456 0x0 -> error");
  EXPECT_EQ(nios[3], "0x812001 0x43C3");
  EXPECT_EQ(nios[4], "0x802001 0x43C3 -> 0x43C3");
}

TEST_F(KarstTest, AddonPortsPresenceResetAndSpiChipSelects) {
  Start("slot 0 Karst\nslot 1 Karst addon=absent\nslot 2 Karst addon_fpga=damaged\n");
  PowerUp();
  EXPECT_EQ(WriteAddon(19, 0xA5A5A5A5), 0x2000u);
  EXPECT_EQ(ReadAddon(19), 0xA5A5A5A5u);
  EXPECT_EQ(ReadAddon(20), 2u);
  // Absent: every transaction fails and a read leaves all ones.
  EXPECT_EQ(WriteAddon(19, 0xA5A5A5A5, 1), 0x80000000u);
  EXPECT_EQ(ReadAddon(19, 1), 0xFFFFFFFFu);
  EXPECT_EQ(WriteNios(31, 0x810001, 1), -100);
  // Reset: configured again from add-on flash 0 after 300 ms; never from a damaged image.
  for (unsigned slot : {0u, 2u}) {
    WriteAddon(16, 16, slot);
    WriteAddon(16, 0, slot);
    EXPECT_EQ(ReadAddon(20, slot), 0u);
  }
  EXPECT_EQ(ReadNios(0, kCmdAddonVersionHigh), kNoAnswer);
  Advance(300 * kMillisecond);
  EXPECT_EQ(ReadAddon(20), 2u);
  EXPECT_EQ(ReadNios(0, kCmdAddonVersionHigh), 0x0300u);
  Advance(4 * kSecond);
  EXPECT_EQ(ReadAddon(20, 2), 0u);
  EXPECT_EQ(ReadAddon(19, 2), 0u);  // the presence test still passes on it
  // SPI test mode: port 34 shows the chips that answer.
  EXPECT_EQ(ReadAddon(34), 0u);
  WriteAddon(33, 1);
  EXPECT_EQ(ReadAddon(34), 63u);
  EXPECT_EQ(Control("addon spi-fail 3"), "ok");
  EXPECT_EQ(ReadAddon(34), 59u);
  EXPECT_EQ(WriteNios(31, 0x810004), -100);
  EXPECT_EQ(WriteNios(31, 0x810008), 1);
  // The add-on flash through ports 17, 18 and 16.
  auto addonRead = [&](uint32_t a) {
    WriteAddon(17, a);
    WriteAddon(16, 6);
    const uint32_t v = ReadAddon(18);
    WriteAddon(16, 0);
    return v;
  };
  auto addonWrite = [&](uint32_t a, uint8_t v) {
    WriteAddon(17, a);
    WriteAddon(18, v);
    WriteAddon(16, 10);
    WriteAddon(16, 0);
  };
  EXPECT_EQ(addonRead(kAddonHeader), 0x56u);  // "V"
  EXPECT_EQ(addonRead(kAddonTable), 1u);      // option word 0: digital trigger
  for (uint8_t c : {0xAA, 0x55, 0xA0}) addonWrite(0x70000, c);
  addonWrite(0x70000, 0x12);
  EXPECT_EQ(addonRead(0x70000), 0x12u);
  EXPECT_EQ(Board()->events().Texts("addon-flash"), std::vector<std::string>{"program 0x70000 +1"});
  EXPECT_EQ(Control("addon-transport stuck on"), "ok");
  EXPECT_EQ(WriteAddon(19, 1), 0u);
}

TEST_F(KarstTest, BridgeResetReconfiguresBothFpgasAndRestartsTheProcessor) {
  Start("slot 0 Karst\n");
  PowerUp();
  EXPECT_EQ(Plx(plx::kCntrl) & plx::kCntrlEepromPresent, plx::kCntrlEepromPresent);
  SetPlx(plx::kCntrl, Plx(plx::kCntrl) | plx::kCntrlSoftwareReset);
  EXPECT_EQ(Reg(kRegVersion), 0xFFFFFFFFu);
  Advance(100 * kMillisecond);
  EXPECT_EQ(Reg(kRegVersion), 0xFFFFFFFFu);
  SetPlx(plx::kCntrl, Plx(plx::kCntrl) & ~plx::kCntrlSoftwareReset);
  const Time released = machine_->clock().Now();
  EXPECT_EQ(Cpld(0x10) & 0x80, 0x80u);
  Advance(250 * kMillisecond);
  // One jump of the clock, yet each step of the start-up is at its own time.
  const auto nios = Board()->events().Events("nios");
  ASSERT_FALSE(nios.empty());
  EXPECT_EQ(nios.back().text, "running");
  EXPECT_EQ(nios.back().time, released + 250 * kMillisecond);
  EXPECT_EQ(Board()->events().Events("fpga").back().time, released + 200 * kMillisecond);
  EXPECT_EQ(Reg(kRegVersion), 0x129u);
  EXPECT_EQ(ReadNios(0, kCmdMemory), 0x40000000u);
  Advance(50 * kMillisecond);
  EXPECT_EQ(ReadAddon(20), 2u);
  EXPECT_EQ(Board()->events().Texts("plx"), (std::vector<std::string>{"software reset on", "software reset off"}));
}

TEST_F(KarstTest, CabledBoardsSenseOnlyTheirUpstreamNeighbourAndSlavesTriggerWithTheMaster) {
  Start("slot 0 Karst\nslot 1 Karst\nslot 2 Karst\nslot 3 Karst\ncable 0 1 2\n");
  PowerUp();
  auto senses = [&](unsigned slot) { return (ReadNios(0, kCmdMsModeRead, slot) & kMsSenseBit) != 0; };
  // The driver's probe: drive each board's line and see who senses it.
  for (unsigned p = 0; p < 4; ++p) {
    ASSERT_EQ(WriteNios(0x800D | kMsDriveBit, kCmdMsModeWrite, p), 1);
    for (unsigned q = 0; q < 4; ++q) EXPECT_EQ(senses(q), q == p + 1 && p < 2) << p << " -> " << q;
    ASSERT_EQ(WriteNios(0x800D, kCmdMsModeWrite, p), 1);
  }
  // Roles: A master, B and C slaves; slaves armed first, the master last; its trigger takes them all.
  ASSERT_EQ(WriteNios(0x8008, kCmdMsModeWrite, 0), 1);
  ASSERT_EQ(WriteNios(0x8032, kCmdMsModeWrite, 1), 1);
  ASSERT_EQ(WriteNios(0x8036, kCmdMsModeWrite, 2), 1);
  for (unsigned slot : {2u, 1u, 0u, 3u}) {
    ASSERT_EQ(Control("capture input off", slot), "ok");
    ASSERT_EQ(WriteNios(2048 / 4, kCmdWindowDepth, slot), 1);
    ASSERT_EQ(WriteNios(1, kCmdWindowCount, slot), 1);
    SetReg(kRegInterruptMask, kCauseEnd | kCauseTrigger, slot);
    ASSERT_EQ(WriteNios(0, kCmdArm, slot), 1);
    EXPECT_EQ(Reg(kRegStatus, slot) >> kStatusStateShift & 0xFF, 3u);
  }
  SetReg(kRegStatus, kStatusWriteForceTrigger, 1);  // a slave's own trigger does nothing
  SetReg(kRegStatus, kStatusWriteForceTrigger, 0);
  Drain();
  for (unsigned slot : {0u, 1u, 2u}) EXPECT_EQ(Reg(kRegStatus, slot) >> kStatusStateShift & 0xFF, 5u) << slot;
  EXPECT_EQ(Reg(kRegStatus, 3) >> kStatusStateShift & 0xFF, 3u);  // not on the chain
  Advance(20 * kMicrosecond);
  for (unsigned slot : {0u, 1u, 2u}) {
    EXPECT_EQ(Reg(kRegCommandStatus, slot) & kStatusIdle, kStatusIdle) << slot;
    EXPECT_EQ(Reg(kRegInterruptStatus, slot), kCauseTrigger | kCauseSegment | kCauseEnd) << slot;
  }
  EXPECT_EQ(Board(1)->events().Texts("capture").back(), "end");
  const std::string triggered = Board(1)->events().Texts("capture")[1];
  EXPECT_EQ(triggered.rfind("segment 1 triggered after ", 0), 0u) << triggered;
  EXPECT_NE(triggered.find(" samples by the cable"), std::string::npos) << triggered;
}

TEST_F(KarstTest, PowerLostInASectorWriteLeavesItPartlyProgrammedAfterARestart) {
  Start("slot 0 Karst\n");
  PowerUp();
  // The update's marker write: erase block 0x38, then program; the power fails 100 bytes in.
  ASSERT_EQ(Control("power-loss 65636"), "ok");
  FlashCommand(0x38, {0xAA, 0x55, 0x80, 0xAA, 0x55, 0x30});
  Advance(kSecond);
  for (uint32_t i = 0; i < 256; ++i) FlashProgram(0x380000 + i, 0x00);
  EXPECT_NE(Control("status").find("power=lost"), std::string::npos);
  EXPECT_EQ(Reg(kRegVersion), 0xFFFFFFFFu);  // the board stopped
  Restart();
  PowerUp();
  for (uint32_t i = 0; i < 256; ++i) ASSERT_EQ(FlashRead(0x380000 + i), i < 100 ? 0x00 : 0xFF) << i;
  EXPECT_EQ(FlashRead(0x300000), 0x02);  // the rest of the flash as it was
  EXPECT_EQ(Reg(kRegVersion), 0x129u);
}

TEST(FpgaImageTest, ValidDamagedAndMissingImages) {
  FpgaImageHeader header;
  header.target = 3;
  header.version = 0x03000000;
  header.options = 1;
  header.length = 1000;
  header.index = 2;
  auto image = BuildFpgaImage(header);
  image.resize(4096, 0xFF);  // the flash goes on after it
  FpgaImageHeader read;
  ASSERT_EQ(CheckFpgaImage(image, &read), FpgaImageCheck::Valid);
  EXPECT_EQ(read.target, 3);
  EXPECT_EQ(read.version, 0x03000000u);
  EXPECT_EQ(read.length, 1000u);
  EXPECT_EQ(read.index, 2);
  image[500] ^= 1;
  EXPECT_EQ(CheckFpgaImage(image, &read), FpgaImageCheck::Damaged);
  EXPECT_EQ(CheckFpgaImage(std::vector<uint8_t>(4096, 0xFF), &read), FpgaImageCheck::NoImage);
  EXPECT_EQ(CheckFpgaImage(std::span(image).first(999), &read), FpgaImageCheck::Damaged);  // cut short
  EXPECT_EQ(Crc32(std::vector<uint8_t>{'1', '2', '3', '4', '5', '6', '7', '8', '9'}), 0xCBF43926u);
}

}  // namespace
}  // namespace qv::sim::karst::test
