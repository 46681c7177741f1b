// The kernel framework's basic vocabulary: status values, the processor's interrupt request
// level (IRQL) per thread, spin locks, and the rule checks that make a driver's mistakes visible.
//
// The framework stands where the Windows kernel and a C++ driver kit stood for the drivers: it runs
// in the kernel host process, one thread per request in flight, with interrupt, DPC, timer and
// worker threads of its own. The IRQL is bookkeeping per thread, but the rules that hang on it
// are checked as the Windows kernel enforces them (no sleeping, waiting, paged memory, file or
// registry access at DISPATCH_LEVEL or above; spin locks taken at DISPATCH_LEVEL or below and
// never recursively). A broken rule is counted and logged; in the checked mode (tests, the
// host's --checked option) it ends the process at once with the rule and the call stack that
// broke it (no exception unwinds through driver code that may hold a lock by hand).
#pragma once

#include <cstdint>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <atomic>

#include "QvNtStatus.h"

namespace qv::kernel {

using qv::os::NTSTATUS;
using qv::os::NT_ERROR;
using qv::os::NT_SUCCESS;
using qv::os::STATUS_SUCCESS;
using qv::os::STATUS_PENDING;
using qv::os::STATUS_BUFFER_OVERFLOW;
using qv::os::STATUS_UNSUCCESSFUL;
using qv::os::STATUS_NOT_IMPLEMENTED;
using qv::os::STATUS_ACCESS_VIOLATION;
using qv::os::STATUS_INVALID_HANDLE;
using qv::os::STATUS_INVALID_PARAMETER;
using qv::os::STATUS_NO_SUCH_DEVICE;
using qv::os::STATUS_INVALID_DEVICE_REQUEST;
using qv::os::STATUS_NO_MEMORY;
using qv::os::STATUS_ACCESS_DENIED;
using qv::os::STATUS_BUFFER_TOO_SMALL;
using qv::os::STATUS_OBJECT_TYPE_MISMATCH;
using qv::os::STATUS_OBJECT_NAME_INVALID;
using qv::os::STATUS_OBJECT_NAME_NOT_FOUND;
using qv::os::STATUS_OBJECT_NAME_COLLISION;
using qv::os::STATUS_OBJECT_PATH_NOT_FOUND;
using qv::os::STATUS_DELETE_PENDING;
using qv::os::STATUS_INSUFFICIENT_RESOURCES;
using qv::os::STATUS_WORKING_SET_QUOTA;
using qv::os::STATUS_IO_TIMEOUT;
using qv::os::STATUS_NOT_SUPPORTED;
using qv::os::STATUS_INTERNAL_ERROR;
using qv::os::STATUS_CANCELLED;
using qv::os::STATUS_INVALID_DEVICE_STATE;
using qv::os::STATUS_DEVICE_NOT_CONNECTED;
using qv::os::STATUS_DEVICE_DOES_NOT_EXIST;
using qv::os::STATUS_INVALID_USER_BUFFER;
using qv::os::STATUS_ASSERTION_FAILURE;

inline constexpr NTSTATUS STATUS_TIMEOUT = 0x00000102;
inline constexpr NTSTATUS STATUS_END_OF_FILE = static_cast<NTSTATUS>(0xC0000011);

using PhysicalAddress = uint64_t;
// An address in the calling process (never dereferenced by a driver; see QvUserMemory.h).
using UserAddress = uint64_t;

// ---- rules ----

// Count: count, log, go on (as a product host does). FailFast: the checked mode.
enum class RuleMode { Count, FailFast };

// What a broken rule is to the process's terminate handler in the checked mode (the kernel host's
// diagnostics library writes a crash report naming it, with the call stack that broke it).
class RuleViolation : public std::logic_error {
 public:
  using std::logic_error::logic_error;
};

void SetRuleMode(RuleMode mode);
RuleMode GetRuleMode();
// Violations since the process started, and the text of the last one.
uint64_t RuleViolationCount();
std::string LastRuleViolation();
// Reports a broken rule: counted and logged; in the checked mode the process ends here.
void BreakRule(const std::string& what);

// ---- IRQL ----

using KIRQL = uint8_t;
inline constexpr KIRQL PASSIVE_LEVEL = 0;
inline constexpr KIRQL APC_LEVEL = 1;
inline constexpr KIRQL DISPATCH_LEVEL = 2;
inline constexpr KIRQL HIGH_LEVEL = 31;

KIRQL CurrentIrql();
// Raises the calling thread's level; returns the previous one. Raising to a lower level breaks
// a rule.
KIRQL RaiseIrql(KIRQL level);
// Returns to a level taken from RaiseIrql; lowering above the current level breaks a rule.
void LowerIrql(KIRQL previous);
// Breaks a rule (named what) unless the calling thread runs at or below maximum.
void RequireIrqlAtMost(KIRQL maximum, const char* what);

// ---- spin locks ----

class SpinLock {
 public:
  SpinLock() = default;
  SpinLock(const SpinLock&) = delete;
  SpinLock& operator=(const SpinLock&) = delete;

  // Raises to DISPATCH_LEVEL and takes the lock; returns the level to give back to Release.
  KIRQL Acquire();
  void Release(KIRQL previous);
  // For a caller already at DISPATCH_LEVEL or above.
  void AcquireAtDpcLevel();
  void ReleaseFromDpcLevel();
  // Raises to level (a device level, for interrupt synchronisation) and takes the lock.
  KIRQL AcquireAtLevel(KIRQL level);

 private:
  void Take(const char* what);
  void Give();

  std::mutex mutex_;
  std::atomic<std::thread::id> owner_{};
  unsigned recursion_ = 0;  // recursive takes let through after reporting them
};

// Spin locks the calling thread holds.
unsigned SpinLocksHeld();

// Holds a spin lock for a scope (Acquire and Release).
class SpinLockGuard {
 public:
  explicit SpinLockGuard(SpinLock& lock) : lock_(lock), previous_(lock.Acquire()) {}
  ~SpinLockGuard() { lock_.Release(previous_); }
  SpinLockGuard(const SpinLockGuard&) = delete;
  SpinLockGuard& operator=(const SpinLockGuard&) = delete;

 private:
  SpinLock& lock_;
  KIRQL previous_;
};

}  // namespace qv::kernel
