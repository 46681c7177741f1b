// Every request the owner of a high-speed chain can send, in every state its acquisition, its
// transfers and its stream can be in, on a chain of two boards in the kernel host. Each cell either
// refuses the request with nothing changed (the running acquisition or transfer then ends with its
// own events and the board's samples) or has the request's effect; afterwards the state word is what
// the boards show, each event came once or not at all, and the next acquisition reads the board's
// pattern (docs/sim/Quenda.md).
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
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
constexpr uint32_t kProgrammed = 0x80000000;
constexpr int64_t kDepth = 4096, kSegmentSize = 8192;
// A request that failed as a request (the driver's NT status): a start while a transfer runs.
constexpr int32_t kFailed = 0x7FFFFFFF;
constexpr int32_t kBusy = QV_E_ASYNC_PENDING;
// The queued transfers' bytes and the DMA rate that keeps them queued until the test moves the
// clock on (16 s of virtual time).
constexpr uint32_t kQueuedBytes = 16384;
constexpr const char* kSlowDma = "dma rate 1024";

enum State : unsigned { kEndUnpolled, kIdle, kArmed, kTriggered, kTransferHere, kTransferOther, kStreaming, kStates };
constexpr const char* kStateNames[kStates] = {"end not yet polled", "idle", "armed", "triggered",
                                              "transfer queued on this board", "transfer queued on the other board",
                                              "stream running"};

// What a request that was taken does beyond its answer, for the cell's checks.
enum class Effect {
  None,
  Starts,      // arms a new acquisition
  Reloads,     // loads the board's image or add-on again (the flash writes): the next capture commits again
  Ends,        // ends the acquisition and the transfers (abort)
  FreesOwner,  // ends them too, and the owner lets go (cleanup, regrouping): it initialises again
};

// A chain of two boards whose image 1 streams segment headers and image 2 is the FIR image; the
// channel trigger never fires (only a forced one or the time-out), and the chain is not aligned
// (no alignment capture in every commit and initialisation).
class QuendaRequestStateTest : public QuendaHostTest {
 protected:
  std::string Machine() const override {
    return "slot 0 Quenda trigger_period=0 image1=0x20305:0x4 image2=0x20105:0x1\n"
           "slot 1 Quenda trigger_period=0 image1=0x20305:0x4 image2=0x20105:0x1\ncable 0 1\n";
  }
  bool InstallPackage() override {
    return QuendaHostTest::InstallPackage() && SetServiceParameter("QvQuenda", "NeverCalibrateMs", 1);
  }
  void SetUp() override {
    QuendaHostTest::SetUp();
    if (HasFatalFailure()) return;
    system = std::make_unique<Client>(kMaster);
    overlapped = std::make_unique<Client>(kMaster, os::FILE_FLAG_OVERLAPPED);
    Own();
  }
  void TearDown() override {
    overlapped.reset();
    system.reset();
    for (HANDLE event : streamEvents) os::CloseHandle(event);
    QuendaHostTest::TearDown();
  }

