// What the program knows about board types and acquisition geometry: the older generation, the
// option bits every board of a type has, the depth granularity, the memory per channel and the
// depth coercion of the acquisition dialog.
#pragma once

#include <cstdint>

namespace qv::qvtest {

// Option bits tested by the program (OR-ed from the system's option word and the board type's).
inline constexpr uint32_t kOptionMultipleRecords = 0x1;
inline constexpr uint32_t kOptionExternalClock = 0x800;
inline constexpr uint32_t kOptionPretriggerMemory = 0x400000;

// Board types 1 to 12, 0x8000, 0x8002, 0x8007, 0x8009, 0x800B and 0x800C.
bool IsOlderGeneration(uint32_t boardType);
// The option bits a board type has whatever its option word says.
uint32_t ImplicitOptions(uint32_t boardType);
// The depth granularity in samples before the mode's doublings.
int64_t DepthGranularity(uint32_t boardType);
// Bits to shift the memory right for a channel mask: 3 octal, 2 quad, 1 dual, 0 single, 3 none.
// mask is the acquisition-mode capability mask; the most-channel mode it offers counts.
int MemoryShiftForModeMask(uint32_t modeMask);
// The same for one acquisition mode (mode & 0xF: 1 single 0, 2 dual 1, 4 quad 2, else 3).
int MemoryShiftForMode(uint32_t mode);

// What depth coercion needs of the system and the acquisition.
struct DepthContext {
  uint32_t boardType = 0;
  int64_t maxMemory = 0;   // samples
  uint32_t mode = 1;       // acquisition mode word
  uint32_t segmentCount = 1;
  uint32_t sampleSize = 1; // bytes; 0 counts as 1
};

struct DepthResult {
  int64_t depth;
  int64_t pretrigger;
  int64_t perChannelMemory;  // P of the current mode
  // Records the display may show: P / depth when several segments (capped by the records asked
  // for), 1 otherwise.
  uint32_t recordsToShow;
};

DepthResult CoerceDepth(const DepthContext& context, int64_t depth, int64_t pretrigger,
                        uint32_t recordsRequested);

}  // namespace qv::qvtest
