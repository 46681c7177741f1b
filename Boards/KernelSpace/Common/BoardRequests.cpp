// The device I/O control requests of a board device: one table from control code to handler with
// the request's lengths and what it needs. The lengths are checked first (STATUS_INVALID_PARAMETER,
// nothing done); a request on a system goes to its master device only (-6 in a status reply, else
// STATUS_INVALID_DEVICE_STATE); a request that changes a system comes from its owner only (-5 in
// a status reply, else STATUS_ACCESS_DENIED). A handler sets the byte count and returns the
// request's status; a status for user mode travels in the output.
//
// Requests of several systems run at once: each holds the system table shared (a request that
// builds or dissolves the table holds it alone), and the requests of one system take its request
// lock one at a time, but for the status request and the abort, which run beside them (the abort
// ends the system's running transfer).
#include <algorithm>
#include <cstring>
#include <optional>

#include "QvArbor.h"
#include "QvBoardDevice.h"
#include "QvBoardRegisters.h"
#include "QvFlashMap.h"

namespace qv::kdrv {

using namespace qv::kernel;

namespace {

constexpr uint32_t kAny = UINT32_MAX;

// What a request needs of the device it reaches.
enum class Needs : uint8_t {
  kNothing,  // enumeration and the update (the control device)
  kSystem,   // a system's master device: reads
  kOwner,    // a system's master device, from the system's owner
};

// How a request meets the system table and the other requests of its system.
enum class Runs : uint8_t {
  kTableReads,    // reads the table: beside every request of every system
  kTableBuilds,   // builds or dissolves the table when it asks to (CountChangesTable): then alone
  kTableChanges,  // rewrites the boards (the update): alone
  kInTurn,        // one at a time among its system's requests
  kBeside,        // beside its system's requests
};

template <class Record>
void Reply(Irp& irp, const Record& record) {
  std::memcpy(irp.SystemBuffer(), &record, sizeof record);
  irp.IoStatus.Information = sizeof record;
}

constexpr uint32_t kMaskEnd = board::kCauseEnd, kMaskTrigger = board::kCauseTrigger, kMaskSegment = board::kCauseSegment;
constexpr uint32_t kMaskStreamCauses = board::kCauseProcessingDone | board::kCauseHeaderOverflow | kMaskSegment;

}  // namespace

NTSTATUS CBoardDevice::DeviceControl(Irp& irp) {
  static constexpr struct {
    uint32_t code;
    NTSTATUS (CBoardDevice::*handle)(Irp&);
    uint32_t inMin, inMax, outMin, outMax;
    Needs needs;
    bool statusReply;  // the first output word carries the status
    Runs runs;
  } kHandlers[] = {
      {IOCTL_QV_GET_SYSTEM_COUNT, &CBoardDevice::HandleGetSystemCount, 1, kAny, 8, 8, Needs::kNothing, false, Runs::kTableBuilds},
      {IOCTL_QV_GET_SYSTEM_LIST, &CBoardDevice::HandleGetSystemList, 0, kAny, 0, kAny, Needs::kNothing, false, Runs::kTableBuilds},
      {IOCTL_QV_GET_SYSTEM_INFO, &CBoardDevice::HandleGetSystemInfo, 0, kAny, 88, 88, Needs::kNothing, false, Runs::kTableReads},
      {IOCTL_QV_GET_BOARDS_INFO, &CBoardDevice::HandleGetBoardsInfo, 4, kAny, 4, kAny, Needs::kNothing, false, Runs::kTableReads},
      {IOCTL_QV_AUTO_FIRMWARE_UPDATE, &CBoardDevice::HandleAutoFirmwareUpdate, 0, kAny, 4, 4, Needs::kNothing, false, Runs::kTableChanges},
      {IOCTL_QV_SYSTEM_INIT, &CBoardDevice::HandleSystemInit, 1, kAny, 4, 4, Needs::kSystem, true, Runs::kInTurn},
      {IOCTL_QV_SYSTEM_CLEANUP, &CBoardDevice::HandleSystemCleanup, 0, kAny, 0, kAny, Needs::kSystem, false, Runs::kInTurn},
      {IOCTL_QV_GET_PARAMS, &CBoardDevice::HandleGetParams, 24, 24, 4, 4, Needs::kSystem, true, Runs::kInTurn},
      {IOCTL_QV_SET_PARAMS, &CBoardDevice::HandleSetParams, 24, 24, 4, 4, Needs::kOwner, true, Runs::kInTurn},
      {IOCTL_QV_GET_ACQUISITION_STATUS, &CBoardDevice::HandleGetAcquisitionStatus, 0, kAny, 4, 4, Needs::kSystem, false, Runs::kBeside},
      {IOCTL_QV_START_ACQUISITION, &CBoardDevice::HandleStartAcquisition, 0, kAny, 0, kAny, Needs::kOwner, false, Runs::kInTurn},
      {IOCTL_QV_ABORT, &CBoardDevice::HandleAbort, 0, kAny, 0, kAny, Needs::kOwner, false, Runs::kBeside},
      {IOCTL_QV_FORCE_TRIGGER, &CBoardDevice::HandleForceTrigger, 0, kAny, 0, kAny, Needs::kOwner, false, Runs::kInTurn},
      {IOCTL_QV_RESET_SYSTEM, &CBoardDevice::HandleResetSystem, 0, kAny, 0, kAny, Needs::kOwner, false, Runs::kInTurn},
      {IOCTL_QV_REGISTER_EVENT, &CBoardDevice::HandleRegisterEvent, 16, 16, 4, kAny, Needs::kOwner, true, Runs::kInTurn},
      {IOCTL_QV_GET_ASYNC_TRANSFER_RESULT, &CBoardDevice::HandleGetAsyncTransferResult, 2, kAny, 16, 16,
       Needs::kSystem, false, Runs::kInTurn},
      {IOCTL_QV_VALIDATE_ACQUISITION_CONFIG, &CBoardDevice::HandleValidateAcquisitionConfig, 16, 16, 4, 4,
       Needs::kSystem, true, Runs::kInTurn},
      {IOCTL_QV_CALIBRATE, &CBoardDevice::HandleCalibrate, 0, kAny, 4, 4, Needs::kOwner, true, Runs::kInTurn},
      {IOCTL_QV_GET_CAPTURE_GEOMETRY, &CBoardDevice::HandleGetCaptureGeometry, sizeof(QVDRV_CAPTURE_GEOMETRY),
       sizeof(QVDRV_CAPTURE_GEOMETRY), sizeof(QVDRV_CAPTURE_GEOMETRY), sizeof(QVDRV_CAPTURE_GEOMETRY), Needs::kSystem,
       false, Runs::kInTurn},
      {IOCTL_QV_STREAM_START, &CBoardDevice::HandleStreamStart, sizeof(QVDRV_STREAM_START_REQUEST),
       sizeof(QVDRV_STREAM_START_REQUEST), 4, 4, Needs::kOwner, true, Runs::kInTurn},
      {IOCTL_QV_STREAM_STOP, &CBoardDevice::HandleStreamStop, 0, kAny, 4, 4, Needs::kOwner, true, Runs::kInTurn},
      {IOCTL_QV_STREAM_READ, &CBoardDevice::HandleStreamRead, sizeof(QVDRV_STREAM_READ_INPUT),
       sizeof(QVDRV_STREAM_READ_INPUT), 0, kAny, Needs::kOwner, false, Runs::kInTurn},
      {IOCTL_QV_STREAM_ACKNOWLEDGE, &CBoardDevice::HandleStreamAcknowledge, 0, kAny, 4, 4, Needs::kOwner, true, Runs::kInTurn},
      {IOCTL_QV_REGISTER_RESULT_RING, &CBoardDevice::HandleRegisterResultRing, sizeof(QVDRV_RESULT_RING_REQUEST),
       sizeof(QVDRV_RESULT_RING_REQUEST), 4, 4, Needs::kOwner, true, Runs::kInTurn},
      {IOCTL_QV_RELEASE_RESULT_RING, &CBoardDevice::HandleReleaseResultRing, 0, kAny, 0, kAny, Needs::kOwner, false, Runs::kInTurn},
      {IOCTL_QV_ADVANCE_RESULT_RING, &CBoardDevice::HandleAdvanceResultRing, 0, kAny, 4, 4, Needs::kOwner, true, Runs::kInTurn},
      {IOCTL_QV_TRANSFER_DATA, &CBoardDevice::HandleTransferData, sizeof(QVDRV_TRANSFER_REQUEST),
       sizeof(QVDRV_TRANSFER_REQUEST), 0, kAny, Needs::kOwner, false, Runs::kInTurn},
  };
  irp.IoStatus.Information = 0;
  const auto* handler = std::find_if(std::begin(kHandlers), std::end(kHandlers),
                                     [&](const auto& h) { return h.code == irp.IoControlCode(); });
  NTSTATUS status = STATUS_INVALID_PARAMETER;
  if (handler != std::end(kHandlers) && irp.InputBufferLength() >= handler->inMin &&
      irp.InputBufferLength() <= handler->inMax && irp.OutputBufferLength() >= handler->outMin &&
      irp.OutputBufferLength() <= handler->outMax) {
    std::optional<CBoardDriver::TableGuard> table;
    table.emplace(driver_, ResourceGuard::kShared);
    // A count or a list that finds no table to answer from builds one, a regrouping count
    // dissolves the table: they take it from the shared hold.
    const bool builds = handler->code == IOCTL_QV_GET_SYSTEM_COUNT
                            ? driver_.CountChangesTable(*static_cast<const uint8_t*>(irp.SystemBuffer()))
                            : !driver_.systemTable();
    if (handler->runs == Runs::kTableChanges || (handler->runs == Runs::kTableBuilds && builds)) {
      table.reset();
      table.emplace(driver_, ResourceGuard::kExclusive);
    }
    const bool isMaster = system_ && system_->master == this;
    std::optional<CEventLockGuard> inTurn;
    if (isMaster && handler->runs == Runs::kInTurn) inTurn.emplace(system_->requestLock);
    const bool owner = isMaster && system_->owner == irp.RequestorProcess();
    if (handler->needs != Needs::kNothing && !isMaster) {
      status = STATUS_INVALID_DEVICE_STATE;
      if (handler->statusReply) {
        ReplyStatus(irp, QV_E_INVALID_HANDLE);
        status = STATUS_SUCCESS;
      }
    } else if (handler->needs == Needs::kOwner && !owner) {
      status = STATUS_ACCESS_DENIED;
      if (handler->statusReply) {
        ReplyStatus(irp, QV_E_HANDLE_LOCKED);
        status = STATUS_SUCCESS;
      }
    } else {
      status = (this->*handler->handle)(irp);
    }
  }
  if (status == STATUS_PENDING) return status;
  if (!NT_SUCCESS(status)) irp.IoStatus.Information = 0;
  irp.IoStatus.Status = status;
  irp.CompleteRequest();
  return status;
}

// ---- enumeration ----

NTSTATUS CBoardDevice::HandleGetSystemCount(Irp& irp) {
  const uint8_t mode = *static_cast<const uint8_t*>(irp.SystemBuffer());
  // Regrouping dissolves every system: not while another live process owns one.
  const bool regroups = driver_.groupingMode() != 0 || mode != 0;
  if (regroups && driver_.SystemOwnedByOther(irp.RequestorProcess())) {
    Reply(irp, QVDRV_SYSTEM_COUNT_OUT{QV_E_SYSTEMS_ACTIVE, 0, 0});
    return STATUS_SUCCESS;
  }
  Reply(irp, driver_.CountSystems(mode));
  return STATUS_SUCCESS;
}

NTSTATUS CBoardDevice::HandleGetSystemList(Irp& irp) {
  if (!driver_.systemTable()) driver_.CountSystems(driver_.groupingMode());
  const uint32_t rows = std::min<uint32_t>(irp.OutputBufferLength() / sizeof(QVDRV_SYSTEM_LIST_ROW), driver_.systemCount());
  auto* out = static_cast<QVDRV_SYSTEM_LIST_ROW*>(irp.SystemBuffer());
  for (uint32_t i = 0; i < rows; ++i) {
    const KERNEL_SYSTEM_RECORD& record = driver_.systemTable()[i];
    QVDRV_SYSTEM_LIST_ROW row = {};
    row.Handle = record.handle;
    std::memcpy(row.DeviceName, record.deviceName, sizeof row.DeviceName);
    std::memcpy(&out[i], &row, sizeof row);
  }
  irp.IoStatus.Information = rows * sizeof(QVDRV_SYSTEM_LIST_ROW);
  return STATUS_SUCCESS;
}

NTSTATUS CBoardDevice::HandleGetSystemInfo(Irp& irp) {
  // A device that is no system's master answers zeros.
  Reply(irp, system_ && system_->master == this ? system_->info : QVSYSTEMINFO{});
  return STATUS_SUCCESS;
}

NTSTATUS CBoardDevice::HandleGetBoardsInfo(Irp& irp) {
  uint32_t count = 0;
  std::memcpy(&count, irp.SystemBuffer(), sizeof count);
  const uint64_t length = sizeof count + uint64_t{count} * sizeof(QVBOARDINFO);
  if (irp.InputBufferLength() != length || irp.OutputBufferLength() != length) return STATUS_INVALID_PARAMETER;
  if (!system_ || system_->master != this) return STATUS_INVALID_DEVICE_REQUEST;
  auto* rows = reinterpret_cast<QVBOARDINFO*>(static_cast<uint8_t*>(irp.SystemBuffer()) + sizeof count);
  GetBoardsInfo(rows, count);
  irp.IoStatus.Information = length;
  return STATUS_SUCCESS;
}

NTSTATUS CBoardDevice::HandleAutoFirmwareUpdate(Irp& irp) {
  // The boards are rewritten and reloaded: not while another live process owns a system.
  int32_t status = QV_E_SYSTEMS_ACTIVE;
  if (!driver_.SystemOwnedByOther(irp.RequestorProcess())) {
    status = AutoUpdateFirmware();
    for (CBoardDevice* board = driver_.listedBoards(); board; board = board->nextListed) {
      if (board->started()) board->timer_->Cancel();
    }
  }
  Reply(irp, status);
  return STATUS_SUCCESS;
}

// ---- ownership ----

NTSTATUS CBoardDevice::HandleSystemInit(Irp& irp) {
  KERNEL_SYSTEM_RECORD& record = *system_;
  KernelProcess* caller = irp.RequestorProcess();
  const uint8_t mode = *static_cast<const uint8_t*>(irp.SystemBuffer());
  irp.IoStatus.Information = irp.OutputBufferLength();
  // A mode whose low byte is 0 changes nothing: it makes no owner.
  if (mode == 0) return ReplyStatus(irp, QV_STATUS_SUCCESS);
  if (record.owner && record.owner != caller) {
    if (record.owner.load()->alive()) {
      return ReplyStatus(irp, QV_E_HANDLE_LOCKED);
    }
    // The owner died without its close reaching the driver: its system is free again.
    CleanupSystem();
  }
  QV_STATUS status = QV_STATUS_SUCCESS;
  if (!record.owner) ForEachSystemBoard([](CBoardDevice& b) { b.OnSystemInit(); });
  if (!record.owner && !record.owned) {
    if (poweredDown_) {
      poweredDown_ = false;
      status = ResetSystem();
    } else {
      status = ReloadRegistryParameters();
      ForEachSystemBoard([this](CBoardDevice& b) {
        if (&b != this) b.ReloadRegistryParameters();
      });
      if ((status & 0xFF) && driver_.groupingMode() == 0) ReapplySystemConfig(false);
    }
    record.owned = true;
  }
  if (!record.owner) {
    caller->Reference();
    record.owner = caller;
    record.ownerFile = irp.GetFileObject();
  }
  ReplyStatus(irp, status < 0 ? status : QV_STATUS_SUCCESS);
  irp.IoStatus.Information = irp.OutputBufferLength();
  return STATUS_SUCCESS;
}

void CBoardDevice::CleanupSystem() {
  KERNEL_SYSTEM_RECORD& record = *system_;
  // Nothing of the owner's outlives it: an acquisition still armed ends as aborted (its events
  // signalled before they go), a transfer stops, no request of it waits in a queue.
  AbortSystem();
  FreeCaptureBuffer();
  // Nothing may land in the stream's buffers once they go.
  if (record.segmentRing) {
    AbortSystemCapture();
    AbortSystemDma();
    ReleaseSegmentStream();
  }
  ReleaseStreamResources();
  {
    SpinLockGuard guard(record.systemLock);
    for (UserEvent** event : {&record.triggerEvent, &record.endEvent}) {
      if (*event) (*event)->Dereference();
      *event = nullptr;
    }
  }
  OnSystemCleanup();
  ForEachSystemBoard([](CBoardDevice& b) {
    if (b.timer_) b.timer_->Cancel();
    b.endRetry_.Cancel();
    // The next owner's start unmasks what its own registrations ask for.
    b.DisableBoardInterrupts();
    b.triggerEventRegistered_ = b.endEventRegistered_ = false;
    // The abort above ended every transfer: no chain is in use.
    b.transferState_ = 0;
    b.FreeDmaChain(b.transferChain_);
  });
  record.owned = false;
  record.state = kSystemIdle;
  if (KernelProcess* owner = record.owner.exchange(nullptr)) owner->Dereference();
  record.ownerFile = nullptr;
}

NTSTATUS CBoardDevice::HandleSystemCleanup(Irp& irp) {
  if (system_->owner == irp.RequestorProcess()) CleanupSystem();
  return STATUS_SUCCESS;
}

NTSTATUS CBoardDevice::Cleanup(Irp& irp) {
  {
    // The handle's transfer requests still waiting go; a running one is the owner's close's.
    CBoardDriver::TableGuard table(driver_, ResourceGuard::kShared);
    if (system_ && system_->master == this) {
      ForEachSystemBoard([&](CBoardDevice& b) { b.transferQueue_.CleanUp(irp.GetFileObject()); });
    }
  }
  irp.Complete(STATUS_SUCCESS);
  return STATUS_SUCCESS;
}

NTSTATUS CBoardDevice::Close(Irp& irp) {
  {
    CBoardDriver::TableGuard table(driver_, ResourceGuard::kShared);
    KERNEL_SYSTEM_RECORD* record = system_ && system_->master == this ? system_ : nullptr;
    // Only the handle the owner took the system through waits for the system's request in turn:
    // no request of its own is left, so it cannot become the owner's handle meanwhile.
    if (record && record->ownerFile != irp.GetFileObject()) record = nullptr;
    std::optional<CEventLockGuard> inTurn;
    if (record) inTurn.emplace(record->requestLock);
    // Only the owner's own handle frees the system, in either grouping mode: another process's
    // close, or the owner's close of another handle, changes nothing.
    if (record && record->owner == irp.RequestorProcess() && record->ownerFile == irp.GetFileObject()) CleanupSystem();
  }
  irp.Complete(STATUS_SUCCESS);
  return STATUS_SUCCESS;
}

// ---- acquisition ----

NTSTATUS CBoardDevice::HandleStartAcquisition(Irp&) {
  KERNEL_SYSTEM_RECORD& record = *system_;
  {
    SpinLockGuard guard(record.systemLock);
    if (record.state == kSystemTransfer) return STATUS_INVALID_DEVICE_STATE;
  }
  endRetry_.Cancel();
  AbortSystemCapture();
  // The last capture's causes are masked, and a service routine still running for them returns,
  // before its flags are cleared: one coming late would end this capture as soon as it starts.
  ForEachSystemBoard([](CBoardDevice& b) {
    b.DisableBoardInterrupts();
    RunSynchronized(b.interrupt(), [](void*) { return true; }, nullptr);
  });
  {
    SpinLockGuard guard(record.systemLock);
    if (record.state == kSystemTransfer) return STATUS_INVALID_DEVICE_STATE;
    endOfAcquisition_ = triggered_ = false;
    interruptLatch_ = 0;
    streamingMode_ = (acquisition_.Mode & QV_MODE_STREAMING) != 0;
    record.endSignalled = false;
    record.triggerSignalled = record.triggerInterrupts = 0;
    // The last capture's DPC may have signalled them after its end was read as idle.
    if (record.triggerEvent) record.triggerEvent->Clear();
    if (record.endEvent) record.endEvent->Clear();
    record.state = kSystemArmed;
  }
  const bool connected = record.interruptsConnected;
  if (connected && endEventRegistered_) {
    EnableBoardInterruptMask(kMaskEnd);
  } else {
    DisableBoardInterruptMask(kMaskEnd);
  }
  if (connected && (triggerEventRegistered_ || !family().triggerNeedsEvent)) {
    EnableBoardInterruptMask(kMaskTrigger);
  } else {
    DisableBoardInterruptMask(kMaskTrigger);
  }
  if (minMax_ && record.segmentRing) {
    StartSegmentStream();
  } else if (FamilyStreaming()) {
    StartFamilyStream();
  } else if (cascadeStreaming_) {
    ResetResultRing();
    EnableBoardInterruptMask(kMaskSegment);
    ForEachSystemBoard([](CBoardDevice& b) { b.SetDmaModeInterrupt(false); });
  } else {
    DisableBoardInterruptMask(kMaskStreamCauses);
    ForEachSystemBoard([](CBoardDevice& b) { b.SetDmaModePolled(false); });
  }
  if (loadedImageOptions & flashmap::kOptionProcessingUnit) {
    RewriteFftControl();
    StartOnboardFft();
    // The FFT's end is the acquisition's.
    if (FftInterruptEnabled()) {
      DisableBoardInterruptMask(kMaskEnd);
      EnableBoardInterruptMask(board::kCauseProcessingEnd);
    }
  }
  StartSystemCapture();
  return STATUS_SUCCESS;
}

void CBoardDevice::SignalAcquisitionEnd() {
  SpinLockGuard guard(system_->systemLock);
  UpdateAcquisitionState(false);
}

void CBoardDevice::AbortSystem() {
  // Also beside the system's request in turn (a transfer or a calibration that runs): the state
  // word and the streaming flag are the system lock's.
  KERNEL_SYSTEM_RECORD& record = *system_;
  ReadBoardRegister(board::kAcknowledge);
  bool capturing, streaming;
  {
    SpinLockGuard guard(record.systemLock);
    capturing = record.state == kSystemArmed || record.state == kSystemTriggered;
    streaming = streamingMode_;
  }
  if (capturing) {
    endOfAcquisition_ = triggered_ = true;
    AbortSystemCapture();
    SignalAcquisitionEnd();
    if (streaming || minMax_ || FamilyStreaming()) {
      endOfAcquisition_ = true;
      AbortSystemDma();
    }
  }
  // Whatever the state word says: a queued transfer request may still wait, or be starting on the
  // thread that completed the one before it. None is left pending, and a synchronous transfer
  // running in its requesting thread stops at its next chunk.
  ForEachSystemBoard([](CBoardDevice& b) {
    b.transferQueue_.CancelAll();
    b.AbortDataTransfer();
  });
  // No board goes on capturing either, whatever the word said of it.
  if (!capturing) AbortSystemCapture();
  SpinLockGuard guard(record.systemLock);
  record.state = kSystemIdle;
}

NTSTATUS CBoardDevice::HandleAbort(Irp&) {
  AbortSystem();
  return STATUS_SUCCESS;
}

NTSTATUS CBoardDevice::HandleForceTrigger(Irp&) {
  ForceTrigger();
  return STATUS_SUCCESS;
}

NTSTATUS CBoardDevice::HandleResetSystem(Irp& irp) {
  if (system_->state == kSystemTransfer) return STATUS_INVALID_DEVICE_STATE;
  const QV_STATUS status = ResetSystem();
  if (family().resetReportsStatus && irp.OutputBufferLength() >= sizeof(QV_STATUS)) return ReplyStatus(irp, status);
  return STATUS_SUCCESS;
}

QV_STATUS CBoardDevice::ResetSystem() {
  AbortSystem();
  ForEachSlaveThenMaster([](CBoardDevice& b) {
    b.LoadFpgaFromFlash(0);
    b.currentImage_ = 0;
    b.loadedImageOptions = b.firmwareInfo().imageOptions[0];
    b.ResetAddonBoard();
    b.PulseControlBit1();
  });
  PitDelay(family().resetSettleDelay);
  ForEachSlaveThenMaster([](CBoardDevice& b) { b.LoadBoardOptions(true); });
  return ReapplySystemConfig(true);
}

QV_STATUS CBoardDevice::ReapplySystemConfig(bool) { return CommitCachedConfig(); }

NTSTATUS CBoardDevice::HandleGetAcquisitionStatus(Irp& irp) {
  Reply(irp, RefreshAcquisitionState());
  return STATUS_SUCCESS;
}

uint32_t CBoardDevice::RefreshAcquisitionState() {
  // Beside the system's other requests: the state word and the streaming flag are read under the
  // system lock, the rest from the boards' registers.
  KERNEL_SYSTEM_RECORD& record = *system_;
  uint32_t seen;
  bool streaming;
  {
    SpinLockGuard guard(record.systemLock);
    seen = record.state;
    streaming = streamingMode_;
  }
  uint32_t state = seen;
  const bool busy = ReadBusyStatus() & 0xFFFF;
  if (state == kSystemArmed && ReadTriggerState() == 4) {
    state = busy ? kSystemTriggered : kSystemIdle;
  } else if (state == kSystemTriggered) {
    const bool streamEnded = streaming && endOfAcquisition_;
    if (streamEnded || !busy) state = kSystemIdle;
  }
  // Only a change seen here is stored, and only over the state it was worked out from: a queued
  // transfer request starting meanwhile on the thread that completed the one before, or the DPC,
  // writes the state word too, and writing back over them would undo it.
  if (state != seen) {
    SpinLockGuard guard(record.systemLock);
    if (record.state == seen) {
      if (state == kSystemIdle) SetCaptureGate(true);
      record.state = static_cast<KERNEL_SYSTEM_STATE>(state);
    } else {
      state = record.state;
    }
  }
  return state;
}

bool CBoardDevice::AcquisitionRuns() { return RefreshAcquisitionState() != kSystemIdle; }

bool CBoardDevice::AcquisitionCaptures() {
  const uint32_t state = RefreshAcquisitionState();
  return state == kSystemArmed || state == kSystemTriggered;
}

NTSTATUS CBoardDevice::HandleRegisterEvent(Irp& irp) {
  QVDRV_EVENT_REGISTRATION registration;
  std::memcpy(&registration, irp.SystemBuffer(), sizeof registration);
  irp.IoStatus.Information = irp.OutputBufferLength();
  if (!system_->interruptsConnected) {
    ReplyStatus(irp, QV_E_NO_INTERRUPTS);
  } else {
    const UserAddress pointer = reinterpret_cast<UserAddress>(registration.Event);
    uint64_t handle = 0;
    UserEvent* event = nullptr;
    if (!ProbeUserRead(pointer, sizeof(HANDLE), 1) || !CopyFromUser(&handle, pointer, sizeof(HANDLE))) {
      ReplyStatus(irp, QV_E_INVALID_POINTER);
    } else if (!NT_SUCCESS(ReferenceEventByHandle(handle, &event))) {
      ReplyStatus(irp, QV_E_EVENT_TYPE);
    } else {
      KERNEL_SYSTEM_RECORD& record = *system_;
      UserEvent* released = event;  // a type that registers nothing lets its reference go again
      if (registration.EventType <= QVDRV_EVENT_END_OF_ACQUISITION) {
        const bool trigger = registration.EventType == QVDRV_EVENT_TRIGGER;
        SpinLockGuard guard(record.systemLock);
        UserEvent*& slot = trigger ? record.triggerEvent : record.endEvent;
        released = slot;
        slot = event;
        (trigger ? triggerEventRegistered_ : endEventRegistered_) = true;
      }
      if (released) released->Dereference();
      ReplyStatus(irp, QV_STATUS_SUCCESS);
    }
  }
  irp.IoStatus.Information = irp.OutputBufferLength();
  return STATUS_SUCCESS;
}

NTSTATUS CBoardDevice::HandleGetAsyncTransferResult(Irp& irp) {
  uint16_t channel = 0;
  std::memcpy(&channel, irp.SystemBuffer(), sizeof channel);
  CBoardDevice* board = channel ? FindTransferBoard(channel) : nullptr;
  // The chain of a queued transfer stays for its StartIo: a status asked for between the
  // completion of one chunk and the start of the next must not take it away.
  if (board && system_->state != kSystemTransfer && board->transferState_ != 1 && !board->transferQueue_.Busy()) {
    board->FreeDmaChain(board->transferChain_);
  }
  QVDRV_ASYNC_TRANSFER_RESULT result = {};
  result.Status = board ? board->transferStatus_.load() : QV_E_CHANNEL_INDEX;
  result.TransferCount = board ? static_cast<int64_t>(board->transferTotal()) : 0;
  Reply(irp, result);
  return STATUS_SUCCESS;
}

NTSTATUS CBoardDevice::HandleValidateAcquisitionConfig(Irp& irp) {
  QVDRV_VALIDATE_REQUEST request;
  std::memcpy(&request, irp.SystemBuffer(), sizeof request);
  // The caller's records are copied in once; only the copies are used.
  const UserAddress configAddress = reinterpret_cast<UserAddress>(request.Config);
  QVSYSTEMCONFIG config;
  QVACQUISITIONCONFIG acquisition;
  QV_STATUS status = QV_STATUS_SUCCESS;
  if (!ProbeUserRead(configAddress, sizeof config, 1) || !CopyFromUser(&config, configAddress, sizeof config)) {
    status = QV_E_INVALID_POINTER;
  } else if (config.Size != sizeof config) {
    status = QV_E_STRUCT_SIZE;
  } else {
    const UserAddress acquisitionAddress = reinterpret_cast<UserAddress>(config.Acquisition);
    if (!ProbeUserRead(acquisitionAddress, sizeof acquisition, 1) ||
        !CopyFromUser(&acquisition, acquisitionAddress, sizeof acquisition)) {
      status = QV_E_INVALID_POINTER;
    } else {
      status = ValidateAcquisitionConfig(acquisition, request.Coerce != 0);
      if (status == QV_STATUS_COERCED &&
          (!ProbeUserWrite(acquisitionAddress, sizeof acquisition, 1) ||
           !CopyToUser(acquisitionAddress, &acquisition, sizeof acquisition))) {
        status = QV_E_INVALID_POINTER;
      }
    }
  }
  return ReplyStatus(irp, status);
}

NTSTATUS CBoardDevice::HandleCalibrate(Irp& irp) {
  QV_STATUS status = QV_STATUS_SUCCESS;
  if (!family().calibratesInCommitOnly) {
    // The calibration captures on the boards: not while the owner's acquisition or transfer runs.
    if (AcquisitionRuns()) status = QV_E_ASYNC_PENDING;
    if (status == QV_STATUS_SUCCESS) ForEachSystemBoard([&](CBoardDevice& b) {
      if (status >= 0) status = b.RecalibrateOnRequest();
    });
  }
  ReplyStatus(irp, status);
  irp.IoStatus.Information = irp.OutputBufferLength();
  return STATUS_SUCCESS;
}

// ---- the capture geometry of raw board memory ----

NTSTATUS CBoardDevice::HandleGetCaptureGeometry(Irp& irp) {
  QVDRV_CAPTURE_GEOMETRY g;
  std::memcpy(&g, irp.SystemBuffer(), sizeof g);
  if (g.Size != sizeof g) return STATUS_INVALID_PARAMETER;
  FillCaptureGeometry(g);
  Reply(irp, g);
  return STATUS_SUCCESS;
}

void CBoardDevice::FillCaptureGeometry(QVDRV_CAPTURE_GEOMETRY& g) const {
  constexpr uint16_t kTailSlots = 16;
  const bool dual = acquisition_.Mode & 0x2;
  g.BoardType = model_.boardType;
  g.Mode = acquisition_.Mode;
  g.ChannelStep = dual ? 1 : 2;
  g.BoardCount = SystemBoards();
  g.ChannelsPerBoard = model_.channelsPerBoard;
  g.SamplesPerGroup = dual ? 2 : 1;
  g.SampleSize = acquisition_.SampleSize;
  g.ImageOptions = loadedImageOptions;
  g.ImageTableWord = firmwareInfo().imageVersions[currentImage_];
  g.Decimation = decimation();
  g.TailSlots = kTailSlots;
  g.TriggerAddressFormat = loadedImageOptions & flashmap::kOptionWideTriggerAddress;
  g.TimeStampBoard = master_->position_;
  g.StartPositionOffset = static_cast<uint32_t>(GetTrigAddrOffset());
  g.Depth = acquisition_.Depth;
  g.SegmentSize = acquisition_.SegmentSize;
  g.TriggerDelay = acquisition_.TriggerDelay;
  g.TriggerHoldoff = acquisition_.TriggerHoldoff;
  g.TriggerPositionBase = window_.depth;
  g.CircularSlots = window_.segmentSize;
  g.SlotsPerSegment = dual ? (window_.segmentSize + 8) * 2 : window_.segmentSize + kTailSlots;
}

// ---- sizes of the system ----

uint32_t CBoardDevice::SystemBoards() const {
  uint32_t boards = 0;
  ForEachSystemBoard([&](CBoardDevice&) { ++boards; });
  return boards;
}

uint32_t CBoardDevice::SystemChannels() const { return model_.channelsPerBoard * SystemBoards(); }

}  // namespace qv::kdrv
