// Fuzz target: the raw-buffer header and the extraction behind it.
//
// Input: a flag byte, the call's arguments (u32 segment, u16 channel, i64 start, i64 length), then
// the raw buffer. With flag bit 0 the buffer is rebuilt at the size its header asks for (the
// input's data repeated), so that the extraction itself runs and not only the size check.
#include <algorithm>
#include <cstdint>
#include <cstring>
#include <vector>

#include "QvArbor.h"
#include "QvRawBuffer.h"

namespace {

constexpr size_t kArgumentBytes = 1 + 4 + 2 + 8 + 8;
constexpr uint64_t kLargestBuffer = 1 << 20;

template <class T>
T Take(const uint8_t*& at) {
  T value;
  std::memcpy(&value, at, sizeof value);
  at += sizeof value;
  return value;
}

// The size the header asks for, or 0 when it is too large to build.
uint64_t RequestedSize(const QVDRV_CAPTURE_GEOMETRY& g) {
  if (g.LastSegment < g.FirstSegment || g.SlotsPerSegment <= 0) return 0;
  unsigned __int128 size = g.BoardCount;
  size *= g.SampleSize;
  size *= uint64_t{g.LastSegment} - g.FirstSegment + 1;
  size *= static_cast<uint64_t>(g.SlotsPerSegment);
  size += sizeof g;
  return size <= kLargestBuffer ? static_cast<uint64_t>(size) : 0;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < kArgumentBytes) return 0;
  const uint8_t* at = data;
  const auto flags = Take<uint8_t>(at);
  const auto segment = Take<uint32_t>(at);
  const auto channel = Take<uint16_t>(at);
  const auto start = Take<int64_t>(at);
  const auto length = Take<int64_t>(at);
  std::vector<uint8_t> raw(at, data + size);

  if ((flags & 1) && raw.size() >= sizeof(QVDRV_CAPTURE_GEOMETRY)) {
    QVDRV_CAPTURE_GEOMETRY g;
    std::memcpy(&g, raw.data(), sizeof g);
    if (const uint64_t requested = RequestedSize(g)) {
      const std::vector<uint8_t> pattern(raw.begin() + sizeof g, raw.end());
      raw.resize(requested);
      for (size_t i = sizeof g, k = 0; i < raw.size() && !pattern.empty(); ++i, k = (k + 1) % pattern.size())
        raw[i] = pattern[k];
    }
  }

  // The output can never need more than the buffer holds; bytes beyond the reported copy must
  // stay untouched.
  std::vector<uint8_t> output(raw.size(), 0xA5);
  int64_t timeStamp = 0, actualStart = 0, actualLength = 0;
  const QV_STATUS status =
      qv::fs::RetrieveChannel(raw.data(), raw.size(), segment, channel, start, length, output.data(),
                              &timeStamp, &actualStart, &actualLength);
  QVDRV_CAPTURE_GEOMETRY g{};
  if (!raw.empty()) std::memcpy(&g, raw.data(), std::min(raw.size(), sizeof g));
  uint64_t copied = 0;
  if (status > 0) {
    if (actualLength <= 0 || actualLength > length) __builtin_trap();
    copied = static_cast<uint64_t>(actualLength) * g.SampleSize;
    if (copied > output.size()) __builtin_trap();
  }
  for (size_t i = copied; i < output.size(); ++i)
    if (output[i] != 0xA5) __builtin_trap();
  return 0;
}
