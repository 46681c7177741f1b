// The driver interface of a new-generation hardware library: the 25 entry points, each behind
// qv::Guard, over the family description of the module this source is built into
// (qv_add_hardware_library). The streaming-buffer pair is left out of a module built with
// QV_HWLIB_NO_STREAMING_BUFFERS.
//
// Common rules: every entry point answers 0 in a process without a driver proxy (no table, no
// driver; -82 when the system gave the user no more driver sessions, -81 when another process kept
// the table's lock); the system count answers QV_E_CREATE_SHARED or QV_E_MAP_SHARED without a table. A
// handle that is not in the table is QV_E_INVALID_HANDLE where the operation looks the system up
// first (init, cleanup, actions, validation, capabilities, transfers, streaming buffers,
// on-board processing) and QV_E_NOT_INITIALIZED elsewhere, as is a system the process has no
// device for. Caller records are checked before they are used.
//
// Built with QV_HWLIB_OLDER (qv_add_hardware_library OLDER) it is an older-generation library:
// 17 entry points (no firmware update, on-board processing, streaming buffers or underscore
// calls), its table in the module's shared data section, and an attach step that refuses the
// load when the family's control device cannot be opened.
#include <cstring>
#include <optional>
#include <utility>

#include "QvArborCall.h"
#include "QvCapabilities.h"
#include "QvDbgUtil.h"  // this module's crash and deadlock reports
#include "QvDriverInterface.h"
#include "QvFamilyRules.h"
#include "QvGuard.h"
#include "QvHwLibrary.h"
#include "QvMemory.h"
#include "QvOlderRules.h"
#include "QvRecordCheck.h"
#include "QvSync.h"
#include "QvTransfer.h"

namespace qv::hwlib {
namespace {

#ifdef QV_HWLIB_OLDER
// The older library in this process: made by the module's attach step, ended by its detach step,
// or at the exit of a process that never unloads the module. Whichever comes first ends it: at the
// process's exit the module's static destructors run before the dispatcher's, which runs the
// detach step, so the object is a plain pointer that both take.
COlderLibrary* gOlder = nullptr;
struct EndAtExit {
  ~EndAtExit() { delete std::exchange(gOlder, nullptr); }
} gEndAtExit;
CDriverProxy* ThisProxy() { return gOlder ? gOlder->proxy() : nullptr; }
// An older library without its driver does not load, unless the system gave this user no more
// sessions of it.
QV_STATUS WithoutProxy() { return gOlder ? gOlder->withoutProxy() : QV_STATUS_UNNECESSARY; }
// The section exists whenever the library is loaded.
QV_STATUS TableStatus() { return QV_STATUS_SUCCESS; }
#else
// The library in this process, from load to unload.
CHwLibrary gLibrary(ThisFamily());
CDriverProxy* ThisProxy() { return gLibrary.proxy(); }
QV_STATUS WithoutProxy() { return gLibrary.withoutProxy(); }
QV_STATUS TableStatus() { return gLibrary.tableStatus(); }
#endif

// Body(proxy) in a process with a driver proxy; otherwise 0, or why the proxy is missing.
template <class Body>
QV_STATUS WithProxy(Body&& body) {
  return Guard([&]() -> QV_STATUS {
    CDriverProxy* proxy = ThisProxy();
    return proxy ? body(*proxy) : WithoutProxy();
  });
}

// Body(proxy, row) for a system of the table; `unknown` for a handle that is not in it.
template <class Body>
QV_STATUS WithSystem(uint32_t handle, QV_STATUS unknown, Body&& body) {
  return WithProxy([&](CDriverProxy& proxy) -> QV_STATUS {
    const int row = proxy.FindSystem(handle);
    return row < 0 ? unknown : body(proxy, row);
  });
}

// Body(proxy, rules) in a family with rules; QV_E_INVALID_FUNCTION in one without.
template <class Body>
QV_STATUS WithRules(Body&& body) {
  return WithProxy([&](CDriverProxy& proxy) -> QV_STATUS {
    const CFamilyRules* rules = ThisFamily().rules;
    return rules ? body(proxy, *rules) : QV_E_INVALID_FUNCTION;
  });
}

// QVBOARD_CAPS of QvDrvGetParams: from the PCI device id in the system's firmware record.
QV_STATUS SystemBoardCaps(CDriverProxy& proxy, uint32_t handle, void* record) {
  const int row = proxy.FindSystem(handle);
  if (row < 0) return QV_E_INVALID_HANDLE;
  FillBoardCaps(ThisFamily().boardCaps, ReadBoardParams(proxy.table().rows[row]).PciDeviceId,
                *static_cast<QVBOARD_CAPS*>(record));
  return QV_STATUS_SUCCESS;
}

// The record a checked parameter request gives the driver: past the size word of a sized block.
void* DriverRecord(const ParamRule& rule, void* record) {
  return rule.check == ParamCheck::SizedBlock ? static_cast<uint8_t*>(record) + sizeof(uint32_t) : record;
}

}  // namespace
}  // namespace qv::hwlib

