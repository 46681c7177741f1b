// Device handles: opening a device the kernel host publishes ("\\.\QvKarstDrv") and sending it
// I/O control requests, as the Windows user-mode API does, with its result rules:
// - a buffered request gets back the byte count the driver returned, copied into the output
//   buffer; a direct request's output is written in place;
// - on a handle opened with FILE_FLAG_OVERLAPPED, a request the driver leaves pending returns
//   FALSE with ERROR_IO_PENDING; its OVERLAPPED receives the status and byte count, and its event
//   is set, after the data is in place; GetOverlappedResult reads (or waits for) the outcome;
// - failures are Windows error codes (ERROR_INVALID_PARAMETER, ERROR_OPERATION_ABORTED, the
//   cannot-lock codes such as ERROR_NO_SYSTEM_RESOURCES, ERROR_NOACCESS for a buffer that cannot
//   be read or written).
// A device handle is closed with CloseHandle. Closing the last handle of an open (duplicates share
// it) runs the driver's cleanup and close before CloseHandle returns: the handle's pending requests
// are cancelled, and a device opened next sees the cleanup done. A kernel host that does not
// answer is waited for at most kDeviceCloseWait; one that has gone is not waited for. A process
// that ends with handles open has them cleaned up after it.
#pragma once

#include <chrono>
#include <cstdint>

#include "QvFileApi.h"
#include "QvHandle.h"
#include "QvIoControl.h"
#include "QvNtStatus.h"
#include "QvSync.h"
#include "QvWinBase.h"

namespace qv::os {

// Windows places the status in Internal and the byte count in InternalHigh.
struct OVERLAPPED {
  uintptr_t Internal;
  uintptr_t InternalHigh;
  uint32_t Offset;
  uint32_t OffsetHigh;
  HANDLE hEvent;
};

inline constexpr uint32_t GENERIC_READ = 0x80000000;
inline constexpr uint32_t GENERIC_WRITE = 0x40000000;
inline constexpr uint32_t FILE_SHARE_READ = 1;
inline constexpr uint32_t FILE_SHARE_WRITE = 2;
inline constexpr uint32_t OPEN_EXISTING = 3;
inline constexpr uint32_t FILE_FLAG_OVERLAPPED = 0x40000000;

// Error codes of device I/O beyond those of QvWinBase.h.
inline constexpr uint32_t ERROR_SEM_TIMEOUT = 121;
inline constexpr uint32_t ERROR_MR_MID_NOT_FOUND = 317;
inline constexpr uint32_t ERROR_INVALID_USER_BUFFER = 1784;
inline constexpr uint32_t ERROR_DEVICE_NOT_CONNECTED = 1167;
inline constexpr uint32_t ERROR_OPERATION_ABORTED = 995;
inline constexpr uint32_t ERROR_IO_INCOMPLETE = 996;
inline constexpr uint32_t ERROR_IO_PENDING = 997;
inline constexpr uint32_t ERROR_NOACCESS = 998;
inline constexpr uint32_t ERROR_NO_SYSTEM_RESOURCES = 1450;
inline constexpr uint32_t ERROR_WORKING_SET_QUOTA = 1453;

// The longest CloseHandle of a device handle waits for the kernel host to close it.
inline constexpr std::chrono::seconds kDeviceCloseWait{10};

// Opens a device by its Windows name "\\.\<name>" (a symbolic link the kernel host publishes).
// INVALID_HANDLE_VALUE with the last error set: ERROR_FILE_NOT_FOUND when no such device exists,
// ERROR_INVALID_NAME for any other kind of path, the driver's refusal of the open otherwise.
// Only OPEN_EXISTING is meaningful for a device; security attributes and templates are unused.
HANDLE CreateFile(const char* fileName, uint32_t desiredAccess, uint32_t shareMode, void* securityAttributes,
                  uint32_t creationDisposition, uint32_t flagsAndAttributes, HANDLE templateFile);

bool DeviceIoControl(HANDLE device, uint32_t ioControlCode, void* inBuffer, uint32_t inBufferSize, void* outBuffer,
                     uint32_t outBufferSize, uint32_t* bytesReturned, OVERLAPPED* overlapped);

// The outcome of an overlapped request: FALSE with ERROR_IO_INCOMPLETE while it runs and wait is
// false; with wait it blocks on the OVERLAPPED's event (or, without one, on the handle).
bool GetOverlappedResult(HANDLE device, OVERLAPPED* overlapped, uint32_t* bytesTransferred, bool wait);

// Cancels the requests the calling thread issued on the handle; they complete with
// ERROR_OPERATION_ABORTED when their driver lets them go.
bool CancelIo(HANDLE device);

}  // namespace qv::os
