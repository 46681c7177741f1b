// Synthetic raw capture buffers: a capture-geometry header and board memory whose every data slot
// holds the code of its board, segment and slot, and whose tails carry chosen trigger-address
// words and a time stamp.
#pragma once

#include <cstdint>
#include <cstring>
#include <vector>

#include "QvArbor.h"

namespace qv::fs::test {

// A sample's code: the low SampleSize bytes of it are stored in the slot.
inline uint32_t SampleCode(uint32_t board, uint32_t segment, uint32_t slot) {
  return board << 24 | segment << 16 | slot;
}
// The time stamp a board's segment tail holds (before the shift by 4).
inline int64_t TailTimeStamp(uint32_t board, uint32_t segment) { return -int64_t(board * 1000 + segment); }

struct RawLayout {
  uint32_t boardType = 13;
  uint32_t mode = 1;  // single channel
  uint16_t channelStep = 1;
  uint32_t firstSegment = 1;
  uint32_t lastSegment = 1;
  uint32_t boards = 1;
  uint32_t channelsPerBoard = 1;
  uint32_t samplesPerGroup = 1;
  uint32_t sampleSize = 4;
  uint16_t resolution = 0;
  uint16_t tailSlots = 16;
  uint32_t addressFormat = 0;
  uint16_t timeStampBoard = 1;
  uint32_t startOffset = 0;
  int64_t depth = 64;
  int64_t segmentSize = 64;
  int64_t triggerDelay = 0;
  int64_t triggerHoldoff = 0;
  int64_t positionBase = 64;
  int64_t circularSlots = 64;
  int64_t dataSlots = 64;
  uint32_t wordY[2] = {0x30, 0x30};  // per board (boards 1 and 2); the trigger sits at slot 0
  uint32_t wordZ = 0;

  // Leaves the trigger position out: the copy starts at the first data slot.
  RawLayout& NoTriggerPosition() {
    positionBase = int64_t{1} << 32;
    return *this;
  }
};

inline QVDRV_CAPTURE_GEOMETRY Geometry(const RawLayout& l) {
  QVDRV_CAPTURE_GEOMETRY g{};
  g.Size = sizeof g;
  g.BoardType = l.boardType;
  g.Mode = l.mode;
  g.ChannelStep = l.channelStep;
  g.FirstSegment = l.firstSegment;
  g.LastSegment = l.lastSegment;
  g.BoardCount = l.boards;
  g.ChannelsPerBoard = l.channelsPerBoard;
  g.SamplesPerGroup = l.samplesPerGroup;
  g.SampleSize = l.sampleSize;
  g.Decimation = l.resolution;
  g.TailSlots = l.tailSlots;
  g.TriggerAddressFormat = l.addressFormat;
  g.TimeStampBoard = l.timeStampBoard;
  g.StartPositionOffset = l.startOffset;
  g.Depth = l.depth;
  g.SegmentSize = l.segmentSize;
  g.TriggerDelay = l.triggerDelay;
  g.TriggerHoldoff = l.triggerHoldoff;
  g.TriggerPositionBase = l.positionBase;
  g.CircularSlots = l.circularSlots;
  g.SlotsPerSegment = l.dataSlots + l.tailSlots;
  return g;
}

inline std::vector<uint8_t> BuildRawBuffer(const RawLayout& l) {
  QVDRV_CAPTURE_GEOMETRY g = Geometry(l);
  const uint64_t segments = l.lastSegment - l.firstSegment + 1;
  const uint64_t slots = static_cast<uint64_t>(g.SlotsPerSegment);
  g.NeededSize = sizeof g + uint64_t{l.boards} * l.sampleSize * segments * slots;
  std::vector<uint8_t> raw(g.NeededSize);
  std::memcpy(raw.data(), &g, sizeof g);
  uint8_t* at = raw.data() + sizeof g;
  for (uint32_t board = 1; board <= l.boards; ++board) {
    for (uint32_t segment = l.firstSegment; segment <= l.lastSegment; ++segment) {
      uint8_t* data = at;
      for (uint64_t slot = 0; slot < slots; ++slot, at += l.sampleSize) {
        const uint32_t code = SampleCode(board, segment, static_cast<uint32_t>(slot));
        std::memcpy(at, &code, l.sampleSize < 4 ? l.sampleSize : 4);
      }
      if (l.tailSlots * l.sampleSize < 16) continue;
      uint8_t* tail = data + l.dataSlots * l.sampleSize;
      const int64_t stamp = static_cast<int64_t>(static_cast<uint64_t>(TailTimeStamp(board, segment)) << 4);
      std::memcpy(tail, &stamp, 8);
      std::memcpy(tail + 8, &l.wordZ, 4);
      std::memcpy(tail + 12, &l.wordY[board > 1 ? 1 : 0], 4);
    }
  }
  return raw;
}

}  // namespace qv::fs::test
