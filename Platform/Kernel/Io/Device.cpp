/*
 * Implements devices that stack on one another, the list of devices a driver owns, and the table
 * of device and link names. A request enters at Dispatch, which counts it and calls the handler
 * for its major function; a handler completes it or sends it to lower_ through PassDown.
 * outstanding_ counts requests until Completed so that removal can wait for them, while held_ and
 * dispatching_ form a gate that keeps new requests out for a time. Publish enters a device's name
 * and link in the runtime's namespace, and the destructor takes them out again.
 */
#include "QvKernelDevice.h"

#include "QvSimPciDevice.h"
#include "RuntimeServices.h"

namespace qv::kernel {
namespace detail {
namespace {
// Hands the creation parameters to the Device constructor, which takes no arguments. It is per
// thread, so devices created at once on two threads do not mix, and the pointed-to data must live
// until the constructor has run.
thread_local const DeviceBirth* tBirth = nullptr;
}  // namespace

void SetBirth(const DeviceBirth* birth) { tBirth = birth; }

}  // namespace detail

// ---- devices ----

Device::Device() {
  if (const detail::DeviceBirth* birth = detail::tBirth) {
    driver_ = birth->driver;
    type_ = birth->type;
    characteristics_ = birth->characteristics;
    flags = birth->flags;
    if (!birth->name.empty()) name_ = CountedString(u"\\Device\\" + std::u16string(birth->name));
    detail::tBirth = nullptr;  // objects the constructor makes are not this device
  }
}

Device::~Device() {
  Runtime* runtime = nullptr;
  try {
    // A logic_error here leaves runtime null and ends the destructor early, as there is then no
    // namespace to clean up. Letting it escape a destructor would end the program.
    runtime = &Runtime::Get();
  } catch (const std::logic_error&) {
  }
  if (!runtime) return;
  // The link goes first, because removing a device from the namespace does not remove the links
  // that point to it.
  if (!link_.empty()) DeleteSymbolicLink(link_);
  // The constructor sets name_ before anything is published, so the entry under that name may
  // belong to another device; comparing with this keeps that entry in place.
  if (const auto canonical = ObjectNamespace::DeviceName(name_); canonical && runtime->objects().FindDevice(*canonical) == this) {
    runtime->objects().RemoveDevice(*canonical);
    if (ObjectPublisher* publisher = runtime->publisher()) publisher->DeviceDeleted(*canonical);
  }
}

NTSTATUS Device::Publish(std::u16string_view link) {
  Runtime& runtime = Runtime::Get();
  if (!name_.empty()) {
    const auto canonical = ObjectNamespace::DeviceName(name_);
    if (!canonical) return STATUS_OBJECT_NAME_INVALID;
    const NTSTATUS status = runtime.objects().AddDevice(*canonical, *this);
    if (!NT_SUCCESS(status)) {
      name_ = CountedString();  // not ours to remove
      return status;
    }
    if (ObjectPublisher* publisher = runtime.publisher()) publisher->DeviceCreated(*canonical, *this);
  }
  if (!link.empty()) {
    const CountedString linkName(u"\\??\\" + std::u16string(link));
    // AddLink refuses a link to an unknown device, so the name has to be added first. If the link
    // fails, the device name stays published until the destructor removes it.
    const NTSTATUS status = CreateSymbolicLink(linkName, name_);
    if (!NT_SUCCESS(status)) return status;
    link_ = linkName;
  }
  return STATUS_SUCCESS;
}

Device* Device::physicalDevice() {
  Device* d = this;
  while (d->lower_) d = d->lower_;
  return d;
}

std::shared_ptr<sim::PciDevice> Device::BusDevice() { return physicalDevice()->busDevice_; }

// Attaches above the whole stack that target belongs to, not directly above target. With A already
// on P, attaching B to P sets B's lower_ to A and returns A.
Device* Device::AttachToLowerDevice(Device& target) {
  Device* top = &target;
  while (top->upper_) top = top->upper_;
  // This device is already the top of that stack; linking it to itself would make the walks along
  // upper_ and lower_ endless.
  if (top == this) return nullptr;
  lower_ = top;
  top->upper_ = this;
  return top;
}

// Clears the links to the device below only. A device above would keep its lower_ pointer to this
// one, so a stack is taken apart from the top.
void Device::DetachFromLowerDevice() {
  if (!lower_) return;
  lower_->upper_ = nullptr;
  lower_ = nullptr;
}

NTSTATUS Device::PassDown(Irp& irp) {
  if (!lower_) {
    BreakRule("passing a request down from a device with no lower device");
    return STATUS_INVALID_DEVICE_REQUEST;
  }
  return lower_->Dispatch(irp);
}

NTSTATUS Device::Dispatch(Irp& irp) {
  const uint8_t major = irp.MajorFunction();
  // Cleanup and close still pass so that open handles can be closed, and the remove request itself
  // has to arrive. A refused request is completed before it is counted, so it cannot prolong
  // WaitForRequests.
  if (removing_ && major != IRP_MJ_PNP && major != IRP_MJ_POWER && major != IRP_MJ_CLOSE && major != IRP_MJ_CLEANUP) {
    irp.Complete(STATUS_DELETE_PENDING);
    return STATUS_DELETE_PENDING;
  }
  ++outstanding_;
  irp.Entered(*this);
  switch (major) {
    case IRP_MJ_CREATE: return Create(irp);
    case IRP_MJ_CLOSE: return Close(irp);
    case IRP_MJ_CLEANUP: return Cleanup(irp);
    case IRP_MJ_DEVICE_CONTROL: return DeviceControl(irp);
    case IRP_MJ_INTERNAL_DEVICE_CONTROL: return InternalDeviceControl(irp);
    case IRP_MJ_SYSTEM_CONTROL: return SystemControl(irp);
    case IRP_MJ_POWER:
      // Checked before Power runs, because Power records the new state; OnPowerDown thus sees a
      // device still in D0. A change from D0 to D3 calls it, one from D3 to D0 does not.
      if (irp.MinorFunction() == IRP_MN_SET_POWER && irp.PowerType() == PowerStateType::Device &&
          powerState() == DevicePowerState::D0 && irp.DevicePower() != DevicePowerState::D0) {
        OnPowerDown(irp.DevicePower());
      }
      return Power(irp);
    case IRP_MJ_PNP:
      switch (irp.MinorFunction()) {
        case IRP_MN_START_DEVICE: {
          // Start runs from the bottom up: the lower devices must succeed before this one's
          // OnStartDevice is called. The other cases call their hook first and leave passing down
          // to it.
          const NTSTATUS lower = lower_ ? PassDown(irp) : STATUS_SUCCESS;
          return NT_SUCCESS(lower) ? OnStartDevice(irp) : lower;
        }
        case IRP_MN_STOP_DEVICE: return OnStopDevice(irp);
        case IRP_MN_REMOVE_DEVICE: return OnRemoveDevice(irp);
        case IRP_MN_QUERY_REMOVE_DEVICE: return OnQueryRemoveDevice(irp);
        case IRP_MN_QUERY_STOP_DEVICE: return OnQueryStopDevice(irp);
        case IRP_MN_CANCEL_REMOVE_DEVICE: return OnCancelRemoveDevice(irp);
        case IRP_MN_CANCEL_STOP_DEVICE: return OnCancelStopDevice(irp);
        case IRP_MN_SURPRISE_REMOVAL: return OnSurpriseRemoval(irp);
        default: return DefaultPnp(irp);
      }
    default:
      irp.Complete(STATUS_INVALID_DEVICE_REQUEST);
      return STATUS_INVALID_DEVICE_REQUEST;
  }
}

void Device::Completed() {
  if (--outstanding_ == 0) {
    // The lock closes the gap between a waiter's test of the count and its sleep; without it the
    // notification could fall into that gap and be lost.
    std::lock_guard guard(requestsLock_);
    requestsDone_.notify_all();
  }
}

void Device::WaitForRequests() {
  std::unique_lock guard(requestsLock_);
  requestsDone_.wait(guard, [&] { return outstanding_.load() == 0; });
}

// Closes the gate, then waits for the threads between EnterRequest and LeaveRequest. Calling it
// from such a thread would wait for itself. Requests that were left pending after their dispatch
// returned are not waited for.
void Device::HoldRequests() {
  std::unique_lock guard(requestsLock_);
  held_ = true;
  requestsDone_.wait(guard, [&] { return dispatching_ == 0; });
}

void Device::ReleaseRequests() {
  std::lock_guard guard(requestsLock_);
  held_ = false;
  requestsDone_.notify_all();
}

void Device::EnterRequest() {
  std::unique_lock guard(requestsLock_);
  requestsDone_.wait(guard, [&] { return !held_; });
  ++dispatching_;
}

void Device::LeaveRequest() {
  std::lock_guard guard(requestsLock_);
  --dispatching_;
  requestsDone_.notify_all();
}

NTSTATUS Device::Create(Irp& irp) {
  irp.Complete(STATUS_SUCCESS);
  return STATUS_SUCCESS;
}

NTSTATUS Device::Close(Irp& irp) {
  irp.Complete(STATUS_SUCCESS);
  return STATUS_SUCCESS;
}

NTSTATUS Device::Cleanup(Irp& irp) {
  irp.Complete(STATUS_SUCCESS);
  return STATUS_SUCCESS;
}

NTSTATUS Device::DeviceControl(Irp& irp) {
  irp.Complete(STATUS_INVALID_DEVICE_REQUEST);
  return STATUS_INVALID_DEVICE_REQUEST;
}

NTSTATUS Device::InternalDeviceControl(Irp& irp) { return DeviceControl(irp); }

// The bottom device of a stack needs its own version, since PassDown reports a broken rule when
// there is no lower device; PhysicalDevice has one.
NTSTATUS Device::SystemControl(Irp& irp) { return PassDown(irp); }

NTSTATUS Device::Power(Irp& irp) {
  if (irp.MinorFunction() == IRP_MN_SET_POWER && irp.PowerType() == PowerStateType::Device) SetPowerState(irp.DevicePower());
  // With no lower device this returns without completing the request. SafeDispatch in the I/O
  // manager then completes power and Plug and Play requests with the returned status, and the
  // default hooks below rely on the same.
  return lower_ ? PassDown(irp) : STATUS_SUCCESS;
}

NTSTATUS Device::OnStartDevice(Irp&) { return STATUS_SUCCESS; }
NTSTATUS Device::OnStopDevice(Irp& irp) { return lower_ ? PassDown(irp) : STATUS_SUCCESS; }
NTSTATUS Device::OnRemoveDevice(Irp& irp) { return lower_ ? PassDown(irp) : STATUS_SUCCESS; }
NTSTATUS Device::OnQueryRemoveDevice(Irp& irp) { return lower_ ? PassDown(irp) : STATUS_SUCCESS; }
NTSTATUS Device::OnQueryStopDevice(Irp& irp) { return lower_ ? PassDown(irp) : STATUS_SUCCESS; }
NTSTATUS Device::OnCancelRemoveDevice(Irp& irp) { return lower_ ? PassDown(irp) : STATUS_SUCCESS; }
NTSTATUS Device::OnCancelStopDevice(Irp& irp) { return lower_ ? PassDown(irp) : STATUS_SUCCESS; }
NTSTATUS Device::OnSurpriseRemoval(Irp& irp) { return lower_ ? PassDown(irp) : STATUS_SUCCESS; }
NTSTATUS Device::DefaultPnp(Irp& irp) { return lower_ ? PassDown(irp) : STATUS_SUCCESS; }

void DeleteDevice(Device* device) {
  if (!device) return;
  if (device->OutstandingRequests() != 0) BreakRule("deleting a device with requests outstanding");
  if (device->driver_) device->driver_->Unlink(*device);
  device->DetachFromLowerDevice();
  // Gives the start of the most derived object, which is the address the pool handed out even if
  // Device is not its first base. It must be taken before the destructor runs.
  void* block = dynamic_cast<void*>(device);
  device->~Device();
  FreePool(block);
}

// ---- device interfaces ----

NTSTATUS RegisterDeviceInterface(Device&, const Guid&, CountedString* symbolicLinkName) {
  RequireIrqlAtMost(PASSIVE_LEVEL, "registering a device interface");
  if (symbolicLinkName) *symbolicLinkName = CountedString();
  return STATUS_SUCCESS;
}

NTSTATUS SetDeviceInterfaceState(const CountedString&, bool) {
  RequireIrqlAtMost(PASSIVE_LEVEL, "setting a device interface's state");
  return STATUS_SUCCESS;
}

// ---- symbolic links ----

NTSTATUS CreateSymbolicLink(const CountedString& link, const CountedString& device) {
  const auto linkName = ObjectNamespace::LinkName(link);
  const auto deviceName = ObjectNamespace::DeviceName(device);
  if (!linkName || !deviceName) return STATUS_OBJECT_NAME_INVALID;
  Runtime& runtime = Runtime::Get();
  const NTSTATUS status = runtime.objects().AddLink(*linkName, *deviceName);
  if (NT_SUCCESS(status)) {
    if (ObjectPublisher* publisher = runtime.publisher()) publisher->LinkChanged(*linkName, *deviceName);
  }
  return status;
}

NTSTATUS DeleteSymbolicLink(const CountedString& link) {
  const auto linkName = ObjectNamespace::LinkName(link);
  if (!linkName) return STATUS_OBJECT_NAME_INVALID;
  Runtime& runtime = Runtime::Get();
  const NTSTATUS status = runtime.objects().RemoveLink(*linkName);
  if (NT_SUCCESS(status)) {
    if (ObjectPublisher* publisher = runtime.publisher()) publisher->LinkChanged(*linkName, {});
  }
  return status;
}

// ---- drivers ----

Driver::~Driver() = default;

void Driver::SetService(const std::string& serviceName, const CountedString& registryPath) {
  serviceName_ = serviceName;
  registryPath_ = registryPath;
}

void Driver::Insert(Device& device) {
  std::lock_guard guard(lock_);
  device.next_ = head_;
  head_ = &device;
}

void Driver::Unlink(Device& device) {
  std::lock_guard guard(lock_);
  // Walks the addresses of the links rather than the devices, so removing the head needs no
  // special case. A device that is not in the list changes nothing.
  for (Device** at = &head_; *at; at = &(*at)->next_) {
    if (*at == &device) {
      *at = device.next_;
      device.next_ = nullptr;
      return;
    }
  }
}

// ---- the object namespace ----

namespace {

// Turns a full name into a table key: the prefix is matched without regard to case and dropped,
// and the rest is made canonical. A name with none of the prefixes yields nullopt, which callers
// report as an invalid name.
std::optional<std::string> AfterPrefix(const CountedString& name, std::initializer_list<std::u16string_view> prefixes) {
  for (const auto prefix : prefixes) {
    if (name.StartsWithIgnoreCase(prefix)) return qv::os::wire::CanonicalObjectName(WideToAnsi(name.view().substr(prefix.size())));
  }
  return std::nullopt;
}

}  // namespace

std::optional<std::string> ObjectNamespace::DeviceName(const CountedString& name) {
  return AfterPrefix(name, {u"\\Device\\"});
}

std::optional<std::string> ObjectNamespace::LinkName(const CountedString& name) {
  return AfterPrefix(name, {u"\\DosDevices\\", u"\\??\\", u"\\GLOBAL??\\"});
}

NTSTATUS ObjectNamespace::AddDevice(const std::string& name, Device& device) {
  std::lock_guard guard(lock_);
  // emplace leaves an existing entry alone, so the first owner of a name keeps it. The table holds
  // a plain pointer and does not own the device.
  return devices_.emplace(name, &device).second ? STATUS_SUCCESS : STATUS_OBJECT_NAME_COLLISION;
}

void ObjectNamespace::RemoveDevice(const std::string& name) {
  std::lock_guard guard(lock_);
  devices_.erase(name);
}

NTSTATUS ObjectNamespace::AddLink(const std::string& link, const std::string& device) {
  std::lock_guard guard(lock_);
  if (!devices_.count(device)) return STATUS_OBJECT_NAME_NOT_FOUND;
  return links_.emplace(link, device).second ? STATUS_SUCCESS : STATUS_OBJECT_NAME_COLLISION;
}

NTSTATUS ObjectNamespace::RemoveLink(const std::string& link) {
  std::lock_guard guard(lock_);
  return links_.erase(link) ? STATUS_SUCCESS : STATUS_OBJECT_NAME_NOT_FOUND;
}

Device* ObjectNamespace::FindDevice(const std::string& name) const {
  std::lock_guard guard(lock_);
  const auto it = devices_.find(name);
  return it == devices_.end() ? nullptr : it->second;
}

std::map<std::string, std::string> ObjectNamespace::Links() const {
  std::lock_guard guard(lock_);
  return links_;
}

}  // namespace qv::kernel