using namespace qv::hwlib;
namespace os = qv::os;

QV_EXPORT QV_STATUS QvDrvGetAcquisitionSystemCount(uint16_t mode, uint16_t* count) {
  return qv::Guard([&]() -> QV_STATUS {
    const QV_STATUS table = TableStatus();
    if (table != QV_STATUS_SUCCESS) return table;
    CDriverProxy* proxy = ThisProxy();
    if (!proxy) return WithoutProxy();
    if (!count) return QV_E_NULL_POINTER;
    if (!os::IsWritable(count, sizeof *count)) return QV_E_INVALID_POINTER;
    return proxy->GetSystemCount(mode, count);
  });
}

QV_EXPORT QV_STATUS QvDrvGetAcquisitionSystemHandles(uint32_t* handles, uint32_t size) {
  return WithProxy([&](CDriverProxy& proxy) -> QV_STATUS { return proxy.GetSystemList(handles, size); });
}

QV_EXPORT QV_STATUS QvDrvGetAcquisitionSystemInfo(uint32_t handle, QVSYSTEMINFO* info) {
  return WithProxy([&](CDriverProxy& proxy) -> QV_STATUS {
    if (!os::IsReadable(info, sizeof info->Size)) return QV_E_INVALID_POINTER;
    // A size below 88 reaches the driver, which refuses it.
    const uint32_t size = info->Size;
    if (size > sizeof(QVSYSTEMINFO)) return QV_E_STRUCT_SIZE;
    const int row = proxy.FindSystem(handle);
    if (row < 0) return QV_E_NOT_INITIALIZED;
    return proxy.SystemRequest(row, IOCTL_QV_GET_SYSTEM_INFO, nullptr, 0, info, size);
  });
}

QV_EXPORT QV_STATUS QvDrvGetAcquisitionSystemCaps(uint32_t handle, uint32_t capsId, QVSYSTEMCONFIG* config,
                                                  void* buffer, uint32_t* size) {
  return WithRules([&](CDriverProxy& proxy, const CFamilyRules& rules) -> QV_STATUS {
    const uint32_t kind = QV_CAPS_KIND(capsId);
    if (!size) return QV_E_INVALID_PARAMETER;
    if (!os::IsWritable(size, sizeof *size)) return QV_E_INVALID_POINTER;
    const int row = proxy.FindSystem(handle);
    if (row < 0) return kind == QV_CAPS_TRIGGER_SOURCES ? QV_STATUS_UNNECESSARY : QV_E_INVALID_HANDLE;
    std::optional<ConfigCopy> copy;
    if (config && rules.ReadsConfiguration(kind)) {
      const QV_STATUS checked = copy.emplace().Take(config, Access::Read);
      if (checked != QV_STATUS_SUCCESS) return checked;
    }
    CapsAnswer answer;
    const uint32_t recordSizeParam = ThisFamily().recordSizeParam;
    if (kind == kCapsRecordSize && recordSizeParam) {
      uint32_t bytes = 0;
      const QV_STATUS status = proxy.GetParams(row, recordSizeParam, &bytes);
      if (status != QV_STATUS_SUCCESS) return status;
      answer.Add(bytes);
      return answer.Deliver(buffer, size, QV_STATUS_SUCCESS);
    }
    const QV_STATUS result =
        rules.Capability(kind, QV_CAPS_SUB_INDEX(capsId), proxy.View(row), copy ? &*copy : nullptr, answer);
    return result < 0 ? result : answer.Deliver(buffer, size, result);
  });
}

QV_EXPORT QV_STATUS QvDrvAcquisitionSystemCleanup(uint32_t handle) {
  return WithProxy([&](CDriverProxy& proxy) -> QV_STATUS { return proxy.CleanupSystem(handle); });
}

QV_EXPORT QV_STATUS QvDrvGetAcquisitionStatus(uint32_t handle, uint32_t* status) {
  return WithSystem(handle, QV_E_NOT_INITIALIZED,
                    [&](CDriverProxy& proxy, int row) { return proxy.GetAcquisitionStatus(row, status); });
}

