// The state machine of one open system: which API call is allowed in which state.
//
// Every API call that changes or uses the acquisition raises one or more events; an event the
// current state does not accept is refused and the call fails with QV_E_INVALID_STATE before it
// reaches the driver. The machine keeps no acquisition data: it only answers whether an event is
// allowed and which state is current.
#pragma once

#include <cstdint>
#include <iosfwd>
#include <mutex>
#include <string_view>

#include "QvApi.h"

namespace qv::api {

// State ids, as QvGetStatus and the debug exports see them.
enum SSM_STATE : int {
  SSM_Init = 0,
  SSM_ValidConfiguration = 1,
  SSM_InvalidConfiguration = 2,
  SSM_Arming = 3,
  SSM_Ready = 4,
  SSM_Wait = 5,
  SSM_Busy = 6,
  SSM_DataReady = 7,
  SSM_ValidMode = 8,
  SSM_InvalidMode = 9,
  SSM_MemoryAccess = 10,
  SSM_ArmingDataReady = 11,
};
inline constexpr int kStateCount = 12;

// "SSM::Ready" and so on.
std::string_view StateName(SSM_STATE state);
// "start" and so on: the transition name of the trace. Empty for a code that is no event.
std::string_view EventName(int32_t code);

// The current state and the rules that move it; not thread-safe (CSystemStateMachine runs it under
// its lock). Starts in Init.
//
// When tracing, every event writes "TRANSITION   : SSM <event>()" and every state entered
// "NEW STATE    : <state>"; a refused event writes "TRANSITION   : SSM Default()" and the state
// it stays in as a new state.
class CStateMachineContext {
 public:
  CStateMachineContext();

  SSM_STATE State() const { return state_; }

  // Applies the event with this code (QVSSM_EVENT): true when the current state accepts it. A
  // code outside the events is refused without a trace. The state changes only once the trace
  // has been written, so a trace stream that throws leaves the state as it was.
  bool Raise(int32_t code);

  // Goes back to `to` when the state is `from` (a start the driver refused leaves Wait for the
  // state before it); traced as the transition "Revert". False in any other state.
  bool Revert(SSM_STATE from, SSM_STATE to);

  // on: trace, to stream when one is given; off: stop tracing.
  void SetTrace(bool on, std::ostream* stream);

 private:
  void TraceTransition(std::string_view name) const;
  void TraceState(SSM_STATE state) const;

  SSM_STATE state_ = SSM_Init;
  bool trace_ = false;
  std::ostream* stream_;
};

// One system's state machine with the lock under which all its events run, whichever thread
// raises them (application threads, event and completion watchers, the job thread).
class CSystemStateMachine {
 public:
  explicit CSystemStateMachine(QV_SYSTEM_HANDLE handle) : handle_(handle) {}

  QV_SYSTEM_HANDLE Handle() const { return handle_; }

  // Raises an event: true when it was accepted. Nothing thrown inside escapes; it counts as a
  // refusal.
  bool PerformTransition(int32_t code);
  // CStateMachineContext::Revert under the lock.
  bool Revert(SSM_STATE from, SSM_STATE to);

  int GetStateId() const;

  // Copies at most size - 1 characters of the current state's name and a NUL; returns the count.
  // A NULL buffer or a size <= 0 gets nothing and -1.
  int GetStateName(char* buffer, int32_t size) const;

  void SetTrace(bool on, std::ostream* stream);

 private:
  const QV_SYSTEM_HANDLE handle_;
  mutable std::mutex lock_;
  CStateMachineContext context_;
};

}  // namespace qv::api
