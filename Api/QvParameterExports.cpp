// Parameters, actions and status: QvGet, QvSet, QvDo, QvGetStatus, QvGetSystemCaps, QvLock.
//
// The configuration an application edits lives in the record's current copy and reaches the driver
// only at commit; QvGet reads any of the three copies without a driver call. Other parameters pass
// straight through to the driver.
#include <algorithm>
#include <cstring>

#include "QvApi.h"
#include "QvConfigCache.h"
#include "QvGuard.h"
#include "QvLowerLayers.h"
#include "QvMemory.h"
#include "QvSync.h"
#include "QvSystemTable.h"
#include "QvThread.h"

namespace {

using namespace qv::api;
namespace os = qv::os;

uint32_t Word(const void* record, size_t offset) {
  uint32_t word;
  std::memcpy(&word, static_cast<const std::byte*>(record) + offset, sizeof word);
  return word;
}

template <class Row>
struct RowTraits;
template <>
struct RowTraits<QVCHANNELCONFIG> {
  static constexpr QV_STATUS kBadIndex = QV_E_CHANNEL_INDEX;
  static ChannelArray& Of(ConfigCopy& copy) { return copy.channels; }
};
template <>
struct RowTraits<QVTRIGGERCONFIG> {
  static constexpr QV_STATUS kBadIndex = QV_E_TRIGGER_INDEX;
  static TriggerArray& Of(ConfigCopy& copy) { return copy.triggers; }
};

// The caller's row at row: its size word (1 to the row size) bytes of the copy's row that its index
// names; the caller's size word stays. Runs under the record's configLock.
template <class Row>
QV_STATUS GetRow(ConfigCopy& copy, void* row) {
  if (!os::IsReadable(row, 8)) return QV_E_INVALID_POINTER;
  const uint32_t size = Word(row, 0);
  if (size < 1 || size > sizeof(Row)) return QV_E_STRUCT_SIZE;
  if (!os::IsWritable(row, size)) return QV_E_INVALID_POINTER;
  auto& rows = RowTraits<Row>::Of(copy);
  const uint32_t index = Word(row, 4);
  if (index < 1 || index > rows.Count()) return RowTraits<Row>::kBadIndex;
  std::memcpy(row, &rows.At(index), size);
  std::memcpy(row, &size, sizeof size);
  return QV_STATUS_SUCCESS;
}

// A whole array: count 1 to the copy's row count, then row by row (each with its own size and
// index), stopping at the first failure.
template <class Row>
QV_STATUS GetRows(ConfigCopy& copy, void* array) {
  if (!os::IsWritable(array, 4 + sizeof(Row))) return QV_E_INVALID_POINTER;
  const uint32_t count = Word(array, 0);
  if (count < 1 || count > RowTraits<Row>::Of(copy).Count()) return RowTraits<Row>::kBadIndex;
  auto* rows = static_cast<std::byte*>(array) + 4;
  for (uint32_t i = 0; i < count; ++i) {
    const QV_STATUS status = GetRow<Row>(copy, rows + size_t{i} * sizeof(Row));
    if (status < 0) return status;
  }
  return QV_STATUS_SUCCESS;
}

// Checks one row the caller writes: size word 1 to the row size (0 too when emptyAllowed: such a
// row writes nothing), readable, index within the copy.
template <class Row>
QV_STATUS CheckRowToSet(ConfigCopy& copy, const void* row, bool emptyAllowed) {
  if (!os::IsReadable(row, 4)) return QV_E_INVALID_POINTER;
  const uint32_t size = Word(row, 0);
  if (size > sizeof(Row) || (size == 0 && !emptyAllowed)) return QV_E_STRUCT_SIZE;
  if (size == 0) return QV_STATUS_SUCCESS;
  if (!os::IsReadable(row, std::max<size_t>(size, 8))) return QV_E_INVALID_POINTER;
  const uint32_t index = Word(row, 4);
  if (index < 1 || index > RowTraits<Row>::Of(copy).Count()) return RowTraits<Row>::kBadIndex;
  return QV_STATUS_SUCCESS;
}

// Writes a checked row: its size word's bytes into the row its index names; the row's size word
// becomes the full size.
template <class Row>
void SetRow(ConfigCopy& copy, const void* row) {
  const uint32_t size = Word(row, 0);
  if (size == 0) return;
  Row& target = RowTraits<Row>::Of(copy).At(Word(row, 4));
  std::memcpy(&target, row, size);
  target.Size = sizeof(Row);
}

template <class Row>
QV_STATUS SetOneRow(ConfigCopy& copy, const void* row) {
  const QV_STATUS status = CheckRowToSet<Row>(copy, row, true);
  if (status < 0) return status;
  SetRow<Row>(copy, row);
  return QV_STATUS_SUCCESS;
}

// A whole array, all rows checked before any is written, so that a bad row leaves the copy as it
// was.
template <class Row>
QV_STATUS SetRows(ConfigCopy& copy, const void* array) {
  if (!os::IsReadable(array, 4 + sizeof(Row))) return QV_E_INVALID_POINTER;
  const uint32_t count = Word(array, 0);
  if (count < 1 || count > RowTraits<Row>::Of(copy).Count()) return RowTraits<Row>::kBadIndex;
  const auto* rows = static_cast<const std::byte*>(array) + 4;
  for (uint32_t i = 0; i < count; ++i) {
    const QV_STATUS status = CheckRowToSet<Row>(copy, rows + size_t{i} * sizeof(Row), false);
    if (status < 0) return status;
  }
  for (uint32_t i = 0; i < count; ++i) SetRow<Row>(copy, rows + size_t{i} * sizeof(Row));
  return QV_STATUS_SUCCESS;
}

QV_STATUS GetAcquisition(ConfigCopy& copy, void* record) {
  if (!os::IsReadable(record, 4)) return QV_E_INVALID_POINTER;
  const uint32_t size = Word(record, 0);
  if (size < 1 || size > sizeof(QVACQUISITIONCONFIG)) return QV_E_STRUCT_SIZE;
  if (!os::IsWritable(record, size)) return QV_E_INVALID_POINTER;
  std::memcpy(record, &copy.acquisition, size);
  std::memcpy(record, &size, sizeof size);
  return QV_STATUS_SUCCESS;
}

QV_STATUS SetAcquisition(ConfigCopy& copy, const void* record) {
  if (!os::IsReadable(record, 4)) return QV_E_INVALID_POINTER;
  const uint32_t size = Word(record, 0);
  if (size > sizeof(QVACQUISITIONCONFIG)) return QV_E_STRUCT_SIZE;
  if (!os::IsReadable(record, size)) return QV_E_INVALID_POINTER;
  std::memcpy(&copy.acquisition, record, size);
  copy.acquisition.Size = sizeof(QVACQUISITIONCONFIG);
  return QV_STATUS_SUCCESS;
}

bool IsConfigIndex(uint32_t index) {
  switch (index) {
    case QV_INDEX_CHANNEL:
    case QV_INDEX_TRIGGER:
    case QV_INDEX_ACQUISITION:
    case QV_INDEX_CHANNEL_ARRAY:
    case QV_INDEX_TRIGGER_ARRAY: return true;
    default: return false;
  }
}

QV_STATUS GetConfig(ConfigCopy& copy, uint32_t index, void* buffer) {
  switch (index) {
    case QV_INDEX_CHANNEL: return GetRow<QVCHANNELCONFIG>(copy, buffer);
    case QV_INDEX_TRIGGER: return GetRow<QVTRIGGERCONFIG>(copy, buffer);
    case QV_INDEX_ACQUISITION: return GetAcquisition(copy, buffer);
    case QV_INDEX_CHANNEL_ARRAY: return GetRows<QVCHANNELCONFIG>(copy, buffer);
    default: return GetRows<QVTRIGGERCONFIG>(copy, buffer);
  }
}

QV_STATUS SetConfig(ConfigCopy& copy, uint32_t index, const void* buffer) {
  switch (index) {
    case QV_INDEX_CHANNEL: return SetOneRow<QVCHANNELCONFIG>(copy, buffer);
    case QV_INDEX_TRIGGER: return SetOneRow<QVTRIGGERCONFIG>(copy, buffer);
    case QV_INDEX_ACQUISITION: return SetAcquisition(copy, buffer);
    case QV_INDEX_CHANNEL_ARRAY: return SetRows<QVCHANNELCONFIG>(copy, buffer);
    default: return SetRows<QVTRIGGERCONFIG>(copy, buffer);
  }
}

// Copies n bytes; true when they differed.
bool WriteCompare(void* target, const void* source, size_t n) {
  if (std::memcmp(target, source, n) == 0) return false;
  std::memcpy(target, source, n);
  return true;
}

// Writes what the driver applied into the current copy: the acquisition record, every channel row
// with an input range, every trigger row. true when anything differed.
bool TakeApplied(ConfigCopy& current, DriverConfiguration& applied) {
  bool changed =
      WriteCompare(&current.acquisition, &applied.config.acquisition, sizeof(QVACQUISITIONCONFIG));
  const uint32_t channels = std::min(current.channels.Count(), applied.config.channels.Count());
  for (uint32_t i = 1; i <= channels; ++i) {
    const QVCHANNELCONFIG& row = applied.config.channels.At(i);
    if (row.InputRange != 0) changed |= WriteCompare(&current.channels.At(i), &row, sizeof row);
  }
  const uint32_t triggers = std::min(current.triggers.Count(), applied.config.triggers.Count());
  for (uint32_t i = 1; i <= triggers; ++i) {
    changed |= WriteCompare(&current.triggers.At(i), &applied.config.triggers.At(i),
                            sizeof(QVTRIGGERCONFIG));
  }
  return changed;
}

void SetApplicationEvents(QVSSM_SYSTEM_RECORD& record, bool set) {
  for (HANDLE event : {record.appTrigger, record.appEndOfAcquisition}) {
    if (event) set ? os::SetEvent(event) : os::ResetEvent(event);
  }
}

// Commit, with or without coercion: validate the current copy, program the driver, take back what
// it applied; 2 when anything was coerced. Runs under the API lock.
QV_STATUS Commit(QVSSM_SYSTEM_RECORD& record, bool coerce) {
  const QV_SYSTEM_HANDLE handle = record.handle;
  QV_STATUS result;
  {
    std::lock_guard lock(record.configLock);
    QVSYSTEMCONFIG config = record.copies[kCurrentCopy].Descriptor();
    result = Lower().DrvValidateParams(handle, QV_PARAM_SYSTEM_CONFIG, coerce ? 1 : 0, &config);
  }
  if (result < 0) {
    record.Raise(QVSSM_EVENT_BAD_MODIFY);
    return result;
  }
  record.RaiseOrFail(QVSSM_EVENT_MODIFY);
  record.Raise(QVSSM_EVENT_COMMIT);
  // A locked system is not watched: it may still be acquiring.
  if (record.locked && AcquisitionStatus(record) != QV_ACQUISITION_READY) {
    os::Sleep(10);
    if (AcquisitionStatus(record) != QV_ACQUISITION_READY) {
      record.Raise(QVSSM_EVENT_ABORT);
      return QV_E_MISC;
    }
  }
  QV_STATUS status;
  {
    std::lock_guard lock(record.configLock);
    QVSYSTEMCONFIG config = record.copies[kCurrentCopy].Descriptor();
    status = Lower().DrvDo(handle, QV_ACTION_COMMIT, &config);
  }
  if (status < 0) {
    record.Raise(QVSSM_EVENT_ABORT);
    return status;
  }
  DriverConfiguration applied;
  status = ReadDriverConfiguration(handle, applied);
  if (status < 0) return status;
  {
    std::lock_guard lock(record.configLock);
    if (TakeApplied(record.copies[kCurrentCopy], applied)) result = QV_STATUS_COERCED;
    record.copies[kCommittedCopy] = record.copies[kCurrentCopy];
  }
  record.Raise(QVSSM_EVENT_DONE);
  record.commitPending = true;
  return result;
}

QV_STATUS Start(QVSSM_SYSTEM_RECORD& record) {
  // Edited but not committed: the acquisition runs with what was committed.
  const bool uncommitted = record.machine.GetStateId() == SSM_ValidConfiguration;
  {
    std::lock_guard lock(record.configLock);
    if (uncommitted) record.copies[kCurrentCopy] = record.copies[kCommittedCopy];
    if (record.commitPending.exchange(false)) {
      record.copies[kAcquiredCopy] = record.copies[kCommittedCopy];
    }
  }
  const auto before = static_cast<SSM_STATE>(record.machine.GetStateId());
  if (record.locked || record.Raise(QVSSM_EVENT_START)) {
    SetApplicationEvents(record, false);
    const QV_STATUS status = Lower().DrvDo(record.handle, QV_ACTION_START, nullptr);
    if (status >= 0) return status;
    // Refused by the driver: no acquisition runs, so the system goes back to where it was.
    if (!record.locked) record.machine.Revert(SSM_Wait, before);
    SetApplicationEvents(record, true);
    return status;
  }
  SetApplicationEvents(record, true);  // threads waiting for this acquisition wake up
  return QV_E_INVALID_STATE;
}

QV_STATUS Reset(QVSSM_SYSTEM_RECORD& record) {
  SetApplicationEvents(record, true);
  // A transfer still queued would reach the driver after its reset.
  EndQueuedTransfers(record);
  const QV_STATUS status = Lower().DrvDo(record.handle, QV_ACTION_RESET, nullptr);
  os::SwitchToThread();
  if (status <= 0) return status;
  // The request slots start afresh too: a transfer the driver never ended no longer holds one.
  CloseSlots(record);
  record.Raise(QVSSM_EVENT_RESET);
  record.Raise(QVSSM_EVENT_INIT);
  const QV_STATUS loaded = LoadConfigCache(record);
  return loaded < 0 ? loaded : status;
}

}  // namespace