QV_EXPORT QV_STATUS QvDrvGetBoardsInfo(uint32_t handle, QVBOARDINFO_ARRAY* boards) {
  return WithProxy([&](CDriverProxy& proxy) -> QV_STATUS {
    if (!os::IsReadable(boards, sizeof boards->Count)) return QV_E_INVALID_POINTER;
    // The count is read once; the length is 64-bit, so a huge count fails the check rather than
    // wrapping to a short record.
    const uint32_t count = boards->Count;
    const uint64_t length = QV_BOARDINFO_ARRAY_BYTES(0) + uint64_t{count} * sizeof(QVBOARDINFO);
    if (length > UINT32_MAX || !os::IsWritable(boards, length)) return QV_E_INVALID_POINTER;
    const auto* rows = reinterpret_cast<const uint8_t*>(boards) + offsetof(QVBOARDINFO_ARRAY, Boards);
    for (uint32_t i = 0; i < count; ++i) {
      uint32_t size;
      std::memcpy(&size, rows + uint64_t{i} * sizeof(QVBOARDINFO), sizeof size);
      if (size != sizeof(QVBOARDINFO)) return QV_E_STRUCT_SIZE;
    }
    const int row = proxy.FindSystem(handle);
    if (row < 0) return QV_E_NOT_INITIALIZED;
    uint32_t bytes = 0;
    const auto recordLength = static_cast<uint32_t>(length);
    const QV_STATUS status =
        proxy.SystemRequest(row, IOCTL_QV_GET_BOARDS_INFO, boards, recordLength, boards, recordLength, &bytes);
    if (status != QV_STATUS_SUCCESS) return status;
    return bytes > recordLength ? QV_E_MISC : QV_STATUS_SUCCESS;
  });
}

QV_EXPORT QV_STATUS QvDrvGetParams(uint32_t handle, uint32_t paramId, void* record) {
  return WithProxy([&](CDriverProxy& proxy) -> QV_STATUS {
    const ParamRule* rule = nullptr;
    const QV_STATUS checked = CheckParam(ThisFamily().getParams, paramId, record, Access::Write, &rule);
    if (checked != QV_STATUS_SUCCESS) return checked;
    if (rule->check == ParamCheck::BoardCaps) return SystemBoardCaps(proxy, handle, record);
    const int row = proxy.FindSystem(handle);
    if (row < 0) return QV_E_NOT_INITIALIZED;
    return proxy.GetParams(row, paramId, DriverRecord(*rule, record));
  });
}

QV_EXPORT QV_STATUS QvDrvSetParams(uint32_t handle, uint32_t paramId, void* record) {
  return WithProxy([&](CDriverProxy& proxy) -> QV_STATUS {
    const ParamRule* rule = nullptr;
    const QV_STATUS checked = CheckParam(ThisFamily().setParams, paramId, record, Access::Read, &rule);
    if (checked != QV_STATUS_SUCCESS) return checked;
    const int row = proxy.FindSystem(handle);
    if (row < 0) return QV_E_NOT_INITIALIZED;
    return proxy.SetParams(row, paramId, DriverRecord(*rule, record), CDriverProxy::SetParamsValue(paramId, record));
  });
}

QV_EXPORT QV_STATUS QvDrvValidateParams(uint32_t handle, uint32_t paramId, uint32_t coerce, QVSYSTEMCONFIG* config) {
  return WithRules([&](CDriverProxy& proxy, const CFamilyRules& rules) -> QV_STATUS {
    const int row = proxy.FindSystem(handle);
    if (row < 0) return QV_E_INVALID_HANDLE;
    // The older generation has no envelope, FIR or FFT records.
    if (ThisFamily().sectionName && paramId >= 13 && paramId <= 16) return QV_E_INVALID_REQUEST;
    // One snapshot of the configuration is checked, validated, handed to the driver and, in
    // coerce mode, written back: a record the caller changes meanwhile is never read twice.
    // Coerce mode writes the record, so it must be writable.
    ConfigCopy copy;
    const QV_STATUS checked = paramId == QV_PARAM_SYSTEM_CONFIG
                                  ? copy.Take(config, coerce ? Access::Write : Access::Read)
                                  : CheckParamRecord(paramId, config, Access::Read);
    if (checked != QV_STATUS_SUCCESS) return checked;
    if (paramId != QV_PARAM_SYSTEM_CONFIG) return QV_E_PARAMETER_ID;
    const SystemView system = proxy.View(row);
    const auto geometry = [&](const QVACQUISITIONCONFIG& acquisition, QVDRV_CONFIG_CHECK_OUT* answer) {
      return proxy.CheckAcquisitionOnDriver(row, acquisition, answer);
    };
    QV_STATUS result = rules.Validate({coerce != 0, copy, system, geometry});
    if (result >= 0 && ThisFamily().driverValidates) {
      // The driver validates what the library coerced, and its corrections join the copy.
      ConfigImage image(copy);
      const QV_STATUS driver = proxy.ValidateOnDriver(row, coerce != 0, image.descriptor());
      image.Into(copy);
      result = driver < 0 || !coerce || result != QV_STATUS_COERCED ? driver : QV_STATUS_COERCED;
    }
    if (coerce) copy.Store();
    return result;
  });
}

