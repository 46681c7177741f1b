// The test driver (see QvTestDriverInterface.h), written against the kernel framework as the
// product drivers are: a driver class, a board device class with its hardware, interrupt, DPC,
// DMA and a request queue.
#include <algorithm>
#include <atomic>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "QvGuard.h"
#include "QvKernel.h"
#include "QvSimTestDevice.h"
#include "QvTestDriverInterface.h"

namespace qv::testdriver {
namespace {

using namespace qv::kernel;
namespace td = qv::sim::testdevice;

// Drives a simulated PCI board through the kernel framework. CTestDriver hands out unit numbers
// and creates a CTestDevice or, judged by the PCI device id, a COlderDevice.
// CTestDevice::DeviceControl answers most requests itself; pending requests and asynchronous DMA
// go through CTestQueue to Start, and end on the path from Service by way of dpc_ to Deferred. The
// cleanup of a handle competes with Deferred for the current request, and whichever takes it from
// the queue completes it. The interrupt-driven transfer is guarded by dmaLock_, the registered
// event by eventLock_, and cause bits travel in atomics.
constexpr uint32_t kDescriptorCapacity = DmaTransfer::kMaxElements;
constexpr uint32_t kEnabledCauses = td::kCauseA | td::kCauseB | td::kCauseOpDone;
constexpr uint32_t kDmaCauses = td::kCauseDmaDone | td::kCauseDmaAbort;
constexpr uint32_t kBadBusAddress = 0x0FF00000;
const CountedString kControlLinkName(u"\\DosDevices\\QvTestDrv");

class CTestDevice;

// One object serves every board, so the public members are shared: the settings read at
// DriverEntry, the control link flag, and the interrupt counters, which are atomic because service
// routines of several boards may run at once.
class CTestDriver final : public Driver {
 public:
  NTSTATUS DriverEntry(const CountedString& registryPath) override {
    RegistryKey parameters;
    // A missing Parameters key is no error: the driver loads with a test value of 7 and an empty
    // label.
    if (NT_SUCCESS(parameters.Open(registryPath, u"Parameters"))) {
      testValue_ = parameters.QueryDword("TestValue", testValue_);
      // The status is ignored on purpose of the label's size: a longer text is cut to 15
      // characters and its terminator.
      parameters.QueryString("Label", label_, sizeof label_);
    }
    return STATUS_SUCCESS;
  }
  NTSTATUS AddDevice(Device& physicalDevice) override;
  void Unload() override { DbgPrint("%s unloads", serviceName().c_str()); }

  // Takes the lowest clear bit of units_: with units 0 and 2 in use (binary 101) it returns 1. A
  // result of 64 means that none is free and must not reach ReleaseUnit, whose shift is defined
  // only below 64.
  uint32_t TakeUnit() {
    for (uint32_t n = 0; n < 64; ++n) {
      if (!(units_ & (1ull << n))) {
        units_ |= 1ull << n;
        return n;
      }
    }
    return 64;
  }
  void ReleaseUnit(uint32_t unit) { units_ &= ~(1ull << unit); }

  void Log(uint32_t kind, uint32_t pid, uint32_t unit, uint32_t value = 0) {
    std::lock_guard guard(logLock_);
    log_.push_back(LogRecord{kind, pid, unit, value});
  }
  // Returns a copy made under the lock, so that the caller can read it while other threads go on
  // logging.
  std::vector<LogRecord> LogRecords() {
    std::lock_guard guard(logLock_);
    return log_;
  }

  uint32_t testValue_ = 7;
  char label_[16] = {};
  bool controlLink_ = false;
  SpinLock systemLock_;  // the interrupts of every board, once joined
  std::atomic<int> inService_{0};
  std::atomic<uint32_t> serviceCalls_{0};
  std::atomic<uint32_t> overlaps_{0};

 private:
  uint64_t units_ = 0;
  std::mutex logLock_;
  std::vector<LogRecord> log_;
};

class CTestQueue final : public RequestQueue {
 public:
  CTestQueue(Device& device, CTestDevice& board) : RequestQueue(device), board_(board) {}
  void StartIo(Irp& irp) override;

 private:
  CTestDevice& board_;
};

class CTestDevice final : public Device {
 public:
  // A constructor cannot return a status, so a failed attach is recorded with
  // SetConstructionStatus.
  CTestDevice(Device& pdo, uint32_t unit) : unit_(unit), queue_(*this, *this), dpc_(&DpcEntry, this) {
    if (!AttachToLowerDevice(pdo)) SetConstructionStatus(STATUS_NO_SUCH_DEVICE);
  }

  // The cast holds because AddDevice creates each board with a CTestDriver as its driver.
  CTestDriver& board_driver() { return *static_cast<CTestDriver*>(driver()); }

