// The exports of QvDisp: the driver interface with the resource manager's system handles, the
// two dispatcher-only calls, and the per-library load report.
//
// The process attach runs in the constructor of the static `dispatcher` and the detach in its
// destructor: they run when the library comes into the process and when it leaves, whether a
// program links it (the API library does, and a module that links it may itself be loaded by
// name) or a process loads it by name (the resource-manager service does). A module attach or
// detach step would run on a process's first and last LoadModule of the library alone, which is
// not when a library that is also linked comes and goes.
#include "QvDbgUtil.h"  // this module's crash and deadlock reports
#include "QvDispatcher.h"
#include "QvFirmwareImages.h"
#include "QvGuard.h"

namespace {

qv::disp::Dispatcher dispatcher;

template <size_t Index, class... Args>
QV_STATUS Forward(uint32_t handle, Args... args) {
  return qv::Guard([&] { return dispatcher.Forward<Index>(handle, args...); });
}

}  // namespace

using namespace qv::disp;

QV_EXPORT QV_STATUS QvDrvGetAcquisitionSystemCount(uint16_t mode, uint16_t* count) {
  return qv::Guard([&] { return dispatcher.GetSystemCount(mode, count); });
}

// The result is a number of handles: nothing copied on any failure.
QV_EXPORT QV_STATUS QvDrvGetAcquisitionSystemHandles(uint32_t* handles, uint32_t size) {
  return qv::GuardOr<QV_STATUS>(0, [&] { return dispatcher.GetSystemHandles(handles, size); });
}

QV_EXPORT QV_STATUS QvDrvGetAcquisitionSystemInfo(uint32_t handle, QVSYSTEMINFO* info) {
  return Forward<kQvDrvGetAcquisitionSystemInfo>(handle, info);
}

QV_EXPORT QV_STATUS QvDrvGetAcquisitionSystemCaps(uint32_t handle, uint32_t capsId, QVSYSTEMCONFIG* config,
                                                  void* buffer, uint32_t* size) {
  return Forward<kQvDrvGetAcquisitionSystemCaps>(handle, capsId, config, buffer, size);
}

QV_EXPORT QV_STATUS QvDrvAcquisitionSystemCleanup(uint32_t handle) {
  return Forward<kQvDrvAcquisitionSystemCleanup>(handle);
}

QV_EXPORT QV_STATUS QvDrvGetAcquisitionStatus(uint32_t handle, uint32_t* status) {
  return Forward<kQvDrvGetAcquisitionStatus>(handle, status);
}

QV_EXPORT QV_STATUS QvDrvGetBoardsInfo(uint32_t handle, QVBOARDINFO_ARRAY* boards) {
  return Forward<kQvDrvGetBoardsInfo>(handle, boards);
}

QV_EXPORT QV_STATUS QvDrvGetParams(uint32_t handle, uint32_t paramId, void* record) {
  return Forward<kQvDrvGetParams>(handle, paramId, record);
}

QV_EXPORT QV_STATUS QvDrvSetParams(uint32_t handle, uint32_t paramId, void* record) {
  return Forward<kQvDrvSetParams>(handle, paramId, record);
}

QV_EXPORT QV_STATUS QvDrvValidateParams(uint32_t handle, uint32_t paramId, uint32_t coerce, QVSYSTEMCONFIG* config) {
  return Forward<kQvDrvValidateParams>(handle, paramId, coerce, config);
}

QV_EXPORT QV_STATUS QvDrvDo(uint32_t handle, uint16_t action, QVSYSTEMCONFIG* config) {
  return Forward<kQvDrvDo>(handle, action, config);
}

QV_EXPORT QV_STATUS QvDrvTransferData(uint32_t handle, IN_PARAMS_TRANSFERDATA request,
                                      OUT_PARAMS_TRANSFERDATA* result) {
  return Forward<kQvDrvTransferData>(handle, request, result);
}

