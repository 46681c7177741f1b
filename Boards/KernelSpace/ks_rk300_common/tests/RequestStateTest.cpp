// Every request an owner sends to an older driver, in every state of its system, in the kernel host
// on chains of two boards (Imber and Hessel on the indexed kit, Jarl on the direct kit), the clock
// moved by the test. Each cell answers -50 and changes nothing (what runs then ends with its own
// events and the page's samples) or does what the request does; afterwards the state word is the
// boards' state (the model's capture log, the test's own transfers), an acquisition's end event
// came once, and the next acquisition reads the page's pattern on both boards.
#include <algorithm>
#include <array>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "QvSimHessel.h"
#include "QvSimImber.h"
#include "QvSimJarl.h"
#include "Rk300FamilyHost.h"

namespace qv::kdrv::rk300::test {
namespace {

constexpr int64_t kMillisecond = 10'000;
// Longer than a capture's post-trigger samples.
constexpr int64_t kCaptureTime = 10 * kMillisecond;
constexpr uint32_t kProgrammed = 0x80000000;
constexpr uint32_t kIdle = 0, kArmed = 1, kTriggered = 2, kTransferring = 3;
// The acquisition records: the one committed and the one a commit sends, of the single record's
// depth. At 1 MS/s the post-trigger samples outlast every busy wait of the requests that run
// beside a triggered acquisition.
constexpr int64_t kRate = 1'000'000, kDepth = 8192, kOtherDepth = 4096;
// A queued transfer of this many samples spans several elements: it waits for the clock. It starts
// past the trigger, so that a DMA start aligned down stays within the record.
constexpr uint32_t kQueuedSamples = 4096;
constexpr int64_t kQueuedStart = 64;
// The slope of the committed trigger record (rising) and of the one a trigger record sends.
constexpr uint32_t kOtherCondition = 0;
// What a cell's synchronous transfers and the next acquisition's check read of each board.
constexpr uint32_t kReadSamples = 512;

enum State : unsigned { kIdleState, kArmedState, kTriggeredState, kEndNotPolled, kTransferHere, kTransferOther, kStates };
constexpr const char* kStateNames[kStates] = {"idle", "armed", "triggered", "end not yet polled", "transfer queued on this board",
                                              "transfer queued on the other board"};

// One family's chain: slot 0 the master (seed 0), slot 1 its slave (seed 5).
struct Family {
  const char* token;
  std::string machine;
  uint32_t mode;                           // of the acquisition records (kRate, kDepth)
  uint32_t channels;                       // of the chain
  uint16_t slaveChannel;                   // the slave's first channel
  uint32_t sampleBytes;
  uint32_t range, otherRange;              // of a channel record (the Jarl's: a threshold)
  // The page's sample of a board's input at a position from the trigger (segment 1).
  uint32_t (*sample)(unsigned slot, unsigned input, int64_t position);
};

std::string Chain(const char* model) {
  return std::string("slot 0 ") + model + " role=1 own_id=1 link_id=2\nslot 1 " + model +
         " role=2 own_id=2 link_id=1 seed=5\ncable 0 1\n";
}

uint32_t Seed(unsigned slot) { return slot ? 5 : 0; }

const Family& Imber() {
  static const Family family{"QvImber", Chain("Imber"), 2, 4, 3, 2, 2000, 1000,
                             [](unsigned slot, unsigned input, int64_t p) {
                               return uint32_t{static_cast<uint16_t>(sim::imber::PatternSample(Seed(slot), input, p, 1))};
                             }};
  return family;
}

const Family& Hessel() {
  static const Family family{"QvHessel", Chain("Hessel"), 2, 4, 3, 2, 2000, 1000,
                             [](unsigned slot, unsigned input, int64_t p) {
                               return uint32_t{sim::hessel::SampleWord(sim::hessel::PatternValue(Seed(slot), input, p, 1), false, false)};
                             }};
  return family;
}

const Family& Jarl() {
  // Bytes, the boards' default width: the system's defaults load no other width.
  constexpr uint32_t kMode8 = 1;
  static const Family family{"QvJarl", Chain("Jarl"), kMode8, 2, 2, 1, 1000, 1500,
                             [](unsigned slot, unsigned, int64_t p) { return sim::jarl::PatternWord(Seed(slot), p, 1) & 0xFF; }};
  return family;
}

// A request's answer; kNoAnswer when the request itself failed.
constexpr int32_t kNoAnswer = 0x7FFFFFFF;

class RequestStateTest;

// A cell's outcome: the request's documented effect, or -50 with nothing changed.
enum Outcome : char { D = 'D', R = 'R' };

// What a request does when it is carried out: it may stop what runs (an abort, a cleanup, a
// regrouping; the last two release the system), start an acquisition, trigger one, or change what
// reads back.
struct Effects {
  bool stops = false, releases = false, starts = false, triggers = false;
  bool changesDepth = false, changesRange = false, changesSlope = false;
};

struct Row {
  const char* name;
  std::array<Outcome, kStates> outcomes;  // by State
  Effects effects;
  std::function<int32_t(RequestStateTest&)> send;
};

class RequestStateTest : public FamilyHostTest {
 protected:
  RequestStateTest() : FamilyHostTest("QvImber") {}
  ~RequestStateTest() override {
    for (HANDLE event : {trigger_, end_}) {
      if (event != INVALID_HANDLE_VALUE) os::CloseHandle(event);
    }
  }

