// The system state machine: every state against every event, the trace it writes, the state name
// export's bounds, and that events from several threads run one at a time.
#include <gtest/gtest.h>

#include <climits>
#include <sstream>
#include <streambuf>
#include <string>
#include <thread>
#include <vector>

#include "QvStateMachine.h"

namespace {

using namespace qv::api;

// A cell of the expected table: refused, accepted without a state change, or the state entered.
enum Cell : int { No = -1, Stay = -2 };

constexpr int kEvents = 16;

// Events in code order: init abort bad_modify coerce done force_Trigger hw_event invalid modify
// read start transfer valid commit reset calibrate.
const int kExpected[kStateCount][kEvents] = {
    /* Init */ {SSM_Ready, Stay, No, No, No, No, No, No, No, No, No, No, No, No, SSM_Init, No},
    /* ValidConfiguration */
    {No, Stay, SSM_InvalidConfiguration, No, No, No, No, No, Stay, No, SSM_Wait, SSM_ValidMode, No,
     SSM_Arming, SSM_Init, No},
    /* InvalidConfiguration */
    {No, Stay, Stay, SSM_ValidConfiguration, No, No, No, No, SSM_ValidConfiguration, No, SSM_Wait,
     No, No, No, SSM_Init, No},
    /* Arming */
    {No, SSM_InvalidConfiguration, No, No, SSM_Ready, No, No, No, No, No, No, No, No, No, SSM_Init,
     No},
    /* Ready */
    {No, Stay, SSM_InvalidConfiguration, No, No, Stay, No, No, SSM_ValidConfiguration, No, SSM_Wait,
     SSM_ValidMode, No, No, SSM_Init, SSM_Arming},
    /* Wait: abort enters Wait again */
    {No, SSM_Wait, No, No, No, Stay, SSM_Busy, No, No, No, No, No, No, No, SSM_Init, No},
    /* Busy: abort enters Busy again */
    {No, SSM_Busy, No, No, No, No, SSM_DataReady, No, No, No, No, No, No, No, SSM_Init, No},
    /* DataReady */
    {No, Stay, SSM_InvalidConfiguration, No, No, No, Stay, No, SSM_ValidConfiguration, No, SSM_Wait,
     SSM_ValidMode, No, No, SSM_Init, SSM_ArmingDataReady},
    /* ValidMode */
    {No, Stay, No, No, No, No, No, SSM_InvalidMode, No, SSM_MemoryAccess, No, No, No, No, SSM_Init,
     No},
    /* InvalidMode */
    {No, Stay, No, No, No, No, No, No, No, No, No, No, SSM_ValidMode, No, SSM_Init, No},
    /* MemoryAccess */
    {No, Stay, No, No, SSM_DataReady, No, No, No, No, No, No, No, No, No, SSM_Init, No},
    /* ArmingDataReady */
    {No, SSM_InvalidConfiguration, No, No, SSM_DataReady, No, No, No, No, No, No, No, No, No,
     SSM_Init, No},
};

// Events that lead from a new machine (Init) to each state.
const std::vector<int> kPathTo[kStateCount] = {
    /* Init */ {},
    /* ValidConfiguration */ {QVSSM_EVENT_INIT, QVSSM_EVENT_MODIFY},
    /* InvalidConfiguration */ {QVSSM_EVENT_INIT, QVSSM_EVENT_BAD_MODIFY},
    /* Arming */ {QVSSM_EVENT_INIT, QVSSM_EVENT_CALIBRATE},
    /* Ready */ {QVSSM_EVENT_INIT},
    /* Wait */ {QVSSM_EVENT_INIT, QVSSM_EVENT_START},
    /* Busy */ {QVSSM_EVENT_INIT, QVSSM_EVENT_START, QVSSM_EVENT_HW_EVENT},
    /* DataReady */
    {QVSSM_EVENT_INIT, QVSSM_EVENT_START, QVSSM_EVENT_HW_EVENT, QVSSM_EVENT_HW_EVENT},
    /* ValidMode */ {QVSSM_EVENT_INIT, QVSSM_EVENT_TRANSFER},
    /* InvalidMode */ {QVSSM_EVENT_INIT, QVSSM_EVENT_TRANSFER, QVSSM_EVENT_INVALID},
    /* MemoryAccess */ {QVSSM_EVENT_INIT, QVSSM_EVENT_TRANSFER, QVSSM_EVENT_READ},
    /* ArmingDataReady */
    {QVSSM_EVENT_INIT, QVSSM_EVENT_START, QVSSM_EVENT_HW_EVENT, QVSSM_EVENT_HW_EVENT,
     QVSSM_EVENT_CALIBRATE},
};

void DriveTo(CSystemStateMachine& machine, int state) {
  for (int event : kPathTo[state]) ASSERT_TRUE(machine.PerformTransition(event)) << event;
  ASSERT_EQ(machine.GetStateId(), state);
}

std::string TransitionLine(std::string_view name) {
  return "TRANSITION   : SSM " + std::string(name) + "()\n";
}
std::string NewStateLine(int state) {
  return "NEW STATE    : " + std::string(StateName(static_cast<SSM_STATE>(state))) + "\n";
}

TEST(StateMachine, EveryStateAgainstEveryEvent) {
  for (int state = 0; state < kStateCount; ++state) {
    for (int event = 1; event <= kEvents; ++event) {
      SCOPED_TRACE(std::string(StateName(static_cast<SSM_STATE>(state))) + " " +
                   std::string(EventName(event)));
      CSystemStateMachine machine(0x20011);
      DriveTo(machine, state);
      std::ostringstream trace;
      machine.SetTrace(true, &trace);

      const int cell = kExpected[state][event - 1];
      const bool accepted = machine.PerformTransition(event);
      EXPECT_EQ(accepted, cell != No);
      if (cell == No) {
        // Refused: Default, then the state it stays in, restored as a new state.
        EXPECT_EQ(machine.GetStateId(), state);
        EXPECT_EQ(trace.str(), TransitionLine("Default") + NewStateLine(state));
      } else if (cell == Stay) {
        EXPECT_EQ(machine.GetStateId(), state);
        EXPECT_EQ(trace.str(), TransitionLine(EventName(event)));
      } else {
        EXPECT_EQ(machine.GetStateId(), cell);
        EXPECT_EQ(trace.str(), TransitionLine(EventName(event)) + NewStateLine(cell));
      }
    }
  }
}

TEST(StateMachine, TraceLinesAreExact) {
  CSystemStateMachine machine(0x20011);
  std::ostringstream trace;
  machine.SetTrace(true, &trace);

  EXPECT_TRUE(machine.PerformTransition(QVSSM_EVENT_RESET));  // reset in Init still enters Init
  EXPECT_TRUE(machine.PerformTransition(QVSSM_EVENT_INIT));
  EXPECT_FALSE(machine.PerformTransition(QVSSM_EVENT_COMMIT));
  EXPECT_TRUE(machine.PerformTransition(QVSSM_EVENT_START));
  EXPECT_TRUE(machine.PerformTransition(QVSSM_EVENT_ABORT));
  EXPECT_EQ(trace.str(),
            "TRANSITION   : SSM reset()\n"
            "NEW STATE    : SSM::Init\n"
            "TRANSITION   : SSM init()\n"
            "NEW STATE    : SSM::Ready\n"
            "TRANSITION   : SSM Default()\n"
            "NEW STATE    : SSM::Ready\n"
            "TRANSITION   : SSM start()\n"
            "NEW STATE    : SSM::Wait\n"
            "TRANSITION   : SSM abort()\n"
            "NEW STATE    : SSM::Wait\n");

  // Off: nothing is written. On again without a stream: the earlier stream is kept.
  machine.SetTrace(false, nullptr);
  EXPECT_TRUE(machine.PerformTransition(QVSSM_EVENT_HW_EVENT));
  trace.str("");
  machine.SetTrace(true, nullptr);
  EXPECT_TRUE(machine.PerformTransition(QVSSM_EVENT_HW_EVENT));
  EXPECT_EQ(trace.str(), "TRANSITION   : SSM hw_event()\nNEW STATE    : SSM::DataReady\n");
}

TEST(StateMachine, CodesOutsideTheEventsAreRefusedWithoutEffect) {
  CSystemStateMachine machine(0x20011);
  DriveTo(machine, SSM_Ready);
  std::ostringstream trace;
  machine.SetTrace(true, &trace);
  // 65537 would be init if the code were narrowed to 16 bits.
  for (int32_t code : {0, 17, -1, 65536 + QVSSM_EVENT_START, INT32_MIN}) {
    EXPECT_FALSE(machine.PerformTransition(code)) << code;
  }
  EXPECT_EQ(machine.GetStateId(), SSM_Ready);
  EXPECT_EQ(trace.str(), "");
}

TEST(StateMachine, StateNameIsBoundedBySize) {
  CSystemStateMachine machine(0x20011);
  DriveTo(machine, SSM_Ready);
  const struct {
    int32_t size;
    int result;
    const char* text;  // nullptr: the buffer is untouched
  } cases[] = {
      {40, 10, "SSM::Ready"},
      {11, 10, "SSM::Ready"},
      {10, 9, "SSM::Read"},
      {5, 4, "SSM:"},
      {1, 0, ""},
      {0, -1, nullptr},
      {-5, -1, nullptr},
      {INT32_MIN, -1, nullptr},
      // Sizes that a 16-bit narrowing would turn into 0 or a negative count.
      {65536, 10, "SSM::Ready"},
      {32768, 10, "SSM::Ready"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.size);
    std::vector<char> buffer(40, '#');
    EXPECT_EQ(machine.GetStateName(buffer.data(), c.size), c.result);
    if (c.text) {
      EXPECT_STREQ(buffer.data(), c.text);
    } else {
      EXPECT_EQ(buffer[0], '#');
    }
    const size_t written = c.text ? std::string(c.text).size() + 1 : 0;
    for (size_t i = written; i < buffer.size(); ++i) ASSERT_EQ(buffer[i], '#') << i;
  }
  EXPECT_EQ(machine.GetStateName(nullptr, 40), -1);
}

// A trace stream that fails with exceptions on: the event counts as refused and the state stays.
TEST(StateMachine, ExceptionInsideATransitionIsARefusal) {
  struct FailingBuffer : std::streambuf {
    int overflow(int) override { return traits_type::eof(); }
  } failing;
  std::ostream stream(&failing);
  stream.exceptions(std::ios::badbit);

  CSystemStateMachine machine(0x20011);
  DriveTo(machine, SSM_Ready);
  machine.SetTrace(true, &stream);
  EXPECT_FALSE(machine.PerformTransition(QVSSM_EVENT_START));
  EXPECT_EQ(machine.GetStateId(), SSM_Ready);
}

// Events of several threads run one at a time: every one is accepted and every trace line whole.
TEST(StateMachine, EventsFromSeveralThreadsAreSerialised) {
  CSystemStateMachine machine(0x20011);
  DriveTo(machine, SSM_Ready);
  std::ostringstream trace;
  machine.SetTrace(true, &trace);

  constexpr int kThreads = 4, kEach = 2000;
  std::vector<std::thread> threads;
  std::vector<int> accepted(kThreads, 0);
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kEach; ++i) accepted[t] += machine.PerformTransition(QVSSM_EVENT_ABORT);
    });
  }
  for (auto& thread : threads) thread.join();

  for (int count : accepted) EXPECT_EQ(count, kEach);
  std::istringstream lines(trace.str());
  int lineCount = 0;
  for (std::string line; std::getline(lines, line); ++lineCount) {
    ASSERT_EQ(line, "TRANSITION   : SSM abort()");
  }
  EXPECT_EQ(lineCount, kThreads * kEach);
  EXPECT_EQ(machine.GetStateId(), SSM_Ready);
}

}  // namespace
