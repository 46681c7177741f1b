// Waiting is one poll over the objects' descriptors. Signals are taken only after poll reported
// them, by non-blocking reads: a read that finds nothing means another waiter was first, and the
// wait goes on.
#include <poll.h>

#include <array>
#include <cerrno>
#include <ctime>
#include <optional>

#include "HandleTable.h"
#include "QvSync.h"

namespace qv::os {
namespace {

using detail::HandleEntry;
using detail::HandleKind;

constexpr short kSignalled = POLLIN | POLLHUP | POLLERR;

class Deadline {
 public:
  explicit Deadline(uint32_t timeoutMs) : infinite_(timeoutMs == INFINITE) {
    ::clock_gettime(CLOCK_MONOTONIC, &end_);
    end_.tv_sec += timeoutMs / 1000;
    end_.tv_nsec += static_cast<long>(timeoutMs % 1000) * 1'000'000;
    if (end_.tv_nsec >= 1'000'000'000) {
      end_.tv_sec += 1;
      end_.tv_nsec -= 1'000'000'000;
    }
  }

  // Time left for ppoll: nullptr for no limit; zero once the deadline has passed.
  const timespec* Remaining() {
    if (infinite_) return nullptr;
    timespec now{};
    ::clock_gettime(CLOCK_MONOTONIC, &now);
    left_ = {end_.tv_sec - now.tv_sec, end_.tv_nsec - now.tv_nsec};
    if (left_.tv_nsec < 0) {
      left_.tv_sec -= 1;
      left_.tv_nsec += 1'000'000'000;
    }
    if (left_.tv_sec < 0) left_ = {0, 0};
    return &left_;
  }

 private:
  bool infinite_;
  timespec end_{};
  timespec left_{};
};

// One ppoll of the set; > 0 ready, 0 timed out, < 0 failed (last error set).
int Poll(pollfd* fds, size_t count, const timespec* timeout) {
  for (;;) {
    const int r = ::ppoll(fds, count, timeout, nullptr);
    if (r >= 0) {
      for (size_t i = 0; i < count; ++i) {
        if (fds[i].revents & POLLNVAL) {
          detail::SetError(ERROR_INVALID_HANDLE, "a handle was closed during the wait");
          return -1;
        }
      }
      return r;
    }
    if (errno != EINTR) {
      detail::SetErrnoError("poll", errno);
      return -1;
    }
  }
}

// Signals that can be given back if a wait-all cannot take every object. A timer's expiry
// cannot, so timers are taken last.
bool Restorable(const HandleEntry& entry) { return entry.kind != HandleKind::Timer; }

// The objects of one wait, each handle held for the whole wait: a CloseHandle from another thread
// meanwhile leaves the descriptor open until the wait ends, so the wait never takes a signal from
// a closed descriptor or from a new object that reuses its number.
struct WaitSet {
  uint32_t count = 0;
  std::array<std::optional<detail::HandleUse>, MAXIMUM_WAIT_OBJECTS> uses;
  std::array<pollfd, MAXIMUM_WAIT_OBJECTS> fds;

  const HandleEntry& entry(uint32_t i) const { return uses[i]->entry; }
};

uint32_t WaitAny(WaitSet& set, Deadline& deadline) {
  for (;;) {
    const int r = Poll(set.fds.data(), set.count, deadline.Remaining());
    if (r < 0) return WAIT_FAILED;
    if (r == 0) return WAIT_TIMEOUT;
    for (uint32_t i = 0; i < set.count; ++i) {
      if ((set.fds[i].revents & kSignalled) && detail::TryConsume(set.entry(i), set.fds[i].fd)) {
        return WAIT_OBJECT_0 + i;
      }
    }
  }
}

// Takes every object's signal, or none: what was taken is given back when one is missing.
bool TakeAll(WaitSet& set) {
  std::array<uint32_t, MAXIMUM_WAIT_OBJECTS> taken;
  uint32_t takenCount = 0;
  for (const bool restorablePass : {true, false}) {
    for (uint32_t i = 0; i < set.count; ++i) {
      if (Restorable(set.entry(i)) != restorablePass) continue;
      if (!detail::TryConsume(set.entry(i), set.fds[i].fd)) {
        for (uint32_t t = 0; t < takenCount; ++t) {
          const HandleEntry& entry = set.entry(taken[t]);
          if (!entry.manualReset && Restorable(entry)) detail::Signal(entry, set.fds[taken[t]].fd, 1);
        }
        return false;
      }
      taken[takenCount++] = i;
    }
  }
  return true;
}

uint32_t WaitAll(WaitSet& set, Deadline& deadline) {
  std::array<pollfd, MAXIMUM_WAIT_OBJECTS> pending;
  for (;;) {
    // Look at every object without waiting; then wait only for those not signalled, so that a
    // signalled one does not wake the wait over and over.
    const timespec now{0, 0};
    if (Poll(set.fds.data(), set.count, &now) < 0) return WAIT_FAILED;
    uint32_t pendingCount = 0;
    for (uint32_t i = 0; i < set.count; ++i) {
      if (!(set.fds[i].revents & kSignalled)) pending[pendingCount++] = set.fds[i];
    }
    if (pendingCount == 0) {
      if (TakeAll(set)) return WAIT_OBJECT_0;
      continue;
    }
    const int r = Poll(pending.data(), pendingCount, deadline.Remaining());
    if (r < 0) return WAIT_FAILED;
    if (r == 0) return WAIT_TIMEOUT;
  }
}

}  // namespace

uint32_t WaitForMultipleObjects(uint32_t count, const HANDLE* handles, bool waitAll, uint32_t timeoutMs) {
  if (count == 0 || count > MAXIMUM_WAIT_OBJECTS || !handles) {
    detail::SetError(ERROR_INVALID_PARAMETER, "1 to 64 handles are waited for");
    return WAIT_FAILED;
  }
  WaitSet set;
  for (uint32_t i = 0; i < count; ++i) {
    auto use = detail::UseHandle(handles[i]);
    if (!use) return WAIT_FAILED;
    if (use->entry.kind == HandleKind::Mutex) {
      if (count == 1) return detail::WaitForMutex(use->entry, timeoutMs);
      detail::SetError(ERROR_NOT_SUPPORTED, "a mutex is waited for on its own");
      return WAIT_FAILED;
    }
    if (waitAll) {
      for (uint32_t j = 0; j < i; ++j) {
        if (handles[j] == handles[i]) {
          detail::SetError(ERROR_INVALID_PARAMETER, "a handle appears twice in a wait for all");
          return WAIT_FAILED;
        }
      }
    }
    set.fds[i] = pollfd{use->fd(), POLLIN, 0};
    set.uses[i].emplace(std::move(*use));
    set.count = i + 1;
  }
  Deadline deadline(timeoutMs);
  return waitAll ? WaitAll(set, deadline) : WaitAny(set, deadline);
}

uint32_t WaitForSingleObject(HANDLE handle, uint32_t timeoutMs) {
  return WaitForMultipleObjects(1, &handle, false, timeoutMs);
}

}  // namespace qv::os
