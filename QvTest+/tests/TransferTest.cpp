// The transfer forms: which channels, from where, how many samples, and what is kept of them.
#include <gtest/gtest.h>

#include <cstring>

#include "ProgramFixture.h"
#include "QvSync.h"
#include "QvTestDisplay.h"
#include "QvTestCommandIds.h"

namespace qv::qvtest::test {
namespace {

IN_PARAMS_TRANSFERDATA Request(const Call& call) {
  IN_PARAMS_TRANSFERDATA request;
  EXPECT_EQ(call.bytes.size(), sizeof request);
  std::memcpy(&request, call.bytes.data(), sizeof request);
  return request;
}

int16_t Sample(const ChannelData& d, int64_t i) {
  int16_t v;
  std::memcpy(&v, d.buffer.get() + (d.offset + i) * 2, 2);
  return v;
}

using TransferTest = ProgramFixture;

TEST_F(TransferTest, ChannelStepPicksTheFirstChannelOfEachGroup) {
  struct Case {
    uint32_t channels, boards, mode;
    std::vector<uint32_t> transferred;  // 1-based
  };
  const Case cases[] = {
      {4, 1, 2, {1, 3}},
      {4, 1, 1, {1}},
      {4, 1, 4, {1, 2, 3, 4}},
      {8, 2, 1, {1, 5}},
      {4, 1, 0, {1}},  // a mode without channel bits counts as one channel per board
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.channels << " channels, " << c.boards << " boards, mode " << c.mode);
    FakeSystem s = MakeSystem(0, "A", 64, c.channels, c.boards);
    s.acquisition.Mode = c.mode;
    Program& p = Open({s});
    p.TransferAndDisplay(true);
    std::vector<uint32_t> channels;
    for (const auto& call : fake_->Named("QvTransfer")) channels.push_back(Request(call).Channel);
    EXPECT_EQ(channels, c.transferred);
    p.OnClose();
  }
}

TEST_F(TransferTest, StartAndLengthFollowPretriggerAndDelay) {
  struct Case {
    int64_t holdoff, delay;
    uint32_t mode;  // 0x1000: software averaging
    int64_t start, length;
  };
  const Case cases[] = {
      {0, 1000, 1, 1000, 1032},
      {0, 1000, 0x1001, 0, 1032},
      {500, 0, 1, -500, 1532},
      {500, 0, 0x1001, -500, 1532},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << "holdoff " << c.holdoff << " delay " << c.delay << " mode " << c.mode);
    FakeSystem s = MakeSystem(0, "A", 64, 1);
    s.acquisition.TriggerHoldoff = c.holdoff;
    s.acquisition.TriggerDelay = c.delay;
    s.acquisition.Mode = c.mode;
    Program& p = Open({s});
    p.TransferAndDisplay(true);
    const auto request = Request(fake_->Named("QvTransfer").at(0));
    EXPECT_EQ(request.StartAddress, c.start);
    EXPECT_EQ(request.Length, c.length);
    EXPECT_EQ(request.Segment, 1u);
    EXPECT_EQ(request.NotifyEvent, nullptr);
    p.OnClose();
  }
}

TEST_F(TransferTest, OffsetAndValidLengthFromTheActualStart) {
  FakeSystem s = MakeSystem(0, "A", 64, 1);
  s.acquisition.TriggerHoldoff = 100;
  Program& p = Open({s});
  struct Case {
    int64_t shift;  // actual start - requested start
    int64_t offset, valid;
  };
  for (const Case c : {Case{0, 0, 1132}, Case{-8, 8, 1124}, Case{8, 0, 1132}}) {
    fake_->actualStartShift = c.shift;
    p.TransferAndDisplay(false);
    const ChannelData& d = p.State().data[0];
    EXPECT_EQ(d.offset, c.offset) << c.shift;
    EXPECT_EQ(d.validLength, c.valid) << c.shift;
    // The wanted data begins at the offset: the sample at the requested start.
    EXPECT_EQ(Sample(d, 0), FakeSample(1, 1, -100 + std::max<int64_t>(c.shift, 0)));
  }
}

TEST_F(TransferTest, TransferTypesChooseSlaveAndAsynchronousForms) {
  for (const char* commandLine : {"", "/disp"}) {
    SCOPED_TRACE(commandLine);
    Program& p = Open({MakeSystem(0, "A", 64, 1)}, commandLine);
    const std::string call = *commandLine ? "QvDrvTransferData" : "QvTransfer";
    const std::string async = *commandLine ? "QvDrvTransferData" : "QvTransferAS";
    p.OnCommand(ID_TRANSFER_SLAVE);
    p.TransferAndDisplay(false);
    EXPECT_EQ(Request(fake_->Named(call).back()).Mode, 0x80000000u);
    p.OnCommand(ID_TRANSFER_ASYNC);
    fake_->ClearCalls();
    ASSERT_GE(p.TransferAndDisplay(false), 0);
    const auto request = Request(fake_->Named(async).back());
    EXPECT_EQ(request.Mode, 0u);
    EXPECT_NE(request.NotifyEvent, nullptr);
    EXPECT_EQ(Sample(p.State().data[0], 0), FakeSample(1, 1, 0));
    p.OnClose();
  }
}

