/*
 * Gathers the counts of three counters from single bytes, telling the frame sink of each step:
 * bytes 0x10, 0x27 after a control word give 0x2710, 10000.
 */
#include "QvSimIntervalCounter.h"

#include "QvSimModelRuntime.h"

namespace qv::sim {

void IntervalCounter::Control(uint8_t control) {
  const unsigned counter = control >> 6;
  if (counter >= kCounters) return frames_(control, "counter control " + Hex(control) + " (read-back, not modelled)");
  counters_[counter] = Counter{control, 0, 0, ++controls_};
  frames_(control, "counter " + std::to_string(counter) + " control " + Hex(control));
}

void IntervalCounter::CountByte(unsigned counter, uint8_t byte) {
  Counter& c = counters_[counter % kCounters];
  // A fifth byte begins a new count but keeps the control word and its load order.
  if (c.bytes >= 4) c = Counter{c.control, 0, 0, c.loadedAt};
  c.count |= uint32_t{byte} << (8 * c.bytes++);
  frames_(c.count, "counter " + std::to_string(counter % kCounters) + " count " + std::to_string(c.count) + ", byte " +
                       std::to_string(c.bytes));
}

}  // namespace qv::sim
