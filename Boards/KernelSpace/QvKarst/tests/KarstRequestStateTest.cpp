// Every request an owner sends to QvKarstWdm against every state its system can be in, on a cabled
// two-board chain whose image 1 is the MinMax image: idle; armed; triggered (the master still
// busy); ended on the boards with no end interrupt to say so and no status asked since; an
// asynchronous transfer running on the master's board or on the slave's; the MinMax stream armed.
// Each cell answers the request's documented effect or refuses it with nothing changed (the
// running acquisition and transfer then end by themselves, with their events and the page's
// samples); afterwards the state word is what the boards show, each event came once or not at
// all, and the next acquisition delivers the page's samples on both boards.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "DriverHostTest.h"
#include "KarstClient.h"
#include "KarstPackage.h"
#include "QvSimKarst.h"
#include "QvSync.h"
#include "TestHost.h"

namespace qv::kdrv::test {
namespace request_states {

constexpr uint8_t kGuard = 0xAB;
constexpr uint32_t kProgrammed = 0x80000000;
constexpr int64_t kDepth = 4096, kSize = 8192;
// A transfer of a channel's first 1,024 samples: every cell reads several, in the thread tree too.
constexpr uint32_t kReadBytes = 2048;
// What a request that fails as a whole (no status word) answers here.
constexpr int32_t kRequestFailed = -1;

enum class State { kIdle, kArmed, kTriggered, kEndUnpolled, kTransferHere, kTransferThere, kStream };
// The states where the request meets nothing that runs (the thread tree leaves these out), and
// those where it comes beside an acquisition's interrupts and DPCs, a transfer or the stream.
constexpr State kAtRest[] = {State::kEndUnpolled, State::kIdle};
constexpr State kRunning[] = {State::kArmed, State::kTriggered, State::kTransferHere, State::kTransferThere, State::kStream};

const char* Name(State s) {
  switch (s) {
    case State::kIdle: return "idle";
    case State::kArmed: return "armed";
    case State::kTriggered: return "triggered";
    case State::kEndUnpolled: return "ended, not polled";
    case State::kTransferHere: return "transfer on this board";
    case State::kTransferThere: return "transfer on the other board";
    case State::kStream: return "stream running";
  }
  return "?";
}
bool Capturing(State s) { return s == State::kArmed || s == State::kTriggered || s == State::kStream; }
bool Transferring(State s) { return s == State::kTransferHere || s == State::kTransferThere; }

// What a request does to the work that runs when it comes, once it is taken.
enum class Effect {
  kNone,
  kArms,          // start: a new acquisition replaces the running one
  kTriggers,      // force trigger: the armed acquisition ends by itself at once
  kEnds,          // abort: the acquisition ends with its events, the transfer with a failure
  kEndsAndFrees,  // cleanup and regrouping: the same, and the system has no owner any more
  kReads,         // a transfer: the page's samples from the reported start
};

// The state in which a request is refused (its answer then), or taken (nullopt).
using Refusal = std::optional<int32_t> (*)(State);

std::optional<int32_t> WaitsForCaptureAndTransfer(State s) {
  return Capturing(s) || Transferring(s) ? std::optional(QV_E_ASYNC_PENDING) : std::nullopt;
}
std::optional<int32_t> NeverRefused(State) { return std::nullopt; }
std::optional<int32_t> StartRefusals(State s) { return Transferring(s) ? std::optional(kRequestFailed) : std::nullopt; }
std::optional<int32_t> TransferRefusals(State s) {
  if (s == State::kStream) return QV_E_INVALID_REQUEST;
  if (s == State::kArmed || s == State::kTriggered || s == State::kTransferHere) return QV_E_ASYNC_PENDING;
  return std::nullopt;
}
// Refused in every state: -50 while the capture or a transfer runs, else the record's own answer
// (the processing set-ups without their image's option, a flash range past the part).
template <int32_t kOwnAnswer>
std::optional<int32_t> WaitsElse(State s) {
  return WaitsForCaptureAndTransfer(s).value_or(kOwnAnswer);
}
std::optional<int32_t> StreamRefusals(State s) { return s == State::kStream ? std::optional(QV_E_INVALID_REQUEST) : std::nullopt; }

class KarstRequestStateTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(InstallFreshKarstPackage());
    std::string error;
    ASSERT_TRUE(host.Start("slot 0 Karst image1=0x131:0x4\nslot 1 Karst image1=0x131:0x4\ncable 0 1\n", "", &error))
        << error;
    for (const char* slot : {"0", "1"}) ASSERT_TRUE(Model(slot, "capture input off"));
    system = std::make_unique<Client>(kSystemDevice);
    overlapped = std::make_unique<Client>(kSystemDevice, os::FILE_FLAG_OVERLAPPED);
    ASSERT_NO_FATAL_FAILURE(TakeSystem(true));
  }
  void TearDown() override {
    overlapped.reset();
    system.reset();
    EXPECT_TRUE(host.Stop()) << host.Output();
    for (HANDLE event : {trigger, end, streamEvents[0], streamEvents[1], streamEvents[2]}) os::CloseHandle(event);
  }
  bool Model(const std::string& slot, const std::string& control) { return host.control.Ok("model " + slot + " " + control); }

