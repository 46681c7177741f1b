/*
 * Loads drivers from modules, builds and takes down device stacks above PCI devices, and carries
 * the requests of open files into them. PhysicalDevice is the bottom of a stack and describes the
 * board's resources; the stack functions send Plug and Play and power requests to whatever device
 * is on top. File tracks its device controls in inFlight_ until they complete. Dispatches go
 * through SafeDispatch, which completes a request the driver failed to complete. The order is
 * load, add and start, use, remove the stack, unload.
 */
#include "QvIoManager.h"

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdio>
#include <cstring>

#include "QvDpc.h"
#include "QvError.h"
#include "QvSimPciDevice.h"
#include "QvUserMemory.h"
#include "QvWorkerPool.h"
#include "RuntimeServices.h"

namespace qv::kernel {
namespace {

constexpr uint32_t kPdoTag = PoolTag("Pdo ");
constexpr uint32_t kSystemBufferTag = PoolTag("Irp ");
// Buffered requests larger than this are refused as the pool would refuse them.
constexpr uint32_t kMaxSystemBuffer = 16u << 20;

// Runs a dispatch routine, turning a broken rule or another escaping exception into a completion.
NTSTATUS SafeDispatch(Device& device, Irp& irp) {
  NTSTATUS status;
  try {
    status = device.Dispatch(irp);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "kernel: request 0x%02x to %s failed: %s\n", irp.MajorFunction(), device.name().ToAnsi().c_str(), e.what());
    status = STATUS_ASSERTION_FAILURE;
  }
  // A pending request belongs to the driver, which completes it later, and a completed one must
  // not be completed twice. Plug and Play and power handlers may simply return a status, as the
  // defaults in Device do.
  if (status != STATUS_PENDING && !irp.completed()) {
    const bool pnp = irp.MajorFunction() == IRP_MJ_PNP || irp.MajorFunction() == IRP_MJ_POWER;
    if (!pnp && status != STATUS_ASSERTION_FAILURE) {
      BreakRule("a dispatch routine returned without completing its request or marking it pending");
    }
    irp.Complete(status);
  }
  return status;
}

// Sends a Plug and Play or power request to a stack and waits for its end.
NTSTATUS SendStackRequest(Device& top, uint8_t major, uint8_t minor, const std::function<void(Irp&)>& setUp = {}) {
  Irp irp(major, minor, nullptr);
  if (setUp) setUp(irp);
  return SafeDispatch(top, irp);
}

void DestroyDriver(Driver* driver) {
  // The pool block starts at the most derived object, and this can be found only while the driver
  // is still alive.
  void* block = dynamic_cast<void*>(driver);
  driver->~Driver();
  FreePool(block);
}

}  // namespace

// ---- bus devices ----

PhysicalDevice* PhysicalDevice::Create(std::shared_ptr<sim::PciDevice> device) {
  // The Device constructor would otherwise take over a birth record left on this thread and give
  // this device another one's driver and name.
  detail::SetBirth(nullptr);
  auto* pdo = PoolNew<PhysicalDevice>(NonPagedPool, kPdoTag);
  if (!pdo) return nullptr;
  pdo->busDevice_ = device;
  for (unsigned bar = 0; bar < sim::PciDevice::kBars; ++bar) {
    if (device->BarSize(bar) == 0) continue;
    ResourceDescriptor d;
    d.type = device->BarIsIo(bar) ? ResourceType::Port : ResourceType::Memory;
    d.start = device->BarAddress(bar);
    d.length = device->BarSize(bar);
    pdo->raw_.descriptors.push_back(d);
    // Memory and port ranges are the same in both lists; only the interrupt below differs.
    pdo->translated_.descriptors.push_back(d);
  }
  // A board whose interrupt pin is not wired gets no interrupt resource.
  if (!device->hasInterrupt()) return pdo;
  ResourceDescriptor raw;
  raw.type = ResourceType::Interrupt;
  raw.shared = true;
  raw.level = raw.vector = device->line();
  pdo->raw_.descriptors.push_back(raw);
  ResourceDescriptor translated = raw;
  translated.level = io::LineIrql(device->line());
  translated.vector = 0x30 + device->line();
  pdo->translated_.descriptors.push_back(translated);
  return pdo;
}

