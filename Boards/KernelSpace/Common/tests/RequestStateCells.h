// What the tables of an owner's requests by the state of its system share, in the kernel host on
// simulated new-generation boards: the owner's trigger and end events and whether each was
// signalled since the last look (a test that looks after every step it takes tells an event
// signalled twice from one signalled once, as long as the two signals fall into different steps),
// a board's capture as its model tells it, the state word once the end is polled, and a queued
// transfer brought to its end by moving the virtual clock on.
#pragma once

#include <string>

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

}  // namespace qv::kdrv::test