  // The system initialised by this process, its trigger event registered (and its end event, or
  // the end interrupt stays masked), one 8,192-sample segment committed (the base image, dual
  // channel at 200 MS/s, no time-out: only a forced trigger ends it).
  void TakeSystem(bool endEvent) {
    Client control(kControlDevice);
    ASSERT_EQ(control.Count(0).Count, 1);
    ASSERT_EQ(system->Init(), 1);
    for (HANDLE event : {trigger, end}) os::ResetEvent(event);
    registeredEnd = endEvent;
    for (const auto& [type, event] : {std::pair{QVDRV_EVENT_TRIGGER, &trigger}, {QVDRV_EVENT_END_OF_ACQUISITION, &end}}) {
      if (type == QVDRV_EVENT_END_OF_ACQUISITION && !endEvent) continue;
      QVDRV_EVENT_REGISTRATION registration{type, 1, {}, event};
      ASSERT_EQ(system->Status(IOCTL_QV_REGISTER_EVENT, &registration, sizeof registration), 1);
    }
    ASSERT_EQ(Commit(0), 1);
  }
  int32_t Commit(uint32_t image) {
    QVACQUISITIONCONFIG acquisition{};
    EXPECT_EQ(system->Get(QV_PARAM_ACQUISITION, &acquisition), 1);
    acquisition.SampleRate = 200'000'000;
    acquisition.Mode = 2 | image;
    acquisition.SegmentCount = 1;
    // The MinMax image's segments hold no samples before the trigger.
    acquisition.Depth = kDepth;
    acquisition.SegmentSize = image ? kDepth : kSize;
    acquisition.TriggerTimeout = -1;
    SystemConfig config(acquisition, 4);
    return system->Set(QV_PARAM_SYSTEM_CONFIG, &config.record);
  }
  // The master's capture state as the model tells it (3 armed, 5 triggered, 6 finished).
  std::string Capture(unsigned slot) {
    std::string status;
    EXPECT_TRUE(host.control.Ok("model " + std::to_string(slot) + " status", &status));
    const size_t at = status.find("capture=");
    return at == std::string::npos ? status : status.substr(at + 8, 1);
  }
  bool Signalled(HANDLE event, uint32_t ms) { return os::WaitForSingleObject(event, ms) == os::WAIT_OBJECT_0; }
  // Forces the trigger until the board takes it (a slave just armed may not yet listen).
  void TriggerAndAwait() {
    ASSERT_TRUE(system->Action(IOCTL_QV_FORCE_TRIGGER));
    ASSERT_TRUE(Signalled(trigger, 5000)) << "the trigger event";
  }
  void AwaitFinished() {
    for (unsigned slot : {0u, 1u}) {
      std::string capture;
      for (int poll = 0; poll < 5000 && capture != "6"; ++poll) capture = Capture(slot);
      ASSERT_EQ(capture, "6") << "board " << slot << " finished";
    }
  }
  // One acquisition to its end, its events taken.
  void Acquire() {
    ASSERT_TRUE(system->Action(IOCTL_QV_START_ACQUISITION));
    ASSERT_NO_FATAL_FAILURE(TriggerAndAwait());
    if (registeredEnd) {
      ASSERT_TRUE(Signalled(end, 5000)) << "the end event";
    } else {
      ASSERT_NO_FATAL_FAILURE(AwaitFinished());
    }
    ASSERT_NO_FATAL_FAILURE(AwaitFinished());
  }
  // A channel's samples from the reported start are the page's (board = seed).
  static void ExpectPattern(const std::vector<uint8_t>& bytes, const OUT_PARAMS_TRANSFERDATA& r, uint16_t channel) {
    ASSERT_GT(r.ActualLength, 0);
    ASSERT_LE(static_cast<uint64_t>(r.ActualLength) * 2, bytes.size());
    for (int64_t i = 0; i < r.ActualLength; ++i) {
      uint16_t sample;
      std::memcpy(&sample, &bytes[2 * i], 2);
      ASSERT_EQ(sample, sim::karst::Sample((channel - 1) / 2, 12, (channel - 1) % 2 + 1, 1, r.ActualStart + i))
          << "channel " << channel << " sample " << i;
    }
  }
  void ExpectChannelsRead() {
    for (const uint16_t channel : {1, 4}) {
      for (const uint32_t mode : {0u, kProgrammed}) {
        std::vector<uint8_t> bytes(kReadBytes, kGuard);
        const Outcome o = SendTransfer(*system, channel, mode, 1, -kSize, kReadBytes, &bytes);
        ASSERT_EQ(o.status, 1) << "channel " << channel << " mode " << std::hex << mode;
        // From the first sample written before the trigger, which came when it was forced.
        ASSERT_GE(o.result.ActualStart, kDepth - kSize);
        ASSERT_NO_FATAL_FAILURE(ExpectPattern(bytes, o.result, channel));
      }
    }
  }

