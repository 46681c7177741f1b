/*
 * Maps board types to fixed properties by range tests and fits a requested record into one
 * channel's memory. The lookups keep no state and have a fallback for unlisted types. CoerceDepth
 * combines the granularity with the mode's shift, settles the depth first and leaves the
 * pretrigger what remains.
 */
#include "QvTestBoardRules.h"

#include <algorithm>

namespace qv::qvtest {

namespace {

bool InRange(uint32_t v, uint32_t lo, uint32_t hi) { return v >= lo && v <= hi; }

constexpr int64_t kMaxTransferBytes = 0x40000000;

}  // namespace

bool IsOlderGeneration(uint32_t boardType) {
  switch (boardType) {
    case 0x8000: case 0x8002: case 0x8007: case 0x8009: case 0x800B: case 0x800C:
      return true;
    default:
      return InRange(boardType, 1, 12);
  }
}

uint32_t ImplicitOptions(uint32_t boardType) {
  if (InRange(boardType, 13, 16) || InRange(boardType, 64, 201) || InRange(boardType, 256, 258) ||
      InRange(boardType, 2049, 2053)) {
    return 0x10400801;
  }
  return boardType == 2 ? kOptionPretriggerMemory : 0;
}

int64_t DepthGranularity(uint32_t boardType) {
  if (boardType == 2) return 128;
  if (InRange(boardType, 13, 16) || InRange(boardType, 64, 201) || InRange(boardType, 2049, 2053)) return 2;
  return 64;
}

int MemoryShiftForModeMask(uint32_t modeMask) {
  // The highest bit wins, so a mask of 3 gives 1, whereas MemoryShiftForMode wants an exact value
  // and gives 3 for it.
  if (modeMask & 8) return 3;
  if (modeMask & 4) return 2;
  if (modeMask & 2) return 1;
  if (modeMask & 1) return 0;
  return 3;
}

int MemoryShiftForMode(uint32_t mode) {
  switch (mode & 0xF) {
    case 1: return 0;
    case 2: return 1;
    case 4: return 2;
    default: return 3;
  }
}

DepthResult CoerceDepth(const DepthContext& c, int64_t depth, int64_t pretrigger, uint32_t recordsRequested) {
  const bool single = (c.mode & 0xF) == 1;
  const bool severalSegments = c.segmentCount > 1;
  const int64_t perChannel = std::max<int64_t>(c.maxMemory, 0) >> MemoryShiftForMode(c.mode);
  int64_t g = DepthGranularity(c.boardType);
  if (single) g *= 2;
  if (severalSegments) g *= 2;
  const bool fixedPretrigger = c.boardType == 7 && severalSegments;
  if (fixedPretrigger) {
    const int64_t fixed = single ? 64 : 32;
    pretrigger = pretrigger >= fixed ? fixed : 0;
  }
  const int64_t limit = kMaxTransferBytes / std::max<uint32_t>(c.sampleSize, 1);
  depth = std::min(depth, limit);
  depth = std::min(depth, perChannel - 4 * g);
  // The floor follows both caps and so wins over them; 2 * g is a multiple of g, so the rounding
  // below cannot undo it.
  depth = std::max(depth, 2 * g);
  depth -= depth % g;

  uint32_t records = 1;
  if (severalSegments) {
    if (c.boardType == 1) depth = std::max<int64_t>(depth, 512);
    records = static_cast<uint32_t>(std::clamp<int64_t>(perChannel / depth, 1, std::max<uint32_t>(recordsRequested, 1)));
  }
  if (depth + pretrigger > limit) pretrigger = limit - depth;
  // With 65536 samples per channel, g = 128 and one segment, a requested depth of 100000 becomes
  // 65024, which leaves at most 256 samples of pretrigger.
  if (depth + pretrigger > perChannel - 2 * g) pretrigger = perChannel - 2 * g - depth;
  // The fixed 64 or 32 samples are smaller than g here, so rounding would turn them into 0.
  if (!fixedPretrigger) pretrigger -= pretrigger % g;
  return {depth, pretrigger, perChannel, records};
}

}  // namespace qv::qvtest
