// Small services of the older core: memory and port helpers, ring arithmetic of the circular
// acquisition memory, the settle delay, the input-range index and the in-place interleave of
// dual-channel transfers. Delays, pool, firmware files and the event-log writer are the shared
// kernel helpers (Boards/KernelSpace/Common).
#pragma once

#include <cstddef>
#include <cstdint>

namespace qv::kdrv::rk300 {

bool IsBufferZero(const void* bytes, size_t length);
size_t CopyBytes(void* destination, const void* source, size_t count);
void FillBytes(void* destination, uint8_t value, size_t count);
// count 32-bit reads of one I/O port (the bridge's FIFO).
void ReadPortDwords(uint32_t port, uint32_t* destination, uint32_t count);

// (b + size - a) mod size.
uint32_t RingDistance(uint32_t a, uint32_t b, uint32_t size);
// Whether pos lies in the ring window from start to end (which may wrap past the ring's end);
// once *wrapped is set every position is in. A position outside sets *wrapped.
bool IsInRingWindow(uint32_t pos, uint32_t start, uint32_t end, uint32_t size, bool* wrapped);

// Waits about (w + 1) x 100 us with w = (10 v + 20) / 9: a busy wait below w = 200, a kernel
// sleep (PASSIVE_LEVEL) from there; v = 0 returns at once.
void SettleDelay(uint32_t value);

// Merges n / 2 samples of first and of second into first[0..n-1], first's at even positions.
void InterleaveWords(uint16_t* first, const uint16_t* second, uint32_t n);

// The calibration table's row of a full-scale range in millivolts (3, the 2000 mV row, for a
// range it does not know).
uint32_t GetRangeIndex(uint32_t rangeMillivolts);

}  // namespace qv::kdrv::rk300
