// What the tables of an owner's requests by the state of its system share, in the kernel host on
// simulated new-generation boards: the owner's trigger and end events and whether each was
// signalled since the last look (a test that looks after every step it takes tells an event
// signalled twice from one signalled once, as long as the two signals fall into different steps),
// a board's capture as its model tells it, the state word once the end is polled, a queued
// transfer brought to its end by moving the virtual clock on, and the course of every cell.
#pragma once

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "DriverHostTest.h"
#include "KarstClient.h"
#include "QvDriverIoctl.h"
#include "QvSync.h"
#include "TestHost.h"

namespace qv::kdrv::test {

struct OwnerEvents {
  OwnerEvents() = default;
  OwnerEvents(const OwnerEvents&) = delete;
  OwnerEvents& operator=(const OwnerEvents&) = delete;
  ~OwnerEvents() {
    os::CloseHandle(trigger);
    os::CloseHandle(end);
  }
  // Both events registered on the client's system (each replaces the one registered before).
  template <class Client>
  bool Register(Client& system) {
    QVDRV_EVENT_REGISTRATION onTrigger{QVDRV_EVENT_TRIGGER, 1, {}, &trigger};
    QVDRV_EVENT_REGISTRATION onEnd{QVDRV_EVENT_END_OF_ACQUISITION, 1, {}, &end};
    return system.Status(IOCTL_QV_REGISTER_EVENT, &onTrigger, sizeof onTrigger) == 1 &&
           system.Status(IOCTL_QV_REGISTER_EVENT, &onEnd, sizeof onEnd) == 1;
  }
  // Takes what each event shows now into its count.
  void Look() {
    if (os::WaitForSingleObject(trigger, 0) == os::WAIT_OBJECT_0) ++triggers;
    if (os::WaitForSingleObject(end, 0) == os::WAIT_OBJECT_0) ++ends;
  }
  // Waits (a bounded while) for the signals a step is to bring that the counts lack, then looks
  // once more: a DPC may signal after the status request saw the end.
  void Await(int wantedTriggers, int wantedEnds) {
    if (triggers < wantedTriggers && os::WaitForSingleObject(trigger, 5000) == os::WAIT_OBJECT_0) ++triggers;
    if (ends < wantedEnds && os::WaitForSingleObject(end, 5000) == os::WAIT_OBJECT_0) ++ends;
    Look();
  }
  // Forgets every signal so far.
  void Drain() {
    Look();
    triggers = ends = 0;
  }

