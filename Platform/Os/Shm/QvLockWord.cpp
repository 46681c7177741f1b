/*
 * Implements a lock between processes in one shared 32-bit word, which is 0 when free and
 * otherwise holds the owner's process id. A waiter sleeps on the word and is woken by the release,
 * or after 20 ms to check that the owner still lives. A lock left by a dead process is taken over
 * and reported as Abandoned, which tells the caller that the protected data may be half changed.
 */
#include "QvLockWord.h"

#include <linux/futex.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <climits>
#include <ctime>

#include "QvProcess.h"

namespace qv::os {
namespace {

// How long a waiter sleeps before it looks again whether the holder is still alive.
constexpr long kLivenessCheckNs = 20'000'000;

void FutexWait(uint32_t& word, uint32_t expected) {
  const timespec timeout{0, kLivenessCheckNs};
  ::syscall(SYS_futex, &word, FUTEX_WAIT, expected, &timeout, nullptr, 0);
}

}  // namespace

LockWordResult AcquireLockWord(uint32_t& word) {
  std::atomic_ref<uint32_t> lock(word);
  const uint32_t self = GetCurrentProcessId();
  for (;;) {
    uint32_t holder = 0;
    if (lock.compare_exchange_strong(holder, self, std::memory_order_acquire)) return LockWordResult::Acquired;
    // The exchange expects the dead owner's id, so of several waiters only one takes over; the
    // rest go round again.
    if (holder != self && !IsProcessAlive(holder) &&
        lock.compare_exchange_strong(holder, self, std::memory_order_acquire)) {
      return LockWordResult::Abandoned;
    }
    // Returns at once if the word no longer equals holder, so a release just before the sleep is
    // not missed.
    FutexWait(word, holder);
  }
}

void ReleaseLockWord(uint32_t& word) {
  std::atomic_ref<uint32_t>(word).store(0, std::memory_order_release);
  ::syscall(SYS_futex, &word, FUTEX_WAKE, INT_MAX, nullptr, nullptr, 0);
}

}  // namespace qv::os