QV_EXPORT QV_STATUS QvGet(QV_SYSTEM_HANDLE handle, uint32_t index, uint32_t config, void* buffer) {
  return qv::Guard([&]() -> QV_STATUS {
    if (!buffer) return QV_E_NULL_POINTER;
    const SystemRecordPtr record = OpenSystem(handle);
    if (index == QV_INDEX_BOARDS_INFO) {
      return Lower().DrvGetBoardsInfo(handle, static_cast<QVBOARDINFO_ARRAY*>(buffer));
    }
    if (!IsConfigIndex(index)) return Lower().DrvGetParams(handle, config, buffer);
    if (config < QV_CONFIG_CURRENT || config > QV_CONFIG_ACQUIRED) return QV_E_INVALID_REQUEST;
    std::lock_guard lock(record->configLock);
    return GetConfig(record->copies[config - 1], index, buffer);
  });
}

QV_EXPORT QV_STATUS QvSet(QV_SYSTEM_HANDLE handle, uint32_t index, const void* buffer) {
  return qv::Guard([&]() -> QV_STATUS {
    if (!buffer) return QV_E_NULL_POINTER;
    const SystemRecordPtr record = OpenSystem(handle);
    const int before = record->machine.GetStateId();
    record->RaiseOrFail(QVSSM_EVENT_MODIFY);
    if (IsConfigIndex(index)) {
      std::lock_guard lock(record->configLock);
      return SetConfig(record->copies[kCurrentCopy], index, buffer);
    }
    // A driver parameter takes effect at once: the state machine walks through a commit, and back
    // to DataReady when the data were ready before.
    record->RaiseOrFail(QVSSM_EVENT_COMMIT);
    record->RaiseOrFail(QVSSM_EVENT_DONE);
    if (before == SSM_DataReady) {
      for (int32_t event : {QVSSM_EVENT_START, QVSSM_EVENT_HW_EVENT, QVSSM_EVENT_HW_EVENT}) {
        record->RaiseOrFail(event);
      }
    }
    return Lower().DrvSetParams(handle, index, const_cast<void*>(buffer));
  });
}