Device* PhysicalDevice::top() {
  Device* d = this;
  while (d->upper_) d = d->upper_;
  return d;
}

// Ends the request with the status already in it, where Device::SystemControl would need a lower
// device.
NTSTATUS PhysicalDevice::SystemControl(Irp& irp) {
  const NTSTATUS status = irp.IoStatus.Status;
  irp.CompleteRequest();
  return status;
}

namespace io {

KIRQL LineIrql(unsigned line) { return static_cast<KIRQL>(3 + line % 24); }

// ---- drivers ----

NTSTATUS LoadDriver(const std::string& serviceName, const std::string& moduleName, LoadedDriver* loaded) {
  RequireIrqlAtMost(PASSIVE_LEVEL, "loading a driver");
  // Reduces a path to a bare module name: "drivers\Foo.SYS" becomes "Foo". The extension is
  // compared in lower case, and a name that is just ".sys" is left as it is.
  std::string name = moduleName.substr(moduleName.find_last_of("\\/") == std::string::npos ? 0 : moduleName.find_last_of("\\/") + 1);
  if (name.size() > 4) {
    std::string extension = name.substr(name.size() - 4);
    std::transform(extension.begin(), extension.end(), extension.begin(), [](unsigned char c) { return std::tolower(c); });
    if (extension == ".sys") name.resize(name.size() - 4);
  }
  const qv::os::HMODULE module = qv::os::LoadModule(name.c_str());
  if (!module) {
    std::fprintf(stderr, "kernel: cannot load driver %s (%s): %s\n", serviceName.c_str(), name.c_str(),
                 qv::os::GetLastErrorText().c_str());
    return STATUS_OBJECT_NAME_NOT_FOUND;
  }
  using Factory = Driver* (*)();
  const auto factory = reinterpret_cast<Factory>(qv::os::GetModuleSymbol(module, "QvCreateDriverObject"));
  if (!factory) {
    qv::os::FreeModule(module);
    return STATUS_OBJECT_NAME_NOT_FOUND;
  }
  Driver* driver = factory();
  if (!driver) {
    qv::os::FreeModule(module);
    return STATUS_INSUFFICIENT_RESOURCES;
  }
  const CountedString path = CountedString::FromAnsi("\\Registry\\Machine\\SYSTEM\\CurrentControlSet\\Services\\" + serviceName);
  // Set before DriverEntry, so the driver can already use its service name and registry path
  // there.
  driver->SetService(serviceName, path);
  NTSTATUS status;
  try {
    status = driver->DriverEntry(path);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "kernel: driver entry of %s failed: %s\n", serviceName.c_str(), e.what());
    status = STATUS_ASSERTION_FAILURE;
  }
  if (!NT_SUCCESS(status)) {
    // The driver's destructor is code of the module, so the object has to go before the module is
    // freed.
    DestroyDriver(driver);
    qv::os::FreeModule(module);
    return status;
  }
  loaded->driver = driver;
  loaded->module = module;
  return STATUS_SUCCESS;
}

void UnloadDriver(LoadedDriver& loaded) {
  if (!loaded.driver) return;
  loaded.driver->Unload();
  if (loaded.driver->DeviceList()) BreakRule("unloading a driver that still has devices");
  // Queued DPCs may also point into the module, so they are run out before it is freed.
  FlushQueuedDpcs();
  Runtime::Get().workItems().WaitIdle();  // no work item runs the module's code once it is gone
  DestroyDriver(loaded.driver);
  qv::os::FreeModule(loaded.module);
  // Clears the pointers, so a second call returns at once.
  loaded = {};
}

// ---- device stacks ----