  NTSTATUS OnStartDevice(Irp& irp) override {
    PciConfig config(*this);
    const ResourceList& translated = *irp.AllocatedResourcesTranslated();
    const ResourceList& raw = *irp.AllocatedResources();
    // Each step runs only if the one before succeeded, so the status returned is that of the first
    // failure. The registers must be mapped before the id check below can read them.
    NTSTATUS status = regs_.Initialize(translated, raw, config.BarOrdinal(0));
    if (NT_SUCCESS(status)) status = ports_.Initialize(translated, raw, config.BarOrdinal(1));
    if (NT_SUCCESS(status)) status = interrupt_.Initialize(translated);
    if (!NT_SUCCESS(status)) return status;
    if (regs_.Read32(td::kRegId) != td::kIdValue) return STATUS_DEVICE_NOT_CONNECTED;
    DeviceDescription description;
    description.master = true;
    description.scatterGather = true;
    description.dma32BitAddresses = true;
    description.maximumLength = 0x10000000;
    adapter_ = DmaAdapter::Get(*this, description, &mapRegisters_);
    if (!adapter_) return STATUS_INSUFFICIENT_RESOURCES;
    // One buffer with two addresses: descriptors_ is where the driver writes, descriptorBus_ is
    // what the device is told in DmaReady.
    descriptors_ = static_cast<td::Descriptor*>(
        adapter_->AllocateCommonBuffer(kDescriptorCapacity * sizeof(td::Descriptor), &descriptorBus_, false));
    if (!descriptors_) return STATUS_INSUFFICIENT_RESOURCES;
    status = interrupt_.Connect(&IsrEntry, this);
    if (!NT_SUCCESS(status)) return status;
    // Causes are enabled last, when the service routine is connected and the descriptors it may
    // lead to exist.
    regs_.Write32(td::kRegIntEnable, kEnabledCauses);
    board_driver().Log(kLogPnp, 0, unit_, IRP_MN_START_DEVICE);
    // The control link: the only board takes it; otherwise the oldest board, once.
    CTestDriver& d = board_driver();
    // New devices stand at the head of the list, so its end is the oldest board. The flag keeps
    // later starts from creating the link again.
    if (!d.controlLink_) {
      Device* oldest = d.DeviceList();
      while (oldest->NextDevice()) oldest = oldest->NextDevice();
      if (NT_SUCCESS(CreateSymbolicLink(kControlLinkName, oldest->name()))) d.controlLink_ = true;
    }
    return STATUS_SUCCESS;
  }

  // What a start claimed, given back (a stop; a remove).
  void ReleaseResources() {
    // The order matters: without the interrupt nothing queues the DPC from the service routine,
    // and without the DPC nothing touches the descriptors freed next. The registers go last
    // because both use them. The pointers are cleared so that a remove after a stop does not free
    // the adapter and buffer twice.
    interrupt_.Disconnect();
    dpc_.Remove();
    if (adapter_) {
      if (descriptors_) adapter_->FreeCommonBuffer(kDescriptorCapacity * sizeof(td::Descriptor), descriptorBus_, descriptors_, false);
      adapter_->Put();
    }
    adapter_ = nullptr;
    descriptors_ = nullptr;
    regs_.Invalidate();
    ports_.Invalidate();
  }

  NTSTATUS OnStopDevice(Irp& irp) override {
    ReleaseResources();
    board_driver().Log(kLogPnp, 0, unit_, IRP_MN_STOP_DEVICE);
    return PassDown(irp);
  }
  // The comma operator logs the request first and then returns the base class's answer; the three
  // handlers below do the same.
  NTSTATUS OnQueryStopDevice(Irp& irp) override { return LogPnp(irp), Device::OnQueryStopDevice(irp); }
  NTSTATUS OnCancelStopDevice(Irp& irp) override { return LogPnp(irp), Device::OnCancelStopDevice(irp); }
  NTSTATUS OnQueryRemoveDevice(Irp& irp) override { return LogPnp(irp), Device::OnQueryRemoveDevice(irp); }
  NTSTATUS OnSurpriseRemoval(Irp& irp) override { return LogPnp(irp), Device::OnSurpriseRemoval(irp); }

  NTSTATUS OnRemoveDevice(Irp& irp) override {
    // Requests are cancelled while the adapter and registers still exist, before ReleaseResources
    // takes them away.
    queue_.CancelAll();
    ReleaseResources();
    {
      SpinLockGuard guard(eventLock_);
      // Gives back the reference taken at registration. The lock keeps Deferred from setting the
      // event meanwhile.
      if (event_) event_->Dereference();
      event_ = nullptr;
    }
    CTestDriver& d = board_driver();
    d.ReleaseUnit(unit_);
    // The board holding the control link hands it to the board created before... after it.
    Device* last = d.DeviceList();
    Device* before = nullptr;
    // The walk ends with last at the oldest board and before at the next oldest. With the list 2,
    // 1, 0 and board 0 leaving, before is 1 and takes the link. If the board is alone, before
    // stays null, controlLink_ becomes false and a later start creates the link anew.
    while (last && last->NextDevice()) {
      before = last;
      last = last->NextDevice();
    }
    if (last == this) {
      DeleteSymbolicLink(kControlLinkName);
      d.controlLink_ = before && NT_SUCCESS(CreateSymbolicLink(kControlLinkName, before->name()));
    }
    return PassDown(irp);
  }