  HANDLE trigger = os::CreateEvent(false, false);
  HANDLE end = os::CreateEvent(false, false);
  int triggers = 0, ends = 0;
};

// The capture engine's state of a board as its model tells it.
enum BoardCapture : int { kBoardIdle = 0, kBoardWaiting = 3, kBoardTriggered = 5, kBoardFinished = 6, kBoardUnknown = -1 };

inline int BoardCaptureState(kernelhost::test::TestHost& host, unsigned slot) {
  std::string status;
  if (!host.control.Ok("model " + std::to_string(slot) + " status", &status)) return kBoardUnknown;
  const size_t at = status.find("capture=");
  return at == std::string::npos ? kBoardUnknown : std::stoi(status.substr(at + 8));
}

// Waits (a bounded while) for a board's capture to reach a state.
inline bool WaitBoardCapture(kernelhost::test::TestHost& host, unsigned slot, int wanted) {
  for (int poll = 0; poll < 5000; ++poll) {
    if (BoardCaptureState(host, slot) == wanted) return true;
  }
  return false;
}

// The state word the status request answers once it has seen the end (9: the request failed).
template <class Client>
uint32_t PolledState(Client& system) {
  uint32_t state = 9;
  for (int poll = 0; poll < 5000 && state != 0; ++poll) {
    state = 9;
    system.Request(IOCTL_QV_GET_ACQUISITION_STATUS, nullptr, 0, &state, sizeof state);
  }
  return state;
}

// The status of the last transfer of a channel's board (9: the request failed).
template <class Client>
int32_t AsyncTransferStatus(Client& system, uint16_t channel) {
  QVDRV_ASYNC_TRANSFER_RESULT result{};
  result.Status = 9;
  system.Request(IOCTL_QV_GET_ASYNC_TRANSFER_RESULT, &channel, sizeof channel, &result, sizeof result);
  return result.Status;
}

// Moves the virtual clock on, a minute a step, until the queued transfer's request completes (its
// DMA, in one part or several, finishes on the clock); whether it did.
inline bool CompleteQueued(kernelhost::test::TestHost& host, HANDLE done) {
  for (int step = 0; step < 20; ++step) {
    if (!host.control.Ok("clock-advance 600000000")) return false;
    if (os::WaitForSingleObject(done, 500) == os::WAIT_OBJECT_0) return true;
  }
  return false;
}

// The states a family's table meets its requests in (a family lists those its systems have).
enum class CellState { EndUnpolled, Idle, Armed, Triggered, TransferHere, TransferOther, Streaming };

// A state's name in a test's name.
inline std::string CellStateToken(const testing::TestParamInfo<CellState>& info) {
  static const char* const kTokens[] = {"EndUnpolled", "Idle", "Armed", "Triggered", "TransferHere", "TransferOther", "Streaming"};
  return kTokens[static_cast<int>(info.param)];
}

inline const char* CellStateName(CellState state) {
  switch (state) {
    case CellState::EndUnpolled: return "end not yet polled";
    case CellState::Idle: return "idle";
    case CellState::Armed: return "armed";
    case CellState::Triggered: return "triggered";
    case CellState::TransferHere: return "transfer queued on this board";
    case CellState::TransferOther: return "transfer queued on another board";
    case CellState::Streaming: return "stream running";
  }
  return "?";
}

// What a request that was taken does beyond its answer, for the cell's checks.
enum class CellEffect {
  None,
  Starts,      // arms a new acquisition
  Reloads,     // loads a board's image or add-on again (the flash writes): the next capture commits again
  Ends,        // ends the acquisition and the transfers (abort)
  FreesOwner,  // ends them too, and the owner lets go (cleanup, regrouping): it initialises again
};

// A request's status word when the request itself failed (the driver's NT status).
inline constexpr int32_t kCellFailed = 0x7FFFFFFF;

// One request of a table: how it is sent (its status word), its answer in each of the table's
// states in their order, and its effect.
struct CellRequest {
  const char* name;
  std::function<int32_t()> send;
  std::vector<int32_t> answers;
  CellEffect effect;
  // Taken, it writes an add-on flash block byte by byte through the add-on's port, which under
  // ThreadSanitizer outlasts any time limit: the thread tree sends it only where it is refused.
  bool slowWhenTaken = false;
};

// Every request in every state (a test of the table a state, each with its own host): each cell
// brings the system to its state, sends the request and
// checks its answer; then lets the work that runs end (the armed capture by its trigger, the
// triggered one once the boards read idle, the stream by the abort, a queued transfer once the
// clock moves on, with its status and samples), checks the state word against the boards and the
// owner's events (a capture that ran, or ran anew, signals its end once and its trigger once; the
// triggered state's trigger came on the way there, the stream's maybe; none without
// registrations), and the next acquisition. A family's fixture supplies the steps that differ.
class RequestStateCells {
 protected:
  // The segment's depth of the tables' captures, and the queued transfer (its bytes from the
  // segment's first sample on) that a DMA of 1 KB/s keeps queued (16 s of virtual time) until a
  // cell moves the clock on.
  static constexpr int64_t kCellDepth = 4096;
  static constexpr uint32_t kQueuedBytes = 16384;
  // A transfer's mode bit for programmed reads, and the answer of what waits for the running work.
  static constexpr uint32_t kProgrammed = 0x80000000;
  static constexpr int32_t kBusy = QV_E_ASYNC_PENDING;

  virtual ~RequestStateCells() = default;
  virtual unsigned BoardCount() const = 0;
  // The state's configuration committed (with the stream set up first for the stream).
  virtual void Configure(CellState state) = 0;
  // The channel a transfer state's queued transfer reads, and its board's slot.
  virtual uint16_t QueuedChannel(CellState state) const = 0;
  virtual unsigned SlotOfChannel(uint16_t channel) const = 0;
  // The grouping of the boards the table counts its systems in (0 joined, 1 independent).
  virtual uint16_t Grouping() const = 0;
  // The samples of a channel's transfer are the page's from its reported start.
  virtual void ExpectSamples(const std::vector<uint8_t>& bytes, const OUT_PARAMS_TRANSFERDATA& result, uint16_t channel) = 0;
  // The next acquisition (committed again where a cell changed the configuration) reads the page.
  virtual void ExpectNextCapture() = 0;

  // The next acquisition's capture (started, triggered, its end polled) with events of its own
  // registered, which it waits for: a DPC of its trigger or end that runs late on a loaded machine
  // would otherwise signal the events the next cell registers.
  template <class Capture>
  void CaptureWithItsEvents(Capture capture) {
    OwnerEvents own;
    ASSERT_TRUE(own.Register(Owner()));
    capture();
    own.Await(1, 1);
    EXPECT_EQ(own.triggers, 1) << "the next capture's trigger";
    EXPECT_EQ(own.ends, 1) << "the next capture's end";
  }

