// Every request the owner of a high-speed chain can send, in every state its acquisition, its
// transfers and its stream can be in, on a chain of two boards in the kernel host. Each cell either
// refuses the request with nothing changed (the running acquisition or transfer then ends with its
// own events and the board's samples) or has the request's effect; afterwards the state word is what
// the boards show, each event came once or not at all, and the next acquisition reads the board's
// pattern (docs/sim/Quenda.md).
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "KarstClient.h"
#include "QuendaHostTest.h"
#include "QvArbor.h"
#include "QvSimQuenda.h"
#include "RequestStateCells.h"

// The unity build compiles this file beside the suite's others: its names stay its own.
namespace qv::kdrv::test::request_states {
namespace {

constexpr const char* kMaster = "\\\\.\\QvQUENDADevice0";
constexpr const char* kControl = "\\\\.\\QvQuendelDrv";
// The table's states, in the order of the requests' answers.
const std::vector<CellState> kStates = {CellState::EndUnpolled, CellState::Idle, CellState::Armed, CellState::Triggered,
                                  CellState::TransferHere, CellState::TransferOther, CellState::Streaming};

// A chain of two boards whose image 1 streams segment headers and image 2 is the FIR image; the
// channel trigger never fires (only a forced one or the time-out), and the chain is not aligned
// (no alignment capture in every commit and initialisation).
class QuendaRequestStateTest : public RequestStateTable<QuendaHostTest> {
 protected:
  std::string Machine() const override {
    return "slot 0 Quenda trigger_period=0 image1=0x20305:0x4 image2=0x20105:0x1\n"
           "slot 1 Quenda trigger_period=0 image1=0x20305:0x4 image2=0x20105:0x1\ncable 0 1\n";
  }
  bool InstallPackage() override {
    return QuendaHostTest::InstallPackage() && SetServiceParameter("QvQuenda", "NeverCalibrateMs", 1);
  }
  const char* CellDevice() const override { return kMaster; }

