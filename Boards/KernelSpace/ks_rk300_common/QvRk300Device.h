// CRk300Device: the board device of an older-generation driver (Rk300Device.cpp): Plug and Play
// start, stop and removal claiming the board's ranges, DMA adapter and interrupt, the board's
// initialisation through the family's hardware object, its ISR and DPC (Rk300Interrupts.cpp), and
// its place in the global list and in a system (chain position, master, next board).
#pragma once

#include <cstdint>

#include "QvDrvEventLog.h"
#include "QvDriverIoctl.h"
#include "QvKernel.h"
#include "QvRk300Base.h"
#include "QvRk300Driver.h"
#include "QvRk300Systems.h"

namespace qv::kdrv::rk300 {

class CRk300Device : public qv::kernel::Device {
 public:
  static constexpr uint32_t kSampleBufferBytes = 16 * 1024;
  static constexpr uint32_t kCalibrationCodes = 64;

  CRk300Device(qv::kernel::Device& physicalDevice, CRk300Driver& driver, uint32_t unit);
  ~CRk300Device() override;

  qv::kernel::NTSTATUS OnStartDevice(qv::kernel::Irp& irp) override;
  qv::kernel::NTSTATUS OnStopDevice(qv::kernel::Irp& irp) override;
  qv::kernel::NTSTATUS OnRemoveDevice(qv::kernel::Irp& irp) override;

  // Board initialisation at start: 1 on success, kInitNoResources when the family's defaults could
  // not allocate what the board needs.
  static constexpr int kInitNoResources = 0xFFFF;
  int InitBoard();
  void ReleaseBoardResources();

  CRk300Base& hardware() { return *hardware_; }
  CRk300Driver& driverObject() { return driver_; }
  uint32_t unit() const { return unit_; }
  bool started() const { return started_; }
  // "\DosDevices\<token>Device<n>".
  const qv::kernel::CountedString& linkName() const { return linkName_; }

  // ---- requests (Rk300Requests.cpp, Rk300Transfer.cpp) ----
  qv::kernel::NTSTATUS DeviceControl(qv::kernel::Irp& irp) override;
  // A handle closing: its queued transfers end, so that its close waits for none.
  qv::kernel::NTSTATUS Cleanup(qv::kernel::Irp& irp) override;
  qv::kernel::NTSTATUS Close(qv::kernel::Irp& irp) override;
  // The transfer queue's start routine.
  void StartIoTransfer(qv::kernel::Irp& irp);
  // Ends the board's transfer with -12 and returns once it has ended: a queued one at once (its
  // bus master stopped, its request completed), a synchronous one at its next block, element or
  // segment. With a file, only a queued transfer that file's handle sent.
  void AbortDataTransfer(const qv::kernel::FileObject* file = nullptr);
  // The boards of this board's system from its master on (the board alone when it has no system).
  template <typename Visit>
  void ForEachSystemBoard(Visit visit) {
    for (CRk300Device* b = master ? master : this; b; b = b->nextBoard) visit(*b);
  }

  // The ISR (device IRQL) and the DPC.
  bool InterruptService();
  void InterruptDpc();

  // ---- the system the board belongs to (Rk300Systems.cpp) ----
  // Set and cleared under the interrupt's lock (JoinSystem, LeaveSystem); the DPC, which does not
  // take that lock, reads it atomically (a request that rebuilds the system table meets a DPC of
  // the running chain).
  RK300_SYSTEM_RECORD* system = nullptr;
  CRk300Device* master = nullptr;
  CRk300Device* nextBoard = nullptr;  // on the global list, or in the chain
  CRk300Device* nextListed = nullptr;  // the next older board of the driver's list of every board
  uint16_t chainPosition = 0;
  // Lookups on the board's system, walking the chain from its master (positions from 1).
  CRk300Device* FindBoardByNumber(uint32_t position);
  CRk300Device* FindBoardByChannel(uint32_t channel);
  CRk300Device* FindBoardByTrigger(uint32_t trigger);
  CRk300Device* FindBoardForSource(int32_t source);
  uint32_t GetInputForChannel(uint32_t channel);
  int32_t GetInputForSource(int32_t source);
  // Joins a system's record and forgets it, each in step with the board's ISR.
  void JoinSystem(RK300_SYSTEM_RECORD& record);
  void LeaveSystem();
  // Fills the system information of the record this board masters.
  void FillSystemInfo(RK300_SYSTEM_RECORD& record, uint16_t boards);