  // The owner's handles on the system's device (a second one overlapped, for the queued
  // transfers), on the host's boards; the owner takes the system.
  void OpenCells(kernelhost::test::TestHost& testHost, const char* device) {
    host_ = &testHost;
    system = std::make_unique<Client>(device);
    overlapped = std::make_unique<Client>(device, os::FILE_FLAG_OVERLAPPED);
    Own();
  }
  void CloseCells() {
    overlapped.reset();
    system.reset();
    for (HANDLE& event : streamEvents) {
      os::CloseHandle(event);
      event = INVALID_HANDLE_VALUE;
    }
  }
  // The owner takes its system (again).
  void Own() {
    ASSERT_EQ(system->Count(Grouping()).Count, 1);
    ASSERT_EQ(system->Init(), 1);
  }
  Client& Owner() { return *system; }
  kernelhost::test::TestHost& Host() { return *host_; }
  // A stream started with its slots and its two values (the stream events the table's).
  int32_t StartStream(uint32_t slots, uint16_t firstValue) {
    QVDRV_STREAM_START_REQUEST start{streamEvents[0], streamEvents[1], streamEvents[2], slots, firstValue, 0};
    return system->Status(IOCTL_QV_STREAM_START, &start, sizeof start);
  }
  // A read of 1 KB of a channel from before the trigger: its status word (kCellFailed when the
  // request failed), its samples checked when it answers 1.
  int32_t Transfer(uint16_t channel, uint32_t mode) {
    std::vector<uint8_t> bytes(1024);
    const Outcome o = SendTransfer(*system, channel, mode, 1, -256, 1024, &bytes);
    if (o.status == 1) ExpectSamples(bytes, o.result, channel);
    return o.sent ? o.status : kCellFailed;
  }

  // A model control on every board of the system.
  void ControlBoards(const std::string& control) {
    for (unsigned slot = 0; slot < BoardCount(); ++slot) {
      ASSERT_TRUE(Host().control.Ok("model " + std::to_string(slot) + " " + control));
    }
  }
  // Whether a board of the system waits for its trigger or captures after it.
  bool BoardsCapture() {
    for (unsigned slot = 0; slot < BoardCount(); ++slot) {
      const int state = BoardCaptureState(Host(), slot);
      if (state == kBoardWaiting || state == kBoardTriggered) return true;
    }
    return false;
  }

  // Brings the system to the state, its events registered (none for an end that is to stay
  // unpolled); a transfer state's transfer in queued.
  void Enter(CellState state, OwnerEvents& events) {
    Client& system = Owner();
    if (state == CellState::Streaming || !configured) Configure(state);
    if (testing::Test::HasFatalFailure()) return;
    if (state != CellState::EndUnpolled) {
      ASSERT_TRUE(events.Register(system));
    }
    switch (state) {
      case CellState::EndUnpolled:
        // Without an end event the end has no interrupt: the state word stays as the start or the
        // trigger left it while the boards finish.
        ASSERT_TRUE(system.Action(IOCTL_QV_START_ACQUISITION));
        ASSERT_TRUE(system.Action(IOCTL_QV_FORCE_TRIGGER));
        for (unsigned slot = 0; slot < BoardCount(); ++slot) {
          ASSERT_TRUE(WaitBoardCapture(Host(), slot, kBoardFinished));
        }
        break;
      case CellState::Armed:
        ASSERT_TRUE(system.Action(IOCTL_QV_START_ACQUISITION));
        ASSERT_TRUE(WaitBoardCapture(Host(), 0, kBoardWaiting));
        break;
      case CellState::Triggered:
        // The boards keep reading busy after their segment: the end waits for them.
        ControlBoards("capture busy stuck");
        ASSERT_TRUE(system.Action(IOCTL_QV_START_ACQUISITION));
        ASSERT_TRUE(system.Action(IOCTL_QV_FORCE_TRIGGER));
        ASSERT_EQ(os::WaitForSingleObject(events.trigger, 5000), os::WAIT_OBJECT_0);
        break;
      case CellState::TransferHere:
      case CellState::TransferOther: {
        ASSERT_TRUE(system.Action(IOCTL_QV_START_ACQUISITION));
        ASSERT_TRUE(system.Action(IOCTL_QV_FORCE_TRIGGER));
        ASSERT_EQ(os::WaitForSingleObject(events.end, 5000), os::WAIT_OBJECT_0);
        const uint16_t channel = QueuedChannel(state);
        ASSERT_TRUE(Host().control.Ok("model " + std::to_string(SlotOfChannel(channel)) + " dma rate 1024"));
        queuedBytes.assign(kQueuedBytes, 0);
        queued = std::make_unique<AsyncTransfer>(*overlapped, channel, -kCellDepth, queuedBytes);
        ASSERT_EQ(queued->error, os::ERROR_IO_PENDING);
        // The queue starts it on its own thread a moment after the request is pending.
        uint32_t word = SystemState(system);
        for (int poll = 0; poll < 5000 && word != 3; ++poll) word = SystemState(system);
        ASSERT_EQ(word, 3u);
        break;
      }
      case CellState::Streaming:
        // Its first segment's slot arrives; the stream then waits for the next trigger (which the
        // DPC may see only at the end, a stream armed again at once).
        ASSERT_TRUE(system.Action(IOCTL_QV_START_ACQUISITION));
        ASSERT_TRUE(system.Action(IOCTL_QV_FORCE_TRIGGER));
        ASSERT_EQ(os::WaitForSingleObject(streamEvents[0], 5000), os::WAIT_OBJECT_0) << "the stream's first slot";
        break;
      case CellState::Idle:
        break;
    }
  }