  // The state made: running work as it says, the events of its making taken.
  void Establish(State s) {
    switch (s) {
      case State::kIdle:
        break;
      case State::kArmed:
        ASSERT_TRUE(system->Action(IOCTL_QV_START_ACQUISITION));
        break;
      case State::kTriggered:
        ASSERT_TRUE(Model("0", "capture busy stuck"));
        ASSERT_TRUE(system->Action(IOCTL_QV_START_ACQUISITION));
        ASSERT_NO_FATAL_FAILURE(TriggerAndAwait());
        break;
      case State::kEndUnpolled:
        ASSERT_TRUE(system->Action(IOCTL_QV_START_ACQUISITION));
        ASSERT_NO_FATAL_FAILURE(TriggerAndAwait());
        ASSERT_NO_FATAL_FAILURE(AwaitFinished());
        break;
      case State::kTransferHere:
      case State::kTransferThere: {
        // A part of the transfer takes seconds of the clock: it runs until the clock is moved on.
        transferChannel = s == State::kTransferHere ? 1 : 3;
        const std::string slot = s == State::kTransferHere ? "0" : "1";
        ASSERT_TRUE(Model(slot, "dma rate 1000"));
        transferBytes.assign(kReadBytes, kGuard);
        running = std::make_unique<AsyncTransfer>(*overlapped, transferChannel, -kSize, transferBytes);
        ASSERT_EQ(running->error, os::ERROR_IO_PENDING);
        ASSERT_TRUE(Model(slot, "dma rate 100000000"));
        break;
      }
      case State::kStream: {
        // The MinMax image is committed on the stream's ring.
        ASSERT_EQ(SendStreamStart(), 1);
        ASSERT_EQ(Commit(QV_MODE_FLASH_IMAGE_1), 1);
        ASSERT_TRUE(system->Action(IOCTL_QV_START_ACQUISITION));
        break;
      }
    }
  }