namespace {

NTSTATUS StartStack(PhysicalDevice& pdo) {
  return SendStackRequest(*pdo.top(), IRP_MJ_PNP, IRP_MN_START_DEVICE,
                          [&](Irp& irp) { irp.SetResources(&pdo.rawResources(), &pdo.translatedResources()); });
}

// A query and, when the driver refuses it, its cancel.
NTSTATUS Query(PhysicalDevice& pdo, uint8_t query, uint8_t cancel) {
  const NTSTATUS status = SendStackRequest(*pdo.top(), IRP_MJ_PNP, query);
  // Devices above the one that refused may already have prepared for the change; the cancel goes
  // through the stack from the top to tell them it is off.
  if (!NT_SUCCESS(status)) SendStackRequest(*pdo.top(), IRP_MJ_PNP, cancel);
  return status;
}

}  // namespace

NTSTATUS AddAndStartDevice(Driver& driver, PhysicalDevice& pdo) {
  RequireIrqlAtMost(PASSIVE_LEVEL, "adding a device");
  NTSTATUS status;
  try {
    status = driver.AddDevice(pdo);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "kernel: AddDevice of %s failed: %s\n", driver.serviceName().c_str(), e.what());
    status = STATUS_ASSERTION_FAILURE;
  }
  if (!NT_SUCCESS(status)) return status;
  if (pdo.top() == &pdo) return STATUS_NO_SUCH_DEVICE;  // the driver attached no device
  status = StartStack(pdo);
  // A stack that does not start is taken down again, so on failure the driver has no device left
  // on this pdo.
  if (!NT_SUCCESS(status)) RemoveDeviceStack(pdo);
  return status;
}

NTSTATUS QueryRemoveStack(PhysicalDevice& pdo) {
  RequireIrqlAtMost(PASSIVE_LEVEL, "removing a device");
  return pdo.top() == &pdo ? STATUS_SUCCESS : Query(pdo, IRP_MN_QUERY_REMOVE_DEVICE, IRP_MN_CANCEL_REMOVE_DEVICE);
}

NTSTATUS QueryStopStack(PhysicalDevice& pdo) {
  RequireIrqlAtMost(PASSIVE_LEVEL, "stopping a device");
  if (pdo.top() == &pdo) return STATUS_NO_SUCH_DEVICE;
  const NTSTATUS status = Query(pdo, IRP_MN_QUERY_STOP_DEVICE, IRP_MN_CANCEL_STOP_DEVICE);
  // This function only asks: after a yes the stop is cancelled at once and the stack goes on
  // running.
  if (NT_SUCCESS(status)) SendStackRequest(*pdo.top(), IRP_MJ_PNP, IRP_MN_CANCEL_STOP_DEVICE);
  return status;
}

NTSTATUS StopAndRestartStack(PhysicalDevice& pdo) {
  RequireIrqlAtMost(PASSIVE_LEVEL, "stopping a device");
  if (pdo.top() == &pdo) return STATUS_NO_SUCH_DEVICE;
  const NTSTATUS status = Query(pdo, IRP_MN_QUERY_STOP_DEVICE, IRP_MN_CANCEL_STOP_DEVICE);
  if (!NT_SUCCESS(status)) return status;
  // The gate closes before the stop is sent, so no device control from a File is inside a dispatch
  // routine while the stack is stopped. It opens again even if the restart fails, or the waiting
  // callers would hang.
  pdo.HoldRequests();
  SendStackRequest(*pdo.top(), IRP_MJ_PNP, IRP_MN_STOP_DEVICE);
  const NTSTATUS started = StartStack(pdo);
  pdo.ReleaseRequests();
  return started;
}

void SurpriseRemoveStack(PhysicalDevice& pdo) {
  RequireIrqlAtMost(PASSIVE_LEVEL, "removing a device");
  if (pdo.top() != &pdo) SendStackRequest(*pdo.top(), IRP_MJ_PNP, IRP_MN_SURPRISE_REMOVAL);
}

