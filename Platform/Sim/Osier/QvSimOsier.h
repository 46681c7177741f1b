// The simulated Osier board (docs/sim/Osier.md): the 8-bit one-input board's identity and
// registers, its clock table, the calibration EEPROM's layout and tables, the driver's
// trigger-address arithmetic the board's addresses are chosen for, and the captured bytes.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <vector>

#include "QvSimRk300Base.h"

namespace qv::sim::osier {

inline constexpr const char* kModelName = "Osier";
inline constexpr uint16_t kDevice = 0x101;
// FPGA ids of targets 0 to 3 as "QvOsier.qvi" carries them; a control FPGA id of 0x300 or more
// (kPaddedControlId) is the variant whose driver pads the depth and resets the daughter board.
inline constexpr std::array<uint16_t, 4> kFpgaIds{0x0110, 0x0111, 0x0112, rk300::kDmbFpgaId};
inline constexpr uint16_t kPaddedControlId = 0x0310;
inline constexpr uint32_t kDefaultOption = 0x1;  // bit 0: multiple record
inline constexpr uint32_t kOptionCountersAt50 = 1u << 22;

// Board registers (BAR 3, dwords).
enum Register : uint32_t {
  kRegControl = 0x40,
  kRegClock = 0x44,
  kRegPort = 0x48,
  kRegTrigger = 0x4C,
  kRegCounters = 0x50,      // counters 0, 1, 2 and the control word, 4 bytes apart
  kRegCounters17 = 0x54,    // on version 17 without option bit 22
};
// Register 0x40.
// Bit 5 (the driver's capture-mode bit 9): segments in the tagged-tail layout.
inline constexpr uint32_t kControlCaptureReset = 0x01, kControlStart = 0x02, kControlArm = 0x04, kControlMultiple = 0x10,
                          kControlTailTags = 0x20, kControlSlave = 0x80;
// Register 0x44 (bits 25, 26 and 28 in the opposite sense on version 17).
inline constexpr uint32_t kClockPlain = 0x01, kClockInterleaved = 0x02, kClockReleased = 0x08, kClockHighImpedance = 1u << 25,
                          kClockAc = 1u << 26, kClockRangeApplied = 1u << 27, kClockExternalAc = 1u << 28,
                          kClockInternal = 1u << 29;
// Register 0x44's range bits (16-20 and 24) and bit 24 alone, which version 17 has the other way.
inline constexpr uint32_t kClockRangeBits = 0x11F0000, kClockRangeBit24 = 1u << 24;
// Register 0x48: the DAC port (the EEPROM's pins are rk300::kDirectEepromPins).
inline constexpr uint8_t kPortDacData = 0, kPortDacClock = 2, kPortDacLoad = 4;
// Register 0x4C.
inline constexpr uint32_t kTriggerInput = 0x01, kTriggerExternal = 0x02, kTriggerSlope1 = 0x04, kTriggerSlope0 = 0x08,
                          kTriggerHeld = 0x40, kTriggerForce = 0x80;
// The trigger-level DAC.
inline constexpr unsigned kDacTriggerLevel = 6;

// The calibration tables (the EEPROM's sixty words): DAC sets of DACs 1-5 by set 0-7, trigger-level
// offsets by range code 0-7 and slope (0: slope 1, 1: the other), trigger-address corrections by
// range code and trigger address AND 7.
struct Tables {
  std::array<std::array<uint8_t, 5>, 8> dacSets{};
  std::array<std::array<int8_t, 8>, 2> levelOffsets{};
  std::array<std::array<int8_t, 8>, 8> corrections{};
};
inline constexpr unsigned kTableWords = 60;
// The tables a blank part gives the driver (DAC sets 179, 182, 100, 104, 128; offsets 64;
// corrections 16, 16, 16, 8, 8, 8, 8, 8).
Tables DefaultTables();
// The sixty words of the tables, and back (a blank part, word 0 above 0xFEFF, reads as the defaults).
std::vector<uint16_t> TableWords(const Tables& tables);
Tables ReadTables(const std::vector<uint16_t>& words);
// Fixture tables: every DAC set distinct, offsets and corrections distinct by code.
Tables DistinctTables();

// The clock a data-FPGA image (clock code 0-4) and path give: decimation and rate (Hz).
inline unsigned Decimation(unsigned code) { return code >= 1 && code <= 4 ? 1u << (code - 1) : 1; }
uint64_t PathRate(bool interleaved, unsigned code);

// What the driver's trigger-address arithmetic needs to know of a board's setting.
struct AddressSetting {
  unsigned decimation = 1;
  unsigned version = 18;
  uint64_t rate = 500'000'000;  // the acquisition's rate (Hz)
  bool chained = false;         // the board is part of a chain (its nvRAM role is not 0)
  std::array<int8_t, 8> corrections{};  // the range code's row
};
// The driver's trigger address (before the mask) from register 0x8C's value a, and with a
// daughter board its address b.
int64_t DriverAddress(const AddressSetting& s, uint32_t a, std::optional<uint32_t> b);

// Tagged-tail layout: a segment of S samples takes S + kTailStride samples of memory.
inline constexpr uint64_t kTailStride = 124;
// Where the tagged-tail layout puts a segment's trigger after the segment's first sample, by the
// tag's low 3 bits.
inline unsigned TailTagOffset(unsigned tag) { return ((tag >> 1) & 3) + ((tag & 7) < 3 ? 4 : 0); }

// The captured byte at a position relative to the trigger of a segment.
inline uint8_t PatternByte(uint32_t seed, int64_t position, uint32_t segment) {
  return static_cast<uint8_t>(static_cast<uint64_t>(position) * 3 + uint64_t{segment} * 71 + uint64_t{seed} * 29);
}

}  // namespace qv::sim::osier
