// The layers below the API library as it ships: the linked dispatcher and resource-manager client,
// installed when the library loads.
#include "QvDbgUtil.h"  // this module's crash and deadlock reports
#include "QvDriverInterface.h"
#include "QvLowerLayers.h"
#include "QvRm.h"

namespace qv::api {
namespace {

constexpr LowerLayers kLinkedLayers = {
    .RmInitialize = QvRmInitialize,
    .RmReInitialize = QvRmReInitialize,
    .RmGetAvailableSystems = QvRmGetAvailableSystems,
    .RmGetSystem = QvRmGetSystem,
    .RmLockSystem = QvRmLockSystem,
    .RmFreeSystem = QvRmFreeSystem,
    .DrvGetAcquisitionSystemInfo = QvDrvGetAcquisitionSystemInfo,
    .DrvGetAcquisitionSystemCaps = QvDrvGetAcquisitionSystemCaps,
    .DrvAcquisitionSystemCleanup = QvDrvAcquisitionSystemCleanup,
    .DrvGetAcquisitionStatus = QvDrvGetAcquisitionStatus,
    .DrvGetBoardsInfo = QvDrvGetBoardsInfo,
    .DrvGetParams = QvDrvGetParams,
    .DrvSetParams = QvDrvSetParams,
    .DrvValidateParams = QvDrvValidateParams,
    .DrvDo = QvDrvDo,
    .DrvTransferData = QvDrvTransferData,
    .DrvGetAsyncTransferDataResult = QvDrvGetAsyncTransferDataResult,
    .DrvRegisterEventHandle = QvDrvRegisterEventHandle,
    .DrvAcquisitionSystemInit = QvDrvAcquisitionSystemInit,
    .DrvRegisterStreamingBuffers = QvDrvRegisterStreamingBuffers,
    .DrvReleaseStreamingBuffers = QvDrvReleaseStreamingBuffers,
    .DrvArborCall = QvDrvArborCall,
    .DrvGetHwOptionText = _QvDrvGetHwOptionText,
    .DrvGetFwOptionText = _QvDrvGetFwOptionText,
    .DrvGetFwlQviInfo = _QvDrvGetFwlQviInfo,
};

// Runs when the library loads, before any export can be called.
[[maybe_unused]] const bool g_installed = (SetLowerLayers(kLinkedLayers), true);

}  // namespace
}  // namespace qv::api
