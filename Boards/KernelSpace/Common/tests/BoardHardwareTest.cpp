// The board's hardware part on a simulated Karst board: the processor's mailbox, the bridge's
// serial EEPROM and reset, the FIR filter, DMA descriptor chains, the add-on interface.
#include <algorithm>
#include <cstring>

#include "BoardFixture.h"
#include "QvBoardRegisters.h"

namespace qv::kdrv::test {
namespace {

using namespace qv::kernel;

TEST_F(BoardTest, StartedBoardRunsItsProcessorAndKnowsItsMemory) {
  CBoardDevice& board = Start(0, "memory=256M eeprom_limit=0");
  EXPECT_TRUE(board.NiosRunning());
  // Masks out the other flags and compares with the full set, so a single missing bit fails the
  // test.
  EXPECT_EQ(board.boardFlags() & (kBoardEepromValid | kBoardFpgaConfigured | kBoardMemoryPresent),
            kBoardEepromValid | kBoardFpgaConfigured | kBoardMemoryPresent);
  EXPECT_EQ(board.memoryLimit(), 0x2000000u);  // an EEPROM limit of 0
  EXPECT_EQ(board.GetMemorySize(0), 256u * 1024);  // KB
  // 256 MB at two bytes a sample is 128 << 20 samples: the limit of 0 has not cut the memory.
  EXPECT_EQ(board.usableMemory(), 128ull << 20);    // 16-bit samples
  EXPECT_EQ(board.fpgaVersionWord(), 0x129u);
  EXPECT_TRUE(board.AddonPresent());
  // The EEPROM's limit counts KB, as the memory size does: 64 MB of the 256 MB.
  CBoardDevice& limited = Start(1, "memory=256M eeprom_limit=0x10000");
  // 0x10000 KB is 64 MB, which at two bytes a sample is 32 << 20.
  EXPECT_EQ(limited.usableMemory(), 32ull << 20);
}

// The memory word counts one bank and says how many there are (bits 0 and 1); with the EEPROM's
// dual-channel memory mode (option bit 1) the count stands for four banks, whatever the bits say
// (docs/sim/Karst.md): two banks of 128 MB count as 512 MB then. The system record holds the
// board's whole memory in every case.
TEST_F(BoardTest, TheMemoryWordsBanksAndTheDualChannelMemoryModeMultiplyItsCount) {
  // In the rows with option=2 one bank's share of the memory is taken four times: 256 MB in four
  // banks is 64 x 4 = 256, in two banks 128 x 4 = 512, and in one bank 256 x 4 = 1024.
  const struct {
    const char* attributes;
    uint64_t megabytes;
  } rows[] = {{"memory=256M", 256}, {"memory=512M memory_banks=2", 512}, {"memory=512M memory_banks=4", 512},
              {"memory=1008M memory_banks=1", 1008}, {"memory=256M memory_banks=4 option=2", 256},
              {"memory=256M memory_banks=2 option=2", 512}, {"memory=256M memory_banks=1 option=2", 1024}};
  unsigned slot = 0;
  for (const auto& row : rows) {
    SCOPED_TRACE(row.attributes);
    CBoardDevice& board = Start(slot++, row.attributes);
    EXPECT_EQ(board.GetMemorySize(board.eeprom().OptionWord()), row.megabytes * 1024);
    // Shifting by 19 is megabytes times 2^20 bytes, halved for two-byte samples.
    EXPECT_EQ(board.usableMemory(), row.megabytes << 19) << "16-bit samples";
    // The count has to succeed before the system record is read, so a failure here ends the test
    // instead of going on to the pointer.
    ASSERT_EQ(driver->CountSystems(1).Status, 1);
    EXPECT_EQ(board.systemRecord()->info.MaxMemory, static_cast<int64_t>(row.megabytes << 19));
  }
}

TEST_F(BoardTest, AProcessorThatDoesNotAnswerFailsNiosInitAfterFourSeconds) {
  CBoardDevice& board = Start();
  // The default family does not start at level 1, so the level is raised by hand for the text
  // checked below.
  board.eventLog.SetLevel(1);
  for (const char* mode : {"nios dead", "nios hung"}) {
    // Compares the first two characters alone, so a reply may say more after "ok".
    ASSERT_EQ(Control(mode).substr(0, 2), "ok");
    EXPECT_EQ(board.ReadNios(0x1234, board::kCmdMemorySize), board::kNoAnswer) << mode;
    // Taken after the read above, whose own wait must not count towards the four seconds.
    const sim::Time start = Now();
    EXPECT_FALSE(board.NiosInit()) << mode;
    // Measured on the machine's manual clock, so this is simulated time and does not depend on how
    // fast the test runs.
    EXPECT_NEAR(static_cast<double>(Now() - start), 4.0 * sim::kSecond, 0.2 * sim::kSecond) << mode;
    EXPECT_FALSE(board.NiosRunning());
    EXPECT_EQ(LoggedTexts().back(), "NiosInit error: timeout");
  }
}

TEST_F(BoardTest, AnFpgaThatNeverConfiguresFailsAfterEightSeconds) {
  CBoardDevice& board = Start();
  board.eventLog.SetLevel(1);
  ASSERT_EQ(Control("fpga never on").substr(0, 2), "ok");
  const sim::Time start = Now();
  EXPECT_EQ(board.LoadFpgaFromFlash(0), QV_E_FW_NIOS_RESET);
  EXPECT_NEAR(static_cast<double>(Now() - start), 8.0 * sim::kSecond, 0.2 * sim::kSecond);
  // Start had left both flags set, so this shows that a failed load clears them and does not leave
  // the earlier state standing.
  EXPECT_EQ(board.boardFlags() & (kBoardFpgaConfigured | kBoardNiosRunning), 0u);
  EXPECT_EQ(LoggedTexts().back(), "NiosInit error: STATUS_REG_PLX error");
}

TEST_F(BoardTest, UnknownCommandsAreRefusedAndReadAsNoAnswer) {
  CBoardDevice& board = Start();
  // The command is the second argument of both calls. A write can return a status, while a read
  // returns the value itself and so reports the refusal as kNoAnswer.
  EXPECT_EQ(board.WriteNios(0, 0x7F0000), QV_E_FW_COMMAND);
  EXPECT_EQ(board.ReadNios(0, 0x7F0000), board::kNoAnswer);
  // An accepted command straight after the two refusals shows that they did not block the mailbox.
  EXPECT_EQ(board.WriteNios(0x55, 0x210028), QV_STATUS_SUCCESS);
}

TEST_F(BoardTest, TheSerialEepromRoundTripsThroughVpd) {
  CBoardDevice& board = Start();
  NVRAM_IMAGE written;
  // Each dword differs from the others, so swapped or repeated ones would show in the comparison:
  // i = 0 gives 0xA5000000 and i = 1 gives 0xA4010101.
  for (uint32_t i = 0; i < 128; ++i) written.dwords[i] = 0x01010101u * i ^ 0xA5000000u;
  ASSERT_EQ(board.WriteNvRam(written), QV_STATUS_SUCCESS);
  // Writes below 256 were let through the protected area and the boundary set again after.
  EXPECT_EQ(board.ReadPlxRegister(plx::kEepromProtect) & plx::kEepromProtectBoundary, 0x300000u);
  NVRAM_IMAGE read;
  ASSERT_EQ(board.ReadNvRam(read), QV_STATUS_SUCCESS);
  EXPECT_EQ(std::memcmp(&read, &written, sizeof read), 0);
  // An image of all ones can be written, but the read judges the content and reports it as bad.
  std::memset(&written, 0xFF, sizeof written);
  ASSERT_EQ(board.WriteNvRam(written), QV_STATUS_SUCCESS);
  EXPECT_EQ(board.ReadNvRam(read), QV_E_NVRAM_BAD);
  uint32_t value;
  // The image is 128 dwords of 4 bytes, so 512 is the first offset past its end.
  EXPECT_EQ(board.ReadVpdDword(512, &value), QV_E_INVALID_PARAMETER);
}

TEST_F(BoardTest, StuckVpdAndAddonTransactionsTimeOutInBoundedTime) {
  CBoardDevice& board = Start();
  ASSERT_EQ(Control("vpd stuck on").substr(0, 2), "ok");
  sim::Time start = Now();
  uint32_t value = 0;
  EXPECT_EQ(board.ReadVpdDword(0, &value), QV_E_TIMEOUT);
  EXPECT_EQ(board.WriteVpdDword(0, 1), QV_E_TIMEOUT);
  // The limit covers the read and the write together; the clock is read again below so that the
  // add-on's pair gets a second of its own.
  EXPECT_LT(Now() - start, sim::kSecond);
  ASSERT_EQ(Control("addon-transport stuck on").substr(0, 2), "ok");
  start = Now();
  EXPECT_EQ(board.WriteAddonPort(19, 1), QV_E_TIMEOUT);
  EXPECT_EQ(board.ReadAddonPort(19, &value), QV_E_TIMEOUT);
  EXPECT_LT(Now() - start, sim::kSecond);
}

TEST_F(BoardTest, BridgeResetRestoresTheConfigurationAfterThreeSecondsAndMore) {
  CBoardDevice& board = Start();
  PciConfig config(*board.lowerDevice());
  config.WriteDword(plx::kConfigSaved48, 0x00C20000);  // bits 17, 22, 23 set, 0 and 1 clear
  config.WriteDword(plx::kConfigSaved44, 0x00008001);
  // The low half of this dword is the PCI command register; the high half is the status register,
  // whose bits may change by themselves.
  const uint32_t command = config.ReadDword(plx::kConfigCommand) & 0xFFFF;
  const sim::Time start = Now();
  board.ResetPlxBridge();
  // The tolerance is a tenth of a millisecond, so a change to any wait within the reset shows
  // here.
  EXPECT_NEAR(static_cast<double>(Now() - start), 3110.0 * sim::kMillisecond, 0.1 * sim::kMillisecond);
  // The two saved registers come back altered: 0x00C20000 loses bits 17, 22 and 23 and gains bits
  // 0 and 1, and 0x00008001 loses bit 15. The command register returns as it was.
  EXPECT_EQ(config.ReadDword(plx::kConfigSaved48), 0x00000003u);
  EXPECT_EQ(config.ReadDword(plx::kConfigSaved44), 0x00000001u);
  EXPECT_EQ(config.ReadDword(plx::kConfigCommand) & 0xFFFF, command);
  // The board configured again from its flash.
  EXPECT_TRUE(board.NiosInit());
}

TEST_F(BoardTest, FirFilterWritesItsCoefficientsInEitherOrder) {
  CBoardDevice& board = Start();
  FIR_CONFIG fir = {56, 1, 0, 16, {}};
  for (int i = 0; i < 20; ++i) fir.coefficients[i] = static_cast<int16_t>(100 + i);
  EXPECT_EQ(board.ConfigureFirFilter(fir), QV_E_INVALID_REQUEST);  // the image has no FIR
  board.loadedImageOptions = 1;
  // With the image option set the refusal is about the multiplier, and it goes away once the loop
  // sets a decimation factor of 4. Both refusals must come before the first register write, as the
  // next check shows.
  EXPECT_EQ(board.ConfigureFirFilter(fir), QV_E_FIR_MULTIPLIER);
  EXPECT_TRUE(Writes(CBoardHardware::kBarBoard).empty());
  for (uint32_t reverse : {0u, 1u}) {
    // Without this the second pass would also see the writes of the first.
    Model()->log().Clear();
    fir.decimationFactor = 4;
    fir.reverseOrder = reverse;
    ASSERT_EQ(board.ConfigureFirFilter(fir), QV_STATUS_SUCCESS);
    std::vector<std::pair<uint64_t, uint64_t>> writes;
    for (const auto& w : Writes(CBoardHardware::kBarBoard)) writes.emplace_back(w.address, w.value);
    // After the opening 20, each coefficient takes an index write to 0x84 and a value write to
    // 0x80. In reverse order the values still go out from 100 upwards, but the first is placed at
    // index 19.
    std::vector<std::pair<uint64_t, uint64_t>> expected{{0x84, 20}};
    for (uint32_t i = 0; i < 20; ++i) {
      expected.emplace_back(0x84, reverse ? 19 - i : i);
      expected.emplace_back(0x80, 100 + i);
    }
    // The order also shows in the last write: 0x6B00 has bit 14 set for the normal order, and
    // 0x2B00 has it clear.
    expected.insert(expected.end(), {{0x84, 0x200}, {0x84, 0x300}, {0x84, reverse ? 0x2B00u : 0x6B00u}});
    EXPECT_EQ(writes, expected) << reverse;
  }
  EXPECT_EQ(board.firConfig().decimationFactor, 4u);
}

TEST_F(BoardTest, DescriptorChainsInHostMemoryAndOnTheBoard) {
  CBoardDevice& board = Start();
  DMA_CHAIN chain;
  uint8_t buffer[64];
  // Three descriptors of 16 bytes take 48, and aligning to 16 can cost 15 more, so 64 bytes are
  // enough wherever the buffer starts.
  ASSERT_TRUE(board.AllocateDmaChain(chain, buffer, sizeof buffer, 3, 16, false));
  EXPECT_EQ(chain.descriptorsPhysical % 16, 0u);
  const ScatterGatherElement elements[] = {{0x100000, 0x1000}, {0x200000, 0x2000}, {0x300000, 0x800}};
  ASSERT_TRUE(board.BuildDmaChain(chain, elements, 3));
  for (uint32_t i = 0; i < 3; ++i) {
    const plx::Descriptor& d = chain.descriptors[i];
    EXPECT_EQ(d.pciAddress, elements[i].address);
    // The local address stays the same from one descriptor to the next; the PCI side alone moves.
    EXPECT_EQ(d.localAddress, 0x20000200u);
    EXPECT_EQ(d.byteCount, elements[i].length);
    // Alignment to 16 leaves the low four bits of a descriptor's address free for flags. Linked
    // descriptors carry 9; the last has no address and carries 11, which is 9 with bit 1 added.
    const uint32_t next = static_cast<uint32_t>(chain.descriptorsPhysical) + 16 * (i + 1);
    EXPECT_EQ(d.next, i < 2 ? next | 9 : 11u) << i;
  }
  EXPECT_FALSE(board.BuildDmaChain(chain, elements, 4));  // more than it holds
  // Asking for 2 does not shrink or replace a chain that already has room for 3.
  ASSERT_TRUE(board.AllocateDmaChain(chain, nullptr, 0, 2, 16, true));  // kept: it holds 3
  EXPECT_EQ(chain.capacity, 3u);
  board.FreeDmaChain(chain);
  EXPECT_EQ(chain.commonBuffer, nullptr);

  CBoardHardware::UseOnBoardDmaChain(chain);
  std::vector<ScatterGatherElement> ten(10, ScatterGatherElement{0x400000, 0x100});
  ASSERT_TRUE(board.BuildDmaChain(chain, ten.data(), 10));
  // The next word is at offset 12 of a 16-byte descriptor. On the board the last one holds 10 and
  // a linked one 8, which are the host chain's 11 and 9 with bit 0 clear.
  EXPECT_EQ(board.ReadBoardRegister(board::kDescriptorMemory + 9 * 16 + 12), 10u);
  EXPECT_EQ(board.ReadBoardRegister(board::kDescriptorMemory + 12), 0x20008010u | 8);
  // The total runs on over both chains: 0x1000 + 0x2000 + 0x800 is 0x3800, and ten times 0x100
  // makes it 0x4200. The refused chain of four added nothing.
  EXPECT_EQ(board.transferTotal(), 0x3800u + 10 * 0x100);
}

TEST(TimeStampTest, ProcessorWordsBecomeTimeStampsShiftedAsTheFamilySays) {
  // The two words join to 0x1234567890. A positive shift goes left and appends a zero digit; a
  // negative one goes right and drops the last digit.
  EXPECT_EQ(CBoardHardware::TimeStamp(0x12, 0x34567890, 4), 0x12345678900);
  EXPECT_EQ(CBoardHardware::TimeStamp(0x12, 0x34567890, -4), 0x123456789);
  // The joined words are -32 as a signed number, and the right shift by 4 keeps the sign and gives
  // -2.
  EXPECT_EQ(CBoardHardware::TimeStamp(0xFFFFFFFF, 0xFFFFFFE0, -4), -2);
}

TEST_F(BoardTest, AddonPresenceIsTheScratchPortsEcho) {
  CBoardDevice& board = Start(0, "addon=absent");
  EXPECT_FALSE(board.AddonPresent());
  uint32_t value = 0;
  // A missing add-on is told apart from a stuck transport, which gives QV_E_TIMEOUT.
  EXPECT_EQ(board.ReadAddonPort(19, &value), QV_E_FW_COMMAND);
}

}  // namespace
}  // namespace qv::kdrv::test