  uint16_t Grouping() const override { return 0; }
  unsigned BoardCount() const override { return 2; }
  uint16_t QueuedChannel(CellState state) const override { return state == CellState::TransferHere ? 1 : 3; }
  unsigned SlotOfChannel(uint16_t channel) const override { return (channel - 1u) / 2; }
  // One segment on the FIR image that waits for its trigger (no time-out); or the segment-header
  // image streaming segments until the abort, each on its forced trigger.
  static QVACQUISITIONCONFIG Acquisition(bool streaming) {
    QVACQUISITIONCONFIG a{};
    a.Size = sizeof a;
    a.SampleRate = 500'000'000;
    a.Mode = 2 | (streaming ? QV_MODE_FLASH_IMAGE_1 : QV_MODE_FLASH_IMAGE_2);
    a.SegmentCount = streaming ? 0x2000000 : 1;
    a.Depth = kCellDepth;
    a.SegmentSize = streaming ? kCellDepth : 2 * kCellDepth;
    a.TriggerTimeout = -1;
    return a;
  }
  // The streaming image needs the stream's ring before its commit.
  void Configure(CellState state) override {
    const bool streaming = state == CellState::Streaming;
    if (streaming) {
      ASSERT_EQ(StartStream(4, 1), 1);
    }
    SystemConfig config(Acquisition(streaming), 4);
    ASSERT_EQ(system->Set(QV_PARAM_SYSTEM_CONFIG, &config.record), 1);
    configured = !streaming;
  }
  // The samples of a channel's read are the pattern of its board (board 1 for channels 1 and 2,
  // channel 1 of a board its input 2).
  void ExpectSamples(const std::vector<uint8_t>& bytes, const OUT_PARAMS_TRANSFERDATA& result, uint16_t channel) override {
    ASSERT_GT(result.ActualLength, 0);
    const unsigned input = channel % 2 ? 2 : 1;
    for (int64_t i = 0; i < std::min<int64_t>(result.ActualLength, bytes.size()); ++i) {
      ASSERT_EQ(bytes[i], sim::quenda::Sample(SlotOfChannel(channel), input, 1, result.ActualStart + i))
          << "channel " << channel << " sample " << i;
    }
  }
  void ExpectNextCapture() override {
    // The stream's ring goes once its image does.
    if (!configured) Configure(CellState::Idle);
    EXPECT_EQ(system->Status(IOCTL_QV_STREAM_STOP, nullptr, 0), 1);
    CaptureWithItsEvents([this] {
      ASSERT_TRUE(system->Action(IOCTL_QV_START_ACQUISITION));
      ASSERT_TRUE(system->Action(IOCTL_QV_FORCE_TRIGGER));
      ASSERT_EQ(PolledState(*system), 0u);
      ASSERT_TRUE(WaitBoardCapture(host, 1, kBoardFinished));
    });
    if (testing::Test::HasFatalFailure()) return;
    for (const uint16_t channel : {1, 3}) EXPECT_EQ(Transfer(channel, kProgrammed), 1) << channel;
  }

};

TEST_P(QuendaRequestStateTest, EveryRequest) {
  SystemConfig whole(Acquisition(false), 4);  // the table's configuration
  uint32_t fir[14] = {56, 0, 0, 4};
  uint32_t envelope[8] = {32};
  uint8_t flashBytes[8] = {1, 2, 3, 4, 5, 6, 7, 8};
  QVDRV_FLASH_REQUEST addonFlash{sizeof addonFlash, sizeof flashBytes, 0x600000, 0, flashBytes};
  QVDRV_FLASH_REQUEST baseFlash{sizeof baseFlash, sizeof flashBytes, 0x3F0000, 0, flashBytes};
  auto action = [this](uint32_t code) { return system->Action(code) ? 1 : kCellFailed; };
  constexpr int32_t X = kBusy, F = kCellFailed, S = QV_E_INVALID_REQUEST;
  using E = CellEffect;
  // The answers in the order of kStates.
  const std::vector<CellRequest> requests = {
      {"commit", [&] { return system->Set(QV_PARAM_SYSTEM_CONFIG, &whole.record); }, {1, 1, X, X, X, X, X}, E::None},
      {"channel records", [&] { return system->Set(QV_PARAM_CHANNELS, &whole.channels); }, {1, 1, X, X, X, X, X}, E::None},
      {"trigger records", [&] { return system->Set(QV_PARAM_TRIGGERS, &whole.triggers); }, {1, 1, X, X, X, X, X}, E::None},
      {"acquisition record", [&] { return system->Set(QV_PARAM_ACQUISITION, &whole.acquisition); }, {1, 1, X, X, X, X, X},
       E::None},
      {"FIR set-up", [&] { return system->Set(8, fir); }, {1, 1, X, X, X, X, X}, E::None},
      // No processing unit: -47 once nothing runs.
      {"processing set-up", [&] { return system->Set(13, envelope); }, {-47, -47, X, X, X, X, X}, E::None},
      // The boards calibrate within the commit.
      {"calibrate", [&] { return system->Status(IOCTL_QV_CALIBRATE, nullptr, 0); }, {1, 1, 1, 1, 1, 1, 1}, E::None},
      {"start", [&] { return action(IOCTL_QV_START_ACQUISITION); }, {1, 1, 1, 1, F, F, 1}, E::Starts},
      {"force trigger", [&] { return action(IOCTL_QV_FORCE_TRIGGER); }, {1, 1, 1, 1, 1, 1, 1}, E::None},
      // A ring beside another image's capture; the segment-header image's stream keeps its own.
      {"stream start", [&] { return StartStream(4, 1); }, {1, 1, 1, 1, 1, 1, S}, E::None},
      {"stream stop", [&] { return system->Status(IOCTL_QV_STREAM_STOP, nullptr, 0); }, {1, 1, 1, 1, 1, 1, S}, E::None},
      // The read of this board waits for its queued one; the other board's does not.
      {"programmed transfer", [&] { return Transfer(1, kProgrammed); }, {1, 1, X, X, X, 1, S}, E::None},
      {"DMA transfer", [&] { return Transfer(1, 0); }, {1, 1, X, X, X, 1, S}, E::None},
      {"add-on flash write", [&] { return system->Set(21, &addonFlash); }, {1, 1, X, X, X, X, X}, E::Reloads, true},
      {"base flash write", [&] { return system->Set(30, &baseFlash); }, {1, 1, X, X, X, X, X}, E::Reloads},
      {"abort", [&] { return action(IOCTL_QV_ABORT); }, {1, 1, 1, 1, 1, 1, 1}, E::Ends},
      {"cleanup",
       [&] {
         const uint32_t handle = 0x50000;
         return system->Request(IOCTL_QV_SYSTEM_CLEANUP, &handle, sizeof handle, nullptr, 0) ? 1 : kCellFailed;
       },
       {1, 1, 1, 1, 1, 1, 1},
       E::FreesOwner},
      {"regroup count",
       [&] {
         Client control(kControl);
         return control.Count(1).Count == 2 && control.Count(0).Count == 1 ? 1 : kCellFailed;
       },
       {1, 1, 1, 1, 1, 1, 1},
       E::FreesOwner},
  };
  RunCells(kStates, requests, GetParam());
}

INSTANTIATE_TEST_SUITE_P(States, QuendaRequestStateTest, testing::ValuesIn(kStates), CellStateToken);

}  // namespace
}  // namespace qv::kdrv::test::request_states