QV_EXPORT QV_STATUS QvDrvDo(uint32_t handle, uint16_t action, QVSYSTEMCONFIG* config) {
  return WithSystem(handle, QV_E_INVALID_HANDLE, [&](CDriverProxy& proxy, int row) -> QV_STATUS {
    const QV_STATUS status = proxy.DoAction(row, action, config);
    if (status != QV_STATUS_SUCCESS || !ThisFamily().rereadInfoAfterAction) return status;
    proxy.ReadSystemInfo(row);
    return QV_STATUS_SUCCESS;
  });
}

QV_EXPORT QV_STATUS QvDrvTransferData(uint32_t handle, IN_PARAMS_TRANSFERDATA request, OUT_PARAMS_TRANSFERDATA* result) {
  return WithRules([&](CDriverProxy& proxy, const CFamilyRules& rules) -> QV_STATUS {
    const int row = proxy.FindSystem(handle);
    if (row < 0) return QV_E_INVALID_HANDLE;
    if (const auto* older = dynamic_cast<const COlderRules*>(&rules)) {
      return OlderTransferForCaller(proxy, *older, row, request, result);
    }
    return TransferForCaller(proxy, rules, row, request, result);
  });
}

QV_EXPORT QV_STATUS QvDrvGetAsyncTransferDataResult(uint32_t handle, uint8_t channel,
                                                    QVDRV_ASYNC_TRANSFER_RESULT* result, bool wait) {
  return WithSystem(handle, QV_E_NOT_INITIALIZED, [&](CDriverProxy& proxy, int row) {
    return proxy.GetAsyncTransferResult(row, channel, result, wait);
  });
}

QV_EXPORT QV_STATUS QvDrvRegisterEventHandle(uint32_t handle, uint32_t type, HANDLE* event) {
  return WithProxy([&](CDriverProxy& proxy) -> QV_STATUS {
    if (type != QVDRV_EVENT_TRIGGER && type != QVDRV_EVENT_END_OF_ACQUISITION) return QV_E_EVENT_TYPE_2;
    if (!os::IsReadable(event, sizeof *event)) return QV_E_INVALID_POINTER;
    if (!os::GetHandleInformation(*event, nullptr)) return QV_E_INVALID_HANDLE;
    const int row = proxy.FindSystem(handle);
    if (row < 0) return QV_E_NOT_INITIALIZED;
    const QVDRV_EVENT_REGISTRATION registration{type, 1, {}, event};
    return proxy.StatusRequest(row, IOCTL_QV_REGISTER_EVENT, &registration, sizeof registration);
  });
}

QV_EXPORT QV_STATUS QvDrvAcquisitionSystemInit(uint32_t handle, uint32_t mode) {
  return WithProxy([&](CDriverProxy& proxy) -> QV_STATUS {
    const QV_STATUS init = proxy.SystemInit(handle, mode);
    if (init != QV_STATUS_SUCCESS) return init;
    const SystemRows& table = proxy.table();
    for (uint32_t row = 0; row < CountedRows(table); ++row) {
      if (table.rows[row].handle != handle) continue;
      const int r = static_cast<int>(row);
      QV_STATUS status = proxy.ReadSystemInfo(r);
      if (status == QV_STATUS_SUCCESS) status = proxy.ReadCachedAcquisition(r);
      if (status == QV_STATUS_SUCCESS) status = proxy.OpenCapsSegment(r);
      if (status != QV_STATUS_SUCCESS) return status;
    }
    return QV_STATUS_SUCCESS;
  });
}

