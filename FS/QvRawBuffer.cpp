// QvRetrieveChannelFromRawBuffer: one channel and segment out of a raw capture buffer.
//
// Each segment of a board's memory is circular; the trigger position is rebuilt from the
// trigger-address words in the segment's tail, and the channel's samples are copied from there in
// time order, wrapping at the end of the segment's data. Every field of the header that steers a
// read is checked against the buffer before the first byte of data is touched.
#include <algorithm>
#include <cstring>

#include "QvArbor.h"
#include "QvFs.h"
#include "QvGuard.h"
#include "QvRawBuffer.h"

namespace qv::fs {
namespace {

constexpr uint32_t kFirstBoardType = 13;
constexpr uint32_t kLastBoardType = 16;
constexpr uint32_t kModeSingle = 0x1;
constexpr uint32_t kModeDual = 0x2;
constexpr uint32_t kBoardTypeTimeStampTail = 15;  // takes its trigger words from the time-stamp board
constexpr uint64_t kTailBytes = 16;               // time stamp, Z and Y

template <class T>
T Load(const uint8_t* at) {
  T value;
  std::memcpy(&value, at, sizeof value);
  return value;
}

int32_t High32(int64_t value) { return static_cast<int32_t>(static_cast<uint64_t>(value) >> 32); }

// The part of the header that shapes the data, checked for consistency (QV_E_INVALID_PARAMETER).
QV_STATUS CheckLayout(const QVDRV_CAPTURE_GEOMETRY& g) {
  const bool layoutSound =
      g.ChannelStep != 0 && g.ChannelsPerBoard != 0 && g.SampleSize != 0 &&
      g.TimeStampBoard >= 1 && g.TimeStampBoard <= g.BoardCount &&
      uint64_t{g.TailSlots} * g.SampleSize >= kTailBytes && g.SlotsPerSegment > g.TailSlots;
  if (!layoutSound) return QV_E_INVALID_PARAMETER;
  // Two channels in pairs take four slots per step; a pair never straddles the end of the data.
  const int64_t dataSlots = g.SlotsPerSegment - g.TailSlots;
  if (g.SamplesPerGroup != 1 && dataSlots % 4 != 0) return QV_E_INVALID_PARAMETER;
  return QV_STATUS_SUCCESS;
}

bool ChannelPresent(const QVDRV_CAPTURE_GEOMETRY& g, uint16_t channel) {
  const uint64_t channels = uint64_t{g.BoardCount} * g.ChannelsPerBoard;
  return channel >= 1 && channel <= channels && (channel - 1u) % g.ChannelStep == 0;
}

// Clamps [*start, *start + *length) to the segment's valid data, which ends at depth + delay and
// reaches back a segment, but no further than the trigger holdoff.
QV_STATUS ClampWindow(const QVDRV_CAPTURE_GEOMETRY& g, int64_t* start, int64_t* length) {
  int64_t end = 0, fromSegment = 0, fromHoldoff = 0;
  if (__builtin_add_overflow(g.Depth, g.TriggerDelay, &end) ||
      __builtin_sub_overflow(end, g.SegmentSize, &fromSegment) ||
      __builtin_sub_overflow(int64_t{0}, g.TriggerHoldoff, &fromHoldoff))
    return QV_E_INVALID_PARAMETER;
  if (*start >= end) return QV_E_START_ADDRESS;
  const int64_t minimum = fromSegment > fromHoldoff ? fromSegment : fromHoldoff;
  if (minimum >= end) return QV_E_INVALID_PARAMETER;  // the header leaves no data at all
  if (*length <= 0) return QV_E_LENGTH;
  if (*start < minimum) *start = minimum;
  int64_t available = 0;
  if (!__builtin_sub_overflow(end, *start, &available) && *length > available) *length = available;
  return QV_STATUS_SUCCESS;
}

// Copies pairs of samples, one pair per four slots from *slot, wrapping at the end of the data
// (a whole number of four-slot groups); *slot and *output end behind the last pair. kSize is the
// sample size, or 0 for the size given at run time.
template <size_t kSize>
void CopyPairs(const uint8_t* data, uint64_t dataSlots, uint64_t sampleSize, uint64_t& slot,
               uint8_t*& output, uint64_t pairs) {
  const uint64_t size = kSize ? kSize : sampleSize;
  while (pairs) {
    const uint64_t run = std::min(pairs, (dataSlots - slot + 3) / 4);  // pairs before the end
    const uint8_t* from = data + size * slot;
    for (uint64_t i = 0; i < run; ++i, from += 4 * size, output += 2 * size) std::memcpy(output, from, 2 * size);
    slot += 4 * run;
    if (slot >= dataSlots) slot -= dataSlots;
    pairs -= run;
  }
}

}  // namespace

TriggerPosition RebuildTriggerPosition(uint32_t mode, uint16_t resolution, uint32_t positionBase,
                                       uint32_t circularSlots, uint32_t startPosition,
                                       uint32_t wordY, uint32_t wordZ) {
  const bool single = mode & kModeSingle;
  const uint32_t shift = (mode & kModeDual) ? 1 : 2;
  const uint32_t f = circularSlots >> shift;
  const uint32_t t = positionBase >> shift;
  const uint32_t g = t < f ? f - t : 0;

  uint32_t d = ((g << shift) + startPosition) % circularSlots;
  uint32_t sub = 0;
  if (single) {
    sub = d & 7;
    d >>= 1;
  } else {
    sub = d & 3;
  }

  const uint32_t resolutionA = resolution;
  bool bump = false;
  if (resolutionA >= 2) {
    uint32_t o = (((wordY & 0x0F) << 4) | ((wordY >> 4) & 0x0F)) >> 1;
    static constexpr uint32_t kSteps[] = {8192, 4096, 2048, 1024, 512, 256, 128};
    for (uint32_t i = 0; i < 7; ++i) {
      if (resolutionA >= kSteps[i]) {
        o <<= 7 - i;
        break;
      }
    }
    bump = o >= resolutionA / 2;
  }

  const uint32_t q = ((wordY >> 8) | wordZ) >> 1;
  const uint32_t adjustment = q < g / 2 ? f / 2 - g / 2 : 0u - g / 2;
  TriggerPosition position;
  position.row = (d / 4 + q + adjustment) % (f / 2);
  position.sub = sub + (bump ? 1 : 0);
  if (resolutionA < 2 && !(wordY & 0x10)) position.sub += 1;
  if (single && !(wordY & (resolutionA < 2 ? 0x20u : 0x10u))) position.sub += 2;
  if (wordY & 0x100) position.sub += single ? 4 : 2;
  return position;
}

QV_STATUS RetrieveChannel(const uint8_t* raw, uint64_t bufferSize, uint32_t segment,
                          uint16_t channel, int64_t start, int64_t length, uint8_t* output,
                          int64_t* timeStamp, int64_t* actualStart, int64_t* actualLength) {
  if (!raw || !output || !timeStamp || !actualStart || !actualLength) return QV_E_NULL_POINTER;
  *timeStamp = *actualStart = *actualLength = 0;
  if (bufferSize < sizeof(QVDRV_CAPTURE_GEOMETRY)) return QV_E_INVALID_POINTER;
  const auto g = Load<QVDRV_CAPTURE_GEOMETRY>(raw);

  if (g.BoardType < kFirstBoardType || g.BoardType > kLastBoardType) return QV_E_INVALID_FUNCTION;
  if (const QV_STATUS status = CheckLayout(g); status < 0) return status;
  if (!ChannelPresent(g, channel)) return QV_E_CHANNEL_INDEX;
  if (segment < g.FirstSegment || segment > g.LastSegment) return QV_E_SEGMENT;
  if (const QV_STATUS status = ClampWindow(g, &start, &length); status < 0) return status;
  *actualStart = start;
  *actualLength = length;

  // Slots, from here on: every product below is bounded by the buffer size once it matches.
  const uint64_t U = g.SampleSize;
  const uint64_t M = static_cast<uint64_t>(g.SlotsPerSegment);
  const uint64_t L = g.TailSlots;
  const uint64_t segments = uint64_t{g.LastSegment} - g.FirstSegment + 1;
  uint64_t expected = 0;
  if (__builtin_mul_overflow(uint64_t{g.BoardCount} * U, segments, &expected) ||
      __builtin_mul_overflow(expected, M, &expected) ||
      __builtin_add_overflow(expected, sizeof(QVDRV_CAPTURE_GEOMETRY), &expected) ||
      expected != bufferSize)
    return QV_E_INVALID_POINTER;

  const uint64_t dataSlots = M - L;
  const bool pairs = g.SamplesPerGroup != 1;
  if (static_cast<uint64_t>(length) > (pairs ? dataSlots / 2 : dataSlots)) return QV_E_LENGTH;

  const uint8_t* base = raw + sizeof(QVDRV_CAPTURE_GEOMETRY);
  const uint64_t segmentOffset = M * (segment - g.FirstSegment);
  const uint64_t boardSlots = segments * M;
  auto segmentData = [&](uint64_t board) { return base + U * (segmentOffset + boardSlots * (board - 1)); };

  const uint8_t* timeStampTail = segmentData(g.TimeStampBoard) + U * dataSlots;

  const uint64_t board = (channel - 1u) / g.ChannelsPerBoard + 1;
  const uint8_t* data = segmentData(board);
  const uint8_t* wordsTail = g.BoardType == kBoardTypeTimeStampTail ? timeStampTail : data + U * dataSlots;
  const uint32_t z = Load<uint32_t>(wordsTail + 8);
  const uint32_t y = Load<uint32_t>(wordsTail + 12);
  const uint32_t wideZ = g.TriggerAddressFormat ? (z >> 3) & 0x1F000000u : (z >> 4) & 0x0F000000u;

  TriggerPosition position{0, 0};
  if (High32(g.TriggerPositionBase) <= 0 && High32(g.CircularSlots) <= 0 && High32(g.TriggerDelay) <= 0) {
    const auto circular = static_cast<uint32_t>(g.CircularSlots);
    const uint32_t shift = (g.Mode & kModeDual) ? 1 : 2;
    if (circular == 0 || (circular >> shift) / 2 == 0) return QV_E_INVALID_PARAMETER;
    const auto startPosition = static_cast<uint32_t>(static_cast<uint64_t>(start) + g.StartPositionOffset);
    position = RebuildTriggerPosition(g.Mode, static_cast<uint16_t>(g.Decimation),
                                      static_cast<uint32_t>(g.TriggerPositionBase), circular,
                                      startPosition, y, wideZ);
  }

  // The first slot to copy, wrapped once into the data; a header whose trigger row lies beyond
  // even that is refused.
  uint64_t slot = uint64_t{position.row} * 8;
  if (pairs) slot += ((channel % 2 == 0) ? 2 : 0) + 4 * (position.sub / 2) + position.sub % 2;
  else slot += position.sub;
  if (slot >= dataSlots) slot -= dataSlots;
  if (slot >= dataSlots) return QV_E_INVALID_PARAMETER;

  *timeStamp = Load<int64_t>(timeStampTail) >> 4;
  const uint64_t dataBytes = U * dataSlots;
  if (!pairs) {
    const uint64_t bytes = U * static_cast<uint64_t>(length);
    const uint64_t first = std::min(bytes, dataBytes - U * slot);
    std::memcpy(output, data + U * slot, first);
    std::memcpy(output + first, data, bytes - first);
    return QV_STATUS_SUCCESS;
  }

  auto remaining = static_cast<uint64_t>(length);
  if (position.sub % 2) {  // the window begins on the second sample of a pair
    std::memcpy(output, data + U * slot, U);
    output += U;
    slot += 3;
    if (slot >= dataSlots) slot -= dataSlots;
    --remaining;
  }
  switch (U) {  // the common sample sizes get copies of a fixed size
    case 1: CopyPairs<1>(data, dataSlots, U, slot, output, remaining / 2); break;
    case 2: CopyPairs<2>(data, dataSlots, U, slot, output, remaining / 2); break;
    case 4: CopyPairs<4>(data, dataSlots, U, slot, output, remaining / 2); break;
    default: CopyPairs<0>(data, dataSlots, U, slot, output, remaining / 2); break;
  }
  if (remaining % 2) std::memcpy(output, data + U * slot, U);
  return QV_STATUS_SUCCESS;
}

}  // namespace qv::fs

QV_EXPORT QV_STATUS QvRetrieveChannelFromRawBuffer(const void* rawBuffer, uint64_t bufferSize,
                                                   uint32_t segment, uint16_t channel,
                                                   int64_t start, int64_t length, void* output,
                                                   int64_t* timeStamp, int64_t* actualStart,
                                                   int64_t* actualLength) {
  return qv::Guard([&] {
    return qv::fs::RetrieveChannel(static_cast<const uint8_t*>(rawBuffer), bufferSize, segment,
                                   channel, start, length, static_cast<uint8_t*>(output),
                                   timeStamp, actualStart, actualLength);
  });
}