TEST_F(TransferTest, AsynchronousTransferFailuresAreReportedNotWaitedFor) {
  Program& p = Open({MakeSystem(0, "A", 64, 1)});
  p.OnCommand(ID_TRANSFER_ASYNC);
  // Refused when queued: reported at once.
  fake_->results["QvTransferAS"] = {QV_E_ASYNC_PENDING};
  p.State().continuous = true;
  EXPECT_EQ(p.TransferAndDisplay(true), QV_E_ASYNC_PENDING);
  EXPECT_FALSE(p.State().continuous);
  // Accepted but never finished: the wait ends with a time-out error.
  fake_->asyncCompletes = false;
  EXPECT_EQ(p.TransferAndDisplay(true), QV_E_TIMEOUT);
  EXPECT_EQ(ui_.boxes, (std::vector<Box>{{"text of -50 (-50)", "Error transfer (Channel 1)", BoxIcon::None},
                                         {"text of -46 (-46)", "Error transfer (Channel 1)", BoxIcon::None}}));
}

TEST_F(TransferTest, MultiRecordShowsOneRecordPerTickAndStopsOnAStopRequest) {
  FakeSystem s = MakeSystem(0, "A", 64, 1);
  s.acquisition.SegmentCount = 4;
  Program& p = Open({s});
  p.State().recordsToShow = 4;
  const auto segments = [&] {
    std::vector<uint32_t> out;
    for (const auto& call : fake_->Named("QvTransfer")) out.push_back(Request(call).Segment);
    return out;
  };
  // The first record at once, the next one on the next tick.
  p.TransferAndDisplay(true);
  EXPECT_EQ(segments(), std::vector<uint32_t>{1});
  EXPECT_EQ(p.State().statusText, "Data Transfer...");
  ASSERT_EQ(ui_.ticks.size(), 1u);
  int ticks = 0;
  ui_.onTick = [&] {
    if (++ticks == 2) p.OnCommand(ID_ABORT);  // pressed while record 2 is shown
  };
  ui_.RunTicks();
  EXPECT_EQ(segments(), (std::vector<uint32_t>{1, 2}));
  EXPECT_EQ(p.State().displayCounter, 2u);
  EXPECT_EQ(p.State().statusText, "Ready");
  // Without a stop request every record is shown.
  p.State().stopRequest = false;
  ui_.onTick = nullptr;
  fake_->ClearCalls();
  p.TransferAndDisplay(true);
  ui_.RunTicks();
  EXPECT_EQ(fake_->Count("QvTransfer"), 4u);
}

TEST_F(TransferTest, MultiRecordEndsWhenATickFindsTheSystemReleased) {
  FakeSystem s = MakeSystem(0, "A", 64, 1);
  s.acquisition.SegmentCount = 3;
  Program& p = Open({s});
  p.State().recordsToShow = 3;
  ui_.onTick = [&] { p.OnClose(); };
  p.TransferAndDisplay(true);
  ui_.RunTicks();
  EXPECT_EQ(fake_->Count("QvTransfer"), 1u);
}

TEST_F(TransferTest, AcquisitionOfSeveralRecordsEndsAfterItsLastRecordIsShown) {
  FakeSystem s = MakeSystem(0, "A", 64, 1);
  s.acquisition.SegmentCount = 3;
  Program& p = Open({s});
  p.State().recordsToShow = 3;
  p.OnCommand(ID_CONTINUOUS);
  qv::os::SetEvent(fake_->apiEndEvent);
  p.PollAcquisitionStatus();
  EXPECT_EQ(fake_->Count("QvTransfer"), 1u);
  // Polls while the records are shown neither transfer again nor restart.
  p.PollAcquisitionStatus();
  EXPECT_EQ(fake_->Count("QvTransfer"), 1u);
  ASSERT_EQ(fake_->Named("QvDo").size(), 1u);
  ui_.RunTicks();
  EXPECT_EQ(fake_->Count("QvTransfer"), 3u);
  // Continuous: the last record restarts the acquisition.
  const auto actions = fake_->Named("QvDo");
  ASSERT_EQ(actions.size(), 2u);
  EXPECT_EQ(actions[1].args[1], QV_ACTION_START);
  EXPECT_TRUE(p.State().acquiring);
}