  // The family's chain in the host, its system owned, configured with its record, its events
  // registered and a first acquisition made.
  void Open(const Family& family) {
    family_ = &family;
    UseFamily(family.token);
    StartHost(family.machine, 1, "--manual-clock");
    system_ = std::make_unique<Client>(BoardDevice(0));
    overlapped_ = std::make_unique<Client>(BoardDevice(0), true);
    TakeSystem();
    // What the EEPROM and nvRAM writes write back (reads that move the clock: not in a cell).
    // (A blank EEPROM reads back 0, its words as they are.)
    eeprom_.assign(8 + 2048, 0);
    system_->Get(20, eeprom_.data());
    ASSERT_EQ(system_->Get(22, nvram_.data()), 1);
    committed_ = Read();
    Acquire();
  }
  void TearDown() override {
    queued_.reset();
    system_.reset();
    overlapped_.reset();
    FamilyHostTest::TearDown();
  }

  void TakeSystem() {
    ASSERT_EQ(system_->Init(), 1);
    ASSERT_EQ(Commit(kDepth), 1);
    for (HANDLE* event : {&trigger_, &end_}) {
      if (*event == INVALID_HANDLE_VALUE) *event = os::CreateEvent(true, false);
    }
    for (const uint32_t type : {uint32_t{QVDRV_EVENT_TRIGGER}, uint32_t{QVDRV_EVENT_END_OF_ACQUISITION}}) {
      QVDRV_EVENT_REGISTRATION request{type, 1, {}, type == QVDRV_EVENT_TRIGGER ? &trigger_ : &end_};
      int32_t status = 0;
      ASSERT_TRUE(system_->Request(IOCTL_QV_REGISTER_EVENT, &request, sizeof request, &status, sizeof status));
      ASSERT_EQ(status, 1);
    }
  }

  void Advance(int64_t units) { ASSERT_EQ(host.control.Command("clock-advance " + std::to_string(units)).substr(0, 2), "ok"); }
  // The clock stands while the interrupt and the DPCs run; a wait lets them.
  static bool Signalled(HANDLE event, uint32_t milliseconds = 0) { return os::WaitForSingleObject(event, milliseconds) == os::WAIT_OBJECT_0; }

  // Whether the model's board in a slot is capturing: its capture log since the last clear ends
  // with a start or a trigger.
  bool Capturing(unsigned slot) {
    const std::string log = Model("log capture", slot);
    const auto at = log.rfind(" capture ");
    if (at == std::string::npos) return false;
    const std::string last = log.substr(at);
    return last.find("ended") == std::string::npos && last.find("aborted") == std::string::npos;
  }
  void ClearCaptureLogs() {
    for (unsigned slot : {0u, 1u}) ASSERT_EQ(Model("log clear", slot).substr(0, 2), "ok");
  }

