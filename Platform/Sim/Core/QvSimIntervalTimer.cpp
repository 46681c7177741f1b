/*
 * Plays channel 2 of the PC's interval timer for busy-waiting drivers. Write gathers the control
 * byte, count and gate in the calling thread's own channel. Once the gate is on and a count is
 * loaded, each Read of port 0x61 reports the output bit, then moves the thread along its wave and
 * the clock at least that far.
 */
#include "QvSimIntervalTimer.h"

#include <algorithm>
#include <atomic>
#include <unordered_map>

namespace qv::sim {

// One thread's channel 2.
struct IntervalTimer::Channel {
  uint8_t control = 0;     // last control byte for channel 2
  bool highNext = false;   // the next count byte is the high byte
  uint16_t count = 0;
  bool loaded = false;
  uint8_t port61 = 0;
  Time started = 0;        // when the gate opened or the count was loaded
  Time cursor = 0;         // the thread's place on the wave

  // A count of 0 stands for 65536, as on the real chip. A count of 1193 gives 9998 units, just
  // under 1 ms; a count of 1 gives 8, so Read never divides by zero.
  Time Period() const { return static_cast<Time>((count == 0 ? 65536u : count) * uint64_t{kSecond} / kInputHz); }
  void Restart(Time now) { started = cursor = now; }
};

namespace {

std::atomic<uint64_t> gNextTimerId{1};

}  // namespace

IntervalTimer::IntervalTimer(Clock& clock, AccessLog& log) : clock_(clock), log_(log), id_(gNextTimerId++) {}

IntervalTimer::Channel& IntervalTimer::ThisThread() {
  // Keyed by id rather than address, so a timer built later where an old one stood does not
  // inherit its channels.
  thread_local std::unordered_map<uint64_t, Channel> channels;
  return channels[id_];
}

bool IntervalTimer::Decodes(uint32_t port) {
  return (port >= 0x40 && port <= kControlPort) || port == kSystemControlPort;
}

uint8_t IntervalTimer::Read(uint32_t port) {
  if (port != kSystemControlPort) {
    log_.Add(AccessRecord{0, clock_.Now(), AccessKind::Misuse, 0, 1, port, 0xFF, "interval timer read not modelled"});
    return 0xFF;
  }
  Channel& c = ThisThread();
  uint8_t value = c.port61 & 0x0F;
  if ((c.port61 & 1) && c.loaded) {
    const Time period = c.Period();
    if ((c.cursor - c.started) % period < period / 2) value |= 0x20;
    c.cursor += std::max<Time>(period / 4, 1);
    clock_.AdvanceTo(c.cursor);
  }
  return value;
}

void IntervalTimer::Write(uint32_t port, uint8_t value) {
  Channel& c = ThisThread();
  switch (port) {
    case kControlPort:
      if ((value >> 6) == 2) {  // channel 2
        c.control = value;
        c.highNext = false;
        c.loaded = false;
      }
      return;
    case kCounter2Port:
      // Access mode 3 takes the low byte first: 0xA9 then 0x04 makes 0x04A9, or 1193, and the wave
      // restarts only at the second byte.
      if (((c.control >> 4) & 3) == 3 && !c.highNext) {
        c.count = static_cast<uint16_t>((c.count & 0xFF00) | value);
        c.highNext = true;
        return;
      }
      c.count = ((c.control >> 4) & 3) == 1 ? value : static_cast<uint16_t>((c.count & 0x00FF) | (value << 8));
      c.highNext = false;
      c.loaded = true;
      c.Restart(clock_.Now());
      return;
    case kSystemControlPort:
      // Only opening the gate restarts the wave; writing the port again with the gate on keeps the
      // thread's place.
      if ((value & 1) && !(c.port61 & 1)) c.Restart(clock_.Now());
      c.port61 = value;
      return;
    default:
      log_.Add(AccessRecord{0, clock_.Now(), AccessKind::Misuse, 0, 1, port, value, "interval timer write not modelled"});
  }
}

}  // namespace qv::sim
