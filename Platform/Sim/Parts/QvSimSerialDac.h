// A chain of serial DACs behind one register: data sampled at the rising edges of a clock bit,
// frames MSB first, and a load that latches the last frame into the DAC it addresses.
//
// Two load rules, by configuration:
// - a latch bit: its low-to-high edge loads the last frameBits bits (the calibration DACs);
// - none: the data bit doubles as load. A change of the data bit while the clock stays high loads
//   the last frameBits bits, once at least frameBits bits have arrived since the last load. Data
//   changes while shifting happen with the clock low, so the two cannot be mistaken; the load is a
//   change, not only a rise, since a frame that ends in a 1 leaves the data bit high when the
//   driver sets it to load (the trim DACs).
// decode turns a frame into (DAC address, value); an address outside 1..dacs (0..dacs-1 with
// zeroBased) is logged and dropped. Every loaded frame is in the board's access log.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "QvSimFrameLog.h"

namespace qv::sim {

struct SerialDacConfig {
  std::string name = "dac";
  unsigned frameBits = 16;
  unsigned dacs = 8;
  bool zeroBased = true;
  uint8_t clockBit = 0, dataBit = 1;
  std::optional<uint8_t> latchBit;
  std::function<std::pair<unsigned, uint32_t>(uint32_t frame)> decode;
};

class SerialDacChain {
 public:
  SerialDacChain(SerialDacConfig config, FrameSink frames);

  // The register's new value.
  void Write(uint8_t value);
  // A DAC's value (address as the frames give it).
  uint32_t value(unsigned address) const;

 private:
  void Load();

  SerialDacConfig config_;
  FrameSink frames_;
  std::vector<uint32_t> values_;
  uint8_t last_ = 0;
  uint32_t shift_ = 0;
  unsigned bits_ = 0;  // since the last load
};

}  // namespace qv::sim