 public:
  // The cell's request sent: its answer.
  struct Row {
    const char* name;
    Refusal refused;
    Effect effect;
    int32_t (KarstRequestStateTest::*send)();
  };
  int32_t SendCommit() { return Commit(0); }
  int32_t SendChannels() {
    struct {
      uint32_t count;
      QVCHANNELCONFIG rows[1];
    } channels{1, {{32, 1, 1, 1000, 50, 0, 0, 0}}};
    return system->Set(QV_PARAM_CHANNELS, &channels);
  }
  int32_t SendTriggers() {
    struct {
      uint32_t count;
      QVTRIGGERCONFIG rows[1];
    } triggers{1, {{48, 1, 1, 10, 1, 1, 2000, 50, {}}}};
    return system->Set(QV_PARAM_TRIGGERS, &triggers);
  }
  int32_t SendFir() {
    struct {
      uint32_t size, enable, orderFlag, factor;
      int16_t coefficients[20];
    } fir{56, 1, 0, 4, {}};
    return system->Set(8, &fir);
  }
  int32_t SendFftControl() {
    FftControlRecord control{0, 1, 0, 0, 0};
    return system->Set(14, &control);
  }
  int32_t SendCalibrate() { return system->Status(IOCTL_QV_CALIBRATE, nullptr, 0); }
  int32_t Act(uint32_t code) { return system->Action(code) ? 1 : kRequestFailed; }
  int32_t SendStart() { return Act(IOCTL_QV_START_ACQUISITION); }
  int32_t SendForceTrigger() { return Act(IOCTL_QV_FORCE_TRIGGER); }
  int32_t SendAbort() { return Act(IOCTL_QV_ABORT); }
  int32_t SendCleanup() { return Act(IOCTL_QV_SYSTEM_CLEANUP); }
  int32_t SendStreamStart() {
    QVDRV_STREAM_START_REQUEST start{streamEvents[0], streamEvents[1], streamEvents[2], 4, 1, 0};
    return system->Status(IOCTL_QV_STREAM_START, &start, sizeof start);
  }
  int32_t SendStreamStop() { return system->Status(IOCTL_QV_STREAM_STOP, nullptr, 0); }
  int32_t SendTransferOfMode(uint32_t mode) {
    cellBytes.assign(kReadBytes, kGuard);
    const Outcome o = SendTransfer(*system, 1, mode, 1, -kSize, kReadBytes, &cellBytes);
    cellResult = o.result;
    return o.sent ? o.status : kRequestFailed;
  }
  int32_t SendDmaTransfer() { return SendTransferOfMode(0); }
  int32_t SendProgrammedTransfer() { return SendTransferOfMode(kProgrammed); }
  int32_t SendFlashWrite(uint32_t id, uint32_t offset) {
    uint8_t data[16] = {1, 2, 3, 4};
    QVDRV_FLASH_REQUEST write{sizeof write, sizeof data, offset, 0, data};
    return system->Set(id, &write);
  }
  int32_t SendBaseFlashWrite() { return SendFlashWrite(30, 0x3F0000); }
  // A range past the part: a write the add-on's flash would take costs seconds of its ports in the
  // thread tree, and whether it waits for the capture is judged first all the same.
  int32_t SendAddonFlashWrite() { return SendFlashWrite(21, 0x3FFFF8); }
  int32_t SendRegroup() {
    Client control(kControlDevice);
    const QVDRV_SYSTEM_COUNT_OUT count = control.Count(1);
    const QVDRV_SYSTEM_COUNT_OUT joined = control.Count(0);
    EXPECT_EQ(joined.Status, 1);
    EXPECT_EQ(joined.Count, 1u);
    return count.Status == 1 && joined.Count == 1 ? 1 : count.Status;
  }