TEST_F(TransferTest, AveragedSumsAreDividedOnlyWhenThirtyTwoBitsWide) {
  for (uint32_t sampleSize : {4u, 2u}) {
    SCOPED_TRACE(sampleSize);
    FakeSystem s = MakeSystem(0, "A", 64, 1);
    s.acquisition.Mode = 0x1001;
    s.acquisition.SampleSize = sampleSize;
    s.acquisition.SegmentCount = 4;
    Program& p = Open({s});
    ASSERT_EQ(p.TransferAndDisplay(false), QV_STATUS_SUCCESS);
    const auto request = Request(fake_->Named("QvTransfer").at(0));
    const ChannelData& d = p.State().data[0];
    if (sampleSize == 4) {
      EXPECT_EQ(request.Mode, 0x10u);
      int32_t first;
      std::memcpy(&first, d.buffer.get(), 4);
      EXPECT_EQ(first, FakeSample(1, 1, 0) / 4);
    } else {
      EXPECT_EQ(request.Mode, 0u);
      EXPECT_EQ(Sample(d, 0), FakeSample(1, 1, 0));
    }
    p.OnClose();
  }
}

TEST_F(TransferTest, HistogramModeBuffersHoldTheBinsAndZeroHistogramsAreFlagged) {
  FakeSystem s = MakeSystem(0, "A", 64, 2);
  s.acquisition.Depth = 16;  // (16 + 32) x 2 bytes: far below the 16 KiB of the bins
  Program& p = Open({s});
  p.State().histogramMode = true;
  fake_->results["QvTransfer"] = {QV_STATUS_SUCCESS};  // channel 1 writes nothing: all zeros
  ASSERT_EQ(p.TransferAndDisplay(false), QV_STATUS_SUCCESS);
  for (uint32_t c : {0u, 1u}) {
    const ChannelData& d = p.State().data[c];
    EXPECT_GE(d.bytes, kHistogramBytes);
    EXPECT_EQ(d.validLength, 4096);
  }
  const auto request = Request(fake_->Named("QvTransfer").at(1));
  EXPECT_EQ(request.Mode, 0x10u);
  EXPECT_EQ(request.Length, 4096);
  EXPECT_EQ(p.State().data[0].stats.maximum, 1u);
  EXPECT_EQ(ui_.boxes, (std::vector<Box>{{"text of -32767 (-32767)", "All zeros histogram !!", BoxIcon::None}}));
  // Channel 2's bins: the fake pattern of 4096 values; the first half counts as positive.
  const HistogramStats& stats = p.State().data[1].stats;
  uint32_t positive = 0, negative = 0, maximum = 0;
  for (int64_t bin = 0; bin < 4096; ++bin) {
    const uint32_t v = static_cast<uint32_t>(FakeSample(2, 1, bin));
    (bin < 2048 ? positive : negative) += v;
    maximum = std::max(maximum, v);
  }
  EXPECT_EQ(stats.positive, positive);
  EXPECT_EQ(stats.negative, negative);
  EXPECT_EQ(stats.total, positive + negative);
  EXPECT_EQ(stats.maximum, maximum);
  EXPECT_EQ(p.State().displayCounter, 1u);  // histograms are always displayed
}

}  // namespace
}  // namespace qv::qvtest::test

namespace qv::qvtest::test {
namespace {

TEST(SampleScale, HeightsAndWidths) {
  struct Case {
    int32_t value, offset, resolution, gain, unit, height;
  };
  const Case cases[] = {
      {2048, 0, 2048, 1, 100, 100},
      {-1024, 0, 2048, 1, 100, -50},
      {1000, -16, -32768, 1, 300, -9},
      {7, 2, 0, 1, 10, 50},  // a resolution of 0 counts as 1
      {1, 0, 2048, 4096, 1024, 2048},
      // Half the range above 0 V, drawn above the centre line (y grows downwards) on either
      // generation: an older board's code falls as its input rises (positive resolution), a
      // newer one's rises (negative resolution).
      {-4097, -1, 8192, 1, 100, -50},
      {63, 127, 128, 1, 128, -64},
      {16380, -4, -32768, 1, 100, -50},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(SampleHeight(c.value, c.offset, c.resolution, c.gain, c.unit), c.height) << c.value << " " << c.resolution;
  }
  // 8-bit samples are unsigned, wider ones signed.
  ChannelData d;
  d.buffer.reset(static_cast<uint8_t*>(std::calloc(8, 1)));
  std::memset(d.buffer.get(), 0xFF, 8);
  EXPECT_EQ(ReadSample(d, 1, 1), 255);
  EXPECT_EQ(ReadSample(d, 1, 2), -1);
  EXPECT_EQ(ReadSample(d, 1, 4), -1);
}

}  // namespace
}  // namespace qv::qvtest::test
