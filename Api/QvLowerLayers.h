// The layers below the API library: the dispatcher's driver interface and the resource-manager
// client. Every call the API makes downwards goes through this one table, so that the unit tests
// can stand in for both with scriptable fakes. The library installs the table of the linked
// dispatcher and client when it loads (QvLinkedLowerLayers.cpp).
#pragma once

#include <cstdint>

#include "QvDriverInterface.h"
#include "QvStatus.h"

namespace qv::api {

struct LowerLayers {
  // Resource-manager client.
  QV_STATUS (*RmInitialize)();
  QV_STATUS (*RmReInitialize)(uint16_t mode);
  QV_STATUS (*RmGetAvailableSystems)();
  QV_STATUS (*RmGetSystem)
  (uint32_t boardType, uint32_t channelCount, uint32_t sampleBits, uint32_t* systemHandle,
   int16_t systemIndex);
  QV_STATUS (*RmLockSystem)(uint32_t systemHandle);
  QV_STATUS (*RmFreeSystem)(uint32_t systemHandle);

  // Driver interface, in the dispatcher's form (system handles of the resource manager).
  QvDrvGetAcquisitionSystemInfoFn* DrvGetAcquisitionSystemInfo;
  QvDrvGetAcquisitionSystemCapsFn* DrvGetAcquisitionSystemCaps;
  QvDrvAcquisitionSystemCleanupFn* DrvAcquisitionSystemCleanup;
  QvDrvGetAcquisitionStatusFn* DrvGetAcquisitionStatus;
  QvDrvGetBoardsInfoFn* DrvGetBoardsInfo;
  QvDrvGetParamsFn* DrvGetParams;
  QvDrvSetParamsFn* DrvSetParams;
  QvDrvValidateParamsFn* DrvValidateParams;
  QvDrvDoFn* DrvDo;
  QvDrvTransferDataFn* DrvTransferData;
  QvDrvGetAsyncTransferDataResultFn* DrvGetAsyncTransferDataResult;
  QvDrvRegisterEventHandleFn* DrvRegisterEventHandle;
  QvDrvAcquisitionSystemInitFn* DrvAcquisitionSystemInit;
  QvDrvRegisterStreamingBuffersFn* DrvRegisterStreamingBuffers;
  QvDrvReleaseStreamingBuffersFn* DrvReleaseStreamingBuffers;
  QvDrvArborCallFn* DrvArborCall;
  QvDispOptionTextFn* DrvGetHwOptionText;
  QvDispOptionTextFn* DrvGetFwOptionText;
  QvDrvGetFwlQviInfoFn* DrvGetFwlQviInfo;
};

// The table in use. Installed before the first API call; never null afterwards.
const LowerLayers& Lower();
// Replaces the table (the library at load; the unit tests with their fakes, before any system is
// open).
void SetLowerLayers(const LowerLayers& layers);

}  // namespace qv::api