  void Own() {
    ASSERT_EQ(system->Count(0).Count, 1);
    ASSERT_EQ(system->Init(), 1);
  }
  // One segment on the FIR image that waits for its trigger (no time-out); or the segment-header
  // image streaming segments until the abort, each on its forced trigger.
  static QVACQUISITIONCONFIG Acquisition(bool streaming) {
    QVACQUISITIONCONFIG a{};
    a.Size = sizeof a;
    a.SampleRate = 500'000'000;
    a.Mode = 2 | (streaming ? QV_MODE_FLASH_IMAGE_1 : QV_MODE_FLASH_IMAGE_2);
    a.SegmentCount = streaming ? 0x2000000 : 1;
    a.Depth = kDepth;
    a.SegmentSize = streaming ? kDepth : kSegmentSize;
    a.TriggerTimeout = -1;
    return a;
  }
  void Commit(bool streaming = false) {
    SystemConfig config(Acquisition(streaming), 4);
    ASSERT_EQ(system->Set(QV_PARAM_SYSTEM_CONFIG, &config.record), 1);
    // The table's configuration is in force until a cell changes or reloads it.
    configured = !streaming;
  }
  bool BoardsCapture() {
    for (unsigned slot = 0; slot < 2; ++slot) {
      const int state = BoardCaptureState(host, slot);
      if (state == kBoardWaiting || state == kBoardTriggered) return true;
    }
    return false;
  }
  void Model(const std::string& control) {
    ASSERT_TRUE(host.control.Ok("model 0 " + control));
    ASSERT_TRUE(host.control.Ok("model 1 " + control));
  }
  // The samples of a channel's read from before the trigger are the pattern of its board (board 1
  // for channels 1 and 2, channel 1 of a board its input 2).
  void ExpectPattern(uint16_t channel, uint32_t mode) {
    std::vector<uint8_t> bytes(512);
    const Outcome o = SendTransfer(*system, channel, mode, 1, -256, 512, &bytes);
    ASSERT_EQ(o.status, 1) << "channel " << channel;
    ExpectSamples(bytes, o.result, channel);
  }
  static void ExpectSamples(const std::vector<uint8_t>& bytes, const OUT_PARAMS_TRANSFERDATA& result, uint16_t channel) {
    ASSERT_GT(result.ActualLength, 0);
    const uint32_t board = (channel - 1u) / 2;
    const unsigned input = channel % 2 ? 2 : 1;
    for (int64_t i = 0; i < std::min<int64_t>(result.ActualLength, bytes.size()); ++i) {
      ASSERT_EQ(bytes[i], sim::quenda::Sample(board, input, 1, result.ActualStart + i)) << "channel " << channel << " sample " << i;
    }
  }

  // Brings the chain to the state, its events registered (none for an end that is to stay
  // unpolled); the queued transfer of a transfer state.
  void Enter(State state, OwnerEvents* events, std::unique_ptr<AsyncTransfer>* queued, std::vector<uint8_t>* bytes) {
    // The streaming image needs the stream's ring before its commit.
    if (state != kStreaming && !configured) Commit();
    if (HasFatalFailure()) return;
    if (state != kEndUnpolled) {
      ASSERT_TRUE(events->Register(*system));
    }
    switch (state) {
      case kEndUnpolled:
        // Neither the trigger nor the end has an interrupt: the state word stays as the start left
        // it while the boards finish.
        ASSERT_TRUE(system->Action(IOCTL_QV_START_ACQUISITION));
        ASSERT_TRUE(system->Action(IOCTL_QV_FORCE_TRIGGER));
        ASSERT_TRUE(WaitBoardCapture(host, 0, kBoardFinished));
        ASSERT_TRUE(WaitBoardCapture(host, 1, kBoardFinished));
        break;
      case kIdle:
        break;
      case kArmed:
        ASSERT_TRUE(system->Action(IOCTL_QV_START_ACQUISITION));
        ASSERT_TRUE(WaitBoardCapture(host, 0, kBoardWaiting));
        break;
      case kTriggered:
        // The boards keep reading busy after their segment: the end waits for them.
        Model("capture busy stuck");
        ASSERT_TRUE(system->Action(IOCTL_QV_START_ACQUISITION));
        ASSERT_TRUE(system->Action(IOCTL_QV_FORCE_TRIGGER));
        ASSERT_EQ(os::WaitForSingleObject(events->trigger, 5000), os::WAIT_OBJECT_0);
        break;
      case kTransferHere:
      case kTransferOther: {
        ASSERT_TRUE(system->Action(IOCTL_QV_START_ACQUISITION));
        ASSERT_TRUE(system->Action(IOCTL_QV_FORCE_TRIGGER));
        ASSERT_EQ(os::WaitForSingleObject(events->end, 5000), os::WAIT_OBJECT_0);
        const unsigned slot = state == kTransferHere ? 0 : 1;
        ASSERT_TRUE(host.control.Ok("model " + std::to_string(slot) + " " + kSlowDma));
        bytes->assign(kQueuedBytes, 0);
        *queued = std::make_unique<AsyncTransfer>(*overlapped, state == kTransferHere ? 1 : 3, -kDepth, *bytes);
        ASSERT_EQ((*queued)->error, os::ERROR_IO_PENDING);
        ASSERT_EQ(SystemState(*system), 3u);
        break;
      }
      case kStreaming: {
        QVDRV_STREAM_START_REQUEST start{streamEvents[0], streamEvents[1], streamEvents[2], 4, 1, 0};
        ASSERT_EQ(system->Status(IOCTL_QV_STREAM_START, &start, sizeof start), 1);
        Commit(true);
        // Its first segment's header arrives; the stream then waits for the next trigger.
        ASSERT_TRUE(system->Action(IOCTL_QV_START_ACQUISITION));
        ASSERT_TRUE(system->Action(IOCTL_QV_FORCE_TRIGGER));
        ASSERT_EQ(os::WaitForSingleObject(streamEvents[0], 5000), os::WAIT_OBJECT_0) << "headers stream";
        // Its trigger is signalled once the DPC sees it, which a stream armed again at once may
        // leave to the end.
        break;
      }
      default:
        break;
    }
  }