void RemoveDeviceStack(PhysicalDevice& pdo) {
  Device* top = pdo.top();
  if (top == &pdo) return;
  // The list is made first, because DeleteDevice cuts the links that the walk follows. It is used
  // again after the remove request, so a driver must not delete its device in OnRemoveDevice.
  std::vector<Device*> stack;
  for (Device* d = top; d != &pdo; d = d->lowerDevice()) stack.push_back(d);
  // All devices refuse new requests before the first wait, so none that finished waiting gets new
  // work from one above.
  for (Device* d : stack) d->MarkRemoving();
  for (Device* d : stack) d->WaitForRequests();
  SendStackRequest(*top, IRP_MJ_PNP, IRP_MN_REMOVE_DEVICE);
  FlushQueuedDpcs();
  // Top first, so no remaining device points down to a freed one. The pdo itself is not deleted.
  for (Device* d : stack) DeleteDevice(d);
}

NTSTATUS SetDevicePower(PhysicalDevice& pdo, DevicePowerState state) {
  return SendStackRequest(*pdo.top(), IRP_MJ_POWER, IRP_MN_SET_POWER,
                          [&](Irp& irp) { irp.SetPower(PowerStateType::Device, state); });
}

// ---- files ----

std::unique_ptr<File> File::Open(Device& device, KernelProcess& process, bool overlapped, NTSTATUS* status) {
  std::unique_ptr<File> file(new File(std::make_unique<FileObject>(device, process, overlapped)));
  *status = file->SendAndWait(IRP_MJ_CREATE);
  if (!NT_SUCCESS(*status)) return nullptr;
  // The destructor sends cleanup and close only when this is set, so a refused create is not
  // followed by either.
  file->opened_ = true;
  return file;
}

NTSTATUS File::SendAndWait(uint8_t major) {
  std::mutex m;
  std::condition_variable cv;
  bool done = false;
  NTSTATUS result = STATUS_SUCCESS;
  // The callback uses this function's locals by reference, so the function must wait for it even
  // when dispatch returns pending. Notifying under the lock keeps the waiter from returning, and
  // destroying cv, during the call.
  auto irp = std::make_shared<Irp>(major, 0, [&](Irp& i) {
    std::lock_guard g(m);
    result = i.IoStatus.Status;
    done = true;
    cv.notify_all();
  });
  irp->SetOrigin(object_.get(), &object_->process(), 0);
  {
    ProcessScope scope(&object_->process());
    SafeDispatch(object_->device(), *irp);
  }
  std::unique_lock g(m);
  cv.wait(g, [&] { return done; });
  return result;
}

File::~File() {
  if (!opened_) return;
  Cancel();
  SendAndWait(IRP_MJ_CLEANUP);
  std::unique_lock guard(lock_);
  // Waits without limit and reports every ten seconds: the completion callbacks of these requests
  // use this File, so it cannot go before them. Close follows when none is left.
  while (!idle_.wait_for(guard, std::chrono::seconds(10), [&] { return inFlight_.empty(); })) {
    std::fprintf(stderr, "kernel: %zu requests of a closing handle to %s are still held by the driver\n", inFlight_.size(),
                 object_->device().name().ToAnsi().c_str());
  }
  guard.unlock();
  SendAndWait(IRP_MJ_CLOSE);
}

void File::Cancel(std::optional<uint32_t> threadId) {
  std::vector<std::shared_ptr<Irp>> requests;
  {
    std::lock_guard guard(lock_);
    // Works on a copy, because a cancelled request may complete at once, and its callback takes
    // lock_ and changes inFlight_. The shared pointers keep the requests alive meanwhile.
    requests = inFlight_;
  }
  for (auto& irp : requests) {
    if (!threadId || irp->ThreadId() == *threadId) irp->Cancel();
  }
}