  // The cells of one of the table's states (the requests' answers in the order of states).
  void RunCells(const std::vector<CellState>& states, const std::vector<CellRequest>& requests, CellState only) {
    Client& system = Owner();
    for (size_t s = 0; s < states.size(); ++s) {
      const CellState state = states[s];
      if (state != only) continue;
      for (const CellRequest& r : requests) {
#ifdef QV_THREAD_SANITIZER
        if (r.slowWhenTaken && r.answers[s] == 1) continue;
#endif
        SCOPED_TRACE(testing::Message() << r.name << " while " << CellStateName(state));
        OwnerEvents events;
        queued.reset();
        Enter(state, events);
        if (testing::Test::HasFatalFailure()) return;
        events.Look();
        const bool triggerSeen = events.triggers > 0;
        events.Drain();
        const int32_t answer = r.send();
        EXPECT_EQ(answer, r.answers[s]);
        const bool took = answer == 1;
        const bool ends = took && (r.effect == CellEffect::Ends || r.effect == CellEffect::FreesOwner);
        events.Look();

        if (took && (r.effect == CellEffect::Reloads || r.effect == CellEffect::FreesOwner)) configured = false;
        if (took && r.effect == CellEffect::FreesOwner) Own();
        if (testing::Test::HasFatalFailure()) return;
        ControlBoards("capture busy normal");
        if (state == CellState::Streaming && !ends) {
          ASSERT_TRUE(system.Action(IOCTL_QV_ABORT));
        }
        if (BoardsCapture()) {
          ASSERT_TRUE(system.Action(IOCTL_QV_FORCE_TRIGGER));
        }
        if (queued) {
          ASSERT_TRUE(CompleteQueued(Host(), queued->done)) << "the queued transfer ends";
          EXPECT_EQ(AsyncTransferStatus(system, queued->request.Channel), ends ? QV_E_INVALID_STATE : 1);
          if (!ends) ExpectSamples(queuedBytes, queued->result, queued->request.Channel);
          ControlBoards("dma rate 200000000");
        }
        EXPECT_EQ(PolledState(system), 0u);
        EXPECT_FALSE(BoardsCapture());
        const bool registered = state != CellState::EndUnpolled;
        const bool started = took && r.effect == CellEffect::Starts;
        const bool capturing = state == CellState::Armed || state == CellState::Triggered || state == CellState::Streaming;
        const int triggers =
            registered && (state == CellState::Armed || started || (state == CellState::Streaming && !triggerSeen)) ? 1 : 0;
        const int endsSignalled = registered && (capturing || started) ? 1 : 0;
        events.Await(triggers, endsSignalled);
        EXPECT_EQ(events.triggers, triggers) << "trigger";
        EXPECT_EQ(events.ends, endsSignalled) << "end";

        ExpectNextCapture();
        if (testing::Test::HasFatalFailure()) return;
      }
    }
  }

  std::unique_ptr<Client> system, overlapped;
  HANDLE streamEvents[3] = {os::CreateEvent(true, false), os::CreateEvent(true, false), os::CreateEvent(true, false)};
  std::unique_ptr<AsyncTransfer> queued;
  std::vector<uint8_t> queuedBytes;
  // The table's configuration is in force (a cell that changes or reloads it clears this).
  bool configured = false;

 private:
  kernelhost::test::TestHost* host_ = nullptr;
};

// A family's table on its host fixture: the cells' handles open once the host runs and close
// before it stops; a test per state.
template <class HostTest>
class RequestStateTable : public HostTest, public RequestStateCells, public testing::WithParamInterface<CellState> {
 protected:
  // The device the owner's handles open.
  virtual const char* CellDevice() const = 0;
  void SetUp() override {
    HostTest::SetUp();
    if (!this->HasFatalFailure()) OpenCells(this->host, CellDevice());
  }
  void TearDown() override {
    CloseCells();
    HostTest::TearDown();
  }
};

}  // namespace qv::kdrv::test
