// An 8254-type interval counter as the older boards load it: a control byte names the counter
// (bits 6-7) and the count bytes that follow, LSB first, make its count (two bytes normally; the
// driver writes four for the depth counter, so a count is the little-endian value of every byte
// written since the counter's control byte, up to four). The family's clock and capture model read
// the counts. Every control word and count byte is a frame in the board's access log.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <string>

#include "QvSimFrameLog.h"

namespace qv::sim {

class IntervalCounter {
 public:
  static constexpr unsigned kCounters = 3;

  explicit IntervalCounter(FrameSink frames) : frames_(std::move(frames)) {}

  void Control(uint8_t control);
  void CountByte(unsigned counter, uint8_t byte);
  uint32_t count(unsigned counter) const { return counters_[counter % kCounters].count; }
  uint8_t control(unsigned counter) const { return counters_[counter % kCounters].control; }
  // When a counter's control word came, in control writes of any counter (0: never): which of two
  // counters a cascade was loaded into last.
  uint64_t loadedAt(unsigned counter) const { return counters_[counter % kCounters].loadedAt; }

 private:
  struct Counter {
    uint8_t control = 0;
    uint32_t count = 0;
    unsigned bytes = 0;  // since the control byte
    uint64_t loadedAt = 0;
  };
  uint64_t controls_ = 0;
  std::array<Counter, kCounters> counters_{};
  FrameSink frames_;
};

}  // namespace qv::sim
