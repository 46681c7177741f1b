/* The resource manager: the wire protocol between the client library QvRmDLL and the
 * resource-manager service, and the 12 exports of the client library.
 *
 * The service hands out acquisition systems to processes: it enumerates them once for everybody,
 * locks a system to the process that asks for it, and frees the systems of processes that ended.
 * Every client call opens one TCP connection to 127.0.0.1 (port: the DWORD value "Port" under
 * HKLM\SOFTWARE\Vesk\ResourceManager, default 2143), sends one request, reads one reply and
 * closes the connection.
 *
 * Framing, the same in both directions: a 4-byte payload length in network byte order (big
 * endian), then the payload. Payload fields are little-endian and packed without gaps. A request
 * payload begins with the NUL-terminated command word in a 10-byte field (the bytes after the
 * NUL are not significant); a reply payload begins with the i32 result, followed by the command's
 * data whatever the result. The service takes payloads of at most 2048 bytes.
 *
 * The header compiles as C and as C++. */
#ifndef QV_RM_H
#define QV_RM_H

#include <stddef.h>
#include <stdint.h>

#include "QvRecords.h"
#include "QvStatus.h"

#ifdef __cplusplus
extern "C" {
#endif

#if !defined(__BYTE_ORDER__) || __BYTE_ORDER__ != __ORDER_LITTLE_ENDIAN__
#error "the resource-manager records are little-endian in memory and on the wire"
#endif

/* ---- Connection ------------------------------------------------------------------------------ */

#define QVRM_DEFAULT_PORT 2143u
/* Registry key and values of the resource manager (HKEY_LOCAL_MACHINE). */
#define QVRM_SETTINGS_KEY "SOFTWARE\\Vesk\\ResourceManager"
#define QVRM_SETTING_PORT "Port"       /* REG_DWORD, 1 to 65535; the service's TCP port */
#define QVRM_SETTING_REFRESH "Refresh" /* REG_DWORD, seconds between checks for ended owners */
/* REG_DWORD: tries of the automatic firmware update (low byte; default 2). */
#define QVRM_SETTING_FIRMWARE_UPDATE_COUNT "FirmwareUpdateCount"
/* REG_SZ: absolute path of a program the service runs, without arguments, while an automatic
 * firmware update runs, and ends when it is over; none when missing or empty. */
#define QVRM_SETTING_FIRMWARE_UPDATE_NOTIFIER "FirmwareUpdateNotifier"
/* The auto-reset event a client library sets when it unloads, so that the service frees the
 * systems of the ending process at once. */
#define QVRM_REFRESH_EVENT_NAME "VeskResourceManagerRefreshEvent"

#define QVRM_FRAME_HEADER_SIZE 4u
#define QVRM_MAX_REQUEST_PAYLOAD 2048u
#define QVRM_COMMAND_SIZE 10u

/* ---- Command words --------------------------------------------------------------------------- */

#define QVRM_CMD_INIT "Init"
#define QVRM_CMD_RESET "ReSet"
#define QVRM_CMD_GET_AVAIL "GetAvail"
#define QVRM_CMD_GET_COUNT "GetCount"
#define QVRM_CMD_GET_HSTATE "GetHState"
#define QVRM_CMD_GET_STATE "GetState"
#define QVRM_CMD_FREE "Free"
#define QVRM_CMD_LOCK "Lock"
#define QVRM_CMD_VALID "Valid"
#define QVRM_CMD_REFRESH "Refresh"
#define QVRM_CMD_GET_SYSTEM "GetSystem"
#define QVRM_CMD_GET_INFO "GetInfo"

/* ---- System state ---------------------------------------------------------------------------- */

#define QVRM_MAX_SYSTEMS 16u
#define QVRM_MAX_BOARDS 16u

/* What the service knows of one system (1064 bytes); bytes it does not fill are zero. */
typedef struct QVRM_SYSTEM_STATE {
  char BoardName[32]; /* from QVSYSTEMINFO */
  uint32_t BoardType;
  uint32_t BoardCount;
  uint32_t ChannelCount;
  uint32_t Reserved0;
  int64_t MaxMemory; /* samples */
  uint32_t SampleBits;
  uint32_t SystemHandle;
  char SerialNumbers[QVRM_MAX_BOARDS][32]; /* the first min(BoardCount, 16) are filled */
  uint8_t Locked;                          /* 1 when a process has locked the system */
  uint8_t Reserved1[3];
  uint32_t LockedHours; /* time since the lock; all four 0 when free */
  uint32_t LockedMinutes;
  uint32_t LockedSeconds;
  uint32_t LockedMilliseconds;
  uint32_t OwnerProcessId; /* 0 when free */
  char OwnerPath[256];     /* the owner's executable; empty when free */
  uint8_t VersionInfo[36]; /* QVVERSION_INFO (driver parameter 40) read at enumeration */
  uint32_t Reserved2;
  uint8_t BoardParams[160]; /* QVBOARD_PARAMS (driver parameter 48) read at enumeration */
  uint32_t BaseBoardVersion; /* of the first board */
  uint32_t AddonVersion;     /* of the first board */
} QVRM_SYSTEM_STATE;

/* ---- Request and reply payloads -------------------------------------------------------------- */

#pragma pack(push, 1)

/* "Init", "GetAvail", "GetCount", "Refresh": 10 bytes. */
typedef struct QVRM_REQUEST {
  char Command[QVRM_COMMAND_SIZE];
} QVRM_REQUEST;

/* "ReSet" (enumeration mode) and "GetState" (1-based system index): 12 bytes. */
typedef struct QVRM_REQUEST_WORD {
  char Command[QVRM_COMMAND_SIZE];
  uint16_t Value;
} QVRM_REQUEST_WORD;

/* "GetHState", "Free", "GetInfo": 14 bytes. */
typedef struct QVRM_REQUEST_HANDLE {
  char Command[QVRM_COMMAND_SIZE];
  uint32_t SystemHandle;
} QVRM_REQUEST_HANDLE;

/* "Lock", "Valid": 18 bytes. ProcessId is the sender's own id; the service refuses another. */
typedef struct QVRM_REQUEST_HANDLE_PID {
  char Command[QVRM_COMMAND_SIZE];
  uint32_t SystemHandle;
  uint32_t ProcessId;
} QVRM_REQUEST_HANDLE_PID;

/* "GetSystem": 28 bytes; 0 in a criterion means "any". */
typedef struct QVRM_REQUEST_GET_SYSTEM {
  char Command[QVRM_COMMAND_SIZE];
  uint32_t BoardType;
  uint32_t ChannelCount;
  uint32_t SampleBits;
  uint32_t ProcessId;
  uint16_t SystemIndex; /* 1-based */
} QVRM_REQUEST_GET_SYSTEM;

/* Every command but the three below: 4 bytes. */
typedef struct QVRM_REPLY {
  int32_t Result;
} QVRM_REPLY;

/* "GetSystem": 8 bytes; SystemHandle 0 when none was locked. */
typedef struct QVRM_REPLY_HANDLE {
  int32_t Result;
  uint32_t SystemHandle;
} QVRM_REPLY_HANDLE;

/* "GetInfo": 92 bytes. */
typedef struct QVRM_REPLY_INFO {
  int32_t Result;
  QVSYSTEMINFO Info;
} QVRM_REPLY_INFO;

/* "GetHState", "GetState": 1068 bytes. */
typedef struct QVRM_REPLY_STATE {
  int32_t Result;
  QVRM_SYSTEM_STATE State;
} QVRM_REPLY_STATE;

#pragma pack(pop)

/* ---- System handles -------------------------------------------------------------------------- */

/* A system handle is (position + 11) | QVRM_HANDLE_BOARD, or | QVRM_HANDLE_EMULATED for a
 * system of the emulation library (driver handle 0x1234xxxx); position is the system's 0-based
 * place in the dispatcher's list at the enumeration that recorded it. */
#define QVRM_HANDLE_BOARD 0x20000u
#define QVRM_HANDLE_EMULATED 0x60000u
#define QVRM_HANDLE_FIRST_INDEX 11u

/* ---- Client library exports ------------------------------------------------------------------ */
/* Results are the service's (see the command words); when the service cannot be reached within
 * 3000 ms, QV_E_RM_COMMUNICATION (QvRmInitialize: QV_E_RM_FAILURE). A reply that cannot be read
 * gives 0 with the out-data zeroed. Every call before the first QvRmInitialize or
 * QvRmReInitialize of the process fails: QvRmFreeSystem at once, the others after 3000 ms. */

/* "Init": the number of systems, or an error (QV_E_NO_SYSTEM when there is none). */
QV_API QV_STATUS QvRmInitialize(void);
/* "GetAvail": systems no process has locked. */
QV_API QV_STATUS QvRmGetAvailableSystems(void);
/* "Free": 1 freed, 0 it was not locked, QV_E_INVALID_HANDLE, QV_E_HANDLE_LOCKED (another live
 * process owns it). */
QV_API QV_STATUS QvRmFreeSystem(uint32_t systemHandle);
/* "Valid": 1 free or locked by this process, QV_E_HANDLE_LOCKED, QV_E_INVALID_HANDLE. */
QV_API QV_STATUS QvRmIsSystemHandleValid(uint32_t systemHandle);
/* "Refresh": frees the systems of ended processes; 1. */
QV_API QV_STATUS QvRmRefreshAllSystemHandles(void);
/* "GetSystem": locks the free system at the lowest place that matches (0: any) to this process;
 * 1 and *systemHandle, or QV_E_NO_MATCHING_SYSTEM (*systemHandle untouched). NULL handle:
 * QV_E_NULL_POINTER, nothing sent. */
QV_API QV_STATUS QvRmGetSystem(uint32_t boardType, uint32_t channelCount, uint32_t sampleBits,
                               uint32_t* systemHandle, int16_t systemIndex);
/* "Lock": 1, QV_E_HANDLE_LOCKED, QV_E_INVALID_HANDLE. */
QV_API QV_STATUS QvRmLockSystem(uint32_t systemHandle);
/* "GetInfo": 1 and the record, or QV_E_INVALID_HANDLE. NULL info: QV_E_NULL_POINTER. */
QV_API QV_STATUS QvRmGetSystemInfo(uint32_t systemHandle, QVSYSTEMINFO* info);
/* "GetCount": the number of systems of the last enumeration. */
QV_API QV_STATUS QvRmGetNumberOfSystems(void);
/* "GetState": index 1 to the number of systems (0 gives 1 and a record of zeros), else
 * QV_E_NO_MATCHING_SYSTEM. NULL state: QV_E_NULL_POINTER, nothing sent. */
QV_API QV_STATUS QvRmGetSystemStateByIndex(uint16_t systemIndex, QVRM_SYSTEM_STATE* state);
/* "GetHState": 1 and the record, or QV_E_INVALID_HANDLE. NULL state: QV_E_NULL_POINTER. */
QV_API QV_STATUS QvRmGetSystemStateByHandle(uint32_t systemHandle, QVRM_SYSTEM_STATE* state);
/* "ReSet": enumerates again with mode; as QvRmInitialize, but QV_E_RM_COMMUNICATION when the
 * service cannot be reached. */
QV_API QV_STATUS QvRmReInitialize(uint16_t mode);

/* ---- Layout checks --------------------------------------------------------------------------- */

QV_ASSERT_SIZE(QVRM_SYSTEM_STATE, 1064);
QV_ASSERT_OFFSET(QVRM_SYSTEM_STATE, BoardType, 32);
QV_ASSERT_OFFSET(QVRM_SYSTEM_STATE, BoardCount, 36);
QV_ASSERT_OFFSET(QVRM_SYSTEM_STATE, ChannelCount, 40);
QV_ASSERT_OFFSET(QVRM_SYSTEM_STATE, MaxMemory, 48);
QV_ASSERT_OFFSET(QVRM_SYSTEM_STATE, SampleBits, 56);
QV_ASSERT_OFFSET(QVRM_SYSTEM_STATE, SystemHandle, 60);
QV_ASSERT_OFFSET(QVRM_SYSTEM_STATE, SerialNumbers, 64);
QV_ASSERT_OFFSET(QVRM_SYSTEM_STATE, Locked, 576);
QV_ASSERT_OFFSET(QVRM_SYSTEM_STATE, LockedHours, 580);
QV_ASSERT_OFFSET(QVRM_SYSTEM_STATE, LockedMinutes, 584);
QV_ASSERT_OFFSET(QVRM_SYSTEM_STATE, LockedSeconds, 588);
QV_ASSERT_OFFSET(QVRM_SYSTEM_STATE, LockedMilliseconds, 592);
QV_ASSERT_OFFSET(QVRM_SYSTEM_STATE, OwnerProcessId, 596);
QV_ASSERT_OFFSET(QVRM_SYSTEM_STATE, OwnerPath, 600);
QV_ASSERT_OFFSET(QVRM_SYSTEM_STATE, VersionInfo, 856);
QV_ASSERT_OFFSET(QVRM_SYSTEM_STATE, Reserved2, 892);
QV_ASSERT_OFFSET(QVRM_SYSTEM_STATE, BoardParams, 896);
QV_ASSERT_OFFSET(QVRM_SYSTEM_STATE, BaseBoardVersion, 1056);
QV_ASSERT_OFFSET(QVRM_SYSTEM_STATE, AddonVersion, 1060);

QV_ASSERT_SIZE(QVRM_REQUEST, 10);
QV_ASSERT_SIZE(QVRM_REQUEST_WORD, 12);
QV_ASSERT_SIZE(QVRM_REQUEST_HANDLE, 14);
QV_ASSERT_SIZE(QVRM_REQUEST_HANDLE_PID, 18);
QV_ASSERT_OFFSET(QVRM_REQUEST_HANDLE_PID, ProcessId, 14);
QV_ASSERT_SIZE(QVRM_REQUEST_GET_SYSTEM, 28);
QV_ASSERT_OFFSET(QVRM_REQUEST_GET_SYSTEM, ChannelCount, 14);
QV_ASSERT_OFFSET(QVRM_REQUEST_GET_SYSTEM, SampleBits, 18);
QV_ASSERT_OFFSET(QVRM_REQUEST_GET_SYSTEM, ProcessId, 22);
QV_ASSERT_OFFSET(QVRM_REQUEST_GET_SYSTEM, SystemIndex, 26);
QV_ASSERT_SIZE(QVRM_REPLY, 4);
QV_ASSERT_SIZE(QVRM_REPLY_HANDLE, 8);
QV_ASSERT_SIZE(QVRM_REPLY_INFO, 92);
QV_ASSERT_SIZE(QVRM_REPLY_STATE, 1068);

#ifdef __cplusplus
}
#endif

#endif