#if !defined(QV_HWLIB_NO_STREAMING_BUFFERS) && !defined(QV_HWLIB_OLDER)
QV_EXPORT QV_STATUS QvDrvRegisterStreamingBuffers(uint32_t handle, uint8_t stream, QVSTREAM_BUFFER_LIST* buffers,
                                                  HANDLE* semaphore, void** streamState) {
  return WithProxy([&](CDriverProxy& proxy) -> QV_STATUS {
    if (stream != 1) return QV_E_CARD_INDEX;
    const int row = proxy.FindSystem(handle);
    if (row < 0) return QV_E_INVALID_HANDLE;
    return proxy.RegisterStreamingBuffers(row, buffers, semaphore, streamState);
  });
}

QV_EXPORT QV_STATUS QvDrvReleaseStreamingBuffers(uint32_t handle, uint8_t stream) {
  return WithProxy([&](CDriverProxy& proxy) -> QV_STATUS {
    if (stream != 1) return QV_E_CARD_INDEX;
    const int row = proxy.FindSystem(handle);
    if (row < 0) return QV_E_INVALID_HANDLE;
    return proxy.ReleaseStreamingBuffers(row);
  });
}
#endif

QV_EXPORT QV_STATUS QvDrvOpenSystemForRm(uint32_t handle) {
  return WithProxy([&](CDriverProxy& proxy) -> QV_STATUS { return proxy.OpenSystemForRm(handle); });
}

QV_EXPORT QV_STATUS QvDrvCloseSystemForRm(uint32_t handle) {
  return WithProxy([&](CDriverProxy& proxy) -> QV_STATUS { return proxy.CloseSystemForRm(handle); });
}

#ifndef QV_HWLIB_OLDER
QV_EXPORT QV_STATUS QvDrvAutoFirmwareUpdate() {
  return WithProxy([](CDriverProxy& proxy) { return proxy.AutoFirmwareUpdate(); });
}

QV_EXPORT QV_STATUS QvDrvArborCall(uint32_t handle, QVDRV_ARBOR_REQUEST* request) {
  return WithProxy([&](CDriverProxy& proxy) { return CArborCall(proxy).Call(handle, request); });
}

QV_EXPORT QV_STATUS _QvDrvGetBoardType(uint32_t* lowest, uint32_t* highest) {
  return WithProxy([&](CDriverProxy&) -> QV_STATUS {
    if (!os::IsWritable(lowest, sizeof *lowest) || !os::IsWritable(highest, sizeof *highest)) {
      return QV_E_INVALID_POINTER;
    }
    *lowest = ThisFamily().lowestBoardType;
    *highest = ThisFamily().highestBoardType;
    return QV_STATUS_SUCCESS;
  });
}

QV_EXPORT QV_STATUS _QvDrvGetHwOptionText(QVOPTION_TEXT_REQUEST* request) {
  return WithProxy([&](CDriverProxy&) {
    const Family& family = ThisFamily();
    return AnswerOptionText(request, family.hardwareBase, family.hardwareAddOn);
  });
}

QV_EXPORT QV_STATUS _QvDrvGetFwOptionText(QVOPTION_TEXT_REQUEST* request) {
  return WithProxy([&](CDriverProxy&) {
    const Family& family = ThisFamily();
    return AnswerOptionText(request, family.firmwareBase, family.firmwareAddOn);
  });
}

QV_EXPORT QV_STATUS _QvDrvGetBoardCaps(uint32_t boardCode, uint32_t paramId, QVBOARD_CAPS* caps, uint32_t* size) {
  return WithProxy([&](CDriverProxy&) -> QV_STATUS {
    if (paramId != QV_PARAM_BOARD_CAPS) return QV_E_INVALID_REQUEST;
    if (!os::IsReadable(size, sizeof *size)) return QV_E_INVALID_POINTER;
    if (*size < sizeof *caps) return QV_E_BUFFER_TOO_SMALL;
    if (!os::IsWritable(caps, sizeof *caps)) return QV_E_INVALID_POINTER;
    FillBoardCaps(ThisFamily().boardCaps, boardCode, *caps);
    return QV_STATUS_SUCCESS;
  });
}
#endif

#ifdef QV_HWLIB_OLDER
QV_EXPORT int QvModuleAttach(void) {
  return qv::GuardOr(0, [] {
    gOlder = COlderLibrary::Attach(ThisFamily()).release();
    return gOlder ? 1 : 0;
  });
}

QV_EXPORT void QvModuleDetach(void) {
  qv::GuardOr(0, [] {
    delete std::exchange(gOlder, nullptr);
    return 0;
  });
}
#endif