QV_EXPORT QV_STATUS QvDo(QV_SYSTEM_HANDLE handle, int16_t action) {
  return qv::Guard([&]() -> QV_STATUS {
    const SystemRecordPtr record = OpenSystem(handle);
    QVSSM_SYSTEM_RECORD& r = *record;
    std::lock_guard lock(ApiLock());
    switch (action) {
      case QV_ACTION_COMMIT: return Commit(r, false);
      case QV_ACTION_COMMIT_COERCE: return Commit(r, true);
      case QV_ACTION_START: return Start(r);
      case QV_ACTION_ABORT:
        r.RaiseOrFail(QVSSM_EVENT_ABORT);
        return AbortTransfers(r);
      case QV_ACTION_CALIBRATE: {
        r.RaiseOrFail(QVSSM_EVENT_CALIBRATE);
        const QV_STATUS status = Lower().DrvDo(handle, QV_ACTION_CALIBRATE, nullptr);
        r.Raise(QVSSM_EVENT_DONE);
        return status;
      }
      case QV_ACTION_RESET: return Reset(r);
      default: break;  // force trigger, time-stamp reset and the rest: no event
    }
    return Lower().DrvDo(handle, static_cast<uint16_t>(action), nullptr);
  });
}

QV_EXPORT QV_STATUS QvGetStatus(QV_SYSTEM_HANDLE handle) {
  return qv::Guard([&]() -> QV_STATUS { return AcquisitionStatus(*OpenSystem(handle)); });
}

