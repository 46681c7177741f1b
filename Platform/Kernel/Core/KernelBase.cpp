/*
 * Keeps the IRQL and the spin lock count per thread, and the rule mode and violation record for
 * the whole process. The level and lock functions report broken rules through BreakRule, which
 * returns in Count mode, so the code after such a call must still leave a usable state. SpinLock
 * pairs a mutex with its owner's id to catch recursive takes and releases by another thread.
 */
#include <cstdio>
#include <exception>

#include "QvKernelBase.h"

namespace qv::kernel {
namespace {

std::atomic<RuleMode> gMode{RuleMode::Count};
std::atomic<uint64_t> gViolations{0};
std::mutex gLastLock;
std::string gLast;
thread_local KIRQL tIrql = PASSIVE_LEVEL;
thread_local unsigned tSpinLocks = 0;

}  // namespace

void SetRuleMode(RuleMode mode) { gMode = mode; }
RuleMode GetRuleMode() { return gMode; }
uint64_t RuleViolationCount() { return gViolations; }

std::string LastRuleViolation() {
  std::lock_guard guard(gLastLock);
  return gLast;
}

void BreakRule(const std::string& what) {
  ++gViolations;
  {
    std::lock_guard guard(gLastLock);
    gLast = what;
  }
  std::fprintf(stderr, "kernel rule broken: %s\n", what.c_str());
  if (gMode != RuleMode::FailFast) return;
  std::fflush(stderr);
  // Ended here, with this thread's stack intact: the terminate handler finds the rule as the
  // exception being handled.
  try {
    throw RuleViolation(what);
  } catch (...) {
    std::terminate();
  }
}

KIRQL CurrentIrql() { return tIrql; }

KIRQL RaiseIrql(KIRQL level) {
  const KIRQL previous = tIrql;
  if (level < previous) BreakRule("raising the IRQL to a lower level");
  tIrql = level;
  return previous;
}

void LowerIrql(KIRQL previous) {
  if (previous > tIrql) BreakRule("lowering the IRQL to a higher level");
  tIrql = previous;
}

void RequireIrqlAtMost(KIRQL maximum, const char* what) {
  if (tIrql > maximum) {
    BreakRule(std::string(what) + " at IRQL " + std::to_string(tIrql) + " (allowed up to " + std::to_string(maximum) + ")");
  }
}

void SpinLock::Take(const char* what) {
  // Relaxed order is enough: only this thread stores its own id, so a stale value cannot look like
  // its own.
  if (owner_.load(std::memory_order_relaxed) == std::this_thread::get_id()) {
    BreakRule(std::string(what) + ": the spin lock is already held by this thread (a deadlock)");
    ++recursion_;  // let through when the rule is only counted
    return;
  }
  mutex_.lock();
  owner_.store(std::this_thread::get_id(), std::memory_order_relaxed);
  ++tSpinLocks;
}

void SpinLock::Give() {
  if (owner_.load(std::memory_order_relaxed) != std::this_thread::get_id()) {
    BreakRule("releasing a spin lock this thread does not hold");
    return;
  }
  // Undoes a recursive take first: after two takes, the first Give brings recursion_ from 1 to 0
  // and the second unlocks.
  if (recursion_ > 0) {
    --recursion_;
    return;
  }
  // Cleared while the mutex is still held; done afterwards, it could erase the next holder's id.
  owner_.store(std::thread::id{}, std::memory_order_relaxed);
  mutex_.unlock();
  --tSpinLocks;
}

KIRQL SpinLock::Acquire() {
  RequireIrqlAtMost(DISPATCH_LEVEL, "acquiring a spin lock");
  return AcquireAtLevel(DISPATCH_LEVEL);
}

void SpinLock::Release(KIRQL previous) {
  // The lock goes before the level, so the thread stays at the raised level while holding it.
  Give();
  LowerIrql(previous);
}

void SpinLock::AcquireAtDpcLevel() {
  if (tIrql < DISPATCH_LEVEL) BreakRule("acquiring a spin lock at DPC level below DISPATCH_LEVEL");
  Take("acquiring a spin lock at DPC level");
}

void SpinLock::ReleaseFromDpcLevel() { Give(); }

KIRQL SpinLock::AcquireAtLevel(KIRQL level) {
  const KIRQL previous = tIrql;
  // Does not lower: at IRQL 5 a request for 2 stays at 5, and 5 is returned for Release.
  if (level > tIrql) tIrql = level;
  Take("acquiring a spin lock");
  return previous;
}

unsigned SpinLocksHeld() { return tSpinLocks; }


}  // namespace qv::kernel
