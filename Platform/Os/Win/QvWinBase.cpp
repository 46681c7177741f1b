/*
 * Converts Unix time to a FILETIME by scaling, shifting the epoch and splitting into 32-bit
 * halves.
 */
#include "QvWinBase.h"

namespace qv::os {

FILETIME FileTimeFromUnix(int64_t seconds, int64_t nanoseconds) {
  constexpr uint64_t kEpochDelta = 116444736000000000ULL;  // 1601-01-01 to 1970-01-01 in 100 ns
  // Negative seconds work through unsigned wrap-around: -1 gives kEpochDelta - 10000000.
  // Nanoseconds below 100 are dropped.
  uint64_t t = kEpochDelta + static_cast<uint64_t>(seconds) * 10000000ULL +
               static_cast<uint64_t>(nanoseconds / 100);
  return FILETIME{static_cast<DWORD>(t), static_cast<DWORD>(t >> 32)};
}

}  // namespace qv::os
