// The Windows base vocabulary of the registry, event-log and service calls: integer types, BOOL and
// FILETIME. Their error codes and texts are those of QvError.h, whose per-thread last error they
// leave behind, as the Windows API does.
#pragma once

#include <cstdint>
#include <string>

#include "QvError.h"

namespace qv::os {

using BYTE = uint8_t;
using WORD = uint16_t;
using DWORD = uint32_t;
using QWORD = uint64_t;
using LONG = int32_t;
using BOOL = int32_t;
using LSTATUS = LONG;

inline constexpr BOOL TRUE = 1;
inline constexpr BOOL FALSE = 0;

// 100-nanosecond intervals since 1 January 1601 (UTC).
struct FILETIME {
  DWORD dwLowDateTime;
  DWORD dwHighDateTime;
};

// Seconds since 1970 as a FILETIME.
FILETIME FileTimeFromUnix(int64_t seconds, int64_t nanoseconds = 0);

}  // namespace qv::os
