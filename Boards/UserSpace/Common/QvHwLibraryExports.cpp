// The driver interface of a new-generation hardware library: the 25 entry points, each behind
// qv::Guard, over the family description of the module this source is built into
// (qv_add_hardware_library). The streaming-buffer pair is left out of a module built with
// QV_HWLIB_NO_STREAMING_BUFFERS.
//
// Common rules: every entry point answers 0 in a process without a driver proxy (no table, no
// driver); the system count answers QV_E_CREATE_SHARED or QV_E_MAP_SHARED without a table. A
// handle that is not in the table is QV_E_INVALID_HANDLE where the operation looks the system up
// first (init, cleanup, actions, streaming buffers) and QV_E_NOT_INITIALIZED elsewhere, as is a
// system the process has no device for. Caller records are checked before they are used.
#include <cstring>

#include "QvDbgUtil.h"  // this module's crash and deadlock reports
#include "QvDriverInterface.h"
#include "QvGuard.h"
#include "QvHwLibrary.h"
#include "QvMemory.h"
#include "QvSync.h"

namespace qv::hwlib {
namespace {

// The library in this process, from load to unload.
CHwLibrary gLibrary(ThisFamily());

// Body(proxy) in a process with a driver proxy; 0 otherwise.
template <class Body>
QV_STATUS WithProxy(Body&& body) {
  return Guard([&]() -> QV_STATUS {
    CDriverProxy* proxy = gLibrary.proxy();
    return proxy ? body(*proxy) : QV_STATUS_UNNECESSARY;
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

// The calls of the validation, capability, option-text, transfer and on-board processing layer,
// which the library does not offer yet.
QV_STATUS NotOffered() {
  return WithProxy([](CDriverProxy&) { return QV_E_INVALID_FUNCTION; });
}

}  // namespace
}  // namespace qv::hwlib

using namespace qv::hwlib;
namespace os = qv::os;

QV_EXPORT QV_STATUS QvDrvGetAcquisitionSystemCount(uint16_t mode, uint16_t* count) {
  return qv::Guard([&]() -> QV_STATUS {
    const QV_STATUS table = gLibrary.tableStatus();
    if (table != QV_STATUS_SUCCESS) return table;
    CDriverProxy* proxy = gLibrary.proxy();
    if (!proxy) return QV_STATUS_UNNECESSARY;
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

QV_EXPORT QV_STATUS QvDrvGetAcquisitionSystemCaps(uint32_t, uint32_t, QVSYSTEMCONFIG*, void*, uint32_t*) {
  return NotOffered();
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

QV_EXPORT QV_STATUS QvDrvGetParams(uint32_t, uint32_t, void*) { return NotOffered(); }

QV_EXPORT QV_STATUS QvDrvSetParams(uint32_t, uint32_t, void*) { return NotOffered(); }

QV_EXPORT QV_STATUS QvDrvValidateParams(uint32_t, uint32_t, uint32_t, QVSYSTEMCONFIG*) { return NotOffered(); }

QV_EXPORT QV_STATUS QvDrvDo(uint32_t handle, uint16_t action, QVSYSTEMCONFIG* config) {
  return WithSystem(handle, QV_E_INVALID_HANDLE,
                    [&](CDriverProxy& proxy, int row) -> QV_STATUS { return proxy.DoAction(row, action, config); });
}

QV_EXPORT QV_STATUS QvDrvTransferData(uint32_t, IN_PARAMS_TRANSFERDATA, OUT_PARAMS_TRANSFERDATA*) {
  return NotOffered();
}

QV_EXPORT QV_STATUS QvDrvGetAsyncTransferDataResult(uint32_t handle, uint8_t channel,
                                                    QVDRV_ASYNC_TRANSFER_RESULT* result, bool wait) {
  return WithSystem(handle, QV_E_NOT_INITIALIZED, [&](CDriverProxy& proxy, int row) -> QV_STATUS {
    if (wait) proxy.WaitForAsyncRequests(row);
    const uint16_t wideChannel = channel;
    return proxy.SystemRequest(row, IOCTL_QV_GET_ASYNC_TRANSFER_RESULT, &wideChannel, sizeof wideChannel, result,
                               sizeof *result);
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
    const SystemTable& table = proxy.table();
    for (uint32_t row = 0; row < CountedRows(table); ++row) {
      if (table.rows[row].handle != handle) continue;
      const int r = static_cast<int>(row);
      QV_STATUS status = proxy.ReadSystemInfo(r);
      if (status == QV_STATUS_SUCCESS) status = proxy.ReadCachedAcquisition(r);
      if (status != QV_STATUS_SUCCESS) return status;
    }
    return QV_STATUS_SUCCESS;
  });
}

#ifndef QV_HWLIB_NO_STREAMING_BUFFERS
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

QV_EXPORT QV_STATUS QvDrvAutoFirmwareUpdate() {
  return WithProxy([](CDriverProxy& proxy) { return proxy.AutoFirmwareUpdate(); });
}

QV_EXPORT QV_STATUS QvDrvArborCall(uint32_t, QVDRV_ARBOR_REQUEST*) { return NotOffered(); }

QV_EXPORT QV_STATUS _QvDrvGetBoardType(uint32_t* lowest, uint32_t* highest) {
  return WithProxy([&](CDriverProxy&) -> QV_STATUS {
    if (!os::IsWritable(lowest, sizeof *lowest) || !os::IsWritable(highest, sizeof *highest)) {
      return QV_E_INVALID_POINTER;
    }
    *lowest = gLibrary.family().lowestBoardType;
    *highest = gLibrary.family().highestBoardType;
    return QV_STATUS_SUCCESS;
  });
}

QV_EXPORT QV_STATUS _QvDrvGetHwOptionText(QVOPTION_TEXT_REQUEST*) { return NotOffered(); }

QV_EXPORT QV_STATUS _QvDrvGetFwOptionText(QVOPTION_TEXT_REQUEST*) { return NotOffered(); }

QV_EXPORT QV_STATUS _QvDrvGetBoardCaps(uint32_t, uint32_t, QVBOARD_CAPS*, uint32_t*) { return NotOffered(); }
