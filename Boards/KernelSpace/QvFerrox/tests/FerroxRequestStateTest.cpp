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
constexpr uint32_t kProgrammed = 0x80000000;
constexpr int64_t kDepth = 4096, kSegmentSize = 8192;
// A request that failed as a request (the driver's NT status): a start while a transfer runs.
constexpr int32_t kFailed = 0x7FFFFFFF;
constexpr int32_t kBusy = QV_E_ASYNC_PENDING;
// The queued transfer's bytes and the DMA rate that keeps it queued until the test moves the clock
// on (16 s of virtual time).
constexpr uint32_t kQueuedBytes = 16384;

enum State : unsigned { kEndUnpolled, kIdle, kArmed, kTriggered, kTransferQueued, kStreaming, kStates };
constexpr const char* kStateNames[kStates] = {"end not yet polled", "idle", "armed", "triggered", "transfer queued",
                                              "stream running"};

// What a request that was taken does beyond its answer, for the cell's checks.
enum class Effect {
  None,
  Starts,      // arms a new acquisition
  Reloads,     // loads the board's image or add-on again (the flash writes): the next capture commits again
  Ends,        // ends the acquisition and the transfer (abort)
  FreesOwner,  // ends them too, and the owner lets go (cleanup, regrouping): it initialises again
};

// A board whose image 1 is the FIR image and image 2 the streaming image; its trigger is the
// external input at a level its quiet input never crosses, so a capture waits for the forced
// trigger or its time-out. Commits calibrate no front end.
class FerroxRequestStateTest : public DriverHostTest {
 protected:
  std::string Machine() const override { return "slot 0 Ferrox option_word=5 image1=0x213:1\n"; }
  bool InstallPackage() override {
    return InstallFerroxPackage() && SetServiceParameter("QvFerrox", "NeverCalibrateDc", 1);
  }
  void SetUp() override {
    DriverHostTest::SetUp();
    if (HasFatalFailure()) return;
    system = std::make_unique<Client>(kBoard);
    overlapped = std::make_unique<Client>(kBoard, os::FILE_FLAG_OVERLAPPED);
    Own();
  }
  void TearDown() override {
    overlapped.reset();
    system.reset();
    for (HANDLE event : streamEvents) os::CloseHandle(event);
    DriverHostTest::TearDown();
  }

  void Own() {
    ASSERT_EQ(system->Count(1).Count, 1);
    ASSERT_EQ(system->Init(), 1);
  }
  // One segment on the FIR image that waits for its trigger (no time-out); or the streaming
  // image's segments until the abort, each on its forced trigger.
  static QVACQUISITIONCONFIG Acquisition(bool streaming) {
    QVACQUISITIONCONFIG a{};
    a.Size = sizeof a;
    a.SampleRate = 125'000'000;
    a.Mode = 8 | (streaming ? QV_MODE_STREAMING | QV_MODE_FLASH_IMAGE_2 : QV_MODE_FLASH_IMAGE_1);
    a.SegmentCount = streaming ? 0x2000000 : 1;
    a.Depth = kDepth;
    a.SegmentSize = streaming ? kDepth : kSegmentSize;
    a.TriggerTimeout = -1;
    return a;
  }
  struct Configuration : SystemConfig {
    explicit Configuration(bool streaming) : SystemConfig(Acquisition(streaming), 4) {
      triggers.rows[0].Source = -1;
      triggers.rows[0].Level = 50;
    }
  };
  void Commit(bool streaming = false) {
    Configuration config(streaming);
    ASSERT_EQ(system->Set(QV_PARAM_SYSTEM_CONFIG, &config.record), 1);
    // The table's configuration is in force until a cell changes or reloads it.
    configured = !streaming;
  }
  bool BoardCaptures() {
    const int state = BoardCaptureState(host, 0);
    return state == kBoardWaiting || state == kBoardTriggered;
  }
  // The samples of a channel's read from before the trigger are the pattern of its position.
  static void ExpectSamples(const std::vector<uint8_t>& bytes, const OUT_PARAMS_TRANSFERDATA& result, unsigned position) {
    ASSERT_GT(result.ActualLength, 0);
    for (int64_t i = 0; i < std::min<int64_t>(result.ActualLength, bytes.size() / 2); ++i) {
      uint16_t sample = 0;
      std::memcpy(&sample, &bytes[2 * i], 2);
      ASSERT_EQ(sample, sim::ferrox::Sample(0, 14, position, 1, result.ActualStart + i)) << "position " << position << " sample " << i;
    }
  }
  static int32_t Transfer(Client& system, uint16_t channel, uint32_t mode) {
    std::vector<uint8_t> bytes(1024);
    const Outcome o = SendTransfer(system, channel, mode, 1, -256, 1024, &bytes);
    if (o.status == 1) ExpectSamples(bytes, o.result, channel);
    return o.sent ? o.status : kFailed;
  }
  int32_t StartStream() {
    QVDRV_STREAM_START_REQUEST start{streamEvents[0], streamEvents[1], streamEvents[2], 8, 0, 0};
    return system->Status(IOCTL_QV_STREAM_START, &start, sizeof start);
  }

