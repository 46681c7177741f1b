/* The driver interface: the entry points through which the API library and the resource-manager
 * service reach a system.
 *
 * The dispatcher exports them and forwards each call to the library that owns the system; every
 * hardware library and the emulation library export the same functions under the same names and
 * are bound by name at run time, in the order of QV_DRIVER_ENTRY_POINTS. One contract, two kinds of
 * handle: the dispatcher's exports take the resource manager's QV_SYSTEM_HANDLE, a library's take
 * its own QV_DRIVER_HANDLE (both uint32).
 *
 * Each entry point has one function type (<name without underscore>Fn); the prototypes below are
 * declared through it, so the dispatcher, the emulation library and every hardware library define
 * the very same signature, and the dispatcher binds a library's export with the same type.
 *
 * The option-text calls are the one place where the dispatcher's export and a library's differ:
 * the dispatcher takes the board type first and picks the library that serves it. A library that
 * exports the driver interface compiles with QV_DRIVER_LIBRARY defined and sees the library forms;
 * everyone else sees the dispatcher's exports (which also include QvDrvUpdateLookupTable and
 * _QvDrvGetFwlQviInfo).
 *
 * A library may lack some entry points; calling one through the dispatcher then answers
 * QV_E_INVALID_FUNCTION. The header compiles as C and as C++. */
#ifndef QV_DRIVER_INTERFACE_H
#define QV_DRIVER_INTERFACE_H

#include <stdbool.h>
#include <stdint.h>

#include "QvHandle.h"
#include "QvRecords.h"
#include "QvStatus.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Driver parameter id of QVBOARD_CAPS (the parameter id argument of _QvDrvGetBoardCaps). */
#define QV_PARAM_BOARD_CAPS 52u

/* How a board keeps its firmware images in flash (32 bytes): answered by the hardware library
 * from the board-type code (_QvDrvGetBoardCaps) or from the system's PCI device id (QvGet of
 * driver parameter QV_PARAM_BOARD_CAPS). Word 0 is the caller's: it selects the board. */
struct QVBOARD_CAPS {
  uint32_t Target;       /* in: 0 the base board, any other value the add-on board */
  uint32_t FlashLayout;  /* 0 a fixed layout, otherwise every image has a header of its own */
  uint32_t ImageCount;   /* including the default image */
  uint32_t ImageStride;  /* bytes from one image to the next */
  uint32_t Word4;        /* carried for the tools; no reader uses it */
  uint32_t HeaderOffset; /* of an image's 8-byte header within its stride */
  uint32_t Word6;        /* carried for the tools; no reader uses it */
  uint32_t LargestImage; /* bytes */
};
QV_ASSERT_SIZE(QVBOARD_CAPS, 32);
QV_ASSERT_OFFSET(QVBOARD_CAPS, HeaderOffset, 20);
QV_ASSERT_OFFSET(QVBOARD_CAPS, LargestImage, 28);

/* 0: count of systems of the library (dispatcher: of all libraries); mode goes to the drivers. */
typedef QV_STATUS QvDrvGetAcquisitionSystemCountFn(uint16_t mode, uint16_t* count);
/* 1: copies min(size / 4, system count) handles; returns that number. */
typedef QV_STATUS QvDrvGetAcquisitionSystemHandlesFn(uint32_t* handles, uint32_t size);
/* 2: fills info (its size word must be 88). */
typedef QV_STATUS QvDrvGetAcquisitionSystemInfoFn(uint32_t handle, QVSYSTEMINFO* info);
/* 3: capability rows for config; buffer NULL: *size receives the bytes needed. */
typedef QV_STATUS QvDrvGetAcquisitionSystemCapsFn(uint32_t handle, uint32_t capsId,
                                                  QVSYSTEMCONFIG* config, void* buffer,
                                                  uint32_t* size);
/* 4: releases what QvDrvAcquisitionSystemInit took. */
typedef QV_STATUS QvDrvAcquisitionSystemCleanupFn(uint32_t handle);
/* 5: a QV_ACQUISITION_STATUS into *status. */
typedef QV_STATUS QvDrvGetAcquisitionStatusFn(uint32_t handle, uint32_t* status);
/* 6: fills the rows the caller prepared. */
typedef QV_STATUS QvDrvGetBoardsInfoFn(uint32_t handle, QVBOARDINFO_ARRAY* boards);
/* 7, 8: a parameter record; id QV_PARAM_SYSTEM_CONFIG written commits a whole configuration. */
typedef QV_STATUS QvDrvGetParamsFn(uint32_t handle, uint32_t paramId, void* record);
typedef QV_STATUS QvDrvSetParamsFn(uint32_t handle, uint32_t paramId, void* record);
/* 9: paramId QV_PARAM_SYSTEM_CONFIG; coerce 0 checks, 1 coerces in place (result 2). */
typedef QV_STATUS QvDrvValidateParamsFn(uint32_t handle, uint32_t paramId, uint32_t coerce,
                                        QVSYSTEMCONFIG* config);
