/*
 * Each write is compared with the one before: a rising clock bit shifts one data bit in, and a
 * falling select line latches the collected word, which goes to the frame sink with a text saying
 * what became of it.
 */
#include "QvSimSerialWordDac.h"

namespace qv::sim {

SerialWordDacPort::SerialWordDacPort(SerialWordDacConfig config, FrameSink frames)
    : config_(std::move(config)), frames_(std::move(frames)), values_(config_.dacs, 0) {}

void SerialWordDacPort::Write(uint32_t value) {
  const uint32_t rising = value & ~last_, falling = last_ & ~value;
  last_ = value;
  // The clock comes before the select lines, so a write that does both still counts its bit.
  if (rising >> config_.clockBit & 1) {
    shift_ = shift_ << 1 | (value >> config_.dataBit & 1);
    ++bits_;
  }
  for (const auto& line : config_.lines) {
    if (falling >> line.bit & 1) Latch(line);
  }
}

void SerialWordDacPort::Latch(const SerialWordDacConfig::SelectLine& line) {
  const uint32_t word = shift_ & ((1u << kWordBits) - 1);
  const unsigned bits = bits_;
  bits_ = 0;
  const std::string where = config_.name + " line " + std::to_string(line.bit);
  if (bits != kWordBits) return frames_(word, where + ": frame of " + std::to_string(bits) + " bits ignored");
  // Word 0x3A5 on a line with firstDac 1 sets DAC 4 to 165.
  const unsigned dac = (word >> 8 & 15) + line.firstDac;
  if (dac < 1 || dac > values_.size()) return frames_(word, where + ": word " + Hex(word) + " for no DAC");
  values_[dac - 1] = word & 0xFF;
  frames_(word, config_.name + " " + std::to_string(dac) + " = " + std::to_string(word & 0xFF));
}

}  // namespace qv::sim