  // Brings the system to the state, its events registered (none for an end that is to stay
  // unpolled); the queued transfer of the transfer state.
  void Enter(State state, OwnerEvents* events, std::unique_ptr<AsyncTransfer>* queued, std::vector<uint8_t>* bytes) {
    // The streaming image needs the stream object before its commit.
    if (state == kStreaming) {
      ASSERT_EQ(StartStream(), 1);
    }
    if (state == kStreaming || !configured) Commit(state == kStreaming);
    if (HasFatalFailure()) return;
    if (state != kEndUnpolled) {
      ASSERT_TRUE(events->Register(*system));
    }
    switch (state) {
      case kEndUnpolled:
        // Without an end event the end has no interrupt: the state word stays as the trigger left it.
        ASSERT_TRUE(system->Action(IOCTL_QV_START_ACQUISITION));
        ASSERT_TRUE(system->Action(IOCTL_QV_FORCE_TRIGGER));
        ASSERT_TRUE(WaitBoardCapture(host, 0, kBoardFinished));
        break;
      case kArmed:
        ASSERT_TRUE(system->Action(IOCTL_QV_START_ACQUISITION));
        ASSERT_TRUE(WaitBoardCapture(host, 0, kBoardWaiting));
        break;
      case kTriggered:
        // The board keeps reading busy after its segment: the end waits for it.
        ASSERT_TRUE(host.control.Ok("model 0 capture busy stuck"));
        ASSERT_TRUE(system->Action(IOCTL_QV_START_ACQUISITION));
        ASSERT_TRUE(system->Action(IOCTL_QV_FORCE_TRIGGER));
        ASSERT_EQ(os::WaitForSingleObject(events->trigger, 5000), os::WAIT_OBJECT_0);
        break;
      case kTransferQueued:
        ASSERT_TRUE(system->Action(IOCTL_QV_START_ACQUISITION));
        ASSERT_TRUE(system->Action(IOCTL_QV_FORCE_TRIGGER));
        ASSERT_EQ(os::WaitForSingleObject(events->end, 5000), os::WAIT_OBJECT_0);
        ASSERT_TRUE(host.control.Ok("model 0 dma rate 1024"));
        bytes->assign(kQueuedBytes, 0);
        *queued = std::make_unique<AsyncTransfer>(*overlapped, 1, -kDepth, *bytes);
        ASSERT_EQ((*queued)->error, os::ERROR_IO_PENDING);
        ASSERT_EQ(SystemState(*system), 3u);
        break;
      case kStreaming:
        // Its first segment's slot arrives; the stream then waits for the next trigger.
        ASSERT_TRUE(system->Action(IOCTL_QV_START_ACQUISITION));
        ASSERT_TRUE(system->Action(IOCTL_QV_FORCE_TRIGGER));
        ASSERT_EQ(os::WaitForSingleObject(streamEvents[0], 5000), os::WAIT_OBJECT_0) << "slots stream";
        // Its trigger is signalled once the DPC sees it, which a stream armed again at once may
        // leave to the end.
        break;
      default:
        break;
    }
  }