/* 10: a QV_ACTION; config only for commit, else NULL. */
typedef QV_STATUS QvDrvDoFn(uint32_t handle, uint16_t action, QVSYSTEMCONFIG* config);
/* 11: request.NotifyEvent non-NULL runs the transfer asynchronously; the library signals the
 * event it points to when the transfer ends. */
typedef QV_STATUS QvDrvTransferDataFn(uint32_t handle, IN_PARAMS_TRANSFERDATA request,
                                      OUT_PARAMS_TRANSFERDATA* result);
/* 12: the channel's last asynchronous transfer; wait: first wait for it to end. */
typedef QV_STATUS QvDrvGetAsyncTransferDataResultFn(uint32_t handle, uint8_t channel,
                                                    QVDRV_ASYNC_TRANSFER_RESULT* result,
                                                    bool wait);
/* 13: the driver signals *event on a QVDRV_EVENT_TYPE. */
typedef QV_STATUS QvDrvRegisterEventHandleFn(uint32_t handle, uint32_t type, HANDLE* event);
/* 14: opens the system for the calling process (the API passes mode 1). */
typedef QV_STATUS QvDrvAcquisitionSystemInitFn(uint32_t handle, uint32_t mode);
/* 15, 16: stream index 1 (else QV_E_CARD_INDEX). */
typedef QV_STATUS QvDrvRegisterStreamingBuffersFn(uint32_t handle, uint8_t stream,
                                                  QVSTREAM_BUFFER_LIST* buffers,
                                                  HANDLE* semaphore, void** streamState);
typedef QV_STATUS QvDrvReleaseStreamingBuffersFn(uint32_t handle, uint8_t stream);
/* 17, 18: open and close a system on behalf of the resource manager. */
typedef QV_STATUS QvDrvOpenSystemForRmFn(uint32_t handle);
typedef QV_STATUS QvDrvCloseSystemForRmFn(uint32_t handle);
/* 19: updates the firmware of boards that need it. */
typedef QV_STATUS QvDrvAutoFirmwareUpdateFn(void);
/* 20: on-board processing request. */
typedef QV_STATUS QvDrvArborCallFn(uint32_t handle, QVDRV_ARBOR_REQUEST* request);
/* 21: the range of QVSYSTEMINFO board types the library serves. */
typedef QV_STATUS QvDrvGetBoardTypeFn(uint32_t* lowest, uint32_t* highest);
/* 22, 23 of a library: the text of one hardware / firmware option bit. */
typedef QV_STATUS QvDrvOptionTextFn(QVOPTION_TEXT_REQUEST* request);
/* 24: static capabilities of a board-type code; paramId QV_PARAM_BOARD_CAPS. */
typedef QV_STATUS QvDrvGetBoardCapsFn(uint32_t boardType, uint32_t paramId, QVBOARD_CAPS* caps,
                                      uint32_t* size);

/* 22, 23 of the dispatcher: the library whose board-type range holds boardType answers. */
typedef QV_STATUS QvDispOptionTextFn(uint32_t boardType, QVOPTION_TEXT_REQUEST* request);
/* Dispatcher only: records the application handle of a driver handle. */
typedef QV_STATUS QvDrvUpdateLookupTableFn(uint32_t driverHandle, uint32_t systemHandle);
/* Dispatcher only: the firmware-image table; buffer NULL: only *size is set. */
typedef QV_STATUS QvDrvGetFwlQviInfoFn(void* buffer, uint32_t* size);