  void LogPnp(const Irp& irp) { board_driver().Log(kLogPnp, 0, unit_, irp.MinorFunction()); }

  void OnPowerDown(DevicePowerState next) override {
    board_driver().Log(kLogPowerDown, 0, unit_, static_cast<uint32_t>(next));
  }

  // Runs for the handle being closed: CleanUp deals with its waiting requests, then TakeCurrent
  // claims the one in progress. A null result means there is none of this handle, or that the DPC
  // took it first and completes it.
  NTSTATUS Cleanup(Irp& irp) override {
    const uint32_t pid = CurrentProcess() ? CurrentProcess()->id() : 0;
    board_driver().Log(kLogCleanup, pid, unit_);
    queue_.CleanUp(irp.GetFileObject());
    if (Irp* current = queue_.TakeCurrent(irp.GetFileObject())) {
      if (current->IoControlCode() == IOCTL_TEST_DMA_READ) {
        // The transfer writes into this request's buffer, so it is ended before the request is
        // completed. A DPC that comes later finds it inactive and DmaStep returns.
        SpinLockGuard guard(dmaLock_);
        transfer_.Terminate();
      }
      board_driver().Log(kLogCancelled, pid, unit_, current->IoControlCode());
      queue_.CompleteTaken(*current, STATUS_CANCELLED);
    }
    irp.Complete(STATUS_SUCCESS);
    return STATUS_SUCCESS;
  }

  NTSTATUS Close(Irp& irp) override {
    board_driver().Log(kLogClose, CurrentProcess() ? CurrentProcess()->id() : 0, unit_);
    irp.Complete(STATUS_SUCCESS);
    return STATUS_SUCCESS;
  }

  NTSTATUS DeviceControl(Irp& irp) override;

  // ---- the queue's requests (the current one is completed by whoever takes it from the queue:
  // the DPC, or the cleanup of its handle) ----
  void Start(Irp& irp) {
    if (irp.IoControlCode() == IOCTL_TEST_PENDING) {
      const auto* in = static_cast<const PendingIn*>(irp.SystemBuffer());
      // The delay must be in place before the next write arms the raise. The request then stays
      // current until cause A brings Deferred to it, or its handle is cleaned up.
      regs_.Write32(td::kRegRaiseDelayUs, in->delayUs);
      regs_.Write32(td::kRegRaiseLater, td::kCauseA);
      return;
    }
    NTSTATUS status;
    {
      // Held across the whole start, so that a DPC for the first part cannot step the transfer
      // before Initiate has returned.
      SpinLockGuard guard(dmaLock_);
      status = StartDma(irp, true);
    }
    // After a failed start no DMA interrupt will come, so the request is completed here.
    if (!NT_SUCCESS(status)) queue_.CompleteCurrent(status);
  }

 private:
  static bool Is(const Irp& irp, uint32_t code) { return irp.IoControlCode() == code; }

  static bool IsrEntry(Interrupt&, void* context) { return static_cast<CTestDevice*>(context)->Service(); }

  // One cause per call: a line with several causes pending stays asserted, and the routine is
  // called again.
  bool Service() {
    CTestDriver& d = board_driver();
    // Only enabled causes count. During a polled transfer the DMA bits may be set in the status
    // register but are left for DmaPolled to find. Returning false tells the framework that this
    // board did not interrupt, which matters on a shared line.
    const uint32_t pending = regs_.Read32(td::kRegIntStatus) & regs_.Read32(td::kRegIntEnable);
    if (!pending) return false;
    // fetch_add returns the count before the addition, so anything above zero means that another
    // service routine of the driver is inside.
    if (d.inService_.fetch_add(1) > 0) ++d.overlaps_;
    // Stay a moment, so that routines that could overlap would.
    for (int spin = 0; spin < 2000; ++spin) std::atomic_signal_fence(std::memory_order_seq_cst);
    // Isolates the lowest set bit: for pending 0110, ~pending + 1 ends in 1010, and the AND leaves
    // 0010. Writing it back acknowledges that cause alone.
    const uint32_t cause = pending & (~pending + 1);
    regs_.Write32(td::kRegIntStatus, cause);
    // Counted before the cause is handed on: the DPC of an earlier call may take it at once and
    // let the waiting request read the count.
    ++serviceCalls_;
    ++d.serviceCalls_;
    causes_ |= cause;
    --d.inService_;
    // The cause is stored before queueing. If the DPC is already queued the call is refused, but
    // the queued run finds the new bit in causes_, so no cause is lost.
    dpc_.Queue();
    return true;
  }

