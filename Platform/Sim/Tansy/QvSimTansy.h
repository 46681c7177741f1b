// The simulated Tansy board (docs/sim/Tansy.md): identity and nvRAM defaults of the 12-bit
// two-input boards, the EEPROM images of the family's word layout, and the sample pattern.
#pragma once

#include <array>
#include <cstdint>
#include <vector>

#include "QvSimRk300Base.h"

namespace qv::sim::tansy {

inline constexpr const char* kModelName = "Tansy";
inline constexpr uint16_t kDeviceTello = 0x102, kDeviceTavi = 0x109;
// FPGA ids of targets 0 to 3, as "QvTansy.qvi" carries them (no add-on FPGA; the DMB's is the base board's).
inline constexpr std::array<uint16_t, 4> kFpgaIds{0x0810, 0x0811, 0x0812, rk300::kDmbFpgaId};
// nvRAM option word: bit 0 multiple record.
inline constexpr uint32_t kDefaultOption = 0x1;
// EEPROM option bits the board's clock follows: 17 the external clock per input in dual mode too,
// 23 no 100 MHz clock (its trigger-address offset 0).
inline constexpr uint32_t kOptionExternalFull = 1u << 17, kOptionNo100MHz = 1u << 23;
// The input attenuators (indexed register 5 bits 0 and 1) divide the signal by this factor.
inline constexpr double kAttenuation = 2.5;

// The contents of an EEPROM image in the family's word layout.
struct EepromContents {
  unsigned bits = 4096;
  uint16_t boardType = 0x111;
  uint32_t options = 0x10123;
  uint16_t holdDelay = 0;  // word 38
  // Codes by block (0 single-channel, words 10-37; 1 dual-channel, words 64-91 on 4096- and
  // 16384-bit parts), group (gain 1, offset 1, gain 2, offset 2) and range index 0-6.
  std::array<std::array<std::array<uint16_t, 7>, 4>, 2> codes{};
  std::array<uint8_t, 2> triggerOffsets{}, triggerGains{};  // words 45 and 46: low byte slope 1, high slope 0
  std::array<int8_t, 8> addressOffsets{};                   // words 47-50, entries 1-8
};
// The image's words with signature and checksum.
std::vector<uint16_t> EepromImage(const EepromContents& contents);

// The pattern sample (12-bit signed, sign-extended) of a board's input at a position relative to
// the trigger: the low 12 bits of a ramp that rises by five a position.
inline uint32_t PatternRamp(uint32_t seed, unsigned input, int64_t position, uint32_t segment) {
  return static_cast<uint32_t>(uint64_t{seed} * 113 + uint64_t{segment} * 29 + uint64_t{input} * 1024 + static_cast<uint64_t>(position) * 5);
}
inline int16_t PatternCode(uint32_t ramp) { return static_cast<int16_t>(static_cast<int32_t>(ramp & 0xFFF) - 0x800); }
inline int16_t PatternSample(uint32_t seed, unsigned input, int64_t position, uint32_t segment) {
  return PatternCode(PatternRamp(seed, input, position, segment));
}

}  // namespace qv::sim::tansy