  std::unique_ptr<Client> system, overlapped;
  bool configured = false;
  HANDLE streamEvents[3] = {os::CreateEvent(true, false), os::CreateEvent(true, false), os::CreateEvent(true, false)};
};

TEST_F(FerroxRequestStateTest, EveryRequestInEveryState) {
  // The cells' requests: each answers its status word (kFailed when the request itself failed).
  Configuration whole(false);
  uint32_t fir[14] = {56, 1, 1, 4};
  uint32_t envelope[8] = {32};
  uint8_t flashBytes[8] = {1, 2, 3, 4, 5, 6, 7, 8};
  QVDRV_FLASH_REQUEST addonFlash{sizeof addonFlash, sizeof flashBytes, 0x600000, 0, flashBytes};
  QVDRV_FLASH_REQUEST baseFlash{sizeof baseFlash, sizeof flashBytes, 0x3F0000, 0, flashBytes};
  auto action = [this](uint32_t code) { return system->Action(code) ? 1 : kFailed; };
  constexpr int32_t X = kBusy, S = QV_E_INVALID_REQUEST;
  const struct {
    const char* name;
    std::function<int32_t()> send;
    int32_t answers[kStates];  // end unpolled, idle, armed, triggered, transfer queued, streaming
    Effect effect;
  } requests[] = {
      {"commit", [&] { return system->Set(QV_PARAM_SYSTEM_CONFIG, &whole.record); }, {1, 1, X, X, X, X}, Effect::None},
      {"channel records", [&] { return system->Set(QV_PARAM_CHANNELS, &whole.channels); }, {1, 1, X, X, X, X}, Effect::None},
      {"trigger records", [&] { return system->Set(QV_PARAM_TRIGGERS, &whole.triggers); }, {1, 1, X, X, X, X}, Effect::None},
      {"acquisition record", [&] { return system->Set(QV_PARAM_ACQUISITION, &whole.acquisition); }, {1, 1, X, X, X, X},
       Effect::None},
      {"FIR set-up", [&] { return system->Set(8, fir); }, {1, 1, X, X, X, X}, Effect::None},
      // No processing unit: an id the family does not know changes nothing once nothing runs.
      {"processing set-up", [&] { return system->Set(13, envelope); }, {1, 1, X, X, X, X}, Effect::None},
      {"calibrate", [&] { return system->Status(IOCTL_QV_CALIBRATE, nullptr, 0); }, {1, 1, X, X, X, X}, Effect::None},
      {"start", [&] { return action(IOCTL_QV_START_ACQUISITION); }, {1, 1, 1, 1, kFailed, 1}, Effect::Starts},
      {"force trigger", [&] { return action(IOCTL_QV_FORCE_TRIGGER); }, {1, 1, 1, 1, 1, 1}, Effect::None},
      {"stream start", [&] { return StartStream(); }, {1, 1, S, S, S, S}, Effect::None},
      {"stream stop", [&] { return system->Status(IOCTL_QV_STREAM_STOP, nullptr, 0); }, {1, 1, S, S, S, S}, Effect::None},
      {"programmed transfer", [&] { return Transfer(*system, 1, kProgrammed); }, {1, 1, X, X, X, S}, Effect::None},
      {"DMA transfer", [&] { return Transfer(*system, 1, 0); }, {1, 1, X, X, X, S}, Effect::None},
      {"add-on flash write", [&] { return system->Set(21, &addonFlash); }, {1, 1, X, X, X, X}, Effect::Reloads},
      {"base flash write", [&] { return system->Set(30, &baseFlash); }, {1, 1, X, X, X, X}, Effect::Reloads},
      {"abort", [&] { return action(IOCTL_QV_ABORT); }, {1, 1, 1, 1, 1, 1}, Effect::Ends},
      {"cleanup",
       [&] {
         const uint32_t handle = 0x40000;
         return system->Request(IOCTL_QV_SYSTEM_CLEANUP, &handle, sizeof handle, nullptr, 0) ? 1 : kFailed;
       },
       {1, 1, 1, 1, 1, 1},
       Effect::FreesOwner},
      // Joined systems and back: every board is a system of its own either way.
      {"regroup count",
       [&] {
         Client control(kControl);
         return control.Count(0).Count == 1 && control.Count(1).Count == 1 ? 1 : kFailed;
       },
       {1, 1, 1, 1, 1, 1},
       Effect::FreesOwner},
  };

  for (unsigned s = 0; s < kStates; ++s) {
    const auto state = static_cast<State>(s);
    for (const auto& r : requests) {
      SCOPED_TRACE(testing::Message() << r.name << " while " << kStateNames[s]);
      OwnerEvents events;
      std::unique_ptr<AsyncTransfer> queued;
      std::vector<uint8_t> queuedBytes;
      Enter(state, &events, &queued, &queuedBytes);
      if (HasFatalFailure()) return;
      events.Look();
      const bool triggerSeen = events.triggers > 0;
      events.Drain();
      const bool capturing = state == kArmed || state == kTriggered || state == kStreaming;
      const int32_t answer = r.send();
      EXPECT_EQ(answer, r.answers[s]);
      const bool took = answer == 1;
      events.Look();

      // The running work ends: the armed capture by its trigger, the triggered one once the board
      // reads idle, the stream by the abort, the queued transfer once the clock moves on.
      if (took && (r.effect == Effect::Reloads || r.effect == Effect::FreesOwner)) configured = false;
      if (took && r.effect == Effect::FreesOwner) Own();
      if (HasFatalFailure()) return;
      ASSERT_TRUE(host.control.Ok("model 0 capture busy normal"));
      if (state == kStreaming && !(took && (r.effect == Effect::Ends || r.effect == Effect::FreesOwner))) {
        ASSERT_TRUE(system->Action(IOCTL_QV_ABORT));
      }
      if (BoardCaptures()) {
        ASSERT_TRUE(system->Action(IOCTL_QV_FORCE_TRIGGER));
      }
      if (queued) {
        ASSERT_TRUE(CompleteQueued(host, queued->done)) << "the queued transfer ends";
        const bool aborted = took && (r.effect == Effect::Ends || r.effect == Effect::FreesOwner);
        EXPECT_EQ(AsyncTransferStatus(*system, 1), aborted ? QV_E_INVALID_STATE : 1);
        if (!aborted) ExpectSamples(queuedBytes, queued->result, 1);
        ASSERT_TRUE(host.control.Ok("model 0 dma rate 200000000"));
      }
      // The state word is what the board shows, once the end is polled.
      EXPECT_EQ(PolledState(*system), 0u);
      EXPECT_FALSE(BoardCaptures());
      // Each event once or not at all: a capture that ran, or ran anew, signals its end once and its
      // trigger once (the triggered state's came on the way there, the stream's maybe); none
      // without registrations.
      const bool registered = state != kEndUnpolled;
      const bool started = took && r.effect == Effect::Starts;
      const int triggers = registered && (state == kArmed || started || (state == kStreaming && !triggerSeen)) ? 1 : 0;
      const int ends = registered && (capturing || started) ? 1 : 0;
      events.Await(triggers, ends);
      EXPECT_EQ(events.triggers, triggers) << "trigger";
      EXPECT_EQ(events.ends, ends) << "end";

      // The next acquisition reads the board's pattern (the stream object gone first).
      EXPECT_EQ(system->Status(IOCTL_QV_STREAM_STOP, nullptr, 0), 1);
      if (!configured) Commit();
      ASSERT_TRUE(system->Action(IOCTL_QV_START_ACQUISITION));
      ASSERT_TRUE(system->Action(IOCTL_QV_FORCE_TRIGGER));
      ASSERT_EQ(PolledState(*system), 0u);
      for (const uint16_t channel : {1, 8}) EXPECT_EQ(Transfer(*system, channel, kProgrammed), 1) << channel;
      if (HasFatalFailure()) return;
    }
  }
}

}  // namespace
}  // namespace qv::kdrv::test::request_states
