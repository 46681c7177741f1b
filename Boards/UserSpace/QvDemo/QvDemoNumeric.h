// Arithmetic on values that come from callers and the registry: no overflow, no undefined
// double-to-integer conversion, no NaN reaching an integer.
#pragma once

#include <cmath>
#include <cstdint>
#include <limits>
#include <optional>

namespace qv::demo {

// Truncates toward zero into T; out-of-range values saturate, NaN gives 0.
template <class T>
T SaturatingTrunc(double value) {
  if (std::isnan(value)) return 0;
  constexpr double lo = static_cast<double>(std::numeric_limits<T>::min());
  // The largest double below max + 1 is exact for every integer type up to 64 bits.
  constexpr double hiExclusive = static_cast<double>(std::numeric_limits<T>::max()) + 1.0;
  if (value <= lo) return std::numeric_limits<T>::min();
  if (value >= hiExclusive) return std::numeric_limits<T>::max();
  return static_cast<T>(value);
}

inline int64_t SatAdd(int64_t a, int64_t b) {
  int64_t r;
  if (__builtin_add_overflow(a, b, &r)) return b > 0 ? INT64_MAX : INT64_MIN;
  return r;
}

inline int64_t SatSub(int64_t a, int64_t b) {
  int64_t r;
  if (__builtin_sub_overflow(a, b, &r)) return b < 0 ? INT64_MAX : INT64_MIN;
  return r;
}

// a * b in 64 bits, or nothing when it overflows.
inline std::optional<uint64_t> CheckedMul(uint64_t a, uint64_t b) {
  uint64_t r;
  if (__builtin_mul_overflow(a, b, &r)) return std::nullopt;
  return r;
}

// Bytes of an array record: 4 + count * rowSize, always representable in 64 bits.
inline uint64_t ArrayBytes(uint32_t count, uint32_t rowSize) {
  return 4u + static_cast<uint64_t>(count) * rowSize;
}

}  // namespace qv::demo
