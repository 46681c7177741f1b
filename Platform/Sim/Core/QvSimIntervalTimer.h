// The PC's interval timer as far as drivers use it for short busy waits: channel 2 programmed
// through ports 0x43 (control) and 0x42 (count), gated and read back through port 0x61 (bit 0
// gate, bit 1 speaker, bit 5 the channel's output). The output is a square wave of the loaded
// count at 1.193182 MHz on the virtual clock.
//
// One host runs every driver, and their interrupt routines, DPCs, polling threads and
// calibrations all busy-wait on this one channel at once. On a real machine each of them would
// have the processor to itself for its wait; here each thread has a channel 2 of its own
// (programming, gate and wave; the wave starts when the thread loads the count or opens the
// gate), and its reads of the output walk its own wave: each read while the gate is on takes a
// quarter of the period, and the machine's clock is moved to at least the thread's place on its
// wave. So a thread that counts 1000 edges waits about 100 ms of virtual time however many
// threads count edges alongside it, and none of them sees another's programming. (The drivers'
// delay routine programs the channel at every call, as it must on a real machine too.)
#pragma once

#include <cstdint>

#include "QvSimAccessLog.h"
#include "QvSimClock.h"

namespace qv::sim {

class IntervalTimer {
 public:
  static constexpr uint32_t kCounter2Port = 0x42;
  static constexpr uint32_t kControlPort = 0x43;
  static constexpr uint32_t kSystemControlPort = 0x61;
  static constexpr uint32_t kInputHz = 1193182;

  IntervalTimer(Clock& clock, AccessLog& log);

  // True when the port belongs to the timer.
  static bool Decodes(uint32_t port);
  uint8_t Read(uint32_t port);
  void Write(uint32_t port, uint8_t value);

 private:
  struct Channel;
  Channel& ThisThread();

  Clock& clock_;
  AccessLog& log_;
  const uint64_t id_;  // tells this timer's per-thread channels from another machine's
};

}  // namespace qv::sim
