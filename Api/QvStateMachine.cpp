/*
 * Decides whether a system's current state accepts an event, and moves the state when the rule
 * says so. The accepted pairs of state and event are folded at compile time into a table, so
 * raising an event is a range check, one lookup and a switch on the rule found.
 * CStateMachineContext holds the state and writes the trace before changing it.
 * CSystemStateMachine runs events, reverts and queries under its mutex and turns an exception from
 * an event or a revert into a refusal.
 */
#include "QvStateMachine.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <iostream>

namespace qv::api {
namespace {

constexpr int kEventSlots = QVSSM_EVENT_CALIBRATE + 1;  // indexed by event code, 0 unused

// StateName indexes this by the enum value, so the order must follow SSM_STATE.
constexpr std::array<std::string_view, kStateCount> kStateNames = {
    "SSM::Init",
    "SSM::ValidConfiguration",
    "SSM::InvalidConfiguration",
    "SSM::Arming",
    "SSM::Ready",
    "SSM::Wait",
    "SSM::Busy",
    "SSM::DataReady",
    "SSM::ValidMode",
    "SSM::InvalidMode",
    "SSM::MemoryAccess",
    "SSM::ArmingDataReady",
};

constexpr std::array<std::string_view, kEventSlots> kEventNames = {
    "",         "init",    "abort",     "bad_modify", "coerce", "done",     "force_Trigger",
    "hw_event", "invalid", "modify",    "read",       "start",  "transfer", "valid",
    "commit",   "reset",   "calibrate",
};

// What a state does with an event: refuse it, keep the state (an internal transition) or enter a
// state (possibly the same one again).
enum class Move : uint8_t { Refuse, Stay, Enter };
struct Rule {
  Move move = Move::Refuse;
  SSM_STATE target = SSM_Init;
};
constexpr Rule kStay{Move::Stay};
constexpr Rule To(SSM_STATE target) { return {Move::Enter, target}; }

struct Accepted {
  SSM_STATE state;
  QVSSM_EVENT event;
  Rule rule;
};

// Every accepted event but reset, which every state accepts and which always enters Init.
constexpr Accepted kAccepted[] = {
    {SSM_Init, QVSSM_EVENT_INIT, To(SSM_Ready)},
    {SSM_Init, QVSSM_EVENT_ABORT, kStay},

    {SSM_ValidConfiguration, QVSSM_EVENT_BAD_MODIFY, To(SSM_InvalidConfiguration)},
    {SSM_ValidConfiguration, QVSSM_EVENT_COMMIT, To(SSM_Arming)},
    {SSM_ValidConfiguration, QVSSM_EVENT_MODIFY, kStay},
    {SSM_ValidConfiguration, QVSSM_EVENT_START, To(SSM_Wait)},
    {SSM_ValidConfiguration, QVSSM_EVENT_TRANSFER, To(SSM_ValidMode)},
    {SSM_ValidConfiguration, QVSSM_EVENT_ABORT, kStay},

    {SSM_InvalidConfiguration, QVSSM_EVENT_BAD_MODIFY, kStay},
    {SSM_InvalidConfiguration, QVSSM_EVENT_COERCE, To(SSM_ValidConfiguration)},
    {SSM_InvalidConfiguration, QVSSM_EVENT_MODIFY, To(SSM_ValidConfiguration)},
    {SSM_InvalidConfiguration, QVSSM_EVENT_START, To(SSM_Wait)},
    {SSM_InvalidConfiguration, QVSSM_EVENT_ABORT, kStay},

    {SSM_Arming, QVSSM_EVENT_DONE, To(SSM_Ready)},
    {SSM_Arming, QVSSM_EVENT_ABORT, To(SSM_InvalidConfiguration)},

    {SSM_Ready, QVSSM_EVENT_BAD_MODIFY, To(SSM_InvalidConfiguration)},
    {SSM_Ready, QVSSM_EVENT_CALIBRATE, To(SSM_Arming)},
    {SSM_Ready, QVSSM_EVENT_FORCE_TRIGGER, kStay},
    {SSM_Ready, QVSSM_EVENT_MODIFY, To(SSM_ValidConfiguration)},
    {SSM_Ready, QVSSM_EVENT_START, To(SSM_Wait)},
    {SSM_Ready, QVSSM_EVENT_TRANSFER, To(SSM_ValidMode)},
    {SSM_Ready, QVSSM_EVENT_ABORT, kStay},

    {SSM_Wait, QVSSM_EVENT_HW_EVENT, To(SSM_Busy)},
    {SSM_Wait, QVSSM_EVENT_FORCE_TRIGGER, kStay},
    {SSM_Wait, QVSSM_EVENT_ABORT, To(SSM_Wait)},

    {SSM_Busy, QVSSM_EVENT_HW_EVENT, To(SSM_DataReady)},
    {SSM_Busy, QVSSM_EVENT_ABORT, To(SSM_Busy)},

    {SSM_DataReady, QVSSM_EVENT_BAD_MODIFY, To(SSM_InvalidConfiguration)},
    {SSM_DataReady, QVSSM_EVENT_CALIBRATE, To(SSM_ArmingDataReady)},
    {SSM_DataReady, QVSSM_EVENT_HW_EVENT, kStay},
    {SSM_DataReady, QVSSM_EVENT_MODIFY, To(SSM_ValidConfiguration)},
    {SSM_DataReady, QVSSM_EVENT_START, To(SSM_Wait)},
    {SSM_DataReady, QVSSM_EVENT_TRANSFER, To(SSM_ValidMode)},
    {SSM_DataReady, QVSSM_EVENT_ABORT, kStay},

    {SSM_ValidMode, QVSSM_EVENT_INVALID, To(SSM_InvalidMode)},
    {SSM_ValidMode, QVSSM_EVENT_READ, To(SSM_MemoryAccess)},
    {SSM_ValidMode, QVSSM_EVENT_ABORT, kStay},

    {SSM_InvalidMode, QVSSM_EVENT_VALID, To(SSM_ValidMode)},
    {SSM_InvalidMode, QVSSM_EVENT_ABORT, kStay},

    {SSM_MemoryAccess, QVSSM_EVENT_DONE, To(SSM_DataReady)},
    {SSM_MemoryAccess, QVSSM_EVENT_ABORT, kStay},

    {SSM_ArmingDataReady, QVSSM_EVENT_DONE, To(SSM_DataReady)},
    {SSM_ArmingDataReady, QVSSM_EVENT_ABORT, To(SSM_InvalidConfiguration)},
};

using RuleTable = std::array<std::array<Rule, kEventSlots>, kStateCount>;
// Starts with every pair refused, since that is Rule's default, then copies in kAccepted; reset is
// written last, so it enters Init from every state. For example, start in Ready gives Enter with
// target Wait, while start in Wait has no entry and stays Refuse.
constexpr RuleTable kRules = [] {
  RuleTable rules{};
  for (const Accepted& a : kAccepted) rules[a.state][a.event] = a.rule;
  for (auto& row : rules) row[QVSSM_EVENT_RESET] = To(SSM_Init);
  return rules;
}();

// Guards the unchecked array indexing in EventName and Raise: a negative code or one past
// calibrate must stop here.
bool IsEvent(int32_t code) { return code >= QVSSM_EVENT_INIT && code <= QVSSM_EVENT_CALIBRATE; }

}  // namespace

// at() throws for a value outside the table instead of reading past its end.
std::string_view StateName(SSM_STATE state) { return kStateNames.at(state); }

std::string_view EventName(int32_t code) { return IsEvent(code) ? kEventNames[code] : ""; }

CStateMachineContext::CStateMachineContext() : stream_(&std::cerr) {}

bool CStateMachineContext::Raise(int32_t code) {
  if (!IsEvent(code)) return false;
  const Rule rule = kRules[state_][code];
  switch (rule.move) {
    case Move::Refuse:
      TraceTransition("Default");
      TraceState(state_);  // the state it stays in
      return false;
    case Move::Stay:
      TraceTransition(EventName(code));
      return true;
    // Entering the current state again counts as entering: abort in Wait writes a new-state line,
    // while abort in Ready is a Stay and writes the transition alone.
    case Move::Enter:
      TraceTransition(EventName(code));
      TraceState(rule.target);
      state_ = rule.target;
      return true;
  }
  return false;
}

bool CStateMachineContext::Revert(SSM_STATE from, SSM_STATE to) {
  // Another event may have moved the state since the caller last looked; the check keeps a late
  // revert from overwriting that newer state.
  if (state_ != from) return false;
  TraceTransition("Revert");
  TraceState(to);
  state_ = to;
  return true;
}

void CStateMachineContext::SetTrace(bool on, std::ostream* stream) {
  trace_ = on;
  // The stream is kept as a plain pointer and not owned, so it must outlive the tracing. Turning
  // tracing off, or on without a stream, keeps the last one, which is std::cerr at first.
  if (on && stream) stream_ = stream;
}

void CStateMachineContext::TraceTransition(std::string_view name) const {
  if (trace_) *stream_ << "TRANSITION   : SSM " << name << "()" << std::endl;
}

void CStateMachineContext::TraceState(SSM_STATE state) const {
  if (trace_) *stream_ << "NEW STATE    : " << StateName(state) << std::endl;
}

bool CSystemStateMachine::PerformTransition(int32_t code) {
  std::lock_guard lock(lock_);
  try {
    return context_.Raise(code);
  } catch (...) {
    return false;
  }
}

bool CSystemStateMachine::Revert(SSM_STATE from, SSM_STATE to) {
  std::lock_guard lock(lock_);
  try {
    return context_.Revert(from, to);
  } catch (...) {
    return false;
  }
}

int CSystemStateMachine::GetStateId() const {
  std::lock_guard lock(lock_);
  return context_.State();
}

int CSystemStateMachine::GetStateName(char* buffer, int32_t size) const {
  if (buffer == nullptr || size <= 0) return -1;
  // GetStateId takes the lock itself and std::mutex is not recursive, so this method must not hold
  // it. The name is a snapshot: the state may change before the copy is done.
  const std::string_view name = StateName(static_cast<SSM_STATE>(GetStateId()));
  // One byte is kept for the NUL: with size 8 and SSM::Ready, 7 of the 10 characters are copied
  // and 7 is returned; with size 1 the buffer gets just the NUL and the result is 0.
  const size_t count = std::min(static_cast<size_t>(size) - 1, name.size());
  std::memcpy(buffer, name.data(), count);
  buffer[count] = '\0';
  return static_cast<int>(count);
}

void CSystemStateMachine::SetTrace(bool on, std::ostream* stream) {
  std::lock_guard lock(lock_);
  context_.SetTrace(on, stream);
}

}  // namespace qv::api
