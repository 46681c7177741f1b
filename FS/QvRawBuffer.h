// Internals of the raw-buffer extraction, open to the tests and the fuzz target.
#pragma once

#include <cstdint>

#include "QvStatus.h"

namespace qv::fs {

// Where the trigger sits in a circular segment: the row of eight slots and the slot within it.
struct TriggerPosition {
  uint32_t row;
  uint32_t sub;
};

// Rebuilds the trigger position from the capture mode, the trigger-address resolution, the
// trigger-position base, the circular length (non-zero, with a non-zero row count), the start
// position and the tail's trigger-address words Y and Z (Z already masked to its format). All
// arithmetic is unsigned 32-bit.
TriggerPosition RebuildTriggerPosition(uint32_t mode, uint16_t resolution, uint32_t positionBase,
                                       uint32_t circularSlots, uint32_t startPosition,
                                       uint32_t wordY, uint32_t wordZ);

// QvRetrieveChannelFromRawBuffer without the exception boundary.
QV_STATUS RetrieveChannel(const uint8_t* raw, uint64_t bufferSize, uint32_t segment,
                          uint16_t channel, int64_t start, int64_t length, uint8_t* output,
                          int64_t* timeStamp, int64_t* actualStart, int64_t* actualLength);

}  // namespace qv::fs
