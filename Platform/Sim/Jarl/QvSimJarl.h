// The simulated Jarl board (docs/sim/Jarl.md): the digital-input board's identity and registers,
// the EEPROM images with its threshold tables, and the words it captures.
#pragma once

#include <array>
#include <cstdint>
#include <vector>

#include "QvSimRk300Base.h"

namespace qv::sim::jarl {

inline constexpr const char* kModelName = "Jarl";
inline constexpr uint16_t kDevice = 0x107;
// FPGA ids of targets 0 to 3 as "QvJarl.qvi" carries them (target 2: the width PLD); the FIFO
// variant's control FPGA has bit 5 in its id.
inline constexpr std::array<uint16_t, 4> kFpgaIds{0x0B10, 0x0B11, 0x0B12, rk300::kDmbFpgaId};
inline constexpr uint16_t kFifoControlId = 0x0B30, kFifoIdBit = 0x20;
inline constexpr uint32_t kDefaultOption = 0x1;  // bit 0: multiple record
inline constexpr uint64_t kDefaultExternalClock = 50'000'000;

// Board registers (BAR 3, dwords).
enum Register : uint32_t {
  kRegControl = 0x40,
  kRegClock = 0x44,
  kRegPort = 0x48,
  kRegTrigger = 0x4C,
  kRegDivider = 0x50,
  kRegFreeRun = 0x58,
  kRegPld = 0x70,
  kRegPldStatus = 0x74,
  kRegDepth = 0x78,
};
// Register 0x40.
inline constexpr uint32_t kControlCaptureReset = 0x01, kControlStart = 0x02, kControlArm = 0x04, kControlMultiple = 0x18;
// Register 0x44.
inline constexpr uint32_t kClockReleased = 0x08, kClockDivided = 0x70, kClockWidth16 = 0x80, kClockWidth32 = 0x400,
                          kClockInternal = 1u << 29, kClockMultiple = 1u << 31;
// Register 0x48: the threshold DAC port (the EEPROM's pins are rk300::kDirectEepromPins).
inline constexpr uint8_t kPortDacData = 0, kPortDacSelectLow = 1, kPortDacClock = 2, kPortDacSelectHigh = 4;
// Register 0x4C.
inline constexpr uint32_t kTriggerInput = 0x01, kTriggerExternal = 0x02, kTriggerHeld = 0x40, kTriggerForce = 0x80,
                          kTriggerNotSlave = 0x800, kTriggerChained = 0x2000;
// Register 0x58.
inline constexpr uint32_t kFreeRun = 1u << 24;
// Register 0x70: PLD port; 0x74 bit 0: done.
inline constexpr uint8_t kPldData = 0, kPldClock = 1, kPldProgram = 2;

// Widths by PLD image index (1, 2, 3): bytes per sample, the granule of the depth register, the
// pad between segments, the trigger's distance from a segment's tag.
struct Width {
  unsigned index, bytes, granule, pad;
};
inline constexpr Width kWidths[3] = {{1, 1, 8, 16}, {2, 2, 4, 8}, {3, 4, 2, 4}};
// Where the driver finds a segment's trigger after its tag with low bits t: first + this + 1.
inline unsigned TagDistance(unsigned widthIndex, unsigned t) {
  return widthIndex == 1 ? t + 8 : widthIndex == 2 ? ((t >> 1) | 4) : ((t >> 2) | 2);
}

// The contents of an EEPROM image (the first older family's layout with the threshold tables).
struct EepromContents {
  unsigned bits = 4096;
  uint16_t boardType = 0x300;
  uint32_t options = 0x10123;
  std::array<uint8_t, 7> tableA{}, tableB{};  // low bytes of words 10-16 and 24-30, by range index
  bool noTableMarker = false;                 // words 10 and 24 both 375
};
std::vector<uint16_t> EepromImage(const EepromContents& contents);

// The captured word (masked to the width) at a position relative to the trigger of a segment.
inline uint32_t PatternWord(uint32_t seed, int64_t position, uint32_t segment) {
  return static_cast<uint32_t>(static_cast<uint64_t>(position) * 0x01010101u + uint64_t{segment} * 0x10204081u + uint64_t{seed} * 0x9E3779B1u);
}

}  // namespace qv::sim::jarl