  // Moves the clock past the capture, then on until the acquisition's end event comes; whether it
  // came.
  bool AwaitEnd() {
    if (Signalled(end_)) return true;
    Advance(kCaptureTime);
    for (int steps = 0; steps < 1000; ++steps) {
      if (Signalled(end_, 2)) return true;
      Advance(kMillisecond);
    }
    return Signalled(end_, 20'000);
  }
  // Polls the status (moving the clock) until it leaves the running states; the last answer.
  uint32_t PollToIdle() {
    uint32_t state = system_->State();
    for (int polls = 0; (state == kArmed || state == kTriggered) && polls < 100; ++polls) {
      Advance(kMillisecond);
      state = system_->State();
    }
    return state;
  }

  // An acquisition from the start to its polled end, the trigger forced; the capture logs cleared
  // after it.
  void Acquire() {
    os::ResetEvent(end_);
    os::ResetEvent(trigger_);
    ASSERT_TRUE(system_->Action(IOCTL_QV_START_ACQUISITION));
    ASSERT_TRUE(system_->Action(IOCTL_QV_FORCE_TRIGGER));
    ASSERT_TRUE(AwaitEnd()) << "no end event";
    EXPECT_TRUE(Signalled(trigger_)) << "no trigger event before the end";
    ASSERT_EQ(PollToIdle(), kIdle);
    ClearCaptureLogs();
  }

  // kReadSamples samples of a channel from the trigger by a synchronous transfer; checks them.
  int32_t ReadChannel(uint16_t channel, uint32_t mode) {
    std::vector<uint8_t> buffer(size_t{kReadSamples} * family_->sampleBytes);
    OUT_PARAMS_TRANSFERDATA result{};
    const int32_t status = system_->Transfer(channel, 0, buffer.data(), static_cast<int64_t>(buffer.size()), &result, mode);
    if (status == 1) ExpectPattern(channel, buffer.data(), result, kReadSamples);
    return status;
  }
  void ExpectPattern(uint16_t channel, const uint8_t* data, const OUT_PARAMS_TRANSFERDATA& result, uint32_t count) {
    SCOPED_TRACE("channel " + std::to_string(channel));
    const uint32_t perBoard = family_->channels / 2;
    const unsigned slot = (channel - 1) / perBoard;
    const unsigned input = perBoard > 1 && channel % 2 == 0 ? 2 : 1;
    ExpectSamples(data, family_->sampleBytes, result, count, [&](int64_t p) { return family_->sample(slot, input, p); });
  }

  // A transfer the driver queues, of a channel from kQueuedStart, left in flight.
  struct Queued {
    uint16_t channel;
    std::vector<uint8_t> buffer;
    std::unique_ptr<InFlightTransfer> transfer;
  };
  void Queue(uint16_t channel) {
    queued_ = std::make_unique<Queued>();
    queued_->channel = channel;
    queued_->buffer.assign(size_t{kQueuedSamples} * family_->sampleBytes, 0xA5);
    queued_->transfer = std::make_unique<InFlightTransfer>(*overlapped_, channel, queued_->buffer.data(),
                                                           static_cast<uint32_t>(queued_->buffer.size()), kQueuedStart);
    ASSERT_TRUE(queued_->transfer->pending()) << "the transfer did not wait for the clock";
  }
  // Moves the clock until the queued transfer ended; checks its result (stopped: an abort's -12 is
  // taken too) and its samples.
  void FinishQueued(bool stopped) {
    for (int steps = 0; steps < 1000 && !queued_->transfer->Ended(2); ++steps) Advance(kMillisecond);
    ASSERT_TRUE(queued_->transfer->Ended()) << "the queued transfer never ended";
    const QVDRV_ASYNC_TRANSFER_RESULT result = AsyncResult(*system_, queued_->channel);
    if (stopped && result.Status == QV_E_INVALID_STATE) {
      EXPECT_LE(result.TransferCount, static_cast<int64_t>(queued_->buffer.size()));
    } else {
      EXPECT_EQ(result.Status, 1) << "the queued transfer";
      EXPECT_EQ(result.TransferCount, static_cast<int64_t>(queued_->buffer.size()));
      ExpectPattern(queued_->channel, queued_->buffer.data(), queued_->transfer->result(), kQueuedSamples);
    }
    queued_.reset();
  }

  // The acquisition record's depth, the first channel's range and the first trigger's slope the
  // system reads back.
  struct ReadBack {
    int64_t depth;
    uint32_t range, condition;
  };
  ReadBack Read() {
    ReadBack back{};
    back.depth = ReadAcquisition(*system_).Depth;
    struct {
      uint32_t count;
      QVCHANNELCONFIG row;
    } channel{1, {32, 1, 0, 0, 0, 0, 0, 0}};
    EXPECT_EQ(system_->Get(QV_PARAM_CHANNELS, &channel), 1);
    back.range = channel.row.InputRange;
    struct {
      uint32_t count;
      QVTRIGGERCONFIG row;
    } trigger{1, {48, 1, 0, 0, 0, 0, 0, 0, {}}};
    EXPECT_EQ(system_->Get(QV_PARAM_TRIGGERS, &trigger), 1);
    back.condition = trigger.row.Condition;
    return back;
  }

  // The family's acquisition record of a depth.
  QVACQUISITIONCONFIG Record(int64_t depth) const { return Acquisition(kRate, family_->mode, depth, depth); }
  int32_t Commit(int64_t depth) { return Configure(*system_, Record(depth), family_->channels, family_->range); }
  int32_t Channel(uint32_t calibrate) { return SetChannel(*system_, 1, family_->otherRange, 1, 50, calibrate); }
  int32_t Trigger() { return SetTrigger(*system_, 1, kOtherCondition, 20); }
  // The EEPROM's image and the nvRAM block written back as they were read.
  int32_t EepromRewrite() {
    std::vector<uint8_t> record = eeprom_;
    return system_->Set(21, record.data());
  }
  int32_t NvRamRewrite() {
    std::array<uint8_t, 128> block = nvram_;
    return system_->Set(23, block.data());
  }
  int32_t Transfer(uint32_t mode) { return ReadChannel(1, mode); }

  std::vector<Row> Rows() {
    auto status = [](bool ok) { return ok ? 1 : kNoAnswer; };
    // States: idle, armed, triggered, end not yet polled, transfer queued here, on the other board.
    return {
        {"commit", {D, R, R, D, R, R}, {.changesDepth = true}, [](RequestStateTest& t) {
           return t.Commit(kOtherDepth);
         }},
        {"acquisition record", {D, R, R, D, R, R}, {.changesDepth = true}, [](RequestStateTest& t) {
           QVACQUISITIONCONFIG a = t.Record(kOtherDepth);
           return t.system_->Set(QV_PARAM_ACQUISITION, &a);
         }},
        {"channel record", {D, R, R, D, R, R}, {.changesRange = true}, [](RequestStateTest& t) {
           return t.Channel(0);
         }},
        {"calibrate", {D, R, R, D, R, R}, {.changesRange = true}, [](RequestStateTest& t) {
           return t.Channel(1);
         }},
        {"trigger record", {D, R, R, D, R, R}, {.changesSlope = true}, [](RequestStateTest& t) {
           return t.Trigger();
         }},
        {"start", {D, D, D, D, R, R}, {.starts = true}, [](RequestStateTest& t) {
           return t.system_->Status(IOCTL_QV_START_ACQUISITION, nullptr, 0);
         }},
        {"force trigger", {D, D, D, D, D, D}, {.triggers = true}, [status](RequestStateTest& t) {
           return status(t.system_->Action(IOCTL_QV_FORCE_TRIGGER));
         }},
        {"programmed transfer", {D, R, R, D, R, D}, {}, [](RequestStateTest& t) {
           return t.Transfer(kProgrammed);
         }},
        {"DMA transfer", {D, R, R, D, R, D}, {}, [](RequestStateTest& t) {
           return t.Transfer(0);
         }},
        {"EEPROM write", {D, R, R, D, R, R}, {}, [](RequestStateTest& t) {
           return t.EepromRewrite();
         }},
        {"nvRAM write", {D, R, R, D, R, R}, {}, [](RequestStateTest& t) {
           return t.NvRamRewrite();
         }},
        {"abort", {D, D, D, D, D, D}, {.stops = true}, [status](RequestStateTest& t) { return status(t.system_->Action(IOCTL_QV_ABORT)); }},
        {"cleanup", {D, D, D, D, D, D}, {.stops = true, .releases = true}, [status](RequestStateTest& t) {
           return status(t.system_->Action(IOCTL_QV_SYSTEM_CLEANUP));
         }},
        {"regroup count", {D, D, D, D, D, D}, {.stops = true, .releases = true}, [](RequestStateTest& t) {
           Client control(t.ControlDevice());
           const int32_t apart = control.Count(1).Status;
           const int32_t joined = control.Count(0).Status;
           return apart == 1 && joined == 1 ? 1 : apart != 1 ? apart : joined;
         }},
    };
  }

  // One cell: the state made, the request sent, its answer and what it left checked, everything
  // that runs ended, then the next acquisition on both boards.
  void Cell(const Row& row, State state) {
    SCOPED_TRACE(std::string(family_->token) + ": " + row.name + " while " + kStateNames[state]);
    const Outcome outcome = row.outcomes[state];
    const Effects& e = row.effects;
    os::ResetEvent(end_);
    os::ResetEvent(trigger_);
    bool running = false, triggered = false;
    switch (state) {
      case kIdleState:
        break;
      case kArmedState:
      case kTriggeredState:
      case kEndNotPolled:
        ASSERT_TRUE(system_->Action(IOCTL_QV_START_ACQUISITION));
        running = true;
        if (state == kArmedState) break;
        ASSERT_TRUE(system_->Action(IOCTL_QV_FORCE_TRIGGER));
        ASSERT_TRUE(Signalled(trigger_, 20'000)) << "no trigger event";
        triggered = true;
        if (state == kTriggeredState) break;
        // The boards end with the events; no status request looks at the end before the request.
        ASSERT_TRUE(AwaitEnd()) << "no end event";
        os::ResetEvent(end_);
        os::ResetEvent(trigger_);
        running = false;
        break;
      case kTransferHere:
      case kTransferOther:
        Queue(state == kTransferHere ? 1 : family_->slaveChannel);
        if (HasFatalFailure()) return;
        break;
      case kStates:
        break;
    }
    const bool transferring = queued_ != nullptr;

    const int32_t answer = row.send(*this);
    const bool done = answer != QV_E_ASYNC_PENDING;
    if (outcome == R) {
      EXPECT_EQ(answer, QV_E_ASYNC_PENDING) << "the request was not refused";
    } else {
      EXPECT_EQ(answer, 1) << "the request did not do its work";
    }
    // What runs after the request, as the request's effect leaves it.
    if (done && e.stops) running = triggered = false;
    if (done && e.starts) {
      running = true;
      triggered = false;
    }
    if (done && e.triggers && running) triggered = true;
    const bool transferLeft = transferring && !(done && e.stops);
    if (done && e.stops && (state == kArmedState || state == kTriggeredState)) {
      EXPECT_TRUE(Signalled(end_, 20'000)) << "the stopped acquisition's end event did not come at once";
      EXPECT_TRUE(Signalled(trigger_)) << "the stopped acquisition's trigger event did not come";
    }
    if (done && e.stops && transferring) {
      EXPECT_TRUE(queued_->transfer->Ended()) << "the queued transfer was left running";
    }
    // The state word is what the boards do.
    const uint32_t word = system_->State();
    if (transferLeft) {
      EXPECT_EQ(word, kTransferring) << "a transfer still runs";
    } else if (running) {
      EXPECT_TRUE(word == kArmed || word == kTriggered) << "the acquisition still runs, the word says " << word;
      EXPECT_TRUE(Capturing(0)) << "the state word says armed, the master does not capture";
    } else {
      EXPECT_EQ(word, kIdle);
      EXPECT_FALSE(Capturing(0)) << "the state word says idle, the master captures";
      EXPECT_FALSE(Capturing(1)) << "the state word says idle, the slave captures";
    }

    // What runs ends with its own events and samples.
    if (running) {
      if (!triggered) {
        ASSERT_TRUE(system_->Action(IOCTL_QV_FORCE_TRIGGER));
      }
      EXPECT_TRUE(AwaitEnd()) << "the running acquisition never ended";
      EXPECT_TRUE(Signalled(trigger_)) << "no trigger event before the end";
      EXPECT_EQ(PollToIdle(), kIdle);
    } else if (!(done && e.stops && (state == kArmedState || state == kTriggeredState))) {
      EXPECT_FALSE(Signalled(end_)) << "an end event without an acquisition";
    }
    if (queued_) FinishQueued(done && e.stops);
    // The end event came once: nothing more after it.
    os::ResetEvent(end_);
    Advance(kMillisecond);
    EXPECT_FALSE(Signalled(end_, 5)) << "a second end event";
    EXPECT_EQ(system_->State(), kIdle);
    EXPECT_FALSE(Capturing(0));

    // Nothing but the request's effect reads back.
    if (done && e.releases) {
      TakeSystem();
    } else {
      const ReadBack after = Read();
      EXPECT_EQ(after.depth, done && e.changesDepth ? kOtherDepth : committed_.depth);
      EXPECT_EQ(after.range, done && e.changesRange ? family_->otherRange : committed_.range);
      EXPECT_EQ(after.condition, done && e.changesSlope ? kOtherCondition : committed_.condition);
      if (done && (e.changesDepth || e.changesRange || e.changesSlope)) {
        ASSERT_EQ(Commit(kDepth), 1);
      }
    }
    // The next acquisition reads the page's pattern on both boards.
    Acquire();
    EXPECT_EQ(ReadChannel(1, 0), 1);
    EXPECT_EQ(ReadChannel(family_->slaveChannel, 0), 1);
  }

  // The cells of the table's rows in some of its states, on a family's chain.
  void Table(const Family& family, const std::vector<State>& states) {
    Open(family);
    if (HasFatalFailure()) return;
    for (const Row& row : Rows()) {
      for (const State state : states) {
        Cell(row, state);
        if (HasFatalFailure()) return;
      }
    }
  }

  const Family* family_ = nullptr;
  std::unique_ptr<Client> system_, overlapped_;
  std::unique_ptr<Queued> queued_;
  HANDLE trigger_ = INVALID_HANDLE_VALUE, end_ = INVALID_HANDLE_VALUE;
  std::vector<uint8_t> eeprom_;
  std::array<uint8_t, 128> nvram_{};
  ReadBack committed_{};
};

// The states where the request meets nothing that runs (the thread tree leaves these out), and
// those where it comes beside an acquisition's interrupts and DPCs or a queued transfer.
const std::vector<State> kAtRest = {kIdleState, kEndNotPolled};
const std::vector<State> kRunning = {kArmedState, kTriggeredState, kTransferHere, kTransferOther};

TEST_F(RequestStateTest, EveryRequestWhileAnImberChainRests) { Table(Imber(), kAtRest); }
TEST_F(RequestStateTest, EveryRequestWhileAnImberChainRuns) { Table(Imber(), kRunning); }
TEST_F(RequestStateTest, EveryRequestWhileAHesselChainRests) { Table(Hessel(), kAtRest); }
TEST_F(RequestStateTest, EveryRequestWhileAHesselChainRuns) { Table(Hessel(), kRunning); }
TEST_F(RequestStateTest, EveryRequestWhileAJarlChainRests) { Table(Jarl(), kAtRest); }
TEST_F(RequestStateTest, EveryRequestWhileAJarlChainRuns) { Table(Jarl(), kRunning); }

}  // namespace
}  // namespace qv::kdrv::rk300::test
