// QvJarlWdm's captures in the kernel host: for every width, alone, with a daughter board and in
// the trigger-FIFO variant, the words around the trigger the driver reports equal the model's, by
// programmed reads and by DMA (whose start is aligned down); tagged segments of every width, as
// many as fit; the end event at the board's end, also after a synchronous transfer.
#include <algorithm>
#include <string>
#include <vector>

#include "JarlHost.h"
#include "QvDrvMessages.h"
#include "QvSync.h"

namespace qv::kdrv::rk300::jarl::test {
namespace {

class JarlCaptureTest : public JarlHostTest {};

struct Width {
  uint32_t mode, bytes;
};
constexpr Width kWidths[] = {{kMode8, 1}, {kMode16, 2}, {kMode32, 4}};

TEST_F(JarlCaptureTest, TriggerAddressesOfEveryWidthAndVariantLandOnTheModelsTrigger) {
  for (const std::string variant : {"", " dmb=1,2,1", " trigger_fifo=1"}) {
    SCOPED_TRACE(variant);
    TearDown();
    StartHost("slot 0 Jarl trigger_after=3000" + variant + "\n");
    Client system(BoardDevice(0));
    ASSERT_EQ(system.Init(), 1);
    for (const Width& w : kWidths) {
      SCOPED_TRACE(w.mode);
      ASSERT_EQ(SetAcquisition(system, 50'000'000, w.mode, 2048, 0, 1, 2048 + 256), 1);
      ASSERT_EQ(SetSource(system, 1), 1);
      Acquire(system, false);
      const OUT_PARAMS_TRANSFERDATA r = ReadAndCheck(system, 1, w.bytes, -256, 2048 + 256, kProgrammed);
      EXPECT_EQ(r.ActualStart, -256);
      ReadAndCheck(system, 1, w.bytes, -100, 1000, 0);
    }
  }
}

// A FIFO variant whose FIFO holds nothing: logged, and the address counts from 0 (the width's
// correction puts an 8-bit capture's trigger at sample 9).
TEST_F(JarlCaptureTest, AnEmptyTriggerFifoCountsFromZero) {
  StartHost("slot 0 Jarl trigger_after=3000 trigger_fifo=1\n");
  Client system(BoardDevice(0));
  ASSERT_EQ(system.Init(), 1);
  ASSERT_EQ(Model("jarl fifo-silent on"), "ok");
  ASSERT_EQ(SetAcquisition(system, 50'000'000, kMode8, 2048), 1);
  ASSERT_EQ(SetSource(system, 1), 1);
  Acquire(system, false);
  const size_t texts = Logged(QVDRV_MSG_ERROR_TEXT);
  std::vector<uint8_t> words(512, 0);
  OUT_PARAMS_TRANSFERDATA r{};
  ASSERT_EQ(system.Transfer(1, 0, words.data(), 512, &r, kProgrammed), 1);
  EXPECT_EQ(Logged(QVDRV_MSG_ERROR_TEXT), texts + 1);
  const int64_t trigger = FrontEnd()["trigger_sample"];
  ASSERT_GT(r.ActualLength, 0);
  for (int64_t i = 0; i < std::min<int64_t>(r.ActualLength, 512); ++i) {
    ASSERT_EQ(words[i], Word(9 + r.ActualStart + i - trigger, 1, 1)) << i;
  }
}

// A FIFO that does not drain: the driver reads 64 words at most and keeps the last, the trigger's.
TEST_F(JarlCaptureTest, ATriggerFifoThatDoesNotDrainIsReadSixtyFourWords) {
  StartHost("slot 0 Jarl trigger_after=3000 trigger_fifo=1\n");
  Client system(BoardDevice(0));
  ASSERT_EQ(system.Init(), 1);
  ASSERT_EQ(Model("jarl fifo-flood 100"), "ok");
  ASSERT_EQ(SetAcquisition(system, 50'000'000, kMode8, 2048, 0, 1, 2048 + 256), 1);
  ASSERT_EQ(SetSource(system, 1), 1);
  Acquire(system, false);
  ASSERT_EQ(Model("access 0 on"), "ok");
  std::string log;
  ASSERT_TRUE(host.control.Ok("access-log 0 clear", &log));
  ReadAndCheck(system, 1, 1, -256, 2048 + 256, kProgrammed);
  ASSERT_TRUE(host.control.Ok("access-log 0", &log));
  // The trigger's words come before the read-out's set-up (its first write of the MCSR), whose
  // data also passes the FIFO port.
  const size_t setup = log.find(" W bar0+0x3c/4 ");
  ASSERT_NE(setup, std::string::npos) << log;
  size_t fifoReads = 0;
  for (size_t at = log.find(" R bar0+0x20/4 "); at < setup; at = log.find(" R bar0+0x20/4 ", at + 1)) ++fifoReads;
  EXPECT_EQ(fifoReads, 64u);
}

TEST_F(JarlCaptureTest, DmaStartsAlignDownWithExtraSamples) {
  StartHost("slot 0 Jarl trigger_after=3000\n");
  Client system(BoardDevice(0));
  ASSERT_EQ(system.Init(), 1);
  for (const Width& w : kWidths) {
    SCOPED_TRACE(w.mode);
    ASSERT_EQ(SetAcquisition(system, 50'000'000, w.mode, 2048, 0, 1, 2048 + 256), 1);
    ASSERT_EQ(SetSource(system, 1), 1);
    Acquire(system, false);
    // Consecutive starts meet every remainder of the alignment; the extra samples fill it.
    const uint32_t align = w.bytes == 1 ? 4 : w.bytes == 2 ? 2 : 1;
    for (int64_t start = -8; start < -8 + static_cast<int64_t>(align); ++start) {
      const OUT_PARAMS_TRANSFERDATA r = ReadAndCheck(system, 1, w.bytes, start, 512, 0);
      EXPECT_EQ(r.ActualStart, start - r.HighPart);
      EXPECT_LT(static_cast<uint32_t>(r.HighPart), align);
    }
  }
}

// Without pre-trigger samples the segment starts at its trigger: a DMA transfer from there (or
// from before it) reports that start and no sample in front of it, whatever the trigger's
// alignment in memory.
TEST_F(JarlCaptureTest, ATransferNeverStartsBeforeItsSegment) {
  for (int after = 3000; after < 3004; ++after) {
    SCOPED_TRACE(after);
    TearDown();
    StartHost("slot 0 Jarl trigger_after=" + std::to_string(after) + "\n");
    Client system(BoardDevice(0));
    ASSERT_EQ(system.Init(), 1);
    ASSERT_EQ(SetAcquisition(system, 50'000'000, kMode8, 2048), 1);
    ASSERT_EQ(SetSource(system, 1), 1);
    Acquire(system, false);
    for (const int64_t start : {int64_t{0}, int64_t{-3}}) {
      const OUT_PARAMS_TRANSFERDATA r = ReadAndCheck(system, 1, 1, start, 512, 0);
      EXPECT_EQ(r.ActualStart, 0);
      EXPECT_EQ(r.HighPart, 0);
    }
  }
}

TEST_F(JarlCaptureTest, TaggedSegmentsOfEveryWidth) {
  StartHost("slot 0 Jarl trigger_after=500\n");
  Client system(BoardDevice(0));
  ASSERT_EQ(system.Init(), 1);
  for (const Width& w : kWidths) {
    SCOPED_TRACE(w.mode);
    ASSERT_EQ(SetAcquisition(system, 50'000'000, w.mode, 1024, 0, 9), 1);
    ASSERT_EQ(SetSource(system, 1), 1);
    Acquire(system, false);
    for (uint32_t segment : {1u, 2u, 5u, 9u}) ReadAndCheck(system, 1, w.bytes, 0, 1000, kProgrammed, segment);
    ReadAndCheck(system, 1, w.bytes, 0, 1000, 0, 3);
  }
}

// A commit of more segments than the memory holds keeps those the board captures: the record and
// the check count them (each of 1024 8-bit samples and a pad of 16 in 64 KB), the last of them
// reads its own samples and the next one is refused.
TEST_F(JarlCaptureTest, ACommitKeepsTheSegmentsThatFit) {
  StartHost("slot 0 Jarl memory=64K trigger_after=500\n");
  Client system(BoardDevice(0));
  ASSERT_EQ(system.Init(), 1);
  uint32_t captured = 0;
  ASSERT_NO_FATAL_FAILURE(CommitMoreSegmentsThanFit(system, Acquisition(50'000'000, kMode8, 1024, 1024, 1000), 1024 + 16, 65536, &captured));
  ASSERT_EQ(SetSource(system, 1), 1);
  Acquire(system, false);
  ReadAndCheck(system, 1, 1, 0, 1000, kProgrammed, captured);
  std::vector<uint8_t> buffer(1024);
  OUT_PARAMS_TRANSFERDATA result{};
  EXPECT_EQ(system.Transfer(1, 0, buffer.data(), 1000, &result, kProgrammed, captured + 1), QV_E_SEGMENT);
}

TEST_F(JarlCaptureTest, ChainsCaptureOnBothBoards) {
  StartHost("slot 0 Jarl role=1 own_id=1 link_id=2 trigger_after=2000\nslot 1 Jarl role=2 own_id=2 link_id=1\ncable 0 1\n");
  Client system(BoardDevice(0));
  ASSERT_EQ(system.Init(), 1);
  ASSERT_EQ(SetAcquisition(system, 25'000'000, kMode16, 2048), 1);
  ASSERT_EQ(SetSource(system, 1), 1);
  Acquire(system, false);
  for (uint16_t channel : {uint16_t{1}, uint16_t{2}}) ReadAndCheck(system, channel, 2, 0, 1024, kProgrammed);
}

// The end event and status 0 come once the board has ended its capture (its last segment), not at
// the trigger: at 1 MS/s the post-trigger samples take 8 ms after it (the family's delay is 0).
TEST_F(JarlCaptureTest, TheEndComesWhenTheBoardHasEnded) {
  for (const uint32_t segments : {1u, 3u}) {
    SCOPED_TRACE(segments);
    TearDown();
    StartHost("slot 0 Jarl trigger_after=1000\n", 1, "--manual-clock");
    Client system(BoardDevice(0));
    ASSERT_EQ(system.Init(), 1);
    ASSERT_EQ(SetAcquisition(system, 1'000'000, kMode8, 8192, 0, segments), 1);
    ASSERT_EQ(SetSource(system, 1), 1);
    ExpectEndNoEarlierThanTheCapture(system, 10'000, false, [&] { ReadAndCheck(system, 1, 1, 0, 4096, 0, segments); });
  }
}

// A synchronous DMA transfer leaves the board's mailbox interrupt on: every later acquisition still
// ends with the end event.
TEST_F(JarlCaptureTest, EveryAcquisitionEndsWithItsEventAfterASynchronousTransfer) {
  StartHost("slot 0 Jarl trigger_after=3000\n");
  Client system(BoardDevice(0));
  ASSERT_EQ(system.Init(), 1);
  ASSERT_EQ(SetAcquisition(system, 25'000'000, kMode16, 2048), 1);
  ASSERT_EQ(SetSource(system, 1), 1);
  ExpectEveryEndAfterSynchronousTransfer(system, false, [&] { ReadAndCheck(system, 1, 2, 0, 1024, 0); });
}

// A configuration acknowledges what the bridge latched and keeps its interrupt enables: each start
// after one, with the event registered once, still ends with the event.
TEST_F(JarlCaptureTest, EveryStartAfterAConfigurationEndsWithTheEvent) {
  StartHost("slot 0 Jarl trigger_after=1000\n");
  Client system(BoardDevice(0));
  ASSERT_EQ(system.Init(), 1);
  ASSERT_EQ(SetSource(system, 1), 1);
  HANDLE event = os::CreateEvent(true, false);
  QVDRV_EVENT_REGISTRATION request{QVDRV_EVENT_END_OF_ACQUISITION, 1, {}, &event};
  int32_t status = 0;
  ASSERT_TRUE(system.Request(IOCTL_QV_REGISTER_EVENT, &request, sizeof request, &status, sizeof status));
  ASSERT_EQ(status, 1);
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE(round);
    ASSERT_EQ(SetAcquisition(system, 1'000'000, kMode8, 1024), 1);
    os::ResetEvent(event);
    ASSERT_TRUE(system.Action(IOCTL_QV_START_ACQUISITION));
    EXPECT_EQ(os::WaitForSingleObject(event, 20000), os::WAIT_OBJECT_0);
  }
  os::CloseHandle(event);
}

}  // namespace
}  // namespace qv::kdrv::rk300::jarl::test
