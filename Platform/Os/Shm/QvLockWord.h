// A cross-process lock in a 32-bit word of shared memory, as the system's tables carry one
// (0 free). The holder stores its process id in the word, so that a waiter can tell a holder that
// died: it then takes the lock over and is told the lock was abandoned (the table may be half
// updated). The lock is not recursive; other threads of the holding process wait like any other.
//
//   qv::os::LockWordGuard guard(table->lockWord);
//   if (guard.abandoned()) ...;          // the previous holder died while holding it
#pragma once

#include <cstdint>

namespace qv::os {

enum class LockWordResult { Acquired, Abandoned };

// Takes the lock without time limit. `word` must be 4-byte aligned.
LockWordResult AcquireLockWord(uint32_t& word);
// Frees the lock and wakes the waiters.
void ReleaseLockWord(uint32_t& word);

class LockWordGuard {
 public:
  explicit LockWordGuard(uint32_t& word) : word_(word), result_(AcquireLockWord(word)) {}
  ~LockWordGuard() { ReleaseLockWord(word_); }
  LockWordGuard(const LockWordGuard&) = delete;
  LockWordGuard& operator=(const LockWordGuard&) = delete;

  bool abandoned() const { return result_ == LockWordResult::Abandoned; }

 private:
  uint32_t& word_;
  LockWordResult result_;
};

}  // namespace qv::os
