// The PC's interval timer as far as drivers use it for short busy waits: channel 2 programmed
// through ports 0x43 (control) and 0x42 (count), gated and read back through port 0x61 (bit 0
// gate, bit 1 speaker, bit 5 the channel's output). The output is a square wave of the loaded
// count at 1.193182 MHz on the virtual clock. Reading it while the gate is on takes a quarter of
// the wave's period of virtual time, so a busy wait on its edges moves the clock as it would pass.
#pragma once

#include <cstdint>
#include <mutex>

#include "QvSimAccessLog.h"
#include "QvSimClock.h"

namespace qv::sim {

class IntervalTimer {
 public:
  static constexpr uint32_t kCounter2Port = 0x42;
  static constexpr uint32_t kControlPort = 0x43;
  static constexpr uint32_t kSystemControlPort = 0x61;
  static constexpr uint32_t kInputHz = 1193182;

  IntervalTimer(Clock& clock, AccessLog& log) : clock_(clock), log_(log) {}

  // True when the port belongs to the timer.
  static bool Decodes(uint32_t port);
  uint8_t Read(uint32_t port);
  void Write(uint32_t port, uint8_t value);

 private:
  Time Period() const;

  Clock& clock_;
  AccessLog& log_;
  std::mutex lock_;
  uint8_t control_ = 0;     // last control byte for channel 2
  bool highNext_ = false;   // the next count byte is the high byte
  uint16_t count_ = 0;
  bool loaded_ = false;
  uint8_t port61_ = 0;
  Time started_ = 0;        // when the gate opened or the count was loaded
};

}  // namespace qv::sim
