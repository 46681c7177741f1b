// The kernel framework's runtime: one per process (the kernel host's, or a test's). It ties the
// framework to the simulated machine and runs its threads: the DPC thread, the work-item
// workers, one interrupt thread per connected interrupt line. The host sets its limits and is
// told of every device and symbolic link it must publish.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "QvKernelBase.h"
#include "QvSimMachine.h"

namespace qv::kernel {

class Device;
class DpcQueue;
class WorkerPool;
class InterruptDispatcher;
class ObjectNamespace;
class ProcessTable;

// Told of the names user mode can open.
class ObjectPublisher {
 public:
  virtual ~ObjectPublisher() = default;
  // canonical: the lower-case name without its "\Device\" prefix.
  virtual void DeviceCreated(const std::string& canonical, Device& device) = 0;
  virtual void DeviceDeleted(const std::string& canonical) = 0;
  // A link (lower case, without "\DosDevices\") now leads to a device, or (empty target) is gone.
  virtual void LinkChanged(const std::string& canonicalLink, const std::string& canonicalTarget) = 0;
};

struct RuntimeLimits {
  // Largest caller buffer a request may lock for direct I/O (or a driver lock with an MDL).
  uint64_t lockLimitBytes = 32ull << 20;
  // Most map registers a DMA adapter is granted.
  uint32_t mapRegisterLimit = 4096;
};

class Runtime {
 public:
  explicit Runtime(sim::Machine& machine);
  ~Runtime();
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;

  // The runtime of this process; throws std::logic_error when none exists.
  static Runtime& Get();

  sim::Machine& machine() { return machine_; }
  sim::Clock& clock() { return machine_.clock(); }
  sim::Bus& bus() { return machine_.bus(); }

  RuntimeLimits limits() const;
  void SetLimits(const RuntimeLimits& limits);

  void SetPublisher(ObjectPublisher* publisher);
  ObjectPublisher* publisher() const;

  DpcQueue& dpcs() { return *dpcs_; }
  WorkerPool& workItems() { return *workItems_; }
  InterruptDispatcher& interrupts() { return *interrupts_; }
  ObjectNamespace& objects() { return *objects_; }
  ProcessTable& processes() { return *processes_; }

 private:
  sim::Machine& machine_;
  std::unique_ptr<DpcQueue> dpcs_;
  std::unique_ptr<WorkerPool> workItems_;
  std::unique_ptr<InterruptDispatcher> interrupts_;
  std::unique_ptr<ObjectNamespace> objects_;
  std::unique_ptr<ProcessTable> processes_;
  mutable std::mutex lock_;
  RuntimeLimits limits_;
  ObjectPublisher* publisher_ = nullptr;
};

}  // namespace qv::kernel