  uint8_t* sampleBuffer = nullptr;
  uint16_t* calibrationTable = nullptr;
  CEventLogWriter eventLog{0, false};

 private:
  class CTransferQueue : public qv::kernel::RequestQueue {
   public:
    explicit CTransferQueue(CRk300Device& device) : RequestQueue(device), device_(device) {}
    void StartIo(qv::kernel::Irp& irp) override { device_.StartIoTransfer(irp); }

   private:
    CRk300Device& device_;
  };

  // The handlers of the device I/O control requests; each sets the output length.
  qv::kernel::NTSTATUS HandleGetSystemCount(qv::kernel::Irp& irp);
  qv::kernel::NTSTATUS HandleGetSystemList(qv::kernel::Irp& irp);
  qv::kernel::NTSTATUS HandleGetSystemInfo(qv::kernel::Irp& irp);
  qv::kernel::NTSTATUS HandleSystemCleanup(qv::kernel::Irp& irp);
  qv::kernel::NTSTATUS HandleGetBoardsInfo(qv::kernel::Irp& irp);
  qv::kernel::NTSTATUS HandleGetParams(qv::kernel::Irp& irp);
  qv::kernel::NTSTATUS HandleSetParams(qv::kernel::Irp& irp);
  qv::kernel::NTSTATUS HandleGetAcquisitionStatus(qv::kernel::Irp& irp);
  // The state word brought up to what the master shows (the status request's answer): an
  // acquisition whose end no status request saw yet is idle once the board reads so. inTurn: the
  // caller holds the system's turn already.
  uint16_t RefreshAcquisitionState(bool inTurn);
  // Whether the system's acquisition is armed or triggered, by the refreshed state word.
  bool AcquisitionRuns(bool inTurn);
  // Whether a transfer runs on any board of the system (queued ones too).
  bool TransferRuns();
  // A set id that reprograms the boards' capture, loads them or captures itself (a calibration):
  // refused (-50) while the system's acquisition or transfer runs.
  bool ChangesCapture(uint32_t id) const;
  qv::kernel::NTSTATUS HandleStartAcquisition(qv::kernel::Irp& irp);
  qv::kernel::NTSTATUS HandleAbort(qv::kernel::Irp& irp);
  // The abort's work: the system's transfers stopped, then its running acquisition, in the
  // system's turn (inTurn: the caller holds it already), which ends with its events.
  void AbortSystem(bool inTurn);
  // Every board's transfer of the system this device masters ended (AbortDataTransfer).
  void StopSystemTransfers();
  qv::kernel::NTSTATUS HandleForceTrigger(qv::kernel::Irp& irp);
  qv::kernel::NTSTATUS HandleRegisterEvent(qv::kernel::Irp& irp);
  qv::kernel::NTSTATUS HandleGetAsyncTransferResult(qv::kernel::Irp& irp);
  qv::kernel::NTSTATUS HandleTransferData(qv::kernel::Irp& irp);
  qv::kernel::NTSTATUS HandleCheckAcquisitionConfig(qv::kernel::Irp& irp);
  qv::kernel::NTSTATUS HandleSystemInit(qv::kernel::Irp& irp);
  qv::kernel::NTSTATUS HandleResetSystem(qv::kernel::Irp& irp);
  // The owner's release of its system (cleanup, close, a dead owner, a regrouping).
  void ReleaseSystem(RK300_SYSTEM_RECORD& record);
  int32_t GetParams(uint32_t id, qv::kernel::UserAddress record);
  int32_t SetParams(uint32_t id, qv::kernel::UserAddress record, uint64_t value);
  int32_t ApplySystemConfig(qv::kernel::UserAddress record, uint64_t value);
  // Whether a board of the system this device masters has no control or data FPGA (its last load
  // failed).
  bool SystemLacksFirmwareImage();
  // The transfer (Rk300Transfer.cpp).
  int32_t PrepareTransfer(qv::kernel::Irp& irp, const QVDRV_TRANSFER_REQUEST& request, bool* pending);
  int32_t ReadInputByPio(uint16_t* buffer, uint32_t count);
  int32_t ReadAveragedSegments(int64_t start, uint32_t segmentCount, int32_t* samples, uint32_t count);
  // Moves the ring's samples from the transfer's start address into the described buffer.
  int32_t StartTransferDma(qv::kernel::Mdl& mdl, uint32_t bytes, uint32_t offset = 0);
  // A transferred sample's bytes and the byte address of a ring sample, by the family's rule.
  uint32_t TransferSampleBytes() const;
  uint32_t TransferByteAddress(uint32_t sample) const;
  // One-byte samples by bus master: the groups that keep their alignment in the caller's buffer
  // form one run left for StartTransferDma (its buffer offset, bytes and, in the transfer, its
  // start address); every other byte (a head, a tail, a run cut where the board's order jumps, a
  // buffer aligned otherwise) is read into the 4096-byte common buffer and copied, so that nothing
  // is written outside the caller's bytes. 1, or the read's status.
  int32_t ReadByteSamplesByDma(qv::kernel::Mdl& mdl, uint32_t count, uint32_t* directOffset, uint32_t* directBytes);
  void FreeCommonBuffer();
  static void OnTransferDmaReady(qv::kernel::DmaTransfer& transfer, void* device);
  void ContinueTransferFromDpc();
  // The board's transfer begins (false when one is active already) and ends; the system's state
  // word shows 3 from the first begin until no board of the system transfers any more.
  bool BeginTransfer();
  void LeaveTransfer();
  // The bus master stopped, the kit's transfer ended.
  void EndTransfer();
  void EndTransferLocked();
  // Under the transfer lock: the interrupt-driven transfer ended (its bus master stopped in step
  // with the interrupt routine, its completion interrupt off); its request, which the caller
  // completes with CompleteQueuedTransfer outside the lock.
  qv::kernel::Irp* EndQueuedTransferLocked();
  void CompleteQueuedTransfer(qv::kernel::Irp& irp);
  // The window of a segment: trigger address, first and last sample.
  void SegmentWindow(uint32_t segment, uint32_t* trigger, uint32_t* first, uint32_t* last);

