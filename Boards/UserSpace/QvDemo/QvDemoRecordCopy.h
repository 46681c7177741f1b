// Copies of stored records over a caller's record whose size word says how much to copy.
#pragma once

#include <algorithm>
#include <cstring>

#include "QvStatus.h"

namespace qv::demo {

// Zeroes a caller's record over its stated size, never beyond the full record: a size word that
// is too large must not make us write past it. Result: QV_E_STRUCT_SIZE.
template <class T>
QV_STATUS ZeroRecord(T& dest) {
  std::memset(&dest, 0, std::min<size_t>(dest.Size, sizeof(T)));
  return QV_E_STRUCT_SIZE;
}

// Copies as many bytes of a stored record over the caller's as the caller's size word says (1 to
// the full record; the copy includes the stored size word); otherwise zeroes the caller's record
// and fails.
template <class T>
QV_STATUS CopyBySizeField(T& dest, const T& source) {
  if (dest.Size < 1 || dest.Size > sizeof(T)) return ZeroRecord(dest);
  std::memcpy(&dest, &source, dest.Size);
  return QV_STATUS_SUCCESS;
}

}  // namespace qv::demo
