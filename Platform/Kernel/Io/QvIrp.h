// I/O requests (IRPs) and file objects. A request carries its major and minor function, the
// parameters of its one stack location, its buffers (the system buffer of buffered I/O, the
// memory descriptor list of direct I/O), the file object and process it came from, and its
// status block. A driver completes it now or marks it pending and completes it later, from any
// thread at IRQL <= DISPATCH_LEVEL; a cancel routine lets a waiting request go when the caller
// cancels it or ends.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>

#include "QvKernelBase.h"
#include "QvMdl.h"
#include "QvResources.h"
#include "QvUserMemory.h"

namespace qv::kernel {

class Device;
class Irp;
class RequestQueue;

// Major functions.
inline constexpr uint8_t IRP_MJ_CREATE = 0x00;
inline constexpr uint8_t IRP_MJ_CLOSE = 0x02;
inline constexpr uint8_t IRP_MJ_DEVICE_CONTROL = 0x0E;
inline constexpr uint8_t IRP_MJ_INTERNAL_DEVICE_CONTROL = 0x0F;
inline constexpr uint8_t IRP_MJ_CLEANUP = 0x12;
inline constexpr uint8_t IRP_MJ_POWER = 0x16;
inline constexpr uint8_t IRP_MJ_SYSTEM_CONTROL = 0x17;
inline constexpr uint8_t IRP_MJ_PNP = 0x1B;

// Plug and Play minor functions.
inline constexpr uint8_t IRP_MN_START_DEVICE = 0x00;
inline constexpr uint8_t IRP_MN_QUERY_REMOVE_DEVICE = 0x01;
inline constexpr uint8_t IRP_MN_REMOVE_DEVICE = 0x02;
inline constexpr uint8_t IRP_MN_CANCEL_REMOVE_DEVICE = 0x03;
inline constexpr uint8_t IRP_MN_STOP_DEVICE = 0x04;
inline constexpr uint8_t IRP_MN_QUERY_STOP_DEVICE = 0x05;
inline constexpr uint8_t IRP_MN_CANCEL_STOP_DEVICE = 0x06;
inline constexpr uint8_t IRP_MN_SURPRISE_REMOVAL = 0x17;

// Power minor functions.
inline constexpr uint8_t IRP_MN_SET_POWER = 0x02;
inline constexpr uint8_t IRP_MN_QUERY_POWER = 0x03;

enum class DevicePowerState : uint8_t { Unspecified = 0, D0 = 1, D1 = 2, D2 = 3, D3 = 4 };
enum class PowerStateType : uint8_t { System = 0, Device = 1 };

// A handle's view of a device (one per CreateFile).
class FileObject {
 public:
  FileObject(Device& device, KernelProcess& process, bool overlapped);
  ~FileObject();
  FileObject(const FileObject&) = delete;
  FileObject& operator=(const FileObject&) = delete;

  Device& device() const { return device_; }
  KernelProcess& process() const { return process_; }
  bool overlapped() const { return overlapped_; }
  // The driver's own data for this file (FsContext).
  void* context = nullptr;

 private:
  Device& device_;
  KernelProcess& process_;
  bool overlapped_;
};

struct IoStatusBlock {
  NTSTATUS Status = STATUS_SUCCESS;
  uint64_t Information = 0;
};

using CancelRoutine = void (*)(Device& device, Irp& irp);

class Irp {
 public:
  using CompletionHandler = std::function<void(Irp&)>;

  Irp(uint8_t majorFunction, uint8_t minorFunction, CompletionHandler onCompletion);
  ~Irp();
  Irp(const Irp&) = delete;
  Irp& operator=(const Irp&) = delete;

  // ---- the current stack location ----
  uint8_t MajorFunction() const { return major_; }
  uint8_t MinorFunction() const { return minor_; }
  uint32_t IoControlCode() const { return ioControlCode_; }
  uint32_t InputBufferLength() const { return inputLength_; }
  uint32_t OutputBufferLength() const { return outputLength_; }
  // Buffered I/O: max(input, output) bytes of host memory, the input first, the rest zero-filled.
  void* SystemBuffer() const { return systemBuffer_; }
  // Direct I/O: the caller's output buffer, locked.
  Mdl* MdlAddress() const { return mdl_; }
  FileObject* GetFileObject() const { return file_; }
  KernelProcess* RequestorProcess() const { return process_; }
  // The caller's thread that issued the request.
  uint32_t ThreadId() const { return threadId_; }
  // Start of a device: the resources it was given (raw and translated).
  const ResourceList* AllocatedResources() const { return rawResources_; }
  const ResourceList* AllocatedResourcesTranslated() const { return translatedResources_; }
  // Power requests.
  PowerStateType PowerType() const { return powerType_; }
  DevicePowerState DevicePower() const { return devicePower_; }

  IoStatusBlock IoStatus;
  // Four words the owning driver may use while it holds the request (the framework's queues
  // keep their own bookkeeping elsewhere).
  void* DriverContext[4] = {};

  // ---- life ----
  void MarkPending() { pending_ = true; }
  bool PendingReturned() const { return pending_; }
  // IoCompleteRequest with IoStatus as set; at IRQL <= DISPATCH_LEVEL, once.
  void CompleteRequest();
  // Sets IoStatus and completes.
  void Complete(NTSTATUS status, uint64_t information = 0);
  bool completed() const { return completed_.load(); }

  bool Cancelled() const { return cancelled_.load(); }
  // IoSetCancelRoutine: returns the previous routine (nullptr when none: the request may already
  // be cancelling). A request with a routine is the driver's to let go when cancelled.
  CancelRoutine SetCancelRoutine(CancelRoutine routine) { return cancelRoutine_.exchange(routine); }
  // IoCancelIrp: marks the request cancelled and calls its cancel routine, if any; true when a
  // routine was called.
  bool Cancel();

  // ---- set up by the framework ----
  void SetDeviceControl(uint32_t code, uint32_t inputLength, uint32_t outputLength, void* systemBuffer, Mdl* mdl);
  void SetOrigin(FileObject* file, KernelProcess* process, uint32_t threadId);
  void SetResources(const ResourceList* raw, const ResourceList* translated);
  void SetPower(PowerStateType type, DevicePowerState state);
  // The devices the request has reached, each counting it as outstanding until completion.
  void Entered(Device& device);
  Device* target() const { return target_; }

 private:
  friend class RequestQueue;
  RequestQueue* queue_ = nullptr;  // the driver-managed queue the request waits in

  uint8_t major_;
  uint8_t minor_;
  uint32_t ioControlCode_ = 0;
  uint32_t inputLength_ = 0;
  uint32_t outputLength_ = 0;
  void* systemBuffer_ = nullptr;
  Mdl* mdl_ = nullptr;
  FileObject* file_ = nullptr;
  KernelProcess* process_ = nullptr;
  uint32_t threadId_ = 0;
  const ResourceList* rawResources_ = nullptr;
  const ResourceList* translatedResources_ = nullptr;
  PowerStateType powerType_ = PowerStateType::Device;
  DevicePowerState devicePower_ = DevicePowerState::Unspecified;
  bool pending_ = false;
  std::atomic<bool> completed_{false};
  std::atomic<bool> cancelled_{false};
  std::atomic<CancelRoutine> cancelRoutine_{nullptr};
  Device* target_ = nullptr;
  Device* entered_[4] = {};  // the stack: at most four devices deep
  unsigned depth_ = 0;
  CompletionHandler onCompletion_;
};

}  // namespace qv::kernel
