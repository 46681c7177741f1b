// The I/O manager: what the kernel host asks of the framework. It loads drivers and runs their
// entry, builds device stacks over the bus's devices and sends them Plug and Play and power
// requests, and turns a user-mode handle's operations into requests: create, device control
// (buffered input copied in from the caller, direct output locked, buffered output copied back
// at completion), cancel, cleanup and close.
#pragma once

#include <cstdint>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "QvIrp.h"
#include "QvKernelDevice.h"
#include "QvModule.h"
#include "QvResources.h"

namespace qv::kernel {

// A bus device of the PCI bus: the bottom of a stack over a simulated device, with the resources
// its BARs and interrupt line give.
class PhysicalDevice final : public Device {
 public:
  // nullptr without memory.
  static PhysicalDevice* Create(std::shared_ptr<sim::PciDevice> device);
  const ResourceList& rawResources() const { return raw_; }
  const ResourceList& translatedResources() const { return translated_; }
  // The top of its stack.
  Device* top();

  NTSTATUS SystemControl(Irp& irp) override;

  PhysicalDevice() = default;  // use Create

 private:
  ResourceList raw_;
  ResourceList translated_;
};

namespace io {

// The interrupt level a line is delivered at.
KIRQL LineIrql(unsigned line);

struct LoadedDriver {
  Driver* driver = nullptr;
  qv::os::HMODULE module = nullptr;
};

// Loads the module (a system module name, "QvKarstWdm.sys" or "QvKarstWdm") and runs the driver's
// entry with the service's registry path. STATUS_OBJECT_NAME_NOT_FOUND when the module or its
// factory is missing, STATUS_INSUFFICIENT_RESOURCES when it makes no driver object, else the
// entry's status.
NTSTATUS LoadDriver(const std::string& serviceName, const std::string& moduleName, LoadedDriver* loaded);
// Runs the driver's unload routine (which deletes the devices it made itself), then breaks a rule
// when devices remain, waits for its DPCs and work items, destroys its object and frees the module.
void UnloadDriver(LoadedDriver& loaded);

// AddDevice of the driver over the bus device, then Plug and Play start with its resources.
// A stack whose start fails is removed again (the bus device stays).
NTSTATUS AddAndStartDevice(Driver& driver, PhysicalDevice& pdo);
// Sends remove to the devices above the bus device (their files must be closed first) and
// deletes them; the bus device stays.
void RemoveDeviceStack(PhysicalDevice& pdo);
// Query-remove: the driver's consent to an orderly removal; a refusal is followed by
// cancel-remove and returned.
NTSTATUS QueryRemoveStack(PhysicalDevice& pdo);
// Query-stop, then cancel-stop: the driver's answer to a stop that does not happen.
NTSTATUS QueryStopStack(PhysicalDevice& pdo);
// Stop and start again with the same resources (a rebalance): query-stop (a refusal is followed
// by cancel-stop and returned), then the stack's requests from user mode are held, stop, start,
// and the held requests go on. The start's status (a stack that failed it is to be removed).
NTSTATUS StopAndRestartStack(PhysicalDevice& pdo);
// Surprise removal: the board is gone already; the stack is told so (remove follows once its
// handles are closed).
void SurpriseRemoveStack(PhysicalDevice& pdo);
// A device power request (set power) to the stack.
NTSTATUS SetDevicePower(PhysicalDevice& pdo, DevicePowerState state);

// The requests of a handle.
class File {
 public:
  // Creates the file object and runs the driver's create (IRP_MJ_CREATE) in the process's
  // context; nullptr with the status when it fails.
  static std::unique_ptr<File> Open(Device& device, KernelProcess& process, bool overlapped, NTSTATUS* status);
  // Closes as a handle closes: cancels its requests, runs cleanup, waits for them, runs close.
  ~File();

  struct Control {
    uint32_t code = 0;
    UserAddress input = 0;
    uint32_t inputLength = 0;
    UserAddress output = 0;
    uint32_t outputLength = 0;
    uint32_t threadId = 0;
  };
  // Called once when the request has ended: output already in the caller's buffer.
  using Done = std::function<void(NTSTATUS status, uint64_t information)>;
  // Sends a device-control request; returns what the dispatch routine returned (STATUS_PENDING:
  // done follows later). A request that fails before the driver sees it calls done at once.
  NTSTATUS DeviceControl(const Control& request, Done done);
  // Cancels the file's requests (of one thread of the caller, or all).
  void Cancel(std::optional<uint32_t> threadId = std::nullopt);

  FileObject& object() { return *object_; }

 private:
  explicit File(std::unique_ptr<FileObject> object) : object_(std::move(object)) {}
  NTSTATUS SendAndWait(uint8_t major);

  std::unique_ptr<FileObject> object_;
  bool opened_ = false;  // the driver's create succeeded: cleanup and close are due
  std::mutex lock_;
  std::condition_variable idle_;
  std::vector<std::shared_ptr<Irp>> inFlight_;
};

}  // namespace io
}  // namespace qv::kernel