/* The 25 entry points of a library in binding order: X(index, name, function type). */
#define QV_DRIVER_ENTRY_POINTS(X)                                                      \
  X(0, QvDrvGetAcquisitionSystemCount, QvDrvGetAcquisitionSystemCountFn)               \
  X(1, QvDrvGetAcquisitionSystemHandles, QvDrvGetAcquisitionSystemHandlesFn)           \
  X(2, QvDrvGetAcquisitionSystemInfo, QvDrvGetAcquisitionSystemInfoFn)                 \
  X(3, QvDrvGetAcquisitionSystemCaps, QvDrvGetAcquisitionSystemCapsFn)                 \
  X(4, QvDrvAcquisitionSystemCleanup, QvDrvAcquisitionSystemCleanupFn)                 \
  X(5, QvDrvGetAcquisitionStatus, QvDrvGetAcquisitionStatusFn)                         \
  X(6, QvDrvGetBoardsInfo, QvDrvGetBoardsInfoFn)                                       \
  X(7, QvDrvGetParams, QvDrvGetParamsFn)                                               \
  X(8, QvDrvSetParams, QvDrvSetParamsFn)                                               \
  X(9, QvDrvValidateParams, QvDrvValidateParamsFn)                                     \
  X(10, QvDrvDo, QvDrvDoFn)                                                            \
  X(11, QvDrvTransferData, QvDrvTransferDataFn)                                        \
  X(12, QvDrvGetAsyncTransferDataResult, QvDrvGetAsyncTransferDataResultFn)            \
  X(13, QvDrvRegisterEventHandle, QvDrvRegisterEventHandleFn)                          \
  X(14, QvDrvAcquisitionSystemInit, QvDrvAcquisitionSystemInitFn)                      \
  X(15, QvDrvRegisterStreamingBuffers, QvDrvRegisterStreamingBuffersFn)                \
  X(16, QvDrvReleaseStreamingBuffers, QvDrvReleaseStreamingBuffersFn)                  \
  X(17, QvDrvOpenSystemForRm, QvDrvOpenSystemForRmFn)                                  \
  X(18, QvDrvCloseSystemForRm, QvDrvCloseSystemForRmFn)                                \
  X(19, QvDrvAutoFirmwareUpdate, QvDrvAutoFirmwareUpdateFn)                            \
  X(20, QvDrvArborCall, QvDrvArborCallFn)                                              \
  X(21, _QvDrvGetBoardType, QvDrvGetBoardTypeFn)                                       \
  X(22, _QvDrvGetHwOptionText, QvDrvOptionTextFn)                                      \
  X(23, _QvDrvGetFwOptionText, QvDrvOptionTextFn)                                      \
  X(24, _QvDrvGetBoardCaps, QvDrvGetBoardCapsFn)

#define QV_DRIVER_ENTRY_POINT_COUNT 25

/* The entry points the dispatcher and the libraries share. */
QV_API QvDrvGetAcquisitionSystemCountFn QvDrvGetAcquisitionSystemCount;
QV_API QvDrvGetAcquisitionSystemHandlesFn QvDrvGetAcquisitionSystemHandles;
QV_API QvDrvGetAcquisitionSystemInfoFn QvDrvGetAcquisitionSystemInfo;
QV_API QvDrvGetAcquisitionSystemCapsFn QvDrvGetAcquisitionSystemCaps;
QV_API QvDrvAcquisitionSystemCleanupFn QvDrvAcquisitionSystemCleanup;
QV_API QvDrvGetAcquisitionStatusFn QvDrvGetAcquisitionStatus;
QV_API QvDrvGetBoardsInfoFn QvDrvGetBoardsInfo;
QV_API QvDrvGetParamsFn QvDrvGetParams;
QV_API QvDrvSetParamsFn QvDrvSetParams;
QV_API QvDrvValidateParamsFn QvDrvValidateParams;
QV_API QvDrvDoFn QvDrvDo;
QV_API QvDrvTransferDataFn QvDrvTransferData;
QV_API QvDrvGetAsyncTransferDataResultFn QvDrvGetAsyncTransferDataResult;
QV_API QvDrvRegisterEventHandleFn QvDrvRegisterEventHandle;
QV_API QvDrvAcquisitionSystemInitFn QvDrvAcquisitionSystemInit;
QV_API QvDrvRegisterStreamingBuffersFn QvDrvRegisterStreamingBuffers;
QV_API QvDrvReleaseStreamingBuffersFn QvDrvReleaseStreamingBuffers;
QV_API QvDrvOpenSystemForRmFn QvDrvOpenSystemForRm;
QV_API QvDrvCloseSystemForRmFn QvDrvCloseSystemForRm;
QV_API QvDrvAutoFirmwareUpdateFn QvDrvAutoFirmwareUpdate;
QV_API QvDrvArborCallFn QvDrvArborCall;
QV_API QvDrvGetBoardCapsFn _QvDrvGetBoardCaps;

#ifdef QV_DRIVER_LIBRARY
QV_API QvDrvGetBoardTypeFn _QvDrvGetBoardType;
QV_API QvDrvOptionTextFn _QvDrvGetHwOptionText;
QV_API QvDrvOptionTextFn _QvDrvGetFwOptionText;
#else
QV_API QvDispOptionTextFn _QvDrvGetHwOptionText;
QV_API QvDispOptionTextFn _QvDrvGetFwOptionText;
QV_API QvDrvUpdateLookupTableFn QvDrvUpdateLookupTable;
QV_API QvDrvGetFwlQviInfoFn _QvDrvGetFwlQviInfo;
#endif

#ifdef __cplusplus
}
#endif

#endif
