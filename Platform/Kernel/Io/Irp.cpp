/*
 * Carries one request from device to device and ends it once. The setters store what drivers read,
 * Entered records each device on the way, and completion tells those devices before it runs the
 * handler. Completion and cancellation may meet, so both take the cancel routine out by exchange.
 */
#include "QvIrp.h"

#include "QvKernelDevice.h"

namespace qv::kernel {

FileObject::FileObject(Device& device, KernelProcess& process, bool overlapped)
    : device_(device), process_(process), overlapped_(overlapped) {
  process_.Reference();
}

FileObject::~FileObject() { process_.Dereference(); }

Irp::Irp(uint8_t majorFunction, uint8_t minorFunction, CompletionHandler onCompletion)
    : major_(majorFunction), minor_(minorFunction), onCompletion_(std::move(onCompletion)) {}

Irp::~Irp() = default;

void Irp::SetDeviceControl(uint32_t code, uint32_t inputLength, uint32_t outputLength, void* systemBuffer, Mdl* mdl) {
  ioControlCode_ = code;
  inputLength_ = inputLength;
  outputLength_ = outputLength;
  systemBuffer_ = systemBuffer;
  mdl_ = mdl;
}

void Irp::SetOrigin(FileObject* file, KernelProcess* process, uint32_t threadId) {
  file_ = file;
  process_ = process;
  threadId_ = threadId;
}

void Irp::SetResources(const ResourceList* raw, const ResourceList* translated) {
  rawResources_ = raw;
  translatedResources_ = translated;
}

void Irp::SetPower(PowerStateType type, DevicePowerState state) {
  powerType_ = type;
  devicePower_ = state;
}

void Irp::Entered(Device& device) {
  // The first device entered stays the target, and it is the one Cancel hands to the cancel
  // routine.
  if (!target_) target_ = &device;
  if (depth_ == std::size(entered_)) {
    BreakRule("a request passed down more than four devices deep");
    return;
  }
  entered_[depth_++] = &device;
}

void Irp::Complete(NTSTATUS status, uint64_t information) {
  IoStatus.Status = status;
  IoStatus.Information = information;
  CompleteRequest();
}

void Irp::CompleteRequest() {
  RequireIrqlAtMost(DISPATCH_LEVEL, "completing a request");
  if (completed_.exchange(true)) {
    BreakRule("completing a request twice");
    return;
  }
  if (cancelRoutine_.exchange(nullptr)) BreakRule("completing a request whose cancel routine is still set");
  // The devices are told before the handler runs, because the handler may free the request and the
  // list with it.
  for (unsigned i = 0; i < depth_; ++i) entered_[i]->Completed();
  // The handler may free the request: nothing of it is touched afterwards.
  CompletionHandler handler = std::move(onCompletion_);
  if (handler) handler(*this);
}

bool Irp::Cancel() {
  cancelled_ = true;
  // Taking the routine out lets it run at most once, and a routine that completes the request then
  // finds the slot already empty, as CompleteRequest demands.
  const CancelRoutine routine = cancelRoutine_.exchange(nullptr);
  if (!routine || !target_) return false;
  // The maximum keeps a caller already above DISPATCH_LEVEL from being lowered. The old level sits
  // in a local, since the routine may free the request.
  const KIRQL previous = RaiseIrql(std::max(CurrentIrql(), DISPATCH_LEVEL));
  routine(*target_, *this);
  LowerIrql(previous);
  return true;
}

}  // namespace qv::kernel