QV_EXPORT QV_STATUS QvDrvGetAsyncTransferDataResult(uint32_t handle, uint8_t channel,
                                                    QVDRV_ASYNC_TRANSFER_RESULT* result, bool wait) {
  return Forward<kQvDrvGetAsyncTransferDataResult>(handle, channel, result, wait);
}

QV_EXPORT QV_STATUS QvDrvRegisterEventHandle(uint32_t handle, uint32_t type, HANDLE* event) {
  return Forward<kQvDrvRegisterEventHandle>(handle, type, event);
}

QV_EXPORT QV_STATUS QvDrvAcquisitionSystemInit(uint32_t handle, uint32_t mode) {
  return Forward<kQvDrvAcquisitionSystemInit>(handle, mode);
}

QV_EXPORT QV_STATUS QvDrvRegisterStreamingBuffers(uint32_t handle, uint8_t stream, QVSTREAM_BUFFER_LIST* buffers,
                                                  HANDLE* semaphore, void** streamState) {
  return Forward<kQvDrvRegisterStreamingBuffers>(handle, stream, buffers, semaphore, streamState);
}

QV_EXPORT QV_STATUS QvDrvReleaseStreamingBuffers(uint32_t handle, uint8_t stream) {
  return Forward<kQvDrvReleaseStreamingBuffers>(handle, stream);
}

QV_EXPORT QV_STATUS QvDrvOpenSystemForRm(uint32_t handle) {
  return qv::Guard([&] {
    const QV_STATUS allowed = dispatcher.CheckResourceManager();
    return allowed < 0 ? allowed : dispatcher.Forward<kQvDrvOpenSystemForRm>(handle);
  });
}

QV_EXPORT QV_STATUS QvDrvCloseSystemForRm(uint32_t handle) {
  return qv::Guard([&] {
    const QV_STATUS allowed = dispatcher.CheckResourceManager();
    return allowed < 0 ? allowed : dispatcher.Forward<kQvDrvCloseSystemForRm>(handle);
  });
}

QV_EXPORT QV_STATUS QvDrvAutoFirmwareUpdate(void) {
  return qv::Guard([&] { return dispatcher.AutoFirmwareUpdate(); });
}

QV_EXPORT QV_STATUS QvDrvArborCall(uint32_t handle, QVDRV_ARBOR_REQUEST* request) {
  return Forward<kQvDrvArborCall>(handle, request);
}

QV_EXPORT QV_STATUS _QvDrvGetHwOptionText(uint32_t boardType, QVOPTION_TEXT_REQUEST* request) {
  return qv::Guard([&] { return dispatcher.OptionText<k_QvDrvGetHwOptionText>(boardType, request); });
}

QV_EXPORT QV_STATUS _QvDrvGetFwOptionText(uint32_t boardType, QVOPTION_TEXT_REQUEST* request) {
  return qv::Guard([&] { return dispatcher.OptionText<k_QvDrvGetFwOptionText>(boardType, request); });
}

QV_EXPORT QV_STATUS _QvDrvGetBoardCaps(uint32_t code, uint32_t paramId, QVBOARD_CAPS* caps, uint32_t* size) {
  return qv::Guard([&] { return dispatcher.GetBoardCaps(code, paramId, caps, size); });
}

QV_EXPORT QV_STATUS QvDrvUpdateLookupTable(uint32_t driverHandle, uint32_t systemHandle) {
  return qv::Guard([&] { return dispatcher.UpdateLookupTable(driverHandle, systemHandle); });
}

QV_EXPORT QV_STATUS _QvDrvGetFwlQviInfo(void* buffer, uint32_t* size) {
  return qv::Guard([&] { return GetFirmwareImageTable(buffer, size); });
}

QV_EXPORT QV_STATUS QvDispGetLibraryInfo(uint32_t index, QVDISP_LIBRARY_INFO* info) {
  return qv::Guard([&] { return dispatcher.GetLibraryInfo(index, info); });
}
