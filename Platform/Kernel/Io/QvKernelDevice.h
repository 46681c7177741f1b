// Drivers and their devices, in the shape of a C++ driver kit.
//
// A driver module defines its driver class (derived from Driver) and exports the factory
//   QV_EXPORT qv::kernel::Driver* QvCreateDriverObject();
// which allocates the driver object (nullptr fails the driver's load with
// STATUS_INSUFFICIENT_RESOURCES). The host then calls DriverEntry with the service's registry path,
// AddDevice for every device of the bus the driver serves, and sends each device Plug and Play
// start. A device class derives from Device; CreateDevice constructs it as the device object's
// extension, names it "\Device\<name>" and gives it a symbolic link "\??\<link>". Requests reach
// the virtual handlers by major function, Plug and Play requests by minor function.
#pragma once

#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <utility>

#include "QvCountedString.h"
#include "QvIrp.h"
#include "QvKernelBase.h"
#include "QvPool.h"

namespace qv::sim {
class PciDevice;
}

namespace qv::kernel {

class Driver;

inline constexpr uint32_t FILE_DEVICE_UNKNOWN = 0x22;
inline constexpr uint32_t DO_BUFFERED_IO = 0x4;
inline constexpr uint32_t DO_DIRECT_IO = 0x10;
inline constexpr uint32_t DO_POWER_PAGABLE = 0x2000;

class Device {
 public:
  virtual ~Device();
  Device(const Device&) = delete;
  Device& operator=(const Device&) = delete;

  // ---- identity ----
  // "\Device\<name>" (empty for an unnamed device).
  const CountedString& name() const { return name_; }
  Driver* driver() const { return driver_; }
  // The next device of the driver's list (the list runs from the newest device to the oldest).
  Device* NextDevice() const { return next_; }
  Device* lowerDevice() const { return lower_; }
  // The bus device at the bottom of the stack.
  Device* physicalDevice();
  // The simulated PCI device under the stack; null when the stack is not on the PCI bus.
  std::shared_ptr<sim::PciDevice> BusDevice();
  uint32_t deviceType() const { return type_; }
  uint32_t characteristics() const { return characteristics_; }
  uint32_t flags = 0;

  // A constructor that fails sets its status here; CreateDevice then destroys the object.
  NTSTATUS constructionStatus() const { return constructionStatus_; }
  void SetConstructionStatus(NTSTATUS status) { constructionStatus_ = status; }

  DevicePowerState powerState() const { return power_.load(); }
  // PoSetPowerState for the device.
  void SetPowerState(DevicePowerState state) { power_ = state; }
  // Requests that reached the device and are not yet completed.
  uint32_t OutstandingRequests() const { return outstanding_.load(); }

  // IoAttachDeviceToDeviceStack: attaches on top of target's stack; the device attached to, or
  // nullptr.
  Device* AttachToLowerDevice(Device& target);
  void DetachFromLowerDevice();
  // IoCallDriver to the lower device (skipping this device's stack location).
  NTSTATUS PassDown(Irp& irp);

  // ---- requests, by major function (the defaults complete or pass down) ----
  virtual NTSTATUS Create(Irp& irp);            // completes with success
  virtual NTSTATUS Close(Irp& irp);             // completes with success
  virtual NTSTATUS Cleanup(Irp& irp);           // completes with success
  virtual NTSTATUS DeviceControl(Irp& irp);     // STATUS_INVALID_DEVICE_REQUEST
  virtual NTSTATUS InternalDeviceControl(Irp& irp);
  virtual NTSTATUS SystemControl(Irp& irp);     // passes down
  // Power requests: the framework calls OnPowerDown first when a set-power request takes the
  // device out of D0; the default passes the request down.
  virtual NTSTATUS Power(Irp& irp);
  virtual void OnPowerDown(DevicePowerState next) { (void)next; }

  // ---- Plug and Play, by minor function ----
  // Start reaches the driver after the devices below have started; stop and remove before they
  // see the request. Each returns the request's status; the framework completes it.
  virtual NTSTATUS OnStartDevice(Irp& irp);
  virtual NTSTATUS OnStopDevice(Irp& irp);
  virtual NTSTATUS OnRemoveDevice(Irp& irp);
  virtual NTSTATUS OnQueryRemoveDevice(Irp& irp);
  virtual NTSTATUS OnQueryStopDevice(Irp& irp);
  virtual NTSTATUS OnCancelRemoveDevice(Irp& irp);
  virtual NTSTATUS OnCancelStopDevice(Irp& irp);
  virtual NTSTATUS OnSurpriseRemoval(Irp& irp);
  // Every other minor function; the default passes it down.
  virtual NTSTATUS DefaultPnp(Irp& irp);

  // ---- for the framework ----
  // Routes a request to the handlers (counting it outstanding); requests to a device being
  // removed fail with STATUS_DELETE_PENDING.
  NTSTATUS Dispatch(Irp& irp);
  void Completed();  // one outstanding request less
  // Waits until no request is outstanding.
  void WaitForRequests();
  void MarkRemoving() { removing_ = true; }
  bool removing() const { return removing_.load(); }
  // The gate of a stack's requests from user mode (kept by the bus device): while the stack is
  // stopped, requests wait at the gate (as the kit holds them) until it has started again.
  // HoldRequests returns once the requests inside their dispatch routines have left them.
  void HoldRequests();
  void ReleaseRequests();
  void EnterRequest();
  void LeaveRequest();

 protected:
  Device();