// Reports the outcome through done, for early failures as well as completions, possibly before
// this returns. STATUS_PENDING means that the driver still holds the request.
NTSTATUS File::DeviceControl(const Control& request, Done done) {
  KernelProcess& process = object_->process();
  const uint32_t method = request.code & 3;
  auto fail = [&](NTSTATUS status) {
    done(status, 0);
    return status;
  };
  if (method == 3) return fail(STATUS_NOT_SUPPORTED);  // METHOD_NEITHER would hand the driver raw caller addresses
  const bool buffered = method == 0;
  // A buffered request uses one buffer both ways, so it takes the larger length. With 16 bytes in
  // and 64 out, 64 are allocated, 16 read from the caller and the other 48 cleared, so no old pool
  // contents are copied back.
  const uint32_t systemLength = buffered ? std::max(request.inputLength, request.outputLength) : request.inputLength;
  if (systemLength > kMaxSystemBuffer) return fail(STATUS_INSUFFICIENT_RESOURCES);
  void* systemBuffer = nullptr;
  if (systemLength > 0) {
    systemBuffer = AllocatePool(NonPagedPool, systemLength, kSystemBufferTag);
    if (!systemBuffer) return fail(STATUS_INSUFFICIENT_RESOURCES);
    if (!process.Read(request.input, systemBuffer, request.inputLength)) {
      FreePool(systemBuffer);
      return fail(STATUS_ACCESS_VIOLATION);
    }
    std::memset(static_cast<uint8_t*>(systemBuffer) + request.inputLength, 0, systemLength - request.inputLength);
  }
  Mdl* mdl = nullptr;
  if (!buffered && request.outputLength > 0) {
    mdl = Mdl::AllocateForProcess(process, request.output, request.outputLength);
    // For method 1 the device reads the caller's buffer, for method 2 it writes to it; the lock is
    // taken to match.
    const NTSTATUS locked = mdl ? mdl->ProbeAndLockPages(method == 1 ? LockOperation::IoReadAccess : LockOperation::IoWriteAccess)
                                : STATUS_INSUFFICIENT_RESOURCES;
    if (!NT_SUCCESS(locked)) {
      Mdl::Free(mdl);
      FreePool(systemBuffer);
      return fail(locked);
    }
  }
  auto irp = std::make_shared<Irp>(IRP_MJ_DEVICE_CONTROL, 0, [this, buffered, request, systemBuffer, mdl, done, &process](Irp& i) {
    NTSTATUS status = i.IoStatus.Status;
    uint64_t information = i.IoStatus.Information;
    if (buffered) {
      if (information > request.outputLength) {
        BreakRule("a buffered request completed with more bytes than its output buffer holds");
        information = request.outputLength;
      }
      // The I/O manager copies the output back for success and warnings, never for errors.
      if (NT_ERROR(status)) {
        information = 0;
      } else if (information > 0 && !process.Write(request.output, systemBuffer, information)) {
        status = STATUS_ACCESS_VIOLATION;
        information = 0;
      }
    } else if (NT_ERROR(status)) {
      information = 0;
    }
    FreePool(systemBuffer);
    Mdl::Free(mdl);
    {
      std::lock_guard guard(lock_);
      std::erase_if(inFlight_, [&](const std::shared_ptr<Irp>& p) { return p.get() == &i; });
      if (inFlight_.empty()) idle_.notify_all();
    }
    // Called after lock_ is released, since a callback that calls Cancel or DeviceControl takes it
    // again.
    done(status, information);
  });
  irp->SetDeviceControl(request.code, request.inputLength, request.outputLength, systemBuffer, mdl);
  irp->SetOrigin(object_.get(), &process, request.threadId);
  {
    std::lock_guard guard(lock_);
    // Must come before the dispatch: the request may complete inside it, and an entry added
    // afterwards would never be erased and would keep the destructor waiting.
    inFlight_.push_back(irp);
  }
  // Past the stack's gate: a stopped stack holds its requests until it has started again.
  Device& gate = *object_->device().physicalDevice();
  gate.EnterRequest();
  ProcessScope scope(&process);
  const NTSTATUS status = SafeDispatch(object_->device(), *irp);
  // The gate covers the dispatch alone, so a request left pending does not hold up a stop.
  gate.LeaveRequest();
  return status;
}

}  // namespace io
}  // namespace qv::kernel
