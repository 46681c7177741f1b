/* The application API: the 30 exports of the API library QvSsm.
 *
 * An application initialises once (QvInitialize), takes a system for its exclusive use
 * (QvGetSystem), edits the configuration (QvSet), commits and starts it (QvDo), learns of the
 * trigger and the end of the acquisition (QvGetStatus, QvGetEventHandle, QvRegisterCallbackFnc),
 * transfers the samples (QvTransfer, QvTransferAS) and gives the system back (QvFreeSystem).
 * Every call returns a QV_STATUS; QvGetErrorString turns one into text.
 *
 * Each open system has a state machine that decides which call is allowed when; a call it refuses
 * fails with QV_E_INVALID_STATE and does not reach the driver.
 *
 * The header compiles as C and as C++. */
#ifndef QV_API_H
#define QV_API_H

#include <stddef.h>
#include <stdint.h>

#include "QvHandle.h"
#include "QvRecords.h"
#include "QvStatus.h"

#ifdef __cplusplus
#include <iosfwd>
/* Where QvDebugSetTrace writes the state machine's transitions. */
typedef std::ostream QV_TRACE_STREAM;
extern "C" {
#else
typedef struct QV_TRACE_STREAM QV_TRACE_STREAM; /* C callers pass NULL */
#endif

/* Events of a system's state machine; the codes QvDebugPerformTransition takes. */
enum QVSSM_EVENT {
  QVSSM_EVENT_INIT = 1,
  QVSSM_EVENT_ABORT = 2,
  QVSSM_EVENT_BAD_MODIFY = 3,
  QVSSM_EVENT_COERCE = 4,
  QVSSM_EVENT_DONE = 5,
  QVSSM_EVENT_FORCE_TRIGGER = 6,
  QVSSM_EVENT_HW_EVENT = 7,
  QVSSM_EVENT_INVALID = 8,
  QVSSM_EVENT_MODIFY = 9,
  QVSSM_EVENT_READ = 10,
  QVSSM_EVENT_START = 11,
  QVSSM_EVENT_TRANSFER = 12,
  QVSSM_EVENT_VALID = 13,
  QVSSM_EVENT_COMMIT = 14,
  QVSSM_EVENT_RESET = 15,
  QVSSM_EVENT_CALIBRATE = 16
};

/* QvReInitialize modes. */
#define QV_REINIT_SPLIT_SYSTEMS 1u   /* every board of a master/slave chain becomes a system */
#define QV_REINIT_JOIN_SYSTEMS 0xFFFFu /* the ordinary enumeration */

/* QvGetSystem criteria that re-lock the handle the caller passes in. */
#define QV_GET_SYSTEM_RELOCK 0xFFFFFFFFu

/* QvGetTransferASResult: the job of the token has started and not finished / has finished. */
#define QV_TRANSFER_AS_PENDING 0x1000
#define QV_TRANSFER_AS_FINISHED 0x100

/* ---- Initialisation and system ownership ----------------------------------------------------- */

/* Connects the process to the resource manager: the number of systems, or an error. */
QV_API QV_STATUS QvInitialize(void);
/* Makes the resource manager enumerate again (QV_REINIT_*). */
QV_API QV_STATUS QvReInitialize(uint16_t mode);
/* Systems no process has locked. */
QV_API QV_STATUS QvGetAvailableSystems(void);
/* Locks a free system matching the criteria (0 matches any; index is 1-based, 0 any) and opens it;
 * with *handle set and the three criteria QV_GET_SYSTEM_RELOCK, locks that handle again. */
QV_API QV_STATUS QvGetSystem(QV_SYSTEM_HANDLE* handle, uint32_t boardType, uint32_t channelCount,
                             uint32_t sampleBits, int16_t index);
QV_API QV_STATUS QvFreeSystem(QV_SYSTEM_HANDLE handle);
/* Copies info->Size bytes (1 to 88) of the cached system information. */
QV_API QV_STATUS QvGetSystemInfo(QV_SYSTEM_HANDLE handle, QVSYSTEMINFO* info);
/* Not implemented: sets *out to 0 and answers QV_E_INVALID_FUNCTION. */
QV_API QV_STATUS QvBorrowSystem(uint32_t* out, uint32_t arg1, uint32_t arg2, uint32_t arg3,
                                uint32_t arg4);
/* Not implemented: answers QV_E_INVALID_FUNCTION. */
QV_API QV_STATUS QvReleaseSystem(uint32_t arg);
/* Name of one option bit of a board type (kind QV_OPTION_TEXT_FIRMWARE or _HARDWARE). */
QV_API QV_STATUS QvGetOptionText(uint32_t boardType, uint32_t kind,
                                 QVOPTION_TEXT_REQUEST* request);
/* The dispatcher's firmware-image table; buffer NULL: only *size is set. */
QV_API QV_STATUS QvGetFwlQviInfo(void* buffer, uint32_t* size);

/* ---- Parameters, actions and status ---------------------------------------------------------- */

/* index QV_INDEX_*: a record of the configuration copy that config (QV_CONFIG_*) selects; any
 * other index: driver parameter id config into buffer. */
QV_API QV_STATUS QvGet(QV_SYSTEM_HANDLE handle, uint32_t index, uint32_t config, void* buffer);
/* index QV_INDEX_*: into the configuration being edited; any other index: driver parameter. */
QV_API QV_STATUS QvSet(QV_SYSTEM_HANDLE handle, uint32_t index, const void* buffer);
/* A QV_ACTION_*. */
QV_API QV_STATUS QvDo(QV_SYSTEM_HANDLE handle, int16_t action);
/* A QV_ACQUISITION_STATUS, or an error. */
QV_API QV_STATUS QvGetStatus(QV_SYSTEM_HANDLE handle);
/* Capability table of the configuration being edited; buffer NULL: only *size is set. */
QV_API QV_STATUS QvGetSystemCaps(QV_SYSTEM_HANDLE handle, uint32_t capsId, void* buffer,
                                 uint32_t* size);
/* While locked, start and transfers skip the state machine. */
QV_API QV_STATUS QvLock(QV_SYSTEM_HANDLE handle, int32_t lock);

/* ---- Transfers, events and callbacks --------------------------------------------------------- */

QV_API QV_STATUS QvTransfer(QV_SYSTEM_HANDLE handle, const IN_PARAMS_TRANSFERDATA* request,
                            OUT_PARAMS_TRANSFERDATA* result);
/* Queues the transfer; *token identifies it for QvGetTransferASResult. */
QV_API QV_STATUS QvTransferAS(QV_SYSTEM_HANDLE handle, const IN_PARAMS_TRANSFERDATA* request,
                              OUT_PARAMS_TRANSFERDATA* result, int32_t* token);
/* Status of the token's transfer; *result receives its transfer count. */
QV_API QV_STATUS QvGetTransferASResult(QV_SYSTEM_HANDLE handle, int32_t token, int64_t* result);
/* The API's manual-reset event of a QVDRV_EVENT_TYPE. */
QV_API QV_STATUS QvGetEventHandle(QV_SYSTEM_HANDLE handle, int32_t type, HANDLE* event);
/* A QV_CALLBACK_TYPE; NULL removes the callback. Callbacks run on the system's watcher thread. */
QV_API QV_STATUS QvRegisterCallbackFnc(QV_SYSTEM_HANDLE handle, int32_t type,
                                       QV_CALLBACK_FNC callback);
QV_API QV_STATUS QvRegisterStreamingBuffers(QV_SYSTEM_HANDLE handle, uint8_t stream,
                                            QVSTREAM_BUFFER_LIST* buffers, HANDLE* semaphore,
                                            void** streamState);
QV_API QV_STATUS QvReleaseStreamingBuffers(QV_SYSTEM_HANDLE handle, uint8_t stream);
/* On-board processing requests. */
QV_API QV_STATUS QvArborCall(QV_SYSTEM_HANDLE handle, QVDRV_ARBOR_REQUEST* request);

/* ---- Status texts ---------------------------------------------------------------------------- */

/* Writes the text of code, at most size - 1 characters and a NUL; NULL or size <= 0 writes
 * nothing. Returns 1. */
QV_API QV_STATUS QvGetErrorString(QV_STATUS code, char* buffer, int32_t size);
QV_API QV_STATUS QvGetErrorStringA(QV_STATUS code, char* buffer, int32_t size);
/* size is the buffer's size in bytes: at most size / sizeof(wchar_t) - 1 characters and a NUL. */
QV_API QV_STATUS QvGetErrorStringW(QV_STATUS code, wchar_t* buffer, uint32_t size);

/* ---- State-machine debugging ----------------------------------------------------------------- */
/* Before QvInitialize these answer -1, for an unknown handle -6 (QvDebugPerformTransition: 0). */

/* Copies the current state's name (at most size - 1 characters and a NUL) and returns its length;
 * -1 when size <= 0. */
QV_API int32_t QvDebugRetrieveStateName(QV_SYSTEM_HANDLE handle, char* buffer, int32_t size);
/* on != 0: trace every transition to stream (NULL keeps the stream in use, initially stderr). */
QV_API int32_t QvDebugSetTrace(QV_SYSTEM_HANDLE handle, int32_t on, QV_TRACE_STREAM* stream);
/* Raises a QVSSM_EVENT: 1 accepted, 0 refused (also for a code outside the events). */
QV_API int32_t QvDebugPerformTransition(QV_SYSTEM_HANDLE handle, int32_t code);

#ifdef __cplusplus
}
#endif

#endif