  std::unique_ptr<Client> system, overlapped;
  bool configured = false;
  HANDLE streamEvents[3] = {os::CreateEvent(true, false), os::CreateEvent(true, false), os::CreateEvent(true, false)};
};

TEST_F(QuendaRequestStateTest, EveryRequestInEveryState) {
  // The cells' requests: each answers its status word (kFailed when the request itself failed).
  SystemConfig whole(Acquisition(false), 4);
  uint32_t fir[14] = {56, 0, 0, 4};
  uint32_t envelope[8] = {32};
  uint8_t flashBytes[8] = {1, 2, 3, 4, 5, 6, 7, 8};
  QVDRV_FLASH_REQUEST addonFlash{sizeof addonFlash, sizeof flashBytes, 0x600000, 0, flashBytes};
  QVDRV_FLASH_REQUEST baseFlash{sizeof baseFlash, sizeof flashBytes, 0x3F0000, 0, flashBytes};
  auto action = [this](uint32_t code) { return system->Action(code) ? 1 : kFailed; };
  auto transfer = [this](uint32_t mode) {
    std::vector<uint8_t> bytes(512);
    const Outcome o = SendTransfer(*system, 1, mode, 1, -256, 512, &bytes);
    if (o.status == 1) ExpectSamples(bytes, o.result, 1);
    return o.sent ? o.status : kFailed;
  };
  constexpr int32_t X = kBusy;
  const struct {
    const char* name;
    std::function<int32_t()> send;
    int32_t answers[kStates];  // end unpolled, idle, armed, triggered, transfer here, other board, streaming
    Effect effect;
  } requests[] = {
      {"commit", [&] { return system->Set(QV_PARAM_SYSTEM_CONFIG, &whole.record); }, {1, 1, X, X, X, X, X}, Effect::None},
      {"channel records", [&] { return system->Set(QV_PARAM_CHANNELS, &whole.channels); }, {1, 1, X, X, X, X, X}, Effect::None},
      {"trigger records", [&] { return system->Set(QV_PARAM_TRIGGERS, &whole.triggers); }, {1, 1, X, X, X, X, X}, Effect::None},
      {"acquisition record", [&] { return system->Set(QV_PARAM_ACQUISITION, &whole.acquisition); }, {1, 1, X, X, X, X, X},
       Effect::None},
      {"FIR set-up", [&] { return system->Set(8, fir); }, {1, 1, X, X, X, X, X}, Effect::None},
      // No processing unit: -47 once nothing runs.
      {"processing set-up", [&] { return system->Set(13, envelope); }, {-47, -47, X, X, X, X, X}, Effect::None},
      // The boards calibrate within the commit.
      {"calibrate", [&] { return system->Status(IOCTL_QV_CALIBRATE, nullptr, 0); }, {1, 1, 1, 1, 1, 1, 1}, Effect::None},
      {"start", [&] { return action(IOCTL_QV_START_ACQUISITION); }, {1, 1, 1, 1, kFailed, kFailed, 1}, Effect::Starts},
      {"force trigger", [&] { return action(IOCTL_QV_FORCE_TRIGGER); }, {1, 1, 1, 1, 1, 1, 1}, Effect::None},
      // A ring beside another image's capture; the segment-header image's stream keeps its own.
      {"stream start",
       [&] {
         QVDRV_STREAM_START_REQUEST start{streamEvents[0], streamEvents[1], streamEvents[2], 4, 1, 0};
         return system->Status(IOCTL_QV_STREAM_START, &start, sizeof start);
       },
       {1, 1, 1, 1, 1, 1, QV_E_INVALID_REQUEST},
       Effect::None},
      {"stream stop", [&] { return system->Status(IOCTL_QV_STREAM_STOP, nullptr, 0); },
       {1, 1, 1, 1, 1, 1, QV_E_INVALID_REQUEST}, Effect::None},
      // The read of this board waits for its queued one; the other board's does not.
      {"programmed transfer", [&] { return transfer(kProgrammed); }, {1, 1, X, X, X, 1, QV_E_INVALID_REQUEST}, Effect::None},
      {"DMA transfer", [&] { return transfer(0); }, {1, 1, X, X, X, 1, QV_E_INVALID_REQUEST}, Effect::None},
      {"add-on flash write", [&] { return system->Set(21, &addonFlash); }, {1, 1, X, X, X, X, X}, Effect::Reloads},
      {"base flash write", [&] { return system->Set(30, &baseFlash); }, {1, 1, X, X, X, X, X}, Effect::Reloads},
      {"abort", [&] { return action(IOCTL_QV_ABORT); }, {1, 1, 1, 1, 1, 1, 1}, Effect::Ends},
      {"cleanup",
       [&] {
         const uint32_t handle = 0x50000;
         return system->Request(IOCTL_QV_SYSTEM_CLEANUP, &handle, sizeof handle, nullptr, 0) ? 1 : kFailed;
       },
       {1, 1, 1, 1, 1, 1, 1},
       Effect::FreesOwner},
      {"regroup count",
       [&] {
         Client control(kControl);
         return control.Count(1).Count == 2 && control.Count(0).Count == 1 ? 1 : kFailed;
       },
       {1, 1, 1, 1, 1, 1, 1},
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

      // The running work ends: the armed capture by its trigger, the triggered one once the boards
      // read idle, the stream by the abort, a queued transfer once the clock moves on.
      if (took && (r.effect == Effect::Reloads || r.effect == Effect::FreesOwner)) configured = false;
      if (took && r.effect == Effect::FreesOwner) Own();
      if (HasFatalFailure()) return;
      Model("capture busy normal");
      if (state == kStreaming && !(took && (r.effect == Effect::Ends || r.effect == Effect::FreesOwner))) {
        ASSERT_TRUE(system->Action(IOCTL_QV_ABORT));
      }
      if (BoardsCapture()) {
        ASSERT_TRUE(system->Action(IOCTL_QV_FORCE_TRIGGER));
      }
      if (queued) {
        ASSERT_TRUE(CompleteQueued(host, queued->done)) << "the queued transfer ends";
        const bool aborted = took && (r.effect == Effect::Ends || r.effect == Effect::FreesOwner);
        EXPECT_EQ(AsyncTransferStatus(*system, state == kTransferHere ? 1 : 3), aborted ? QV_E_INVALID_STATE : 1);
        if (!aborted) ExpectSamples(queuedBytes, queued->result, state == kTransferHere ? 1 : 3);
        Model("dma rate 200000000");
      }
      // The state word is what the boards show, once the end is polled.
      EXPECT_EQ(PolledState(*system), 0u);
      EXPECT_FALSE(BoardsCapture());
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

      // The next acquisition reads the boards' pattern (the stream's ring gone once its image is).
      if (!configured) Commit();
      EXPECT_EQ(system->Status(IOCTL_QV_STREAM_STOP, nullptr, 0), 1);
      ASSERT_TRUE(system->Action(IOCTL_QV_START_ACQUISITION));
      ASSERT_TRUE(system->Action(IOCTL_QV_FORCE_TRIGGER));
      ASSERT_EQ(PolledState(*system), 0u);
      ASSERT_TRUE(WaitBoardCapture(host, 1, kBoardFinished));
      for (const uint16_t channel : {1, 3}) ExpectPattern(channel, kProgrammed);
      if (HasFatalFailure()) return;
    }
  }
}

}  // namespace
}  // namespace qv::kdrv::test::request_states
