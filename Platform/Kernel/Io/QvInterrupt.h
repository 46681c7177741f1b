// Interrupt objects: a device's interrupt, initialised from the interrupt resource of its start
// request and connected with a service routine, a context and optionally a spin lock shared with
// other interrupts (all boards of one system share one, so their routines never run at once).
// Lines are level sensitive: while the simulated line stays asserted the routines of the line are
// called again; on a shared line each connected routine is called in turn until one claims the
// interrupt. Synchronize runs a routine under the interrupt's lock at its level, as the service
// routine runs.
#pragma once

#include <atomic>
#include <cstdint>

#include "QvKernelBase.h"
#include "QvResources.h"

namespace qv::kernel {

class Interrupt {
 public:
  // Returns true when the interrupt was the device's (claimed).
  using ServiceRoutine = bool (*)(Interrupt& interrupt, void* context);
  using SynchronizeRoutine = bool (*)(void* context);

  Interrupt() = default;
  ~Interrupt();  // disconnects
  Interrupt(const Interrupt&) = delete;
  Interrupt& operator=(const Interrupt&) = delete;

  // From the ordinal-th interrupt resource of the translated list; STATUS_INSUFFICIENT_RESOURCES
  // when there is none.
  NTSTATUS Initialize(const ResourceList& translated, unsigned ordinal = 0);
  bool initialized() const { return line_ >= 0; }
  // IoConnectInterrupt: from now on the routine is called (with context) at the synchronisation
  // level (at least the interrupt's own) holding lock (the interrupt's own when none).
  // STATUS_INVALID_PARAMETER when not initialised or already connected.
  NTSTATUS Connect(ServiceRoutine routine, void* context, SpinLock* lock = nullptr, KIRQL synchronizeIrql = 0);
  // IoDisconnectInterrupt: returns once the routine no longer runs.
  void Disconnect();
  bool connected() const { return connected_.load(); }
  // KeSynchronizeExecution: runs the routine under the lock at the synchronisation level and
  // returns its result; a disconnected interrupt runs it directly.
  bool Synchronize(SynchronizeRoutine routine, void* context);

  KIRQL irql() const { return irql_; }
  KIRQL synchronizeIrql() const { return synchronizeIrql_; }
  unsigned line() const { return static_cast<unsigned>(line_); }
  uint32_t vector() const { return vector_; }

  // For the dispatcher: one call of the service routine; returns its claim.
  bool Service();

 private:
  int line_ = -1;
  uint32_t vector_ = 0;
  KIRQL irql_ = 0;
  KIRQL synchronizeIrql_ = 0;
  ServiceRoutine routine_ = nullptr;
  void* context_ = nullptr;
  SpinLock ownLock_;
  SpinLock* lock_ = nullptr;
  std::atomic<bool> connected_{false};
};

}  // namespace qv::kernel
