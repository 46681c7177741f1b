// The simulated Hessel board (docs/sim/Hessel.md): identity and nvRAM defaults of the 16-bit and
// 12-bit two-input boards, the EEPROM images of the family's layout, the trigger-address offsets
// the driver takes without EEPROM words, and the sample pattern in the variant's sample code.
#pragma once

#include <array>
#include <cstdint>
#include <vector>

#include "QvSimRk300Base.h"

namespace qv::sim::hessel {

inline constexpr const char* kModelName = "Hessel";
inline constexpr uint16_t kDeviceHexar = 0x106, kDeviceVariant = 0x10F, kDeviceTalen = 0x110, kDeviceHexarC = 0x18F;
// FPGA ids of targets 0 to 3, as "QvHessel.qvi" carries them (no add-on FPGA; the DMB's is the base board's).
inline constexpr std::array<uint16_t, 4> kFpgaIds{0x0610, 0x0611, 0x0612, rk300::kDmbFpgaId};
// nvRAM option word: bit 0 multiple record.
inline constexpr uint32_t kDefaultOption = 0x1;
inline constexpr uint32_t kOptionVariant = 1u << 23, kOptionTalenUnsigned = 1u << 12;

// The contents of an EEPROM image in the family's layout.
struct EepromContents {
  unsigned bits = 4096;
  uint16_t boardType = 0x111;
  uint32_t options = 0x10123;
  uint16_t holdDelay = 0;                          // word 38
  std::array<std::array<uint16_t, 8>, 8> table{};  // calibration rows 0-7, columns by range index
  std::array<uint8_t, 2> triggerOffsets{}, triggerGains{};  // bytes 90-91, 92-93
  std::array<int8_t, 8> addressOffsets{};          // words 47-50, entries 1-8
};
// The image's words with signature and checksum (rows 4-7 only on 4096- and 16384-bit parts).
std::vector<uint16_t> EepromImage(const EepromContents& contents);

// The trigger-address offsets (entries 1-8) the driver takes when EEPROM words 47-50 are zero.
std::array<int8_t, 8> DefaultAddressOffsets(bool daughterBoard);

// The pattern value (16-bit signed) of a board's input at a position relative to the trigger: the
// low 16 bits of a ramp that rises by three a position.
inline uint32_t PatternRamp(uint32_t seed, unsigned input, int64_t position, uint32_t segment) {
  return static_cast<uint32_t>(uint64_t{seed} * 131 + uint64_t{segment} * 41 + uint64_t{input} * 4096 + static_cast<uint64_t>(position) * 3);
}
inline int32_t PatternCode(uint32_t ramp) { return static_cast<int32_t>(ramp & 0xFFFF) - 0x8000; }
inline int32_t PatternValue(uint32_t seed, unsigned input, int64_t position, uint32_t segment) {
  return PatternCode(PatternRamp(seed, input, position, segment));
}
// The stored sample word of a 16-bit value: itself, or on "QVTalen" value x 7 / 128 in 14 bits
// with bits 14-15 copying the sign unless option bit 12 leaves them clear.
inline uint16_t SampleWord(int32_t value, bool talen, bool talenUnsigned) {
  if (!talen) return static_cast<uint16_t>(value);
  const int32_t v = value * 7 / 128;
  return static_cast<uint16_t>(talenUnsigned ? (v & 0x3FFF) : v);
}

}  // namespace qv::sim::hessel
