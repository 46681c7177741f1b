// The base-board layer on bare boards: the nvRAM protocol, the memory size, programmed reads,
// the bus-master self test and engine, the serial DACs and counters, the control pulse.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "QvDrvMessages.h"
#include "QvRk300SerialDac.h"
#include "QvSimSerialWordDac.h"
#include "Rk300Fixture.h"

namespace qv::kdrv::rk300::test {
namespace {

using namespace qv::kernel;

constexpr sim::Time kSecond = 10'000'000;  // the clock counts 100 ns

using Rk300BaseLayerTest = Rk300Test;

TEST_F(Rk300BaseLayerTest, NvramBlockRoundTripsThroughTheProtocol) {
  Start(0, "role=2 own_id=0x11223344 link_id=0x55667788");
  CRk300TestHw& hw = Hw();
  uint8_t block[128];
  ASSERT_EQ(hw.ReadNvRamBlock(block), 1);
  EXPECT_EQ(hw.role, 2);
  EXPECT_EQ(hw.ownId, 0x11223344u);
  EXPECT_EQ(hw.linkId, 0x55667788u);
  // Only the first 16 bytes change, to 0xA0 through 0xAF. The other 112 keep what was read, so the
  // comparison of all 128 also shows that the write leaves them intact.
  for (int i = 0; i < 16; ++i) block[i] = static_cast<uint8_t>(0xA0 + i);
  ASSERT_EQ(hw.WriteNvRamBlock(block), 1);
  uint8_t back[128];
  ASSERT_EQ(hw.ReadNvRamBlock(back), 1);
  EXPECT_EQ(std::memcmp(block, back, sizeof block), 0);
}

TEST_F(Rk300BaseLayerTest, StuckNvramGivesTimeoutAfterFourSecondsOnTheFirstByte) {
  Start(0);
  Control("nvram stuck on");
  uint8_t block[128];
  const sim::Time before = Now();
  EXPECT_EQ(Hw().ReadNvRamBlock(block), kHardwareTimeout);
  const sim::Time waited = Now() - before;
  EXPECT_GE(waited, 4 * kSecond);
  // The upper bound shows that the read gives up at the first byte: waiting four seconds for each
  // of the 128 bytes would take 512 seconds.
  EXPECT_LT(waited, 4 * kSecond + kSecond / 10);
}

TEST_F(Rk300BaseLayerTest, MemorySizeComesFromTheWindowMask) {
  Start(0, "memory=4M");  // mask 0xFFC00000: its upper ten bits set
  Start(1, "memory=64M");
  EXPECT_EQ(Hw(0).memorySize, 4u << 20);
  // 64M corresponds to a mask of 0xFC000000, whose lowest set bit is the size, 0x04000000.
  EXPECT_EQ(Hw(1).memorySize, 64u << 20);
}

TEST_F(Rk300BaseLayerTest, ProgrammedReadsReturnExactlyTheBytesFromAnyByteAddress) {
  Start(0, "seed=7");
  for (uint32_t address : {0x1000u, 0x1001u, 0x1002u, 0x1003u}) {
    constexpr uint32_t kWords = 9;
    // Nine dwords are 36 bytes; with four guard bytes on either side the buffer has 44, and the
    // read's area covers indexes 4 to 39.
    std::vector<uint8_t> buffer(4 * kWords + 8, 0xEE);
    ASSERT_EQ(Hw().ReadMemoryPio(buffer.data() + 4, kWords, address), 1);
    std::vector<uint8_t> expected(4 * kWords);
    Board().runtime().Locked([&] {
      for (uint32_t i = 0; i < expected.size(); ++i) {
        // Takes each expected byte out of its little-endian memory word. From 0x1001, i = 0 is
        // byte 1 of word 0x400 and i = 3 is byte 0 of word 0x401, so an unaligned read crosses
        // into the next word.
        expected[i] = static_cast<uint8_t>(Board().capture().MemoryWord((address + i) / 4) >> (8 * ((address + i) % 4)));
      }
    });
    EXPECT_EQ(std::vector<uint8_t>(buffer.begin() + 4, buffer.end() - 4), expected) << address;
    // Nothing before or after the requested bytes.
    EXPECT_EQ(buffer[3], 0xEE);
    EXPECT_EQ(buffer[buffer.size() - 4], 0xEE);
  }
}

TEST_F(Rk300BaseLayerTest, FailingSelfTestClearsBusMasteringAndLogsOnce) {
  CRk300Device& device = Start(0, "bus_master=0");
  EXPECT_FALSE(Hw().busMasterCapable);
  EXPECT_EQ(Hw().capabilities & kCapabilityBusMaster, 0u);
  EXPECT_EQ(CountLogged(QVDRV_MSG_NO_BUS_MASTER), 1u);
  // A second configuration of the same board logs nothing more.
  EXPECT_EQ(device.InitBoard(), 1);
  EXPECT_EQ(CountLogged(QVDRV_MSG_NO_BUS_MASTER), 1u);
  // A board whose self test passes must add no message, so the count stays at the one from board
  // 0.
  Start(1);
  EXPECT_TRUE(Hw(1).busMasterCapable);
  EXPECT_EQ(CountLogged(QVDRV_MSG_NO_BUS_MASTER), 1u);
}

TEST_F(Rk300BaseLayerTest, SerialDacAndCounterFramesDecodeToWhatWasWritten) {
  Start(0);
  CRk300TestHw& hw = Hw();
  hw.WriteCalDac(2, 1888);
  hw.WriteCalDac(7, 4095);
  hw.WriteCalDac(0, 0);
  hw.WriteTrimDac(6, 127);
  hw.WriteTrimDac(1, 255);
  hw.WriteTrimDac(8, 0);
  // The last argument is the control byte, whose upper two bits pick the counter: 54 is 0x36 for
  // counter 0, 116 is 0x74 for counter 1, 180 is 0xB4 for counter 2.
  hw.WriteIntervalCounter(1999, 54);
  hw.WriteIntervalCounter(0x1234, 116);
  hw.WriteIntervalCounter(9, 180);
  hw.WriteCounterBytes(0x01020304, 4, 186);
  // Counts go out low byte first, and each frame shows the value gathered so far. 1999 is 0x7CF,
  // so byte 1 shows 0xCF = 207 and byte 2 the whole 1999; 0x01020304 grows as 4, 772, 131844,
  // 16909060.
  const std::vector<std::string> expected{
      "cal-dac 2 = 1888", "cal-dac 7 = 4095", "cal-dac 0 = 0", "trim-dac 6 = 127", "trim-dac 1 = 255", "trim-dac 8 = 0",
      "counter 0 control 0x36", "counter 0 count 207, byte 1", "counter 0 count 1999, byte 2",
      "counter 1 control 0x74", "counter 1 count 52, byte 1", "counter 1 count 4660, byte 2",
      "counter 2 control 0xB4", "counter 2 count 9, byte 1", "counter 2 count 9, byte 2",
      "counter 2 control 0xBA", "counter 2 count 4, byte 1", "counter 2 count 772, byte 2", "counter 2 count 131844, byte 3",
      "counter 2 count 16909060, byte 4"};
  std::vector<std::string> frames;
  for (const std::string& f : Frames()) {
    // rfind from position 0 is a prefix test. Frames of other kinds are dropped, while the order
    // of those kept still counts in the comparison.
    if (f.rfind("cal-dac", 0) == 0 || f.rfind("trim-dac", 0) == 0 || f.rfind("counter", 0) == 0) frames.push_back(f);
  }
  EXPECT_EQ(frames, expected);
}

// The direct-register families' DAC ports, each replayed into a serial DAC port wired as the board.
TEST_F(Rk300BaseLayerTest, SerialDacWordsLoadTheNamedDacOnEachFamilysWiring) {
  // port is what the driver code is given and board how the model is wired; the two must describe
  // the same lines. The dacs include both sides of the border between the load lines, 8 and 9,
  // where there are two.
  struct Case {
    const char* wiring;
    RK300_SERIAL_DAC_PORT port;
    sim::SerialWordDacConfig board;
    std::vector<unsigned> dacs;
  };
  const Case cases[] = {
      {"select 4 low, 1 high", {.loadBits = {4, 1}}, {.lines = {{4, 0}, {1, 8}}}, {1, 2, 8, 9, 12, 16}},
      {"select 1 low, 4 high", {.loadBits = {1, 4}}, {.lines = {{1, 0}, {4, 8}}}, {1, 8, 9, 16}},
      {"one load line on 4", {.loadBits = {4, 4}, .lineCount = 1}, {.lines = {{4, 0}}, .dacs = 8}, {1, 6, 8}},
  };
  Start(0);
  CRk300TestHw& hw = Hw();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.wiring);
    hw.WriteRegister(c.port.reg, 0);  // the replaying port starts from a clear register
    // Cleared after the register write above, so that write is not replayed with the words under
    // test.
    ClearLog();
    // dac * 13 + 7 gives every DAC its own value, so a word loaded into the wrong one shows. The
    // largest, for DAC 16, is 215 and still fits a byte.
    for (unsigned dac : c.dacs) WriteSerialDacWord(hw, c.port, dac, static_cast<uint8_t>(dac * 13 + 7));
    std::vector<std::string> latched;
    sim::SerialWordDacPort board(c.board, [&](uint64_t, std::string text) { latched.push_back(text); });
    // The bare board does not decode the port: its writes are logged as misuse, values intact.
    for (const sim::AccessRecord& w : Board().log().Records(sim::AccessKind::Misuse)) {
      if (w.window == sim::rk300::kBarBoard && w.address == c.port.reg) board.Write(static_cast<uint32_t>(w.value));
    }
    // One latch for each word written: an extra load pulse would show here even if the final
    // values were right.
    EXPECT_EQ(latched.size(), c.dacs.size());
    for (unsigned dac : c.dacs) EXPECT_EQ(board.value(dac), dac * 13 + 7) << "DAC " << dac;
  }
}