 protected:
  // After the cell: the state word as the boards show it, the running work ended as the request
  // leaves it, each event once or not at all.
  void Settle(State s, const Row& row, bool taken) {
    const bool frees = taken && row.effect == Effect::kEndsAndFrees;
    const bool ends = frees || (taken && row.effect == Effect::kEnds);
    const bool arms = taken && row.effect == Effect::kArms;
    // An armed acquisition triggered by the request ends by itself: seen once it has.
    if (taken && row.effect == Effect::kTriggers && (s == State::kArmed || s == State::kStream)) {
      EXPECT_TRUE(Signalled(trigger, 5000)) << "the trigger event";
      EXPECT_TRUE(Signalled(end, 5000)) << "the end event";
    }
    const uint32_t word = SystemState(*system);
    const std::string board = Capture(0);
    if (Transferring(s) && !ends) {
      EXPECT_EQ(word, 3u);
    } else if (word == 1) {
      EXPECT_FALSE(ends);
      EXPECT_EQ(board, "3") << "armed, as the word says";
    } else if (word == 2) {
      // Triggered: capturing, or finished while its capture status still reads busy.
      EXPECT_FALSE(ends);
      EXPECT_TRUE(board == "5" || board == "6") << "triggered, as the word says: " << board;
    } else {
      EXPECT_EQ(word, 0u);
      EXPECT_NE(board, "3") << "idle, not armed";
      EXPECT_NE(board, "5") << "idle, not capturing";
    }
    // The running transfer: ended by the request, or done by itself with the page's samples.
    if (running) {
      ASSERT_TRUE(host.control.Ok("clock-advance 400000000"));
      ASSERT_TRUE(Signalled(running->done, 5000)) << "the transfer completes";
      QVDRV_ASYNC_TRANSFER_RESULT result{};
      ASSERT_TRUE(system->Request(IOCTL_QV_GET_ASYNC_TRANSFER_RESULT, &transferChannel, sizeof transferChannel, &result,
                                  sizeof result));
      if (ends) {
        EXPECT_LT(result.Status, 0) << "ended by the request";
      } else {
        EXPECT_EQ(result.Status, 1);
        EXPECT_NO_FATAL_FAILURE(ExpectPattern(transferBytes, running->result, transferChannel));
      }
      running.reset();
    }
    // The running acquisition ends by itself: its trigger (unless the state's making took it) and
    // its end come once each.
    ASSERT_TRUE(Model("0", "capture busy normal"));
    if (word == 1) {
      ASSERT_TRUE(system->Action(IOCTL_QV_FORCE_TRIGGER));
    }
    const bool acquisition = Capturing(s) || arms;
    const bool triggered = taken && row.effect == Effect::kTriggers;
    if ((s == State::kArmed || s == State::kStream || arms) && !triggered) {
      EXPECT_TRUE(Signalled(trigger, 5000)) << "the trigger event";
    }
    if (acquisition && registeredEnd && !(triggered && s != State::kTriggered)) {
      EXPECT_TRUE(Signalled(end, 5000)) << "the end event";
    }
    EXPECT_FALSE(Signalled(trigger, 0)) << "the trigger event once";
    EXPECT_FALSE(Signalled(end, 0)) << "the end event once";
    uint32_t idle = 9;
    for (int poll = 0; poll < 5000 && idle != 0; ++poll) idle = SystemState(*system);
    EXPECT_EQ(idle, 0u);
    // Back to the base image and to an owner with the events the next cell needs.
    if (s == State::kStream && !frees) {
      ASSERT_EQ(Commit(0), 1);
      ASSERT_EQ(SendStreamStop(), 1);
    }
    if (frees) {
      ASSERT_NO_FATAL_FAILURE(TakeSystem(registeredEnd));
    }
  }
  // The captures a board armed since it was built.
  uint64_t Acquisitions(unsigned slot) {
    std::string reply;
    EXPECT_TRUE(host.control.Ok("model " + std::to_string(slot) + " acquisitions", &reply));
    return std::stoull(reply.substr(reply.find_last_of(' ') + 1));
  }

  // Every request in each of the states.
  void Table(std::span<const State> states);

  kernelhost::test::TestHost host;
  std::unique_ptr<Client> system, overlapped;
  HANDLE trigger = os::CreateEvent(false, false), end = os::CreateEvent(false, false);
  HANDLE streamEvents[3] = {os::CreateEvent(true, false), os::CreateEvent(true, false), os::CreateEvent(true, false)};
  bool registeredEnd = true;
  uint16_t transferChannel = 1;
  std::vector<uint8_t> transferBytes, cellBytes;
  std::unique_ptr<AsyncTransfer> running;
  OUT_PARAMS_TRANSFERDATA cellResult{};
};