  static void DpcEntry(Dpc&, void* context, void*, void*) { static_cast<CTestDevice*>(context)->Deferred(); }

  void Deferred() {
    // Takes and clears the bits in one step. A cause added after it is followed by another Queue
    // call and handled in the next run.
    const uint32_t causes = causes_.exchange(0);
    handled_ |= causes;
    if (causes & td::kCauseA) {
      // Cause A is also raised by the stress and causes requests, when the current request may be
      // a DMA read or absent; the test takes only a pending request.
      if (Irp* current = queue_.TakeCurrentIf([](const Irp& i) { return Is(i, IOCTL_TEST_PENDING); })) {
        // Input and output share the system buffer; fill is read as an argument before memset
        // overwrites it.
        std::memset(current->SystemBuffer(), static_cast<const PendingIn*>(current->SystemBuffer())->fill & 0xFF,
                    current->OutputBufferLength());
        queue_.CompleteTaken(*current, STATUS_SUCCESS, current->OutputBufferLength());
      }
    }
    if (causes & td::kCauseB) {
      SpinLockGuard guard(eventLock_);
      if (event_) event_->Set();
    }
    if (causes & kDmaCauses) DmaStep(causes);
    // The two causes may arrive in separate runs of the DPC, so the test is on handled_, which
    // gathers them until IOCTL_TEST_CAUSES resets it.
    if ((handled_ & (td::kCauseA | td::kCauseB)) == (td::kCauseA | td::kCauseB)) causesSeen_.Set();
  }

  // ---- DMA ----
  static void DmaReadyEntry(DmaTransfer& transfer, void* context) { static_cast<CTestDevice*>(context)->DmaReady(transfer); }

  // Called by the transfer when a part is mapped. Translates the part's list into device
  // descriptors, then programs the registers; the control write comes last because it starts the
  // device.
  void DmaReady(DmaTransfer& transfer) {
    const auto& list = transfer.CurrentList();
    if (list.empty()) return;
    ++dmaStatus_.parts;
    dmaStatus_.mostElements = std::max<uint32_t>(dmaStatus_.mostElements, static_cast<uint32_t>(list.size()));
    for (size_t i = 0; i < list.size(); ++i) {
      // Cutting the address to 32 bits loses nothing, as the adapter was requested with 32-bit
      // addresses.
      descriptors_[i] = td::Descriptor{static_cast<uint32_t>(list[i].address), 0, list[i].length, 0};
    }
    // The request counts from 1, so 1 spoils descriptors_[0]. A number beyond the list has no
    // effect, and clearing corrupt_ leaves later parts intact.
    if (corrupt_ && corrupt_ <= list.size()) descriptors_[corrupt_ - 1].addressLow = kBadBusAddress;
    corrupt_ = 0;
    regs_.Write32(td::kRegDmaDescriptors, static_cast<uint32_t>(descriptorBus_));
    regs_.Write32(td::kRegDmaCount, static_cast<uint32_t>(list.size()));
    // bytes holds what the finished parts moved: with a source offset of 256 and a first part of
    // 65,536 bytes, the second part starts at 65,792.
    regs_.Write32(td::kRegDmaSourceOffset, dmaSource_ + static_cast<uint32_t>(dmaStatus_.bytes));
    regs_.Write32(td::kRegDmaControl, 1);
  }

  NTSTATUS StartDma(Irp& irp, bool byInterrupt) {
    const auto* in = static_cast<const DmaReadIn*>(irp.SystemBuffer());
    if (in->seed != seed_) {
      regs_.Write32(td::kRegPatternSeed, in->seed);
      seed_ = in->seed;
    }
    // Everything DmaReady reads or counts is reset before Initiate, which may lead to that
    // callback at once.
    dmaStatus_ = DmaStatusOut{};
    dmaStatus_.mapRegisters = mapRegisters_;
    dmaSource_ = in->sourceOffset;
    corrupt_ = in->corruptDescriptor;
    // Interrupt-driven transfers take the DMA causes by interrupt; polled ones leave them for the poll.
    regs_.Write32(td::kRegIntEnable, byInterrupt ? kEnabledCauses | kDmaCauses : kEnabledCauses);
    return transfer_.Initiate(*adapter_, *irp.MdlAddress(), DmaDirection::FromDevice, &DmaReadyEntry, this);
  }

