/*
 * Small stateless helpers: byte-buffer wrappers, modular ring arithmetic, a settling delay, an
 * in-place interleave and a range lookup. The ring window test keeps its latch in the caller's
 * flag.
 */
#include "QvRk300Utilities.h"

#include <algorithm>
#include <cstring>

#include "QvKernel.h"
#include "QvKernelHelpers.h"

namespace qv::kdrv::rk300 {

bool IsBufferZero(const void* bytes, size_t length) {
  const auto* p = static_cast<const uint8_t*>(bytes);
  return std::all_of(p, p + length, [](uint8_t b) { return b == 0; });
}

size_t CopyBytes(void* destination, const void* source, size_t count) {
  std::memmove(destination, source, count);
  return count;
}

void FillBytes(void* destination, uint8_t value, size_t count) { std::memset(destination, value, count); }

void ReadPortDwords(uint32_t port, uint32_t* destination, uint32_t count) {
  qv::kernel::ReadPortBufferUlong(port, destination, count);
}

// Forward steps from a to b; a 6, b 2, size 8 gives 4. size must not be zero.
uint32_t RingDistance(uint32_t a, uint32_t b, uint32_t size) { return (b + size - a) % size; }

bool IsInRingWindow(uint32_t pos, uint32_t start, uint32_t end, uint32_t size, bool* wrapped) {
  // Once a position has left the window, later calls return true until the caller clears the flag.
  // With start 6, end 2, size 8, pos 1 (3 steps of 4) passes; pos 5 (7 steps) sets the flag and
  // returns false.
  if (*wrapped) return true;
  const uint32_t distance = (pos + size - start) % size;
  if ((end + size - start) % size >= distance) return true;
  *wrapped = true;
  return false;
}

void SettleDelay(uint32_t value) {
  if (value == 0) return;
  constexpr uint32_t kLongestBusyWait = 200;
  const uint32_t w = (10 * value + 20) / 9;
  // 177 gives 198 and busy-waits; 178 gives 200 and sleeps.
  if (w < kLongestBusyWait) {
    PitDelay(w + 1);
  } else {
    qv::kernel::DelayExecution(-static_cast<int64_t>(w + 1) * 1000);
  }
}

void InterleaveWords(uint16_t* first, const uint16_t* second, uint32_t n) {
  // n counts the words of the result, so first needs room for n. Below 2, n / 2 - 1 would wrap
  // around.
  if (n < 2) return;
  // From the top down, so no sample is overwritten before it moved.
  for (uint32_t k = n / 2 - 1; k >= 1; --k) {
    first[2 * k] = first[k];
    first[2 * k + 1] = second[k];
  }
  first[1] = second[0];
}

uint32_t GetRangeIndex(uint32_t rangeMillivolts) {
  static constexpr uint32_t kRanges[] = {20000, 10000, 4000, 2000, 1000, 400, 200, 100};
  const auto* at = std::find(std::begin(kRanges), std::end(kRanges), rangeMillivolts);
  // An unlisted range gets index 3, the same as 2000.
  return at == std::end(kRanges) ? 3 : static_cast<uint32_t>(at - std::begin(kRanges));
}

}  // namespace qv::kdrv::rk300
