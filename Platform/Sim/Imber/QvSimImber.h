// The simulated first older family's board (docs/sim/Imber.md): the indexed front end of the
// two-input 14-bit boards on the older base board, its identity and nvRAM defaults, the EEPROM
// images its fixtures hold, the trigger-address offsets the driver applies, and its sample pattern.
#pragma once

#include <array>
#include <cstdint>
#include <vector>

#include "QvSimRk300Base.h"

namespace qv::sim::imber {

inline constexpr const char* kModelName = "Imber";
inline constexpr uint16_t kDevice50MHz = 0x10B, kDevice50MHzAlt = 0x18B, kDevice25MHz = 0x10E;
// FPGA ids of targets 0 to 3, as "QvImber.qvi" carries them (the DMB's is the base board's).
inline constexpr std::array<uint16_t, 4> kFpgaIds{0x0710, 0x0711, 0x0712, rk300::kDmbFpgaId};
// nvRAM option word: bit 0 multiple record.
inline constexpr uint32_t kDefaultOption = 0x1;

// The contents of an EEPROM image (words as the driver reads them).
struct EepromContents {
  unsigned bits = 4096;
  uint16_t boardType = 7;
  uint32_t options = 0x10123;
  uint16_t holdDelay = 0;                    // word 38
  std::array<uint16_t, 28> singleCodes{};    // words 10..37: gain 1, offset 1, gain 2, offset 2 by range index 0..6
  std::array<uint16_t, 28> dualCodes{};      // words 64..91 (4096 and 16384 bits)
  std::array<uint8_t, 32> offsetTables{};    // bytes 192..223 (4096 and 16384 bits)
  std::array<uint16_t, 8> clockTrims{};      // words 112..119 (4096 and 16384 bits)
};
// The image's words with signature and checksum.
std::vector<uint16_t> EepromImage(const EepromContents& contents);

// The driver's trigger-address offset tables when the EEPROM has none, by table (dual alone, dual
// chained, single alone, single chained) and rate entry (100, 50, 25, 10, 5, 2, 1 MHz, other);
// secondChain: the chained single-channel table of option 0x40000000.
uint8_t DefaultTriggerOffset(unsigned table, unsigned entry, bool secondChain);

// The pattern sample (14-bit signed) of a board's input at a position relative to the trigger:
// the low 14 bits of a ramp that rises by one a position.
inline uint32_t PatternRamp(uint32_t seed, unsigned input, int64_t position, uint32_t segment) {
  return static_cast<uint32_t>(uint64_t{seed} * 97 + uint64_t{segment} * 37 + uint64_t{input} * 1024 + static_cast<uint64_t>(position));
}
inline int16_t PatternCode(uint32_t ramp) { return static_cast<int16_t>(static_cast<int32_t>(ramp & 0x3FFF) - 0x2000); }
inline int16_t PatternSample(uint32_t seed, unsigned input, int64_t position, uint32_t segment) {
  return PatternCode(PatternRamp(seed, input, position, segment));
}
// count pattern samples from a position on, one position apart.
inline void PatternSamples(uint32_t seed, unsigned input, int64_t position, uint32_t segment, uint16_t* out, size_t count) {
  const uint32_t ramp = PatternRamp(seed, input, position, segment);
  for (size_t i = 0; i < count; ++i) out[i] = static_cast<uint16_t>(PatternCode(ramp + static_cast<uint32_t>(i)));
}

}  // namespace qv::sim::imber
