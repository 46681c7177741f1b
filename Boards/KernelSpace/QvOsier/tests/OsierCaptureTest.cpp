// QvOsierWdm's captures in the kernel host: at every decimation, with and without a daughter
// board, on versions 19 and 20, alone and chained, the bytes around the trigger the driver reports
// equal the model's; segments of both layouts, each from the sample after its tag, as many as fit;
// DMA starts aligned down to 4 samples; the external clock's skips; the end event at the board's
// end, also after a synchronous transfer; a DC input on the scale of each range.
#include <algorithm>
#include <cmath>
#include <string>
#include <vector>

#include "OsierHost.h"

namespace qv::kdrv::rk300::osier::test {
namespace {

class OsierCaptureTest : public OsierHostTest {};

constexpr int64_t kRates[] = {500'000'000, 250'000'000, 125'000'000, 65'000'000, 200'000'000, 100'000'000, 50'000'000, 25'000'000};

TEST_F(OsierCaptureTest, TriggerAddressesOfEveryDecimationLandOnTheModelsTrigger) {
  for (const std::string board : {"board_version=20", "board_version=19", "board_version=20 dmb=1,2,1", "board_version=19 dmb=1,2,1"}) {
    SCOPED_TRACE(board);
    TearDown();
    StartHost("slot 0 Osier trigger_after=20000 " + board + DistinctEeprom() + "\n");
    Client system(BoardDevice(0));
    ASSERT_EQ(system.Init(), 1);
    for (int64_t rate : kRates) {
      SCOPED_TRACE(rate);
      ASSERT_EQ(SetAcquisition(system, rate, 1, 4096, 1, 4096 + 256), 1);
      ASSERT_EQ(SetTrigger(system, 1), 1);
      Acquire(system, false);
      ReadAndCheck(system, 1, -256, 4096 + 256, kProgrammed);
    }
  }
}

// A DC input reads on the scale of the range the channel record chose, on both relay generations:
// +90 mV is 127 - 90 x 254 / R (rounded) in every range of either impedance.
TEST_F(OsierCaptureTest, ADcInputReadsOnItsRangesScale) {
  const struct {
    uint32_t range, impedance;
  } ranges[] = {{200, 50},          {400, 50},          {1000, 50},          {2000, 50},          {4000, 50},         {10000, 50},
                {400, 1'000'000}, {800, 1'000'000}, {2000, 1'000'000}, {4000, 1'000'000}, {8000, 1'000'000}};
  for (const char* version : {"17", "20"}) {
    SCOPED_TRACE(std::string("version ") + version);
    TearDown();
    StartHost(std::string("slot 0 Osier signal=dc:90 board_version=") + version + "\n");
    Client system(BoardDevice(0));
    ASSERT_EQ(system.Init(), 1);
    ASSERT_EQ(SetAcquisition(system, 100'000'000, 1, 1024), 1);
    for (const auto& row : ranges) {
      SCOPED_TRACE(std::to_string(row.range) + " mV at " + std::to_string(row.impedance));
      ASSERT_EQ(SetInput(system, row.range, row.impedance), 1);
      Acquire(system);
      std::vector<uint8_t> samples(256);
      OUT_PARAMS_TRANSFERDATA result{};
      ASSERT_EQ(system.Transfer(1, 0, samples.data(), 256, &result, kProgrammed), 1);
      const auto code = static_cast<uint8_t>(std::lround(127 - 90.0 * 254 / row.range));
      EXPECT_EQ(std::count(samples.begin(), samples.end(), code), 256) << "code " << int(code) << ", read " << int(samples[0]);
    }
  }
}

TEST_F(OsierCaptureTest, ChainsCaptureOnBothBoards) {
  StartHost("slot 0 Osier board_version=19 role=1 own_id=1 link_id=2 trigger_after=5000\n"
            "slot 1 Osier board_version=19 role=2 own_id=2 link_id=1\ncable 0 1\n");
  Client system(BoardDevice(0));
  ASSERT_EQ(system.Init(), 1);
  for (int64_t rate : {500'000'000, 25'000'000}) {
    ASSERT_EQ(SetAcquisition(system, rate, 1, 2048), 1);
    ASSERT_EQ(SetTrigger(system, 1), 1);
    Acquire(system, false);
    for (uint16_t channel : {uint16_t{1}, uint16_t{2}}) ReadAndCheck(system, channel, 0, 2048, kProgrammed);
  }
}

TEST_F(OsierCaptureTest, DmaStartsAlignDownToFourSamples) {
  StartHost("slot 0 Osier board_version=20 trigger_after=5000\n");
  Client system(BoardDevice(0));
  ASSERT_EQ(system.Init(), 1);
  ASSERT_EQ(SetAcquisition(system, 500'000'000, 1, 4096, 1, 4096 + 256), 1);
  ASSERT_EQ(SetTrigger(system, 1), 1);
  Acquire(system, false);
  bool sawTwo = false;
  for (int64_t start = -8; start < -4; ++start) {
    // Into a buffer at 3 mod 4: the bytes before it stay.
    const OUT_PARAMS_TRANSFERDATA r = ReadAndCheck(system, 1, start, 1000, 0, 1, 3);
    EXPECT_EQ(r.ActualStart, start - r.HighPart);
    EXPECT_LT(r.HighPart, 4);
    sawTwo = sawTwo || r.HighPart == 2;
  }
  EXPECT_TRUE(sawTwo);
}

// Hold mode 2 (capture mode without bit 7) holds the master's capture before the memory is read,
// by DMA too; hold mode 1 leaves it released, and keeps an external trigger's 10000 mV range,
// which parameter 5 applies after the source.
// Without pre-trigger samples the segment starts at its trigger: a DMA transfer from there (or
// from before it) reports that start and no sample in front of it, whatever the trigger's
// alignment in memory.
TEST_F(OsierCaptureTest, ATransferNeverStartsBeforeItsSegment) {
  for (int after = 5000; after < 5004; ++after) {
    SCOPED_TRACE(after);
    TearDown();
    StartHost("slot 0 Osier board_version=20 trigger_after=" + std::to_string(after) + "\n");
    Client system(BoardDevice(0));
    ASSERT_EQ(system.Init(), 1);
    ASSERT_EQ(SetAcquisition(system, 500'000'000, 1, 4096), 1);
    ASSERT_EQ(SetTrigger(system, 1), 1);
    Acquire(system, false);
    for (const int64_t start : {int64_t{0}, int64_t{-3}}) {
      const OUT_PARAMS_TRANSFERDATA r = ReadAndCheck(system, 1, start, 1000, 0, 1, 3);
      EXPECT_EQ(r.ActualStart, 0);
      EXPECT_EQ(r.HighPart, 0);
    }
  }
}

// A segment's first sample follows the tag byte at its head: read from before its trigger, with
// pre-trigger room to spare, a segment returns its own bytes only, from the sample after the tag
// (at 500 MS/s the trigger lies r + 8 samples past the head for r = (segment - 1) mod 8 below 3,
// r past it otherwise), by both ways.
TEST_F(OsierCaptureTest, ASegmentStartsAfterItsTag) {
  StartHost("slot 0 Osier board_version=20 trigger_after=300\n");
  Client system(BoardDevice(0));
  ASSERT_EQ(system.Init(), 1);
  ASSERT_EQ(SetAcquisition(system, 500'000'000, 1, 2048, 4, 2048 + 256), 1);
  ASSERT_EQ(SetTrigger(system, 1), 1);
  Acquire(system, false);
  for (uint32_t segment = 1; segment <= 4; ++segment) {
    const int64_t r = (segment - 1) % 8;
    for (const uint32_t mode : {kProgrammed, 0u}) {
      SCOPED_TRACE(std::to_string(segment) + (mode ? " programmed" : " DMA"));
      EXPECT_EQ(ReadAndCheck(system, 1, -100, 1000, mode, segment).ActualStart, 1 - r - (r < 3 ? 8 : 0));
    }
  }
}

// The external clock's skip (thousandths) travels in the record's external-clock parameter and
// reads back there: skips 2000, 4000 and 8000 decimate by 2, 4 and 8, as the board does with its
// ext_decimation, and the bytes around the trigger are the board's.
TEST_F(OsierCaptureTest, ExternalClockSkips) {
  for (const uint32_t decimation : {2u, 4u, 8u}) {
    SCOPED_TRACE(decimation);
    TearDown();
    StartHost("slot 0 Osier board_version=20 ext_clock=480000000 ext_decimation=" + std::to_string(decimation) +
              " trigger_after=20000" + DistinctEeprom() + "\n");
    Client system(BoardDevice(0));
    ASSERT_EQ(system.Init(), 1);
    QVACQUISITIONCONFIG a = Acquisition(480'000'000 / decimation, 1, 4096, 4096 + 256);
    a.ExtClock = 1;
    a.ExtClockParam = 1000 * decimation;
    ASSERT_EQ(system.Set(QV_PARAM_ACQUISITION, &a), 1);
    ASSERT_EQ(SetTrigger(system, 1), 1);
    EXPECT_EQ(FrontEnd().at("decimation"), decimation);
    QVACQUISITIONCONFIG back{};
    back.Size = sizeof back;
    ASSERT_EQ(system.Get(QV_PARAM_ACQUISITION, &back), 1);
    EXPECT_EQ(back.ExtClockParam, 1000 * decimation);
    Acquire(system, false);
    ReadAndCheck(system, 1, -256, 4096 + 256, kProgrammed);
  }
}

TEST_F(OsierCaptureTest, HoldModesAroundTheReadOut) {
  StartHost("slot 0 Osier board_version=19 role=1 own_id=1 link_id=2 trigger_after=5000\n"
            "slot 1 Osier board_version=19 role=2 own_id=2 link_id=1\ncable 0 1\n");
  Client system(BoardDevice(0));
  ASSERT_EQ(system.Init(), 1);
  constexpr int64_t kReleased = 0x8, kExtRangeBits = 0x30, kExt10000 = 0x20;
  struct Row {
    uint32_t mode;
    bool releasedAfterReading;
  };
  for (const Row& row : {Row{1, false}, Row{0x81, true}}) {
    SCOPED_TRACE(row.mode);
    ASSERT_EQ(SetAcquisition(system, 500'000'000, row.mode, 2048), 1);
    ASSERT_EQ(SetTrigger(system, -1, 1, 0, 10000), 1);
    EXPECT_EQ(FrontEnd()["trigger"] & kExtRangeBits, kExt10000);
    Acquire(system);
    EXPECT_EQ(FrontEnd()["trigger"] & kExtRangeBits, kExt10000);
    EXPECT_EQ(FrontEnd()["clock"] & kReleased, kReleased);
    ReadAndCheck(system, 2, 0, 1024, 0);
    EXPECT_EQ((FrontEnd(0)["clock"] & kReleased) != 0, row.releasedAfterReading);
    EXPECT_EQ((FrontEnd(1)["clock"] & kReleased) != 0, row.releasedAfterReading);
    struct {
      uint32_t count;
      QVTRIGGERCONFIG rows[1];
    } back{1, {{48, 1}}};
    ASSERT_EQ(system.Get(QV_PARAM_TRIGGERS, &back), 1);
    EXPECT_EQ(back.rows[0].ExtRange, 10000u);
  }
}

TEST_F(OsierCaptureTest, SegmentsOfBothLayouts) {
  StartHost("slot 0 Osier board_version=20 trigger_after=300\n");
  Client system(BoardDevice(0));
  ASSERT_EQ(system.Init(), 1);
  for (int64_t rate : {500'000'000, 250'000'000, 50'000'000, 25'000'000}) {
    SCOPED_TRACE(rate);
    ASSERT_EQ(SetAcquisition(system, rate, 1, 2048, 9), 1);
    ASSERT_EQ(SetTrigger(system, 1), 1);
    Acquire(system, false);
    for (uint32_t segment : {1u, 2u, 9u}) ReadAndCheck(system, 1, 0, 1024, kProgrammed, segment);
  }
  // The tagged-tail layout (capture-mode bits 9 and 5).
  ASSERT_EQ(SetAcquisition(system, 500'000'000, 0x221, 2048, 9), 1);
  ASSERT_EQ(SetTrigger(system, 1), 1);
  Acquire(system, false);
  for (uint32_t segment : {1u, 2u, 9u}) ReadAndCheck(system, 1, 0, 1024, kProgrammed, segment);
}

// A commit of more segments than the memory holds keeps those the board captures: the record and
// the check count them (segments of 1024 samples in 64 KB), the last of them reads its own samples
// and the next one is refused.
TEST_F(OsierCaptureTest, ACommitKeepsTheSegmentsThatFit) {
  StartHost("slot 0 Osier board_version=20 memory=64K trigger_after=300\n");
  Client system(BoardDevice(0));
  ASSERT_EQ(system.Init(), 1);
  uint32_t captured = 0;
  ASSERT_NO_FATAL_FAILURE(CommitMoreSegmentsThanFit(system, Acquisition(500'000'000, 1, 1024, 1024, 1000), 1024, 65536, &captured));
  ASSERT_EQ(SetTrigger(system, 1), 1);
  Acquire(system, false);
  ReadAndCheck(system, 1, 0, 1000, kProgrammed, captured);
  std::vector<uint8_t> buffer(1024);
  OUT_PARAMS_TRANSFERDATA result{};
  EXPECT_EQ(system.Transfer(1, 0, buffer.data(), 1000, &result, kProgrammed, captured + 1), QV_E_SEGMENT);
}

// A synchronous DMA transfer leaves the board's mailbox interrupt on: every later acquisition still
// ends with the end event.
TEST_F(OsierCaptureTest, EveryAcquisitionEndsWithItsEventAfterASynchronousTransfer) {
  StartHost("slot 0 Osier board_version=20 trigger_after=5000\n");
  Client system(BoardDevice(0));
  ASSERT_EQ(system.Init(), 1);
  ASSERT_EQ(SetAcquisition(system, 500'000'000, 1, 4096), 1);
  ASSERT_EQ(SetTrigger(system, 1), 1);
  ExpectEveryEndAfterSynchronousTransfer(system, false, [&] { ReadAndCheck(system, 1, 0, 2048, 0); });
}

// The end event and status 0 come once the board has ended its capture (its last segment), not at
// the trigger: at 25 MS/s the post-trigger samples take 10 ms after it.
TEST_F(OsierCaptureTest, TheEndComesWhenTheBoardHasEnded) {
  for (const uint32_t segments : {1u, 3u}) {
    SCOPED_TRACE(segments);
    TearDown();
    StartHost("slot 0 Osier board_version=20 trigger_after=25000\n", 1, "--manual-clock");
    Client system(BoardDevice(0));
    ASSERT_EQ(system.Init(), 1);
    ASSERT_EQ(SetAcquisition(system, 25'000'000, 1, 262'144, segments), 1);
    ASSERT_EQ(SetTrigger(system, 1), 1);
    ExpectEndNoEarlierThanTheCapture(system, 10'000, false, [&] { ReadAndCheck(system, 1, 0, 4096, 0, segments); });
  }
}

}  // namespace
}  // namespace qv::kdrv::rk300::osier::test