  // A part has ended (cause): the next part, or the end of the transfer. True when it ended.
  bool DmaPartDone(uint32_t cause, NTSTATUS* status) {
    // Tested before completion, so a part that reports both bits counts as failed.
    if (cause & td::kCauseDmaAbort) {
      dmaStatus_.aborted = 1;
      dmaStatus_.abortAddress = regs_.Read32(td::kRegDmaErrorAddress);
      transfer_.Terminate();
      *status = STATUS_UNSUCCESSFUL;
      return true;
    }
    // Added before Continue, because DmaReady computes the next source offset from it.
    // BytesRemaining still includes the current part: of 100 bytes with a part of 60, 100 > 60
    // goes on; then 40 are left in a part of 40 and the transfer ends.
    dmaStatus_.bytes += transfer_.BytesInCurrentPart();
    if (transfer_.BytesRemaining() > transfer_.BytesInCurrentPart()) {
      transfer_.Continue();
      return false;
    }
    transfer_.Terminate();
    *status = STATUS_SUCCESS;
    return true;
  }

  void DmaStep(uint32_t causes) {
    NTSTATUS status;
    {
      SpinLockGuard guard(dmaLock_);
      // status is set only when DmaPartDone returns true, and the early return keeps it from being
      // used otherwise. The lock is released before the request is completed.
      if (!transfer_.active() || !DmaPartDone(causes, &status)) return;  // not done, or taken by the cleanup
    }
    if (Irp* current = queue_.TakeCurrentIf([](const Irp& i) { return Is(i, IOCTL_TEST_DMA_READ); })) {
      queue_.CompleteTaken(*current, status, NT_SUCCESS(status) ? current->OutputBufferLength() : 0);
    }
  }

  NTSTATUS DmaPolled(Irp& irp) {
    NTSTATUS status = StartDma(irp, false);
    if (!NT_SUCCESS(status)) return status;
    // Polled, as at raised IRQL: each part is waited for by its done bit, for at most 4 s.
    const KIRQL previous = RaiseIrql(DISPATCH_LEVEL);
    for (;;) {
      const uint64_t start = QueryTickCount();
      uint32_t cause = 0;
      while (!(cause = regs_.Read32(td::kRegIntStatus) & kDmaCauses)) {
        // Ticks times the increment give units of 100 ns, so 40,000,000 is 4 s. With an increment
        // of 156,250, 256 ticks are exactly the limit and the 257th ends the wait.
        if ((QueryTickCount() - start) * QueryTimeIncrement() > 40'000'000) break;
      }
      if (!cause) {
        transfer_.Terminate();
        status = STATUS_IO_TIMEOUT;
        break;
      }
      // Acknowledged before DmaPartDone, which may start the next part: clearing afterwards could
      // wipe out that part's own done bit and leave the loop waiting. The exits from the loop are
      // breaks, so the IRQL is restored below.
      regs_.Write32(td::kRegIntStatus, cause);
      if (DmaPartDone(cause, &status)) break;
    }
    LowerIrql(previous);
    return status;
  }

  friend class CTestQueue;
  friend class CTestDriver;
  const uint32_t unit_;
  MemoryRange regs_;
  PortRange ports_;
  Interrupt interrupt_;
  CTestQueue queue_;
  Dpc dpc_;
  DmaAdapter* adapter_ = nullptr;
  uint32_t mapRegisters_ = 0;
  td::Descriptor* descriptors_ = nullptr;
  PhysicalAddress descriptorBus_ = 0;
  SpinLock dmaLock_;  // the interrupt-driven transfer: its start, its parts, its end by the cleanup
  DmaTransfer transfer_;
  DmaStatusOut dmaStatus_{};
  uint32_t dmaSource_ = 0;
  uint32_t corrupt_ = 0;
  // The seed last written to the device; StartDma writes the register only when a request asks for
  // another.
  uint32_t seed_ = 0;
  // Set by Service and not yet taken by Deferred, whereas handled_ keeps what Deferred has seen.
  std::atomic<uint32_t> causes_{0};
  std::atomic<uint32_t> handled_{0};
  std::atomic<uint32_t> serviceCalls_{0};
  KernelEvent causesSeen_;
  SpinLock eventLock_;
  // The board owns one reference to it, dropped on replacement or removal.
  UserEvent* event_ = nullptr;
};

// Completes the request on both paths, so callers return its result at once and do not touch the
// irp again. An output buffer that is too small gets an error rather than part of the structure.
template <class Out>
NTSTATUS Reply(Irp& irp, const Out& out) {
  if (irp.OutputBufferLength() < sizeof(Out)) {
    irp.Complete(STATUS_INVALID_PARAMETER);
    return STATUS_INVALID_PARAMETER;
  }
  std::memcpy(irp.SystemBuffer(), &out, sizeof out);
  irp.Complete(STATUS_SUCCESS, sizeof out);
  return STATUS_SUCCESS;
}

void CTestQueue::StartIo(Irp& irp) { board_.Start(irp); }

// A board of the older generation's layout: two port ranges and a memory range, and no interrupt.
class COlderDevice final : public Device {
 public:
  COlderDevice(Device& pdo, uint32_t unit) : unit_(unit) {
    if (!AttachToLowerDevice(pdo)) SetConstructionStatus(STATUS_NO_SUCH_DEVICE);
  }