 private:
  friend class Driver;
  template <class T, class... Args>
  friend NTSTATUS CreateDevice(Driver&, std::u16string_view, std::u16string_view, uint32_t, uint32_t, uint32_t, T**,
                               Args&&...);
  friend void DeleteDevice(Device*);
  friend class PhysicalDevice;
  NTSTATUS Publish(std::u16string_view link);

  CountedString name_;
  CountedString link_;  // the link made with the device
  Driver* driver_ = nullptr;
  Device* next_ = nullptr;
  Device* lower_ = nullptr;
  Device* upper_ = nullptr;
  uint32_t type_ = FILE_DEVICE_UNKNOWN;
  uint32_t characteristics_ = 0;
  NTSTATUS constructionStatus_ = STATUS_SUCCESS;
  std::atomic<DevicePowerState> power_{DevicePowerState::D0};
  std::atomic<uint32_t> outstanding_{0};
  std::atomic<bool> removing_{false};
  std::mutex requestsLock_;
  std::condition_variable requestsDone_;
  bool held_ = false;        // requests wait at the gate
  uint32_t dispatching_ = 0;  // requests past the gate, in their dispatch routines
  std::shared_ptr<sim::PciDevice> busDevice_;  // set for the bus's own devices
};

// The driver object.
class Driver {
 public:
  virtual ~Driver();
  Driver(const Driver&) = delete;
  Driver& operator=(const Driver&) = delete;

  // DriverEntry: registryPath is "\Registry\Machine\SYSTEM\CurrentControlSet\Services\<name>".
  virtual NTSTATUS DriverEntry(const CountedString& registryPath) = 0;
  // AddDevice for a device of the bus this driver serves.
  virtual NTSTATUS AddDevice(Device& physicalDevice) = 0;
  virtual void Unload() {}

  const CountedString& registryPath() const { return registryPath_; }
  const std::string& serviceName() const { return serviceName_; }
  // The driver's devices, newest first (DriverObject->DeviceObject).
  Device* DeviceList() const { return head_; }

  // For the framework.
  void SetService(const std::string& serviceName, const CountedString& registryPath);

 protected:
  Driver() = default;

 private:
  friend class Device;
  template <class T, class... Args>
  friend NTSTATUS CreateDevice(Driver&, std::u16string_view, std::u16string_view, uint32_t, uint32_t, uint32_t, T**,
                               Args&&...);
  friend void DeleteDevice(Device*);
  void Insert(Device& device);
  void Unlink(Device& device);

  std::mutex lock_;
  Device* head_ = nullptr;
  CountedString registryPath_;
  std::string serviceName_;
};

namespace detail {
// What CreateDevice tells the Device constructor about the object being made.
struct DeviceBirth {
  Driver* driver;
  std::u16string_view name;
  uint32_t type;
  uint32_t characteristics;
  uint32_t flags;
};
void SetBirth(const DeviceBirth* birth);
}  // namespace detail

// IoCreateDevice with the kit's naming: a device object of class T (its extension) named
// "\Device\<name>" (unnamed when name is empty) with, when link is not empty, the symbolic link
// "\??\<link>" to it, inserted at the head of the driver's device list. The status of the
// construction (STATUS_INSUFFICIENT_RESOURCES without memory), STATUS_OBJECT_NAME_COLLISION for a
// name in use.
template <class T, class... Args>
NTSTATUS CreateDevice(Driver& driver, std::u16string_view name, std::u16string_view link, uint32_t type,
                      uint32_t characteristics, uint32_t flags, T** device, Args&&... args) {
  *device = nullptr;
  const detail::DeviceBirth birth{&driver, name, type, characteristics, flags};
  detail::SetBirth(&birth);
  T* made = PoolNew<T>(NonPagedPool, PoolTag("Dev "), std::forward<Args>(args)...);
  detail::SetBirth(nullptr);
  if (!made) return STATUS_INSUFFICIENT_RESOURCES;
  NTSTATUS status = made->constructionStatus();
  if (NT_SUCCESS(status)) status = made->Publish(link);
  if (!NT_SUCCESS(status)) {
    PoolDelete(made);
    return status;
  }
  driver.Insert(*made);
  *device = made;
  return STATUS_SUCCESS;
}

// IoDeleteDevice: takes the device off its driver's list and the namespace and destroys it.
void DeleteDevice(Device* device);

// A device-interface class (GUID).
struct Guid {
  uint32_t data1;
  uint16_t data2;
  uint16_t data3;
  uint8_t data4[8];
};

// IoRegisterDeviceInterface and IoSetDeviceInterfaceState. Here user mode opens devices by their
// symbolic links and nothing enumerates interfaces, so a registration is accepted and kept
// nowhere: STATUS_SUCCESS, and an empty *symbolicLinkName (when asked for).
NTSTATUS RegisterDeviceInterface(Device& physicalDevice, const Guid& interfaceClass, CountedString* symbolicLinkName);
NTSTATUS SetDeviceInterfaceState(const CountedString& symbolicLinkName, bool enable);

// Symbolic links: link "\DosDevices\<name>" or "\??\<name>" to device "\Device\<name>".
// STATUS_OBJECT_NAME_COLLISION for a link that exists, STATUS_OBJECT_NAME_INVALID for a malformed
// name, STATUS_OBJECT_NAME_NOT_FOUND for a device that does not exist.
NTSTATUS CreateSymbolicLink(const CountedString& link, const CountedString& device);
NTSTATUS DeleteSymbolicLink(const CountedString& link);

}  // namespace qv::kernel

// Every driver module defines it.
extern "C" qv::kernel::Driver* QvCreateDriverObject();