QV_EXPORT QV_STATUS QvGetSystemCaps(QV_SYSTEM_HANDLE handle, uint32_t capsId, void* buffer,
                                    uint32_t* size) {
  return qv::Guard([&]() -> QV_STATUS {
    if (!IsInitialised()) return QV_E_NOT_INITIALIZED;
    if (buffer && !size) return QV_E_NULL_POINTER;
    if (!os::IsWritable(size, sizeof *size)) return QV_E_INVALID_POINTER;
    if (buffer && !os::IsWritable(buffer, *size)) return QV_E_INVALID_POINTER;
    const SystemRecordPtr record = FindSystem(handle);
    std::lock_guard lock(record->configLock);
    QVSYSTEMCONFIG config = record->copies[kCurrentCopy].Descriptor();
    return Lower().DrvGetAcquisitionSystemCaps(handle, capsId, &config, buffer, size);
  });
}

QV_EXPORT QV_STATUS QvLock(QV_SYSTEM_HANDLE handle, int32_t lock) {
  return qv::Guard([&]() -> QV_STATUS {
    const SystemRecordPtr record = OpenSystem(handle);
    // Without driver events no watcher would move an unlocked system on from Wait.
    if (!lock && !record->HasDriverEvents()) return QV_E_ASYNC_NOT_SUPPORTED;
    record->locked = lock != 0;
    return QV_STATUS_SUCCESS;
  });
}