  NTSTATUS OnStartDevice(Irp& irp) override {
    PciConfig config(*this);
    const ResourceList& translated = *irp.AllocatedResourcesTranslated();
    const ResourceList& raw = *irp.AllocatedResources();
    NTSTATUS status = bridgePorts_.Initialize(translated, raw, config.BarOrdinal(0));
    if (NT_SUCCESS(status)) status = bridgeMemory_.Initialize(translated, raw, config.BarOrdinal(1));
    if (NT_SUCCESS(status)) status = boardPorts_.Initialize(translated, raw, config.BarOrdinal(3));
    if (!NT_SUCCESS(status)) return status;
    // Without an interrupt resource the board runs polled.
    hasInterrupt_ = NT_SUCCESS(interrupt_.Initialize(translated));
    // The dword at 0x10 is the first base address register; for a port range its low two bits are
    // flags, so 0xE001 stands for port 0xE000.
    headerPortBase_ = config.ReadDword(0x10) & ~3u;
    return bridgePorts_.Read32(td::older::kBridgeId) == td::older::kBridgeIdValue ? STATUS_SUCCESS : STATUS_DEVICE_NOT_CONNECTED;
  }

  NTSTATUS OnRemoveDevice(Irp& irp) override {
    static_cast<CTestDriver*>(driver())->ReleaseUnit(unit_);
    return PassDown(irp);
  }

  NTSTATUS DeviceControl(Irp& irp) override {
    if (irp.IoControlCode() != IOCTL_TEST_OLDER_PROBE) {
      irp.Complete(STATUS_INVALID_PARAMETER);
      return STATUS_INVALID_PARAMETER;
    }
    OlderProbeOut out{};
    // The same register is read by three routes, so a wrong translation of one range shows as a
    // differing id.
    out.bridgeIdByPorts = bridgePorts_.Read32(td::older::kBridgeId);
    out.bridgeIdByMemory = bridgeMemory_.Read32(td::older::kBridgeId);
    out.bridgeIdByHeader = ReadPortUlong(headerPortBase_ + td::older::kBridgeId);
    out.interrupt = hasInterrupt_ ? 1 : 0;
    ReadPortBufferUlong(static_cast<uint32_t>(boardPorts_.base()) + td::older::kBoardFifo, out.fifo, 4);
    return Reply(irp, out);
  }