  static bool InterruptEntry(qv::kernel::Interrupt& interrupt, void* device);
  static void DpcEntry(qv::kernel::Dpc& dpc, void* device, void*, void*);
  bool AllocateBoardBuffers();
  void FreeBoardBuffers();

  CRk300Driver& driver_;
  const uint32_t unit_;
  CRk300Base* hardware_ = nullptr;
  qv::kernel::CountedString linkName_;
  qv::kernel::MemoryRange rangeA_;
  qv::kernel::PortRange rangeB_, rangeC_;
  qv::kernel::DmaAdapter* adapter_ = nullptr;
  qv::kernel::Interrupt interrupt_;
  qv::kernel::Dpc dpc_;
  bool started_ = false;
  CTransferQueue transferQueue_{*this};
  qv::kernel::DmaTransfer dma_;
  uint8_t* commonBuffer_ = nullptr;      // allocated at the first read through it
  qv::kernel::PhysicalAddress commonAddress_ = 0;
  // The device spin lock: the begin and end of the board's transfer, every step of an
  // interrupt-driven one (its start, the DPC's elements) and an abort are taken under it.
  qv::kernel::SpinLock transferLock_;
  qv::kernel::Irp* dmaIrp_ = nullptr;  // the interrupt-driven request being moved
  bool dmaStarted_ = false;            // the queued request reached the start routine
  // Set while the board has no active transfer: an abort waits on it.
  qv::kernel::KernelEvent transferIdle_{qv::kernel::EventType::Notification, true};
};

}  // namespace qv::kdrv::rk300
