// QvTansyWdm's requests and transfers in the kernel host: the ids the family answers its own way,
// the transfer's mode word, the window around the true trigger in dual- and single-channel mode
// (programmed reads interleave the converters, DMA reads them in time order), a chain, segments,
// the end event after a synchronous transfer and at the board's end.
#include <string>
#include <vector>

#include "QvDrvMessages.h"
#include "TansyHost.h"

namespace qv::kdrv::rk300::tansy::test {
namespace {

constexpr uint32_t kProgrammed = 0x80000000;

class TansyRequestTest : public TansyHostTest {
 protected:
  // The model's pattern of an input, from the result's start.
  OUT_PARAMS_TRANSFERDATA ReadAndCheck(Client& system, uint16_t channel, unsigned input, int64_t start, uint32_t count,
                                       uint32_t mode = 0, uint32_t segment = 1) {
    return FamilyHostTest::ReadAndCheck(system, channel, start, count, mode, segment, [&](int64_t position) {
      return static_cast<uint16_t>(sim::tansy::PatternSample(0, input, position, segment));
    });
  }
};

TEST_F(TansyRequestTest, IdsTheFamilyAnswersAndTheTransferModeWord) {
  StartHost("slot 0 Tansy trigger_after=3000\n");
  Client system(BoardDevice(0));
  ASSERT_EQ(system.Init(), 1);
  // Id 23 writes the nvRAM block back and takes the board's configuration from the image file
  // again: the next configuration loads both FPGAs anew.
  uint8_t block[256] = {};
  ASSERT_EQ(system.Get(22, block), 1);
  ASSERT_EQ(SetAcquisition(system, 10'000'000, 2), 1);
  const std::string before = Model("log");
  ASSERT_EQ(SetAcquisition(system, 10'000'000, 2), 1);
  EXPECT_EQ(Model("log").substr(before.size()).find("fpga0 configured"), std::string::npos);
  EXPECT_EQ(system.Set(23, block), 1);
  ASSERT_EQ(SetAcquisition(system, 10'000'000, 2), 1);
  const std::string reloaded = Model("log").substr(before.size());
  EXPECT_NE(reloaded.find("fpga0 configured with image 1"), std::string::npos) << reloaded;
  EXPECT_NE(reloaded.find("fpga1 configured with image 1"), std::string::npos) << reloaded;
  ASSERT_EQ(Configure(system, Acquisition(10'000'000, 2, 1024, 1224), 2), 1);
  ExpectTheStartClearsTheLatchesAtOnce(system);
  WaitForEnd(system);
  // Any mode word is taken.
  std::vector<uint16_t> buffer(300);
  OUT_PARAMS_TRANSFERDATA result{};
  for (uint32_t mode : {4u, 0x10u, 0x7u, 0x80000010u}) EXPECT_EQ(system.Transfer(1, -100, buffer.data(), 600, &result, mode), 1) << mode;
}

TEST_F(TansyRequestTest, WindowAroundTheTrueTriggerInBothModes) {
  StartHost("slot 0 Tansy trigger_after=5000\n");
  Client system(BoardDevice(0));
  ASSERT_EQ(system.Init(), 1);
  const struct {
    int64_t rate;
    uint32_t mode;
  } rows[] = {{50'000'000, 2}, {25'000'000, 2}, {10'000'000, 2}, {100'000'000, 1}, {50'000'000, 1}, {10'000'000, 1}, {1'000'000, 1}};
  for (const auto& row : rows) {
    SCOPED_TRACE(std::to_string(row.rate) + " mode " + std::to_string(row.mode));
    ASSERT_EQ(Configure(system, Acquisition(row.rate, row.mode, 1024, 1224), row.mode == 2 ? 2 : 1), 1);
    Acquire(system, false);
    const OUT_PARAMS_TRANSFERDATA result = ReadAndCheck(system, 1, 1, -150, 1000);
    EXPECT_EQ(result.ActualStart, -150);
    ReadAndCheck(system, 1, 1, -51, 333, kProgrammed);
    if (row.mode == 2) ReadAndCheck(system, 2, 2, -50, 333);
  }
}

TEST_F(TansyRequestTest, DaughterBoardAndAlternateImageWindows) {
  // With a daughter board its address gives the groups of eight and the EEPROM's blank offset
  // words the daughter board's defaults; the alternate control image (mode bit 0x20) puts the
  // trigger at the offset.
  const struct {
    const char* slot;
    uint32_t modeBits;
  } boards[] = {{"slot 0 Tansy dmb=1,2,1 trigger_after=5000\n", 0}, {"slot 0 Tansy trigger_after=5000\n", 0x20}};
  for (const auto& board : boards) {
    SCOPED_TRACE(board.slot);
    StartHost(board.slot);
    Client system(BoardDevice(0));
    ASSERT_EQ(system.Init(), 1);
    for (const uint32_t mode : {2u, 1u}) {
      SCOPED_TRACE(mode);
      ASSERT_EQ(Configure(system, Acquisition(50'000'000, mode | board.modeBits, 1024, 1224), mode == 2 ? 2 : 1), 1);
      Acquire(system, false);
      ReadAndCheck(system, 1, 1, -100, 600);
    }
    if (board.modeBits) {
      EXPECT_NE(Model("log").find("fpga0 configured with image 10"), std::string::npos);
    }
    system.Close();
    host.Stop();
  }
}

TEST_F(TansyRequestTest, ChainTransfers) {
  StartHost(
      "slot 0 Tansy device=0x109 role=1 own_id=1 link_id=2 trigger_after=4000\n"
      "slot 1 Tansy device=0x109 role=2 own_id=2 link_id=1\ncable 0 1\n");
  Client system(BoardDevice(0));
  ASSERT_EQ(system.Init(), 1);
  ASSERT_EQ(Configure(system, Acquisition(25'000'000, 2, 2048, 2248), 4), 1);
  Acquire(system, false);
  for (uint16_t channel = 1; channel <= 4; ++channel) {
    SCOPED_TRACE(channel);
    ReadAndCheck(system, channel, channel % 2 ? 1 : 2, -150, 600);
  }
}

TEST_F(TansyRequestTest, MultipleRecordSegmentsFindTheirTriggers) {
  StartHost("slot 0 Tansy trigger_after=100\n");
  Client system(BoardDevice(0));
  ASSERT_EQ(system.Init(), 1);
  for (const int64_t rate : {50'000'000, 10'000'000}) {
    SCOPED_TRACE(rate);
    ASSERT_EQ(Configure(system, Acquisition(rate, 2, 1024, 1024, 4), 2), 1);
    Acquire(system, false);
    for (uint32_t segment = 1; segment <= 4; ++segment) ReadAndCheck(system, 1, 1, 0, 500, 0, segment);
  }
}

// A synchronous DMA transfer leaves the board's mailbox interrupt on: every later acquisition still
// ends with the end event.
TEST_F(TansyRequestTest, EveryAcquisitionEndsWithItsEventAfterASynchronousTransfer) {
  StartHost("slot 0 Tansy trigger_after=3000\n");
  Client system(BoardDevice(0));
  ASSERT_EQ(system.Init(), 1);
  ASSERT_EQ(Configure(system, Acquisition(10'000'000, 2, 2048, 2048), 2), 1);
  ExpectEveryEndAfterSynchronousTransfer(system, false, [&] { ReadAndCheck(system, 1, 1, 0, 1024); });
}

// The end event comes without a delay of its own, but not before the board has ended its capture
// (its last segment): at 1 MS/s the post-trigger samples take 8 ms after the trigger.
TEST_F(TansyRequestTest, TheEndComesWhenTheBoardHasEnded) {
  for (const uint32_t segments : {1u, 3u}) {
    SCOPED_TRACE(segments);
    TearDown();
    StartHost("slot 0 Tansy trigger_after=1000\n", 1, "--manual-clock");
    Client system(BoardDevice(0));
    ASSERT_EQ(system.Init(), 1);
    ASSERT_EQ(Configure(system, Acquisition(1'000'000, 2, 8192, 8192, segments), 2), 1);
    ExpectEndNoEarlierThanTheCapture(system, 10'000, false, [&] { ReadAndCheck(system, 2, 2, 0, 4096, 0, segments); });
  }
}

}  // namespace
}  // namespace qv::kdrv::rk300::tansy::test
