// Every request the owner of an eight-channel system can send, in every state its acquisition, its
// transfers and its stream can be in, on one board in the kernel host (every system is one board:
// no chain, so no transfer on another board of it). Each cell either refuses the request with
// nothing changed (the running acquisition or transfer then ends with its own events and the
// board's samples) or has the request's effect; afterwards the state word is what the board shows,
// each event came once or not at all, and the next acquisition reads the board's pattern
// (docs/sim/Ferrox.md).
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "DriverHostTest.h"
#include "KarstClient.h"
#include "KarstPackage.h"
#include "QvArbor.h"
#include "QvSimFerrox.h"
#include "RequestStateCells.h"

// The unity build compiles this file beside the suite's others: its names stay its own.
namespace qv::kdrv::test::request_states {
namespace {

constexpr const char* kBoard = "\\\\.\\QvFerroxDevice0";
constexpr const char* kControl = "\\\\.\\QvFerroDrv";
// The table's states, in the order of the requests' answers.
const std::vector<CellState> kStates = {CellState::EndUnpolled, CellState::Idle, CellState::Armed, CellState::Triggered,
                                  CellState::TransferHere, CellState::Streaming};

// A board whose image 1 is the FIR image and image 2 the streaming image; its trigger is the
// external input at a level its quiet input never crosses, so a capture waits for the forced
// trigger or its time-out. Commits calibrate no front end.
class FerroxRequestStateTest : public RequestStateTable<DriverHostTest> {
 protected:
  std::string Machine() const override { return "slot 0 Ferrox option_word=5 image1=0x213:1\n"; }
  bool InstallPackage() override {
    return InstallFerroxPackage() && SetServiceParameter("QvFerrox", "NeverCalibrateDc", 1);
  }
  const char* CellDevice() const override { return kBoard; }