 private:
  const uint32_t unit_;
  PortRange bridgePorts_;
  MemoryRange bridgeMemory_;
  PortRange boardPorts_;
  Interrupt interrupt_;
  bool hasInterrupt_ = false;
  uint32_t headerPortBase_ = 0;
};

NTSTATUS CTestDriver::AddDevice(Device& physicalDevice) {
  const uint32_t unit = TakeUnit();
  if (unit >= 64) return STATUS_INSUFFICIENT_RESOURCES;
  NTSTATUS status;
  // The first configuration dword has the vendor id in its low half and the device id in its high
  // half: 0x12345678 gives device id 0x1234.
  if (PciConfig(physicalDevice).ReadDword(0) >> 16 == td::older::kDeviceId) {
    const std::u16string name = u"QvOlderDevice" + AnsiToWide(std::to_string(unit));
    COlderDevice* device = nullptr;
    status = CreateDevice(*this, name, name, FILE_DEVICE_UNKNOWN, 0, DO_POWER_PAGABLE | DO_BUFFERED_IO, &device, physicalDevice, unit);
  } else {
    const std::u16string name = u"QvTestDevice" + AnsiToWide(std::to_string(unit));
    CTestDevice* device = nullptr;
    status = CreateDevice(*this, name, name, FILE_DEVICE_UNKNOWN, 0, DO_POWER_PAGABLE | DO_DIRECT_IO, &device, physicalDevice, unit);
  }
  // A board that was not created gets no remove request to release its unit, so it is given back
  // here.
  if (!NT_SUCCESS(status)) ReleaseUnit(unit);
  return status;
}


// Each case either completes the request or hands it to the queue, and returns the matching
// status. invalid() completes it too, so a case must return straight after calling it.
NTSTATUS CTestDevice::DeviceControl(Irp& irp) {
  const uint32_t in = irp.InputBufferLength();
  void* buffer = irp.SystemBuffer();
  auto invalid = [&] {
    irp.Complete(STATUS_INVALID_PARAMETER);
    return STATUS_INVALID_PARAMETER;
  };
  CTestDriver& d = board_driver();
  switch (irp.IoControlCode()) {
    case IOCTL_TEST_ECHO: {
      auto* bytes = static_cast<uint8_t*>(buffer);
      // Inverted in place, as input and output share the buffer: with 3 bytes in and 8 out, bytes
      // 3 to 7 are returned as they were.
      for (uint32_t i = 0; i < in; ++i) bytes[i] = static_cast<uint8_t>(~bytes[i]);
      irp.Complete(STATUS_SUCCESS, irp.OutputBufferLength());
      return STATUS_SUCCESS;
    }
    case IOCTL_TEST_IDENTIFY: {
      IdentifyOut out{};
      out.unit = unit_;
      out.callerPid = CurrentProcess() ? CurrentProcess()->id() : 0;
      out.tickCount = QueryTickCount();
      out.timeIncrement = QueryTimeIncrement();
      out.testValue = d.testValue_;
      std::memcpy(out.label, d.label_, sizeof out.label);
      std::string names;
      for (Device* dev = d.DeviceList(); dev; dev = dev->NextDevice()) names += dev->name().ToAnsi() + ";";
      // Cuts a long list at 255 characters and always terminates it.
      std::snprintf(out.devices, sizeof out.devices, "%s", names.c_str());
      return Reply(irp, out);
    }
    case IOCTL_TEST_COPY_RECORD: {
      if (in < sizeof(CopyRecordIn)) return invalid();
      const auto request = *static_cast<const CopyRecordIn*>(buffer);
      StatusOut out{1, 0};
      // Longer records are shortened to 64 KiB, which bounds the allocation; the probe and the sum
      // then cover only that part.
      std::vector<uint8_t> bytes(std::min<uint32_t>(request.length, 1u << 16));
      const bool write = request.direction != 0;
      if (!(write ? ProbeForWrite(request.address, bytes.size(), 1) : ProbeForRead(request.address, bytes.size(), 1))) {
        out.status = -48;
        return Reply(irp, out);
      }
      // The pattern to be written; a read replaces it with the caller's bytes. Writing 4 bytes
      // gives the sum 0 + 1 + 2 + 3 = 6.
      for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<uint8_t>(i);
      const bool ok = write ? CopyToUser(request.address, bytes.data(), bytes.size())
                            : CopyFromUser(bytes.data(), request.address, bytes.size());
      out.status = ok ? 1 : -48;
      for (uint8_t b : bytes) out.value += b;
      return Reply(irp, out);
    }
    case IOCTL_TEST_DMA_READ: {
      if (in < sizeof(DmaReadIn) || !irp.MdlAddress()) return invalid();
      // From here the queue owns the request and it may already be completed when QueueIrp
      // returns.
      if (static_cast<const DmaReadIn*>(buffer)->asynchronous) return queue_.QueueIrp(irp);
      const NTSTATUS status = DmaPolled(irp);
      irp.Complete(status, NT_SUCCESS(status) ? irp.OutputBufferLength() : 0);
      return status;
    }
    case IOCTL_TEST_DMA_STATUS:
      return Reply(irp, dmaStatus_);
    case IOCTL_TEST_PENDING:
      if (in < sizeof(PendingIn)) return invalid();
      return queue_.QueueIrp(irp);
    case IOCTL_TEST_GET_LOG: {
      const auto records = d.LogRecords();
      // Whole records only, oldest first: an output of 40 bytes takes two records of 16.
      const size_t n = std::min<size_t>(records.size(), irp.OutputBufferLength() / sizeof(LogRecord));
      if (n > 0) std::memcpy(buffer, records.data(), n * sizeof(LogRecord));
      irp.Complete(STATUS_SUCCESS, n * sizeof(LogRecord));
      return STATUS_SUCCESS;
    }
    case IOCTL_TEST_REGISTER_EVENT: {
      if (in < sizeof(uint64_t)) return invalid();
      const uint64_t address = *static_cast<const uint64_t*>(buffer);
      StatusOut out{1, 0};
      uint64_t handle = 0;
      UserEvent* event = nullptr;
      if (!ProbeForRead(address, sizeof handle, 1) || !CopyFromUser(&handle, address, sizeof handle)) {
        out.status = -48;
      } else if (!NT_SUCCESS(ReferenceEventByHandle(handle, &event))) {
        out.status = -13;
      } else {
        // The caller's memory and handle were dealt with before the lock was taken; only the
        // exchange needs it, so that Deferred never sets an event whose reference is gone.
        SpinLockGuard guard(eventLock_);
        if (event_) event_->Dereference();
        event_ = event;
      }
      return Reply(irp, out);
    }
    case IOCTL_TEST_SIGNAL_LATER:
      if (in < sizeof(uint32_t)) return invalid();
      regs_.Write32(td::kRegRaiseDelayUs, *static_cast<const uint32_t*>(buffer));
      regs_.Write32(td::kRegRaiseLater, td::kCauseB);
      return Reply(irp, StatusOut{1, 0});
    case IOCTL_TEST_CAUSES: {
      const uint32_t before = serviceCalls_;
      // Both are reset before the raise; afterwards, the reset could erase what the DPC had
      // already reported and the wait would not end.
      handled_ = 0;
      causesSeen_.Clear();
      regs_.Write32(td::kRegRaise, td::kCauseA | td::kCauseB);
      // The routine and the DPC run on threads of their own, which a loaded machine may hold
      // back for any time: the answer waits for what they did, not for a while.
      causesSeen_.Wait(nullptr);
      return Reply(irp, CausesOut{serviceCalls_ - before, handled_});
    }
    case IOCTL_TEST_JOIN: {
      // A lock shared by several interrupts has to be taken at the highest of their levels: with 5
      // and 9 every board is connected at 9. That is why all levels are gathered before the first
      // reconnect. The cast leaves out older-layout boards.
      KIRQL highest = 0;
      std::vector<CTestDevice*> boards;
      for (Device* dev = d.DeviceList(); dev; dev = dev->NextDevice()) {
        if (auto* board = dynamic_cast<CTestDevice*>(dev)) boards.push_back(board);
      }
      for (CTestDevice* board : boards) highest = std::max(highest, board->interrupt_.irql());
      for (CTestDevice* board : boards) {
        board->interrupt_.Disconnect();
        board->interrupt_.Connect(&IsrEntry, board, &d.systemLock_, highest);
      }
      return Reply(irp, StatusOut{1, 0});
    }
    case IOCTL_TEST_STRESS: {
      if (in < sizeof(uint32_t)) return invalid();
      const uint32_t count = *static_cast<const uint32_t*>(buffer);
      for (uint32_t i = 0; i < count; ++i) {
        regs_.Write32(td::kRegRaise, td::kCauseA);
        // Until handled, however late: a raise made while the last is still pending would merge
        // with it.
        while (regs_.Read32(td::kRegIntStatus) & td::kCauseA) {
        }
      }
      // These are totals of the whole driver since it was loaded, so a caller measuring one run
      // has to compare two replies.
      return Reply(irp, StressOut{d.serviceCalls_, d.overlaps_});
    }
    case IOCTL_TEST_WRITE_PORT: {
      if (in < sizeof(PortWriteIn)) return invalid();
      const auto request = *static_cast<const PortWriteIn*>(buffer);
      // The count comes from the caller; the limit keeps the loop within the 16 bytes of the
      // request.
      for (uint32_t i = 0; i < std::min<uint32_t>(request.count, sizeof request.bytes); ++i) {
        WritePortUchar(request.port, request.bytes[i]);
        StallExecution(request.delayUs);
      }
      return Reply(irp, StatusOut{1, 0});
    }
    case IOCTL_TEST_BREAK_RULE: {
      const KIRQL previous = RaiseIrql(DISPATCH_LEVEL);
      DelayExecution(-10'000);
      // Reached when broken rules are counted rather than fatal; the IRQL must then be restored
      // before the reply.
      LowerIrql(previous);
      return Reply(irp, StatusOut{1, 0});
    }
    case IOCTL_TEST_BUSY_WAIT: {
      if (in < sizeof(BusyWaitIn)) return invalid();
      const auto request = *static_cast<const BusyWaitIn*>(buffer);
      BusyWaitOut out{1, 0, QueryTickCount(), 0};
      regs_.Write32(td::kRegOpDurationMs, request.durationMs);
      regs_.Write32(td::kRegOpControl, 1);
      while (regs_.Read32(td::kRegOpControl) & 1) {
        // Dividing units of 100 ns by 10,000 gives milliseconds: 64 ticks of 156,250 are 1000 ms,
        // which does not yet exceed a time-out of 1000. Bit 0 of the control register stays set
        // while the operation runs.
        if ((QueryTickCount() - out.ticksBefore) * QueryTimeIncrement() / 10'000 > request.timeoutMs) {
          out.status = -46;
          break;
        }
      }
      out.ticksAfter = QueryTickCount();
      return Reply(irp, out);
    }
    default:
      return invalid();
  }
}

}  // namespace
}  // namespace qv::testdriver

QV_EXPORT qv::kernel::Driver* QvCreateDriverObject() {
  // PoolNew returns null when the pool allocation fails, and that null is passed on to the caller.
  return qv::kernel::PoolNew<qv::testdriver::CTestDriver>(qv::kernel::NonPagedPool, qv::kernel::PoolTag("Wdm "));
}
