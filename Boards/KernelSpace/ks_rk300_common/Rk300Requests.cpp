// The device I/O control requests of an older board device: one table from control code to handler
// with the request's lengths and what it needs; ownership of a system by one process; the close
// that releases a system its owner leaves. Lengths are checked first (STATUS_INVALID_PARAMETER,
// nothing done). A request that needs a system goes to a system's master only (-6 in a status
// reply, else STATUS_INVALID_DEVICE_STATE); one that changes an owned system comes from its owner
// only (-5 in a status reply, else STATUS_ACCESS_DENIED). A caller's record is probed and copied
// in once; only the copy is used, and results go out only to ranges probed for writing. Requests
// of several systems run at once; those of one system take its request lock in turn, but for the
// status, the system information and the abort (which ends the system's running transfer). What
// reprograms the boards' capture, captures or starts answers -50 while the system's acquisition
// or a transfer of its boards runs (README.md lists which in which state).
#include <algorithm>
#include <cstring>
#include <memory>
#include <optional>
#include <string>

#include "QvRk300Device.h"

namespace qv::kdrv::rk300 {

using namespace qv::kernel;

namespace {

constexpr uint32_t kAny = UINT32_MAX;
constexpr uint32_t kNvRamBlockBytes = 128;

enum class Needs : uint8_t {
  kNothing,  // enumeration (the control link)
  kSystem,   // a system's master device
  kOwner,    // a system's master device, from the system's owner when it has one
};

// How a request meets the system table and the other requests of its system: requests of
// several systems run at once, holding the table shared.
enum class Runs : uint8_t {
  kTableBuilds,  // builds or dissolves the table when it asks to (CountChangesTable): then alone
  kInTurn,       // one at a time among its system's requests (its request lock)
  kBeside,       // beside its system's requests: reads, or the abort that ends a running transfer
};

template <class Record>
void Reply(Irp& irp, const Record& record) {
  std::memcpy(irp.SystemBuffer(), &record, sizeof record);
  irp.IoStatus.Information = sizeof record;
}

// A counted array of the caller (count, then count rows), copied in once; the count bounded by
// limit (tooMany) before the rows are read. A null address is an empty array.
template <class Row>
int32_t ReadArray(UserAddress address, uint32_t limit, int32_t tooMany, uint32_t* count, std::unique_ptr<PoolBuffer>* rows) {
  *count = 0;
  if (address && !ReadUser(address, count, sizeof *count)) return QV_E_INVALID_POINTER;
  if (*count > limit) return tooMany;
  *rows = std::make_unique<PoolBuffer>(uint64_t{*count} * sizeof(Row));
  if (!(*rows)->template as<Row>()) return QV_E_KERNEL_MEMORY;
  if (*count && !ReadUser(address + sizeof *count, (*rows)->template as<Row>(), *count * sizeof(Row))) {
    return QV_E_INVALID_POINTER;
  }
  return QV_STATUS_SUCCESS;
}

// The highest sample rate a request may name: far beyond every board's clock, and small enough
// that the families' products of a rate with small factors stay inside 64 bits.
constexpr int64_t kRequestSampleRateMax = int64_t{1} << 40;
// The longest trigger time-out (100 ns units) the watchdog's timer is set for: 2^32 - 1 seconds,
// about 136 years.
constexpr int64_t kTriggerTimeoutMax = int64_t{0xFFFFFFFF} * 10'000'000;

// The fields of a committed acquisition record bounded before any arithmetic on them: a rate of 0
// or below, or beyond the request bound (-28), and sample counts beyond theirs (-31) are refused;
// a trigger time-out longer than the watchdog's timer holds is none.
int32_t BoundAcquisitionRecord(QVACQUISITIONCONFIG& acquisition) {
  if (acquisition.SampleRate <= 0 || acquisition.SampleRate > kRequestSampleRateMax) return QV_E_SAMPLE_RATE;
  if (!SampleCountsBounded(acquisition)) return QV_E_SEGMENT_SIZE;
  if (acquisition.TriggerTimeout > kTriggerTimeoutMax) acquisition.TriggerTimeout = -1;
  return QV_STATUS_SUCCESS;
}

// Writes back the external impedance a trigger record received (the only field the driver sets).
bool WriteBackImpedances(UserAddress address, const QVTRIGGERCONFIG* before, const QVTRIGGERCONFIG* after, uint32_t count) {
  for (uint32_t i = 0; i < count; ++i) {
    if (before[i].ExtImpedance == after[i].ExtImpedance) continue;
    const UserAddress field = address + 4 + i * sizeof(QVTRIGGERCONFIG) + offsetof(QVTRIGGERCONFIG, ExtImpedance);
    if (!WriteUser(field, &after[i].ExtImpedance, sizeof after[i].ExtImpedance)) return false;
  }
  return true;
}

}  // namespace

bool CRk300Driver::SystemOwnedByOther(const KernelProcess* caller) const {
  for (uint16_t i = 0; i < systemCount_; ++i) {
    const RK300_SYSTEM_RECORD& record = systems_[i];
    KernelProcess* owner = record.owner;
    if (owner && owner != caller && owner->alive()) return true;
  }
  return false;
}

NTSTATUS CRk300Device::DeviceControl(Irp& irp) {
  static constexpr struct {
    uint32_t code;
    NTSTATUS (CRk300Device::*handle)(Irp&);
    uint32_t inMin, inMax, outMin, outMax;
    Needs needs;
    bool statusReply;  // the first output word carries the status
    Runs runs;
  } kHandlers[] = {
      {IOCTL_QV_GET_SYSTEM_COUNT, &CRk300Device::HandleGetSystemCount, 1, kAny, 8, 8, Needs::kNothing, false, Runs::kTableBuilds},
      {IOCTL_QV_GET_SYSTEM_LIST, &CRk300Device::HandleGetSystemList, 0, kAny, 0, kAny, Needs::kNothing, false, Runs::kTableBuilds},
      {IOCTL_QV_GET_SYSTEM_INFO, &CRk300Device::HandleGetSystemInfo, 0, kAny, 88, 88, Needs::kSystem, false, Runs::kBeside},
      {IOCTL_QV_SYSTEM_CLEANUP, &CRk300Device::HandleSystemCleanup, 0, kAny, 0, kAny, Needs::kSystem, false, Runs::kInTurn},
      {IOCTL_QV_GET_BOARDS_INFO, &CRk300Device::HandleGetBoardsInfo, 4, kAny, 4, kAny, Needs::kSystem, false, Runs::kInTurn},
      {IOCTL_QV_GET_PARAMS, &CRk300Device::HandleGetParams, sizeof(QVDRV_PARAMS_REQUEST), sizeof(QVDRV_PARAMS_REQUEST), 4, 4,
       Needs::kSystem, true, Runs::kInTurn},
      {IOCTL_QV_SET_PARAMS, &CRk300Device::HandleSetParams, sizeof(QVDRV_PARAMS_REQUEST), sizeof(QVDRV_PARAMS_REQUEST), 4, 4,
       Needs::kOwner, true, Runs::kInTurn},
      {IOCTL_QV_GET_ACQUISITION_STATUS, &CRk300Device::HandleGetAcquisitionStatus, 0, kAny, 4, 4, Needs::kSystem, false, Runs::kBeside},
      {IOCTL_QV_START_ACQUISITION, &CRk300Device::HandleStartAcquisition, 0, kAny, 0, kAny, Needs::kOwner, false, Runs::kInTurn},
      {IOCTL_QV_ABORT, &CRk300Device::HandleAbort, 0, kAny, 0, kAny, Needs::kOwner, false, Runs::kBeside},
      {IOCTL_QV_FORCE_TRIGGER, &CRk300Device::HandleForceTrigger, 0, kAny, 0, kAny, Needs::kOwner, false, Runs::kInTurn},
      {IOCTL_QV_REGISTER_EVENT, &CRk300Device::HandleRegisterEvent, sizeof(QVDRV_EVENT_REGISTRATION),
       sizeof(QVDRV_EVENT_REGISTRATION), 4, kAny, Needs::kOwner, true, Runs::kInTurn},
      {IOCTL_QV_GET_ASYNC_TRANSFER_RESULT, &CRk300Device::HandleGetAsyncTransferResult, 2, kAny, 16, kAny, Needs::kSystem, false, Runs::kInTurn},
      // The transfer checks its owner itself: its status travels through the request's pointer.
      {IOCTL_QV_TRANSFER_DATA, &CRk300Device::HandleTransferData, sizeof(QVDRV_TRANSFER_REQUEST),
       sizeof(QVDRV_TRANSFER_REQUEST), 0, kAny, Needs::kSystem, false, Runs::kInTurn},
      {IOCTL_QV_CHECK_ACQUISITION_CONFIG, &CRk300Device::HandleCheckAcquisitionConfig, sizeof(QVACQUISITIONCONFIG), kAny, 20,
       kAny, Needs::kSystem, false, Runs::kInTurn},
      {IOCTL_QV_SYSTEM_INIT, &CRk300Device::HandleSystemInit, 1, kAny, 4, kAny, Needs::kSystem, true, Runs::kInTurn},
      {IOCTL_QV_RESET_SYSTEM, &CRk300Device::HandleResetSystem, 0, kAny, 0, kAny, Needs::kOwner, false, Runs::kInTurn},
  };
  irp.IoStatus.Information = 0;
  const auto* handler = std::find_if(std::begin(kHandlers), std::end(kHandlers),
                                     [&](const auto& h) { return h.code == irp.IoControlCode(); });
  NTSTATUS status = STATUS_INVALID_PARAMETER;
  if (handler != std::end(kHandlers) && irp.InputBufferLength() >= handler->inMin && irp.InputBufferLength() <= handler->inMax &&
      irp.OutputBufferLength() >= handler->outMin && irp.OutputBufferLength() <= handler->outMax) {
    std::optional<CRk300Driver::TableGuard> table;
    table.emplace(driver_, ResourceGuard::kShared);
    const bool builds = handler->code == IOCTL_QV_GET_SYSTEM_COUNT
                            ? driver_.CountChangesTable(*static_cast<const uint8_t*>(irp.SystemBuffer()))
                            : driver_.systemCount() == 0;
    if (handler->runs == Runs::kTableBuilds && builds) {
      table.reset();
      table.emplace(driver_, ResourceGuard::kExclusive);
    }
    RK300_SYSTEM_RECORD* record = system && system->master == this ? system : nullptr;
    KernelProcess* caller = irp.RequestorProcess();
    std::optional<CEventLockGuard> inTurn;
    if (record && handler->runs == Runs::kInTurn) {
      inTurn.emplace(record->requestLock);
      KernelProcess* owner = record->owner;
      if (owner && owner != caller && !owner->alive()) {
        // The owner ended without its close reaching the driver: its work stops and the system is
        // free again.
        AbortSystem(true);
        ReleaseSystem(*record);
      }
    }
    KernelProcess* owner = record ? record->owner.load() : nullptr;
    const bool owned = owner && owner != caller;
    if (handler->needs != Needs::kNothing && !record) {
      status = STATUS_INVALID_DEVICE_STATE;
      if (handler->statusReply) {
        Reply(irp, int32_t{QV_E_INVALID_HANDLE});
        status = STATUS_SUCCESS;
      }
    } else if (handler->needs == Needs::kOwner && owned) {
      status = STATUS_ACCESS_DENIED;
      if (handler->statusReply) {
        Reply(irp, int32_t{QV_E_HANDLE_LOCKED});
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

NTSTATUS CRk300Device::Cleanup(Irp& irp) {
  {
    // A queued transfer the closing handle sent runs on its board's queue, a board of the system
    // this device masters; the handle's close waits until it ends.
    CRk300Driver::TableGuard table(driver_, ResourceGuard::kShared);
    if (system && system->master == this) {
      ForEachSystemBoard([&](CRk300Device& b) {
        b.transferQueue_.CleanUp(irp.GetFileObject());
        b.AbortDataTransfer(irp.GetFileObject());
      });
    }
  }
  irp.Complete(STATUS_SUCCESS, 0);
  return STATUS_SUCCESS;
}

NTSTATUS CRk300Device::Close(Irp& irp) {
  {
    CRk300Driver::TableGuard table(driver_, ResourceGuard::kShared);
    KernelProcess* closing = irp.GetFileObject() ? &irp.GetFileObject()->process() : irp.RequestorProcess();
    RK300_SYSTEM_RECORD* record = system && system->master == this ? system : nullptr;
    // Only the handle the owner took the system through waits for the system's request in turn:
    // no request of its own is left, so it cannot become the owner's handle meanwhile.
    const bool ownerHandle = record && (!irp.GetFileObject() || irp.GetFileObject() == record->ownerFile);
    std::optional<CEventLockGuard> inTurn;
    if (ownerHandle) inTurn.emplace(record->requestLock);
    if (ownerHandle && record->owner && record->owner == closing) {
      AbortSystem(true);
      ReleaseSystem(*record);
      hardware_->ApplyDefaultConfiguration();
    }
  }
  irp.Complete(STATUS_SUCCESS, 0);
  return STATUS_SUCCESS;
}

void CRk300Device::ReleaseSystem(RK300_SYSTEM_RECORD& record) {
  ReleaseAcquisition(record);
  ForEachSystemBoard([](CRk300Device& b) {
    CRk300Base& hw = b.hardware();
    hw.DisableInterruptSource(CRk300Base::kSourceTrigger);
    hw.endEventRegistered = false;
    hw.source3Enabled = false;
  });
  record.state = kSystemIdle;
}

// ---- enumeration ----

NTSTATUS CRk300Device::HandleGetSystemCount(Irp& irp) {
  const uint8_t mode = *static_cast<const uint8_t*>(irp.SystemBuffer());
  QVDRV_SYSTEM_COUNT_OUT out;
  std::memcpy(&out, irp.SystemBuffer(), sizeof out);
  if (mode != driver_.tableMode() && driver_.systemTable()) {
    // Regrouping releases every system: not while another live process owns one.
    if (driver_.SystemOwnedByOther(irp.RequestorProcess())) {
      out.Status = QV_E_SYSTEMS_ACTIVE;
      out.Count = 0;
      Reply(irp, out);
      return STATUS_SUCCESS;
    }
    // Every system's work stops as its cleanup stops it: no transfer or acquisition outlives the
    // record it runs in.
    for (uint16_t i = 0; i < driver_.systemCount(); ++i) {
      RK300_SYSTEM_RECORD& r = driver_.systemTable()[i];
      r.master->AbortSystem(false);
      if (r.initialized || r.owner) r.master->ReleaseSystem(r);
    }
  }
  out.Status = QV_STATUS_SUCCESS;
  out.Count = driver_.BuildSystemTable(mode);
  Reply(irp, out);
  return STATUS_SUCCESS;
}

NTSTATUS CRk300Device::HandleGetSystemList(Irp& irp) {
  if (driver_.systemCount() == 0) driver_.BuildSystemTable(driver_.tableMode());
  const uint32_t rows = std::min<uint32_t>(irp.OutputBufferLength() / sizeof(QVDRV_SYSTEM_LIST_ROW), driver_.systemCount());
  auto* out = static_cast<uint8_t*>(irp.SystemBuffer());
  for (uint32_t i = 0; i < rows; ++i) {
    const RK300_SYSTEM_RECORD& record = driver_.systemTable()[i];
    QVDRV_SYSTEM_LIST_ROW row = {};
    row.Handle = record.handle;
    std::memcpy(row.DeviceName, record.name, std::min(sizeof row.DeviceName - 1, sizeof record.name));
    std::memcpy(out + i * sizeof row, &row, sizeof row);
  }
  irp.IoStatus.Information = rows * sizeof(QVDRV_SYSTEM_LIST_ROW);
  return STATUS_SUCCESS;
}

NTSTATUS CRk300Device::HandleGetSystemInfo(Irp& irp) {
  Reply(irp, system->info);
  return STATUS_SUCCESS;
}

NTSTATUS CRk300Device::HandleGetBoardsInfo(Irp& irp) {
  uint32_t count = 0;
  std::memcpy(&count, irp.SystemBuffer(), sizeof count);
  const uint64_t length = sizeof count + uint64_t{count} * sizeof(QVBOARDINFO);
  if (irp.InputBufferLength() != length || irp.OutputBufferLength() != length) return STATUS_INVALID_PARAMETER;
  auto* rows = static_cast<uint8_t*>(irp.SystemBuffer()) + sizeof count;
  for (uint32_t i = 0; i < count; ++i) {
    QVBOARDINFO row;
    std::memcpy(&row, rows + uint64_t{i} * sizeof row, sizeof row);
    row.Size = sizeof(QVBOARDINFO);
    row.BoardIndex = i + 1;
    if (CRk300Device* board = FindBoardByNumber(i + 1)) {
      const CRk300Base& hw = board->hardware();
      row.BoardType = hw.boardType;
      std::snprintf(row.SerialNumber, sizeof row.SerialNumber, "%08x", hw.linkId);
      row.BaseBoardVersion = uint32_t{hw.boardVersion} * driver_.family().boardsInfoVersionScale;
      row.BaseBoardFwVersion = 0;
      row.AddonVersion = hw.eepromBoardType * driver_.family().boardsInfoTypeScale;
      row.AddonFwVersion = row.AddonImageOptions = row.BaseImageOptions = 0;
      row.OptionBits = hw.optionWord;
      row.BoardOptions = 0;
    }
    std::memcpy(rows + uint64_t{i} * sizeof row, &row, sizeof row);
  }
  irp.IoStatus.Information = length;
  return STATUS_SUCCESS;
}

// ---- parameters ----

NTSTATUS CRk300Device::HandleGetParams(Irp& irp) {
  QVDRV_PARAMS_REQUEST request;
  std::memcpy(&request, irp.SystemBuffer(), sizeof request);
  Reply(irp, GetParams(request.ParamId, reinterpret_cast<UserAddress>(request.Record)));
  return STATUS_SUCCESS;
}

NTSTATUS CRk300Device::HandleSetParams(Irp& irp) {
  QVDRV_PARAMS_REQUEST request;
  std::memcpy(&request, irp.SystemBuffer(), sizeof request);
  Reply(irp, SetParams(request.ParamId, reinterpret_cast<UserAddress>(request.Record), request.Value));
  return STATUS_SUCCESS;
}

int32_t CRk300Device::GetParams(uint32_t id, UserAddress record) {
  CRk300Base& hw = *hardware_;
  const RK300_FAMILY& family = driver_.family();
  switch (id) {
    case QV_PARAM_CHANNELS:
    case QV_PARAM_TRIGGERS: {
      const bool channels = id == QV_PARAM_CHANNELS;
      const size_t rowBytes = channels ? sizeof(QVCHANNELCONFIG) : sizeof(QVTRIGGERCONFIG);
      uint32_t count = 0;
      std::unique_ptr<PoolBuffer> rows;
      const int32_t status = channels ? ReadArray<QVCHANNELCONFIG>(record, system->info.ChannelCount, QV_E_CHANNEL_INDEX, &count, &rows)
                                      : ReadArray<QVTRIGGERCONFIG>(record, system->info.TriggerEngineCount, QV_E_TRIGGER_COUNT,
                                                                   &count, &rows);
      if (status != QV_STATUS_SUCCESS) return status;
      if (channels) {
        hw.ReadChannelConfig(rows->as<QVCHANNELCONFIG>(), count);
      } else {
        hw.ReadTriggerConfig(rows->as<QVTRIGGERCONFIG>(), count);
      }
      return WriteUser(record + 4, rows->as<uint8_t>(), count * rowBytes) ? QV_STATUS_SUCCESS : QV_E_INVALID_POINTER;
    }
    case QV_PARAM_ACQUISITION: {
      QVACQUISITIONCONFIG acquisition;
      if (!ReadUser(record, &acquisition, sizeof acquisition)) return QV_E_INVALID_POINTER;
      hw.ReadAcquisitionConfig(acquisition);
      return WriteUser(record, &acquisition, sizeof acquisition) ? QV_STATUS_SUCCESS : QV_E_INVALID_POINTER;
    }
    default: break;
  }
  if (!(family.getParamIds & ParamBit(id))) return QV_STATUS_SUCCESS;
  if (id == 20 && family.tableBlockBytes) {
    PoolBuffer block(family.tableBlockBytes);
    if (!block.as<uint8_t>()) return QV_E_KERNEL_MEMORY;
    hw.ReadTableBlock(block.as<uint8_t>());
    return WriteUser(record + 4, block.as<uint8_t>(), family.tableBlockBytes) ? QV_STATUS_SUCCESS : QV_E_INVALID_POINTER;
  }
  if (id == 20) {
    uint16_t requested = 0;
    if (!ReadUser(record + 4, &requested, sizeof requested)) return QV_E_INVALID_POINTER;
    auto words = std::make_unique<PoolBuffer>(kEepromMaxWords * sizeof(uint16_t));
    if (!words->as<uint16_t>()) return QV_E_KERNEL_MEMORY;
    uint32_t bits = requested;
    uint32_t read = 0;
    const int result = hw.ReadEepromImage(&bits, words->as<uint16_t>(), &read);
    // Only words read from the part reach the caller; a size the part cannot have changes nothing.
    if (read == 0) return result;
    const uint16_t found = static_cast<uint16_t>(bits);
    if (!WriteUser(record + 4, &found, sizeof found) || !WriteUser(record + 8, words->as<uint16_t>(), read * 2)) {
      return QV_E_INVALID_POINTER;
    }
    return result;
  }
  if (id == 22) {
    uint8_t block[kNvRamBlockBytes];
    const int result = hw.ReadNvRamBlock(block);
    return WriteUser(record, block, sizeof block) ? result : QV_E_INVALID_POINTER;
  }
  return QV_STATUS_SUCCESS;
}

bool CRk300Device::ChangesCapture(uint32_t id) const {
  switch (id) {
    case QV_PARAM_SYSTEM_CONFIG:
    case QV_PARAM_CHANNELS:
    case QV_PARAM_TRIGGERS:
    case QV_PARAM_ACQUISITION:
      return true;
    // The EEPROM and nvRAM writes (the latter reloads the images), the DACs, the calibration block
    // and the control pulse (which rewrites the engine register: the arm gate and the bus master).
    case 21:
    case 23:
    case 27:
    case 28:
    case 33:
      return (driver_.family().setParamIds & ParamBit(id)) != 0;
    default:
      return false;
  }
}

int32_t CRk300Device::SetParams(uint32_t id, UserAddress record, uint64_t value) {
  CRk300Base& hw = *hardware_;
  const RK300_FAMILY& family = driver_.family();
  // The owner's running acquisition or transfer keeps the capture it was started with.
  if (ChangesCapture(id) && (TransferRuns() || AcquisitionRuns(true))) return QV_E_ASYNC_PENDING;
  switch (id) {
    case QV_PARAM_SYSTEM_CONFIG: return ApplySystemConfig(record, value);
    case QV_PARAM_CHANNELS: {
      uint32_t count = 0;
      std::unique_ptr<PoolBuffer> rows;
      const int32_t status = ReadArray<QVCHANNELCONFIG>(record, system->info.ChannelCount, QV_E_CHANNEL_INDEX, &count, &rows);
      if (status != QV_STATUS_SUCCESS) return status;
      hw.ApplyChannelConfig(rows->as<QVCHANNELCONFIG>(), count);
      return QV_STATUS_SUCCESS;
    }
    case QV_PARAM_TRIGGERS: {
      uint32_t count = 0;
      std::unique_ptr<PoolBuffer> rows;
      const int32_t status = ReadArray<QVTRIGGERCONFIG>(record, system->info.TriggerEngineCount, QV_E_TRIGGER_COUNT, &count, &rows);
      if (status != QV_STATUS_SUCCESS) return status;
      PoolBuffer before(uint64_t{count} * sizeof(QVTRIGGERCONFIG));
      if (!before.as<QVTRIGGERCONFIG>()) return QV_E_KERNEL_MEMORY;
      std::memcpy(before.as<QVTRIGGERCONFIG>(), rows->as<QVTRIGGERCONFIG>(), count * sizeof(QVTRIGGERCONFIG));
      const int result = hw.ApplyTriggerConfig(rows->as<QVTRIGGERCONFIG>(), count);
      if (!WriteBackImpedances(record, before.as<QVTRIGGERCONFIG>(), rows->as<QVTRIGGERCONFIG>(), count)) return QV_E_INVALID_POINTER;
      return result;
    }
    case QV_PARAM_ACQUISITION: {
      QVACQUISITIONCONFIG acquisition;
      if (!ReadUser(record, &acquisition, sizeof acquisition)) return QV_E_INVALID_POINTER;
      if (const int refused = BoundAcquisitionRecord(acquisition); refused != QV_STATUS_SUCCESS) return refused;
      if (const int refused = hw.CheckAcquisitionRecord(acquisition); refused != QV_STATUS_SUCCESS) return refused;
      int32_t result = QV_STATUS_SUCCESS;
      for (CRk300Device* b = this; b; b = b->nextBoard) {
        const int status = b->hardware().ApplyAcquisitionConfig(acquisition, value);
        if (status != QV_STATUS_SUCCESS) result = status;
      }
      return SystemLacksFirmwareImage() ? QV_E_FIRMWARE_VERSION : result;
    }
    default: break;
  }
  if (!(family.setParamIds & ParamBit(id))) return QV_STATUS_SUCCESS;
  switch (id) {
    case 21: {
      if (family.tableBlockBytes) {
        PoolBuffer block(family.tableBlockBytes);
        if (!block.as<uint8_t>()) return QV_E_KERNEL_MEMORY;
        if (!ReadUser(record + 4, block.as<uint8_t>(), family.tableBlockBytes)) return QV_E_INVALID_POINTER;
        return hw.WriteTableBlock(block.as<uint8_t>());
      }
      uint16_t bits = 0;
      if (!ReadUser(record + 4, &bits, sizeof bits)) return QV_E_INVALID_POINTER;
      if (bits != 1024 && bits != 4096 && bits != 16384) return 0;
      auto words = std::make_unique<PoolBuffer>(bits / 8);
      if (!words->as<uint16_t>()) return QV_E_KERNEL_MEMORY;
      if (!ReadUser(record + 8, words->as<uint16_t>(), bits / 8)) return QV_E_INVALID_POINTER;
      return hw.WriteEepromImage(bits, words->as<uint16_t>());
    }
    case 23: {
      uint8_t block[kNvRamBlockBytes];
      if (!ReadUser(record, block, sizeof block)) return QV_E_INVALID_POINTER;
      const int result = hw.WriteNvRamBlock(block);
      if (result == 1 && family.reloadAfterNvramWrite) {
        const std::string file = std::string(family.token) + ".qvi";
        return hw.LoadBoardConfiguration(file.c_str());
      }
      return result;
    }
    case 26: {
      uint8_t bytes[22];
      if (!ReadUser(record, bytes, sizeof bytes)) return QV_E_INVALID_POINTER;
      if (CRk300Device* board = FindBoardByNumber(bytes[4])) board->hardware().SetClockTrimTable(bytes + 6);
      return QV_STATUS_SUCCESS;
    }
    case 27: {
      // Board number at 4 (as for id 26), DAC number at 6, value at 8.
      uint8_t bytes[12];
      if (!ReadUser(record, bytes, sizeof bytes)) return QV_E_INVALID_POINTER;
      CRk300Device* board = FindBoardByNumber(bytes[4]);
      if (!board) return QV_E_INVALID_POINTER;
      uint32_t dacValue;
      std::memcpy(&dacValue, bytes + 8, 4);
      return board->hardware().WriteBoardDac(bytes[6] | bytes[7] << 8, dacValue);
    }
    case 33: {
      // Board number at 4, the bytes' address at 8, their length at 16.
      uint8_t bytes[20];
      if (!ReadUser(record, bytes, sizeof bytes)) return QV_E_INVALID_POINTER;
      CRk300Device* board = FindBoardByNumber(bytes[4]);
      if (!board) return QV_E_INVALID_POINTER;
      uint64_t address;
      uint32_t length;
      std::memcpy(&address, bytes + 8, 8);
      std::memcpy(&length, bytes + 16, 4);
      length = std::min<uint32_t>(length, family.calibrationBlockBytes);
      auto copy = std::make_unique<PoolBuffer>(std::max<uint32_t>(length, 1));
      if (!copy->as<uint8_t>()) return QV_E_KERNEL_MEMORY;
      if (!ReadUser(static_cast<UserAddress>(address), copy->as<uint8_t>(), length)) return QV_E_INVALID_POINTER;
      const int result = board->hardware().WriteCalibrationBlock(copy->as<uint8_t>(), length);
      hw.PulseBoardControlBit();
      return result;
    }
    case 28: hw.PulseBoardControlBit(); return QV_STATUS_SUCCESS;
    default: return QV_STATUS_SUCCESS;
  }
}

int32_t CRk300Device::ApplySystemConfig(UserAddress record, uint64_t value) {
  QVSYSTEMCONFIG config;
  if (!ReadUser(record, &config, sizeof config)) return QV_E_INVALID_POINTER;
  if (config.Size != sizeof config) return QV_E_INVALID_POINTER;
  QVACQUISITIONCONFIG acquisition;
  if (!ReadUser(reinterpret_cast<UserAddress>(config.Acquisition), &acquisition, sizeof acquisition)) return QV_E_INVALID_POINTER;
  if (const int refused = BoundAcquisitionRecord(acquisition); refused != QV_STATUS_SUCCESS) return refused;
  if (const int refused = hardware_->CheckAcquisitionRecord(acquisition); refused != QV_STATUS_SUCCESS) return refused;
  uint32_t channelCount = 0, triggerCount = 0;
  std::unique_ptr<PoolBuffer> channels, triggers;
  int32_t status = ReadArray<QVCHANNELCONFIG>(reinterpret_cast<UserAddress>(config.Channels), system->info.ChannelCount,
                                              QV_E_CHANNEL_INDEX, &channelCount, &channels);
  if (status != QV_STATUS_SUCCESS) return status;
  const auto triggersAddress = reinterpret_cast<UserAddress>(config.Triggers);
  status = ReadArray<QVTRIGGERCONFIG>(triggersAddress, system->info.TriggerEngineCount, QV_E_TRIGGER_COUNT, &triggerCount, &triggers);
  if (status != QV_STATUS_SUCCESS) return status;
  PoolBuffer before(uint64_t{triggerCount} * sizeof(QVTRIGGERCONFIG));
  if (!before.as<QVTRIGGERCONFIG>()) return QV_E_KERNEL_MEMORY;
  std::memcpy(before.as<QVTRIGGERCONFIG>(), triggers->as<QVTRIGGERCONFIG>(), triggerCount * sizeof(QVTRIGGERCONFIG));
  const int result = hardware_->ApplyConfiguration(acquisition, channels->as<QVCHANNELCONFIG>(), channelCount,
                                                   triggers->as<QVTRIGGERCONFIG>(), triggerCount, value);
  if (!WriteBackImpedances(triggersAddress, before.as<QVTRIGGERCONFIG>(), triggers->as<QVTRIGGERCONFIG>(), triggerCount)) {
    return QV_E_INVALID_POINTER;
  }
  return SystemLacksFirmwareImage() ? QV_E_FIRMWARE_VERSION : result;
}

bool CRk300Device::SystemLacksFirmwareImage() {
  for (CRk300Device* b = this; b; b = b->nextBoard) {
    if (b->hardware().FirmwareImageMissing()) return true;
  }
  return false;
}

// ---- acquisition ----

NTSTATUS CRk300Device::HandleGetAcquisitionStatus(Irp& irp) {
  Reply(irp, uint32_t{RefreshAcquisitionState(false)});
  return STATUS_SUCCESS;
}

uint16_t CRk300Device::RefreshAcquisitionState(bool inTurn) {
  RK300_SYSTEM_RECORD& record = *system;
  CRk300Base& hw = *hardware_;
  const uint16_t seen = record.state;
  uint16_t state = seen;
  if (state == kSystemArmed || state == kSystemTriggered) {
    // The status runs beside the system's other requests, but the boards are the request in
    // turn's: a running acquisition's board is read in the system's turn (after the request
    // running, which is short while an acquisition runs) and under the system lock, as the
    // polling thread reads it.
    std::optional<CEventLockGuard> turn;
    if (!inTurn) turn.emplace(record.requestLock);
    SpinLockGuard guard(record.lock);
    if (state == kSystemArmed) {
      if (hw.IsAcquisitionDone()) {
        state = hw.IsAcquisitionBusy() ? kSystemTriggered : kSystemIdle;
        if (record.watched) LatchAcquisitionDone(record);
      } else if (record.watchdogArmed && record.watchdog.ReadState()) {
        hw.ForceTrigger();
        record.watchdogArmed = false;
        if (hw.IsAcquisitionDone()) state = kSystemTriggered;
      }
    }
    if (state == kSystemTriggered && !hw.IsAcquisitionBusy()) state = kSystemIdle;
    // Every board ended its capture when the end was signalled, however long the busy test's
    // post-trigger time-out still runs.
    if (record.endSignalled) state = kSystemIdle;
  }
  // Only the state looked at is replaced: a start or a transfer that began meanwhile keeps its own.
  uint16_t expected = seen;
  record.state.compare_exchange_strong(expected, state);
  return record.state;
}

bool CRk300Device::AcquisitionRuns(bool inTurn) {
  const uint16_t state = RefreshAcquisitionState(inTurn);
  return state == kSystemArmed || state == kSystemTriggered;
}

bool CRk300Device::TransferRuns() {
  for (CRk300Device* b = master ? master : this; b; b = b->nextBoard) {
    if (b->hardware().transfer.active) return true;
  }
  return false;
}

NTSTATUS CRk300Device::HandleStartAcquisition(Irp& irp) {
  RK300_SYSTEM_RECORD& record = *system;
  CRk300Base& hw = *hardware_;
  // A board whose control or data FPGA did not load (the log says why) would never end its
  // capture: the start says so at once instead of leaving the caller to wait for an end that cannot come.
  if (SystemLacksFirmwareImage()) {
    if (irp.OutputBufferLength() < 4) return STATUS_DEVICE_NOT_CONNECTED;
    Reply(irp, int32_t{QV_E_FIRMWARE_VERSION});
    return STATUS_SUCCESS;
  }
  // A capture would overwrite the samples a transfer of the system is reading.
  if (TransferRuns()) {
    if (irp.OutputBufferLength() < 4) return STATUS_INVALID_DEVICE_STATE;
    Reply(irp, int32_t{QV_E_ASYNC_PENDING});
    return STATUS_SUCCESS;
  }
  QuiesceAcquisition(record);
  ForEachSystemBoard([](CRk300Device& b) { b.hardware().DisableInterruptSource(CRk300Base::kSourceCaptureEnd); });
  if (hw.endEventRegistered) {
    // At every start, not once: whatever switched the bridge's mailbox interrupt off since (a
    // calibration, a transfer), the trigger reaches the DPC again.
    hw.EnableInterruptSource(CRk300Base::kSourceTrigger);
    hw.source3Enabled = true;
  } else if (hw.source3Enabled) {
    hw.DisableInterruptSource(CRk300Base::kSourceTrigger);
    hw.source3Enabled = false;
  }
  record.eventsSignalled = false;
  if (driver_.family().startClearsTriggerLatch) hw.WriteRegister(board::kInterruptStatus, board::kTriggered);
  hw.ArmAcquisition();
  record.state = kSystemArmed;
  BeginAcquisition(record, hw.acquisition.triggerTimeout);
  irp.IoStatus.Information = 0;
  if (irp.OutputBufferLength() >= 4) Reply(irp, int32_t{QV_STATUS_SUCCESS});
  return STATUS_SUCCESS;
}

NTSTATUS CRk300Device::HandleAbort(Irp&) {
  AbortSystem(false);
  return STATUS_SUCCESS;
}

void CRk300Device::AbortSystem(bool inTurn) {
  // Beside the system's request in turn: every board's transfer ends, a queued one at once, one
  // running there at its next block. The boards are the request in turn's: a running acquisition
  // is stopped in the system's turn, after that request, and ends with its events at once.
  RK300_SYSTEM_RECORD& record = *system;
  StopSystemTransfers();
  const uint16_t state = record.state;
  const bool running = state == kSystemArmed || state == kSystemTriggered;
  if (running) {
    std::optional<CEventLockGuard> turn;
    if (!inTurn) turn.emplace(record.requestLock);
    if (hardware_->IsAcquisitionBusy()) hardware_->AbortAcquisition();
  }
  EndAbortedAcquisition(record, running);
  uint16_t stopped = state;
  if (running) record.state.compare_exchange_strong(stopped, kSystemIdle);
}

void CRk300Device::StopSystemTransfers() {
  for (CRk300Device* b = this; b; b = b->nextBoard) b->AbortDataTransfer();
}

NTSTATUS CRk300Device::HandleForceTrigger(Irp&) {
  hardware_->ForceTriggerRequest();
  return STATUS_SUCCESS;
}

NTSTATUS CRk300Device::HandleRegisterEvent(Irp& irp) {
  QVDRV_EVENT_REGISTRATION request;
  std::memcpy(&request, irp.SystemBuffer(), sizeof request);
  const RK300_FAMILY& family = driver_.family();
  int32_t status = QV_STATUS_SUCCESS;
  if ((family.eventsNeedUseInterrupt && driver_.useInterrupt() == 0) || !hardware_->interruptConnected ||
      hardware_->eepromBoardType < family.eventsMinBoardType) {
    status = QV_E_NO_INTERRUPTS;
  } else {
    HANDLE handle = 0;
    UserEvent* event = nullptr;
    if (!ReadUser(reinterpret_cast<UserAddress>(request.Event), &handle, sizeof handle) ||
        !NT_SUCCESS(ReferenceEventByHandle(static_cast<uint64_t>(handle), &event))) {
      status = QV_E_EVENT_TYPE;
    } else if (request.EventType == QVDRV_EVENT_TRIGGER) {
      SetUserEvent(*system, 0, event);
    } else if (request.EventType == QVDRV_EVENT_END_OF_ACQUISITION) {
      SetUserEvent(*system, 1, event);
      hardware_->endEventRegistered = true;
    } else {
      event->Dereference();
    }
  }
  std::memcpy(irp.SystemBuffer(), &status, sizeof status);
  irp.IoStatus.Information = irp.OutputBufferLength();
  return STATUS_SUCCESS;
}

NTSTATUS CRk300Device::HandleGetAsyncTransferResult(Irp& irp) {
  uint16_t channel = 0;
  std::memcpy(&channel, irp.SystemBuffer(), sizeof channel);
  QVDRV_ASYNC_TRANSFER_RESULT result;
  std::memcpy(&result, irp.SystemBuffer(), sizeof result);
  if (CRk300Device* board = FindBoardByChannel(channel)) {
    result.Status = board->hardware().transfer.status;
    result.TransferCount = static_cast<int64_t>(board->hardware().transfer.bytesTransferred);
  } else {
    result.Status = QV_E_CHANNEL_INDEX;
    result.TransferCount = 0;
  }
  std::memcpy(irp.SystemBuffer(), &result, sizeof result);
  irp.IoStatus.Information = irp.OutputBufferLength();
  return STATUS_SUCCESS;
}

NTSTATUS CRk300Device::HandleCheckAcquisitionConfig(Irp& irp) {
  QVACQUISITIONCONFIG config;
  std::memcpy(&config, irp.SystemBuffer(), sizeof config);
  // Sizes beyond every memory are taken at the request bound, which the fitting below brings down
  // to what the memory holds.
  for (int64_t* samples : {&config.SegmentSize, &config.Depth}) {
    *samples = std::clamp(*samples, -kRequestSamplesMax, kRequestSamplesMax);
  }
  CRk300Base& hw = *hardware_;
  int64_t pretrigger = hw.ProposedPretrigger(config);
  const int64_t depth = hw.AdjustSegmentSize(config.Mode, config.SampleRate, config.Depth, &pretrigger);
  const uint32_t maximum = hw.CheckedSegmentCount(config.Mode, depth, pretrigger);
  uint8_t* out = static_cast<uint8_t*>(irp.SystemBuffer());
  const int64_t segmentSize = depth + pretrigger;
  std::memcpy(out, &segmentSize, 8);
  std::memcpy(out + 8, &depth, 8);
  std::memcpy(out + 16, &maximum, 4);
  irp.IoStatus.Information = irp.OutputBufferLength();
  return STATUS_SUCCESS;
}

// ---- ownership ----

NTSTATUS CRk300Device::HandleSystemInit(Irp& irp) {
  RK300_SYSTEM_RECORD& record = *system;
  KernelProcess* caller = irp.RequestorProcess();
  const uint8_t takeOwnership = *static_cast<const uint8_t*>(irp.SystemBuffer());
  int32_t status = QV_STATUS_SUCCESS;
  // In the every-board-alone mode an init that takes the board (an application's, the test
  // program's independent boards) makes it a system of its own as in the joined mode; one that
  // takes nothing gives the board the embedded image.
  if (driver_.tableMode() != 0 && !takeOwnership) {
    hardware_->LoadEmbeddedBitstream();
  } else if (takeOwnership && record.owner && record.owner != caller) {
    status = QV_E_HANDLE_LOCKED;
  } else if (takeOwnership && !record.owner) {
    record.wake.Clear();
    if (!StartPollingThread(record)) return STATUS_INSUFFICIENT_RESOURCES;
    ForEachSystemBoard([](CRk300Device& b) { b.hardware().OwnershipTaken(); });
    hardware_->ApplyDefaultConfiguration();
    if (caller) caller->Reference();
    record.owner = caller;
    record.ownerFile = irp.GetFileObject();
  }
  if (status == QV_STATUS_SUCCESS) record.initialized = true;
  std::memcpy(irp.SystemBuffer(), &status, sizeof status);
  irp.IoStatus.Information = irp.OutputBufferLength();
  return STATUS_SUCCESS;
}

NTSTATUS CRk300Device::HandleSystemCleanup(Irp& irp) {
  RK300_SYSTEM_RECORD& record = *system;
  // The system's transfers end first (a queued one's request with -12): nothing is written into
  // its owner's buffers once the cleanup has returned.
  if (record.owner && record.owner != irp.RequestorProcess()) {
    // Another process's system: nothing of it changes.
    return STATUS_SUCCESS;
  } else if (record.owner || driver_.tableMode() == 0) {
    // The system's work stops as an abort stops it (a running acquisition ends with its events),
    // so that the state word left idle is the boards' state.
    AbortSystem(true);
    if (record.owner) ReleaseSystem(record);
  } else {
    StopSystemTransfers();
    hardware_->ResetBoard();
    hardware_->ApplyDefaultConfiguration();
  }
  record.state = kSystemIdle;
  record.stopRequest = false;
  record.initialized = false;
  return STATUS_SUCCESS;
}

NTSTATUS CRk300Device::HandleResetSystem(Irp& irp) {
  AbortSystem(true);
  hardware_->ResetSystemBoards();
  hardware_->ApplyDefaultConfiguration();
  if (irp.OutputBufferLength() == 4) Reply(irp, int32_t{QV_STATUS_SUCCESS});
  return STATUS_SUCCESS;
}

}  // namespace qv::kdrv::rk300

namespace qv::kdrv::rk300 {

// ---- the core's part of a whole configuration ----

int CRk300Base::RunConfigurationSteps(QVACQUISITIONCONFIG& acquisitionRecord, QVCHANNELCONFIG* channels, uint32_t channelCount,
                                      QVTRIGGERCONFIG* triggers, uint32_t triggerCount, uint64_t value) {
  int result = QV_STATUS_SUCCESS;
  auto keep = [&result](int status) {
    if (status != QV_STATUS_SUCCESS && result == QV_STATUS_SUCCESS) result = status;
  };
  for (RK300_CONFIG_STEP step : family_.configOrder) {
    switch (step) {
      case RK300_CONFIG_STEP::kAcquisition:
        device->ForEachSystemBoard([&](CRk300Device& b) { keep(b.hardware().ApplyAcquisitionConfig(acquisitionRecord, value)); });
        break;
      case RK300_CONFIG_STEP::kChannels: ApplyChannelConfig(channels, channelCount); break;
      case RK300_CONFIG_STEP::kTriggers: keep(ApplyTriggerConfig(triggers, triggerCount)); break;
      case RK300_CONFIG_STEP::kNone: break;
    }
  }
  if (device->system) device->system->triggerToEndDelay = TriggerToEndDelay(acquisitionRecord.SampleRate, acquisitionRecord.Mode);
  return result;
}

uint16_t CRk300Base::TriggerToEndDelay(int64_t rate, uint32_t mode) const {
  if (rate <= 0) return 0xFFFF;
  uint64_t numerator = family_.triggerToEndNumerator;
  if (family_.triggerToEndHalvedInDual && (mode & 2)) numerator /= 2;
  return static_cast<uint16_t>(std::min<uint64_t>(numerator / static_cast<uint64_t>(rate), 0xFFFF));
}

int CRk300Base::ApplyConfiguration(QVACQUISITIONCONFIG& acquisitionRecord, QVCHANNELCONFIG* channels, uint32_t channelCount,
                                   QVTRIGGERCONFIG* triggers, uint32_t triggerCount, uint64_t value) {
  return RunConfigurationSteps(acquisitionRecord, channels, channelCount, triggers, triggerCount, value);
}

}  // namespace qv::kdrv::rk300
