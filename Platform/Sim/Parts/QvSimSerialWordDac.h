// A port of 12-bit serial DAC words on one bit of a direct board register: the data bit sampled at
// the rising edges of a clock bit, words MSB first, and one or more select (load) lines. A word
// is latched when a select line that was set is cleared again: DAC (word >> 8 AND 15) + the line's
// first DAC := word AND 0xFF. A latch after a number of bits other than twelve, or naming a DAC
// the port does not have, is logged and loads nothing. Every latch is a frame in the board's
// access log. The older direct-register boards differ only in their pins and select lines.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "QvSimFrameLog.h"

namespace qv::sim {

struct SerialWordDacConfig {
  struct SelectLine {
    uint8_t bit;         // the line's bit in the register
    unsigned firstDac;   // added to the word's DAC number
  };
  std::string name = "dac";
  uint8_t dataBit = 0, clockBit = 2;
  std::vector<SelectLine> lines;
  unsigned dacs = 16;  // DACs 1..dacs
};

class SerialWordDacPort {
 public:
  static constexpr unsigned kWordBits = 12;

  SerialWordDacPort(SerialWordDacConfig config, FrameSink frames);

  // The register's new value (only the port's bits matter).
  void Write(uint32_t value);
  // A DAC's value (1..dacs; 0 for others).
  uint32_t value(unsigned dac) const { return dac >= 1 && dac <= values_.size() ? values_[dac - 1] : 0; }

 private:
  void Latch(const SerialWordDacConfig::SelectLine& line);

  SerialWordDacConfig config_;
  FrameSink frames_;
  std::vector<uint32_t> values_;
  uint32_t last_ = 0, shift_ = 0;
  unsigned bits_ = 0;  // since the last latch
};

}  // namespace qv::sim
