/*
 * Exposes an interval counter as four dword registers, keeping each raw value for read-back and
 * passing one decoded byte on.
 */
#include "QvSimDirectCounter.h"

namespace qv::sim {

uint32_t ReverseBits32(uint32_t v) {
  // Swaps neighbouring bits, then pairs, nibbles, bytes and halves, so 0x00000001 becomes
  // 0x80000000.
  v = (v >> 1 & 0x55555555u) | (v & 0x55555555u) << 1;
  v = (v >> 2 & 0x33333333u) | (v & 0x33333333u) << 2;
  v = (v >> 4 & 0x0F0F0F0Fu) | (v & 0x0F0F0F0Fu) << 4;
  v = (v >> 8 & 0x00FF00FFu) | (v & 0x00FF00FFu) << 8;
  return v >> 16 | v << 16;
}

void DirectCounterPort::Map(const ModelRuntime& runtime, RegisterWindow& window) {
  for (uint32_t offset = 0; offset <= kControlOffset; offset += 4) {
    runtime.Register(window, config_.base + offset, kDword, [this, offset](uint32_t, unsigned) { return written_[offset / 4]; },
                     [this, offset](uint32_t, unsigned, uint32_t v) { Write(offset, v); });
  }
}

void DirectCounterPort::Write(uint32_t offset, uint32_t value) {
  written_[(offset / 4) & 3] = value;
  // Reversal must come before the cut to eight bits: a reversed 0x36 arrives as 0x6C000000, whose
  // low byte is zero.
  const auto byte = static_cast<uint8_t>(config_.bitReversed ? ReverseBits32(value) : value);
  if (offset == kControlOffset) {
    counter_.Control(byte);
  } else {
    counter_.CountByte(offset / 4, byte);
  }
}

}  // namespace qv::sim
