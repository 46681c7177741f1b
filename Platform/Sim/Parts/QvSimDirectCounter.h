// The interval counter on direct board registers, as the older direct-register boards wire it:
// four dword registers from a base address, counts 0, 1, 2 at base, base + 4, base + 8 and the
// control word at base + 0x0C. Each write carries one byte (the low eight bits), count bytes low
// then high after the counter's control word. A board revision that wires the data lines in
// reverse order receives every 32-bit value bit-reversed; the adapter reverses it back before
// decoding. The registers read back what was written. The decoded control words and count bytes
// are frames in the board's access log (at the control register).
#pragma once

#include <array>
#include <cstdint>

#include "QvSimIntervalCounter.h"
#include "QvSimModelRuntime.h"

namespace qv::sim {

struct DirectCounterConfig {
  uint32_t base = 0x50;
  bool bitReversed = false;
};

class DirectCounterPort {
 public:
  static constexpr uint32_t kControlOffset = 0x0C;

  DirectCounterPort(const DirectCounterConfig& config, FrameSink frames) : config_(config), counter_(std::move(frames)) {}

  // Declares the four registers in the board's window.
  void Map(const ModelRuntime& runtime, RegisterWindow& window);
  // The register at base + offset written (offset 0, 4, 8 or 0x0C).
  void Write(uint32_t offset, uint32_t value);

  const IntervalCounter& counter() const { return counter_; }
  uint32_t base() const { return config_.base; }

 private:
  DirectCounterConfig config_;
  IntervalCounter counter_;
  std::array<uint32_t, 4> written_{};
};

// The 32 bits in reverse order.
uint32_t ReverseBits32(uint32_t value);

}  // namespace qv::sim