TEST_F(Rk300BaseLayerTest, ControlPulseAlternatesEveryHundredFiftyMilliseconds) {
  Start(0);
  ClearLog();
  Hw().PulseBoardControlBit();
  std::vector<std::pair<uint64_t, sim::Time>> writes;
  for (const auto& w : BoardWrites()) {
    if (w.address == board::kEngine) writes.emplace_back(w.value, w.time);
  }
  // Must stop the test on a mismatch, since the loop below indexes four entries.
  ASSERT_EQ(writes.size(), 4u);
  const uint64_t values[] = {0x20000, 0, 0x20000, 0};
  for (size_t i = 0; i < 4; ++i) {
    EXPECT_EQ(writes[i].first, values[i]);
    if (i > 0) {
      // 1,500,000 units of 100 ns are 150 ms, with 2 ms allowed either way. Four writes have three
      // gaps, so the first has none to check.
      EXPECT_NEAR(static_cast<double>(writes[i].second - writes[i - 1].second), 1'500'000.0, 20'000.0) << i;
    }
  }
}

TEST_F(Rk300BaseLayerTest, BusMasterElementsLandByteExactAndAStuckEngineTimesOut) {
  CRk300Device& device = Start(0, "seed=3");
  CRk300TestHw& hw = Hw();
  DeviceDescription description;
  description.master = true;
  description.scatterGather = true;
  // The engine is started with a 32-bit bus address, and the casts of bus below rely on this.
  description.dma32BitAddresses = true;
  description.maximumLength = 1 << 20;
  uint32_t mapRegisters = 16;
  DmaAdapter* adapter = DmaAdapter::Get(device, description, &mapRegisters);
  ASSERT_NE(adapter, nullptr);
  constexpr uint32_t kBytes = 8192;
  PhysicalAddress bus = 0;
  auto* buffer = static_cast<uint8_t*>(adapter->AllocateCommonBuffer(kBytes, &bus, false));
  ASSERT_NE(buffer, nullptr);

  constexpr uint32_t kAddress = 0x2000;
  // The board address is set once for both elements. The second start gives only a new bus address
  // and length, so the engine has to carry on by itself at 0x3000, after the first 4096 bytes.
  ASSERT_EQ(hw.SetupBusMasterTransfer(kAddress), 1);
  // Two elements of one transfer, the second right after the first.
  hw.StartBusMasterWrite(static_cast<uint32_t>(bus), kBytes / 2);
  ASSERT_EQ(hw.WaitTransferDone(), 1);
  hw.StartBusMasterWrite(static_cast<uint32_t>(bus + kBytes / 2), kBytes / 2);
  ASSERT_EQ(hw.WaitTransferDone(), 1);
  hw.StopBusMasterTransfer();
  std::vector<uint8_t> expected(kBytes);
  Board().runtime().Locked([&] {
    for (uint32_t i = 0; i < kBytes; ++i) {
      // The shift can use i alone because kAddress is a multiple of 4. The expected bytes run
      // through both elements without a break, so a gap or a repeat between them would fail the
      // comparison.
      expected[i] = static_cast<uint8_t>(Board().capture().MemoryWord((kAddress + i) / 4) >> (8 * (i % 4)));
    }
  });
  EXPECT_EQ(std::vector<uint8_t>(buffer, buffer + kBytes), expected);

  Control("master stuck on");
  ASSERT_EQ(hw.SetupBusMasterTransfer(kAddress), 1);
  hw.StartBusMasterWrite(static_cast<uint32_t>(bus), kBytes);
  // Taken after the start, so the two seconds measured are those of the wait alone.
  const sim::Time before = Now();
  EXPECT_EQ(hw.WaitTransferDone(), kHardwareTimeout);
  EXPECT_GE(Now() - before, 2 * kSecond);
  EXPECT_LT(Now() - before, 2 * kSecond + kSecond / 10);
  // The engine was started on this buffer and never reported done, so it is stopped before the
  // memory is freed. The adapter goes last because it frees the buffer.
  hw.StopBusMasterTransfer();
  adapter->FreeCommonBuffer(kBytes, bus, buffer, false);
  adapter->Put();
}

}  // namespace
}  // namespace qv::kdrv::rk300::test