void KarstRequestStateTest::Table(std::span<const State> states) {
  using T = KarstRequestStateTest;
  const Row rows[] = {
      {"commit", WaitsForCaptureAndTransfer, Effect::kNone, &T::SendCommit},
      {"channel records", WaitsForCaptureAndTransfer, Effect::kNone, &T::SendChannels},
      {"trigger records", WaitsForCaptureAndTransfer, Effect::kNone, &T::SendTriggers},
      {"FIR set-up", WaitsElse<QV_E_INVALID_REQUEST>, Effect::kNone, &T::SendFir},
      {"FFT control", WaitsElse<QV_E_INVALID_REQUEST>, Effect::kNone, &T::SendFftControl},
      {"calibrate", WaitsForCaptureAndTransfer, Effect::kNone, &T::SendCalibrate},
      {"start", StartRefusals, Effect::kArms, &T::SendStart},
      {"force trigger", NeverRefused, Effect::kTriggers, &T::SendForceTrigger},
      {"stream start", StreamRefusals, Effect::kNone, &T::SendStreamStart},
      {"stream stop", StreamRefusals, Effect::kNone, &T::SendStreamStop},
      {"DMA transfer", TransferRefusals, Effect::kReads, &T::SendDmaTransfer},
      {"programmed transfer", TransferRefusals, Effect::kReads, &T::SendProgrammedTransfer},
      {"base flash write", WaitsForCaptureAndTransfer, Effect::kNone, &T::SendBaseFlashWrite},
      {"add-on flash write", WaitsElse<QV_E_INVALID_POINTER>, Effect::kNone, &T::SendAddonFlashWrite},
      {"abort", NeverRefused, Effect::kEnds, &T::SendAbort},
      {"cleanup", NeverRefused, Effect::kEndsAndFrees, &T::SendCleanup},
      {"regrouping count", NeverRefused, Effect::kEndsAndFrees, &T::SendRegroup},
  };
  for (const State s : states) {
    // Without an end event only a status request can see an acquisition's end.
    if (registeredEnd != (s != State::kEndUnpolled)) {
      ASSERT_EQ(SendCleanup(), 1);
      ASSERT_NO_FATAL_FAILURE(TakeSystem(s != State::kEndUnpolled));
    }
    for (const Row& row : rows) {
      SCOPED_TRACE(testing::Message() << row.name << " while " << Name(s));
      ASSERT_NO_FATAL_FAILURE(Establish(s));
      const uint64_t armed[2] = {Acquisitions(0), Acquisitions(1)};
      const int32_t answer = (this->*row.send)();
      const std::optional<int32_t> refusal = row.refused(s);
      if (refusal) {
        EXPECT_EQ(answer, *refusal);
        EXPECT_EQ(Acquisitions(0), armed[0]) << "nothing armed";
        EXPECT_EQ(Acquisitions(1), armed[1]) << "nothing armed";
        if (row.effect == Effect::kReads) {
          EXPECT_EQ(cellBytes, std::vector<uint8_t>(kReadBytes, kGuard)) << "nothing read";
        }
      } else if (row.effect == Effect::kReads) {
        ASSERT_EQ(answer, 1);
        ASSERT_NO_FATAL_FAILURE(ExpectPattern(cellBytes, cellResult, 1));
      } else {
        EXPECT_EQ(answer, 1);
      }
      ASSERT_NO_FATAL_FAILURE(Settle(s, row, !refusal));
      ASSERT_NO_FATAL_FAILURE(Acquire());
      ASSERT_NO_FATAL_FAILURE(ExpectChannelsRead());
    }
  }
}

TEST_F(KarstRequestStateTest, EveryRequestWhileTheChainRestsIsTakenOrRefusedWithNothingChanged) { Table(kAtRest); }
TEST_F(KarstRequestStateTest, EveryRequestWhileTheChainRunsIsTakenOrRefusedWithNothingChanged) { Table(kRunning); }

}  // namespace request_states
}  // namespace qv::kdrv::test
