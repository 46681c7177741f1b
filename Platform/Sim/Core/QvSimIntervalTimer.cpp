#include "QvSimIntervalTimer.h"

namespace qv::sim {

bool IntervalTimer::Decodes(uint32_t port) {
  return (port >= 0x40 && port <= kControlPort) || port == kSystemControlPort;
}

Time IntervalTimer::Period() const {
  const uint64_t count = count_ == 0 ? 65536 : count_;
  return static_cast<Time>(count * kSecond / kInputHz);
}

uint8_t IntervalTimer::Read(uint32_t port) {
  Time advance = 0;
  uint8_t value;
  {
    std::lock_guard guard(lock_);
    if (port != kSystemControlPort) {
      log_.Add(AccessRecord{0, clock_.Now(), AccessKind::Misuse, 0, 1, port, 0xFF, "interval timer read not modelled"});
      return 0xFF;
    }
    value = port61_ & 0x0F;
    if ((port61_ & 1) && loaded_) {
      const Time period = Period();
      const Time phase = (clock_.Now() - started_) % period;
      if (phase < period / 2) value |= 0x20;
      advance = period / 4 > 0 ? period / 4 : 1;
    }
  }
  if (advance) clock_.Advance(advance);
  return value;
}

void IntervalTimer::Write(uint32_t port, uint8_t value) {
  std::lock_guard guard(lock_);
  switch (port) {
    case kControlPort:
      if ((value >> 6) == 2) {  // channel 2
        control_ = value;
        highNext_ = false;
        loaded_ = false;
      }
      return;
    case kCounter2Port:
      if (((control_ >> 4) & 3) == 3 && !highNext_) {
        count_ = static_cast<uint16_t>((count_ & 0xFF00) | value);
        highNext_ = true;
        return;
      }
      count_ = ((control_ >> 4) & 3) == 1 ? value : static_cast<uint16_t>((count_ & 0x00FF) | (value << 8));
      highNext_ = false;
      loaded_ = true;
      started_ = clock_.Now();
      return;
    case kSystemControlPort:
      if ((value & 1) && !(port61_ & 1)) started_ = clock_.Now();
      port61_ = value;
      return;
    default:
      log_.Add(AccessRecord{0, clock_.Now(), AccessKind::Misuse, 0, 1, port, value, "interval timer write not modelled"});
  }
}

}  // namespace qv::sim
