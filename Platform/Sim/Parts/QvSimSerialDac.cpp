/*
 * Turns successive values of one register into DAC settings. Write compares each value with the
 * previous one, shifts in data on a rising clock and decides when to load; Load decodes the frame,
 * stores the result and reports it to the frame sink.
 */
#include "QvSimSerialDac.h"

namespace qv::sim {

SerialDacChain::SerialDacChain(SerialDacConfig config, FrameSink frames)
    : config_(std::move(config)), frames_(std::move(frames)), values_(config_.dacs, 0) {}

uint32_t SerialDacChain::value(unsigned address) const {
  // With one-based addresses, address 0 wraps to a huge index, fails the range check and reads as
  // 0.
  const unsigned index = config_.zeroBased ? address : address - 1;
  return index < values_.size() ? values_[index] : 0;
}

void SerialDacChain::Write(uint8_t value) {
  auto bit = [](uint8_t v, uint8_t n) { return ((v >> n) & 1) != 0; };
  const bool clock = bit(value, config_.clockBit), wasClock = bit(last_, config_.clockBit);
  const bool data = bit(value, config_.dataBit), dataChanged = data != bit(last_, config_.dataBit);
  const bool latchRise = config_.latchBit && bit(value, *config_.latchBit) && !bit(last_, *config_.latchBit);
  last_ = value;
  if (clock && !wasClock) {
    shift_ = shift_ << 1 | (data ? 1 : 0);
    ++bits_;
  }
  // Only the rule without a latch checks bits_; a latch edge loads whatever has been shifted in.
  const bool load = config_.latchBit ? latchRise : clock && wasClock && dataChanged && bits_ >= config_.frameBits;
  if (load) Load();
}

void SerialDacChain::Load() {
  // Keeps the newest bits: after 24 clocks, a 16-bit frame is the last 16.
  const uint32_t frame = shift_ & ((1u << config_.frameBits) - 1);
  bits_ = 0;
  const auto [address, value] = config_.decode(frame);
  const unsigned index = config_.zeroBased ? address : address - 1;
  if (index >= values_.size()) return frames_(frame, config_.name + " frame " + std::to_string(frame) + " for no DAC");
  values_[index] = value;
  frames_(frame, config_.name + " " + std::to_string(address) + " = " + std::to_string(value));
}

}  // namespace qv::sim