  uint16_t Grouping() const override { return 1; }
  unsigned BoardCount() const override { return 1; }
  uint16_t QueuedChannel(CellState) const override { return 1; }
  unsigned SlotOfChannel(uint16_t) const override { return 0; }
  // One segment on the FIR image that waits for its trigger (no time-out); or the streaming
  // image's segments until the abort, each on its forced trigger.
  static QVACQUISITIONCONFIG Acquisition(bool streaming) {
    QVACQUISITIONCONFIG a{};
    a.Size = sizeof a;
    a.SampleRate = 125'000'000;
    a.Mode = 8 | (streaming ? QV_MODE_STREAMING | QV_MODE_FLASH_IMAGE_2 : QV_MODE_FLASH_IMAGE_1);
    a.SegmentCount = streaming ? 0x2000000 : 1;
    a.Depth = kCellDepth;
    a.SegmentSize = streaming ? kCellDepth : 2 * kCellDepth;
    a.TriggerTimeout = -1;
    return a;
  }
  struct Configuration : SystemConfig {
    explicit Configuration(bool streaming) : SystemConfig(Acquisition(streaming), 4) {
      triggers.rows[0].Source = -1;
      triggers.rows[0].Level = 50;
    }
  };
  // The streaming image needs the stream object before its commit.
  void Configure(CellState state) override {
    const bool streaming = state == CellState::Streaming;
    if (streaming) {
      ASSERT_EQ(StartStream(8, 0), 1);
    }
    Configuration config(streaming);
    ASSERT_EQ(system->Set(QV_PARAM_SYSTEM_CONFIG, &config.record), 1);
    configured = !streaming;
  }
  // The samples of a channel's read are the pattern of its position.
  void ExpectSamples(const std::vector<uint8_t>& bytes, const OUT_PARAMS_TRANSFERDATA& result, uint16_t channel) override {
    ASSERT_GT(result.ActualLength, 0);
    for (int64_t i = 0; i < std::min<int64_t>(result.ActualLength, bytes.size() / 2); ++i) {
      uint16_t sample = 0;
      std::memcpy(&sample, &bytes[2 * i], 2);
      ASSERT_EQ(sample, sim::ferrox::Sample(0, 14, channel, 1, result.ActualStart + i)) << "channel " << channel << " sample " << i;
    }
  }
  void ExpectNextCapture() override {
    // The stream object goes first: a capture without it reads samples.
    EXPECT_EQ(system->Status(IOCTL_QV_STREAM_STOP, nullptr, 0), 1);
    if (!configured) Configure(CellState::Idle);
    CaptureWithItsEvents([this] {
      ASSERT_TRUE(system->Action(IOCTL_QV_START_ACQUISITION));
      ASSERT_TRUE(system->Action(IOCTL_QV_FORCE_TRIGGER));
      ASSERT_EQ(PolledState(*system), 0u);
    });
    if (testing::Test::HasFatalFailure()) return;
    for (const uint16_t channel : {1, 8}) EXPECT_EQ(Transfer(channel, kProgrammed), 1) << channel;
  }

};

TEST_P(FerroxRequestStateTest, EveryRequest) {
  // The table's configuration, and the records the requests send.
  Configuration whole(false);
  uint32_t fir[14] = {56, 1, 1, 4};
  uint32_t envelope[8] = {32};
  uint8_t flashBytes[8] = {1, 2, 3, 4, 5, 6, 7, 8};
  QVDRV_FLASH_REQUEST addonFlash{sizeof addonFlash, sizeof flashBytes, 0x600000, 0, flashBytes};
  QVDRV_FLASH_REQUEST baseFlash{sizeof baseFlash, sizeof flashBytes, 0x3F0000, 0, flashBytes};
  auto action = [this](uint32_t code) { return system->Action(code) ? 1 : kCellFailed; };
  constexpr int32_t X = kBusy, F = kCellFailed, S = QV_E_INVALID_REQUEST;
  using E = CellEffect;
  // The answers in the order of kStates.
  const std::vector<CellRequest> requests = {
      {"commit", [&] { return system->Set(QV_PARAM_SYSTEM_CONFIG, &whole.record); }, {1, 1, X, X, X, X}, E::None},
      {"channel records", [&] { return system->Set(QV_PARAM_CHANNELS, &whole.channels); }, {1, 1, X, X, X, X}, E::None},
      {"trigger records", [&] { return system->Set(QV_PARAM_TRIGGERS, &whole.triggers); }, {1, 1, X, X, X, X}, E::None},
      {"acquisition record", [&] { return system->Set(QV_PARAM_ACQUISITION, &whole.acquisition); }, {1, 1, X, X, X, X},
       E::None},
      {"FIR set-up", [&] { return system->Set(8, fir); }, {1, 1, X, X, X, X}, E::None},
      // No processing unit: an id the family does not know changes nothing once nothing runs.
      {"processing set-up", [&] { return system->Set(13, envelope); }, {1, 1, X, X, X, X}, E::None},
      {"calibrate", [&] { return system->Status(IOCTL_QV_CALIBRATE, nullptr, 0); }, {1, 1, X, X, X, X}, E::None},
      {"start", [&] { return action(IOCTL_QV_START_ACQUISITION); }, {1, 1, 1, 1, F, 1}, E::Starts},
      {"force trigger", [&] { return action(IOCTL_QV_FORCE_TRIGGER); }, {1, 1, 1, 1, 1, 1}, E::None},
      {"stream start", [&] { return StartStream(8, 0); }, {1, 1, S, S, S, S}, E::None},
      {"stream stop", [&] { return system->Status(IOCTL_QV_STREAM_STOP, nullptr, 0); }, {1, 1, S, S, S, S}, E::None},
      {"programmed transfer", [&] { return Transfer(1, kProgrammed); }, {1, 1, X, X, X, S}, E::None},
      {"DMA transfer", [&] { return Transfer(1, 0); }, {1, 1, X, X, X, S}, E::None},
      {"add-on flash write", [&] { return system->Set(21, &addonFlash); }, {1, 1, X, X, X, X}, E::Reloads, true},
      {"base flash write", [&] { return system->Set(30, &baseFlash); }, {1, 1, X, X, X, X}, E::Reloads},
      {"abort", [&] { return action(IOCTL_QV_ABORT); }, {1, 1, 1, 1, 1, 1}, E::Ends},
      {"cleanup",
       [&] {
         const uint32_t handle = 0x40000;
         return system->Request(IOCTL_QV_SYSTEM_CLEANUP, &handle, sizeof handle, nullptr, 0) ? 1 : kCellFailed;
       },
       {1, 1, 1, 1, 1, 1},
       E::FreesOwner},
      // Joined systems and back: every board is a system of its own either way.
      {"regroup count",
       [&] {
         Client control(kControl);
         return control.Count(0).Count == 1 && control.Count(1).Count == 1 ? 1 : kCellFailed;
       },
       {1, 1, 1, 1, 1, 1},
       E::FreesOwner},
  };

  RunCells(kStates, requests, GetParam());
}

INSTANTIATE_TEST_SUITE_P(States, FerroxRequestStateTest, testing::ValuesIn(kStates), CellStateToken);

}  // namespace
}  // namespace qv::kdrv::test::request_states
