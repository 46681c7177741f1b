// NTSTATUS: the result of kernel-mode operations and of every I/O request, as the kernel host
// reports it to user mode. Bits 30-31 are the severity (0 success, 1 informational, 2 warning,
// 3 error); a value >= 0 is a success.
#pragma once

#include <cstdint>

namespace qv::os {

using NTSTATUS = int32_t;

// Tests the sign only, so warnings fail as well as errors: STATUS_BUFFER_OVERFLOW (0x80000005) is
// negative and gives false. STATUS_PENDING (0x103) is positive and gives true, so a caller that
// must tell a finished request from a pending one has to compare with STATUS_PENDING itself.
constexpr bool NT_SUCCESS(NTSTATUS status) { return status >= 0; }
// The cast makes the shift bring in zeros instead of copies of the sign bit; a signed shift would
// give -1 for an error and never equal 3. 0xC0000001 >> 30 is 3, an error, while 0x80000005 >> 30
// is 2, so a warning is neither NT_SUCCESS nor NT_ERROR.
constexpr bool NT_ERROR(NTSTATUS status) { return (static_cast<uint32_t>(status) >> 30) == 3; }

inline constexpr NTSTATUS STATUS_SUCCESS = 0;
// Has severity 0 and so counts as a success, although the request has no final result yet.
inline constexpr NTSTATUS STATUS_PENDING = 0x00000103;
// The only warning in this list. The literal is above INT32_MAX, so the cast is what turns it into
// the negative number with the same 32 bits; the error codes below need it for the same reason.
inline constexpr NTSTATUS STATUS_BUFFER_OVERFLOW = static_cast<NTSTATUS>(0x80000005);
inline constexpr NTSTATUS STATUS_UNSUCCESSFUL = static_cast<NTSTATUS>(0xC0000001);
inline constexpr NTSTATUS STATUS_NOT_IMPLEMENTED = static_cast<NTSTATUS>(0xC0000002);
inline constexpr NTSTATUS STATUS_ACCESS_VIOLATION = static_cast<NTSTATUS>(0xC0000005);
inline constexpr NTSTATUS STATUS_INVALID_HANDLE = static_cast<NTSTATUS>(0xC0000008);
inline constexpr NTSTATUS STATUS_INVALID_PARAMETER = static_cast<NTSTATUS>(0xC000000D);
inline constexpr NTSTATUS STATUS_NO_SUCH_DEVICE = static_cast<NTSTATUS>(0xC000000E);
inline constexpr NTSTATUS STATUS_INVALID_DEVICE_REQUEST = static_cast<NTSTATUS>(0xC0000010);
inline constexpr NTSTATUS STATUS_NO_MEMORY = static_cast<NTSTATUS>(0xC0000017);
inline constexpr NTSTATUS STATUS_ACCESS_DENIED = static_cast<NTSTATUS>(0xC0000022);
inline constexpr NTSTATUS STATUS_BUFFER_TOO_SMALL = static_cast<NTSTATUS>(0xC0000023);
inline constexpr NTSTATUS STATUS_OBJECT_TYPE_MISMATCH = static_cast<NTSTATUS>(0xC0000024);
inline constexpr NTSTATUS STATUS_OBJECT_NAME_INVALID = static_cast<NTSTATUS>(0xC0000033);
inline constexpr NTSTATUS STATUS_OBJECT_NAME_NOT_FOUND = static_cast<NTSTATUS>(0xC0000034);
inline constexpr NTSTATUS STATUS_OBJECT_NAME_COLLISION = static_cast<NTSTATUS>(0xC0000035);
inline constexpr NTSTATUS STATUS_OBJECT_PATH_NOT_FOUND = static_cast<NTSTATUS>(0xC000003A);
inline constexpr NTSTATUS STATUS_DELETE_PENDING = static_cast<NTSTATUS>(0xC0000056);
inline constexpr NTSTATUS STATUS_INSUFFICIENT_RESOURCES = static_cast<NTSTATUS>(0xC000009A);
inline constexpr NTSTATUS STATUS_WORKING_SET_QUOTA = static_cast<NTSTATUS>(0xC00000A1);
inline constexpr NTSTATUS STATUS_IO_TIMEOUT = static_cast<NTSTATUS>(0xC00000B5);
inline constexpr NTSTATUS STATUS_NOT_SUPPORTED = static_cast<NTSTATUS>(0xC00000BB);
inline constexpr NTSTATUS STATUS_INTERNAL_ERROR = static_cast<NTSTATUS>(0xC00000E5);
inline constexpr NTSTATUS STATUS_CANCELLED = static_cast<NTSTATUS>(0xC0000120);
inline constexpr NTSTATUS STATUS_INVALID_DEVICE_STATE = static_cast<NTSTATUS>(0xC0000184);
inline constexpr NTSTATUS STATUS_DEVICE_NOT_CONNECTED = static_cast<NTSTATUS>(0xC000009D);
inline constexpr NTSTATUS STATUS_DEVICE_DOES_NOT_EXIST = static_cast<NTSTATUS>(0xC00000C0);
inline constexpr NTSTATUS STATUS_INVALID_USER_BUFFER = static_cast<NTSTATUS>(0xC00000E8);
inline constexpr NTSTATUS STATUS_ASSERTION_FAILURE = static_cast<NTSTATUS>(0xC0000420);

// The Windows system error code a status turns into in user mode (ERROR_MR_MID_NOT_FOUND, 317,
// for a status without one).
uint32_t Win32ErrorFromNtStatus(NTSTATUS status);

}  // namespace qv::os
