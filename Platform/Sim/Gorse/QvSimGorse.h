// The simulated Gorse board (docs/sim/Gorse.md): the 8-bit two-input direct-register board on the
// older base board. Its identity and nvRAM defaults, registers, internal rate table, EEPROM layout
// and calibration block, the images its EEPROM fixtures hold, its sample pattern and the sample
// codes and orders of its four revisions.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "QvSimRk300Base.h"

namespace qv::sim::gorse {

inline constexpr const char* kModelName = "Gorse";
inline constexpr uint16_t kDevice = 0x10C;
// FPGA ids of targets 0 to 3 as "QvGorse.qvi" carries them (the board has target 0 only).
inline constexpr std::array<uint16_t, 4> kFpgaIds{0x0C10, 0, 0, rk300::kDmbFpgaId};

// Board revisions (the EEPROM's board type).
inline constexpr unsigned kRevision256 = 256, kRevision272 = 272, kRevision288 = 288, kRevision304 = 304;

// Board registers (BAR 3, dwords) besides the base board's.
enum Register : uint32_t {
  kRegControl = 0x40,
  kRegClock = 0x44,
  kRegPort = 0x48,
  kRegTrigger = 0x4C,
  kRegCounters = 0x50,  // counters 0, 1, 2 at 0x50, 0x54, 0x58, control at 0x5C
  kRegStatus = 0x64,
  kRegExtIndex = 0x68,
  kRegExtData = 0x6C,
};
// Register 0x40.
inline constexpr uint32_t kControlCaptureReset = 0x01, kControlStart = 0x02, kControlArm = 0x04, kControlMultiple = 0x08;
inline constexpr uint32_t kControlNoRole = 0x40, kControlSlave = 0x80;
inline constexpr unsigned kControlEnableShift = 16;  // bits 16-31: posting enables of register 0x64's bits
// Register 0x44.
inline constexpr uint32_t kClockSourceBits = 0x20000003, kClockInternal = 0x20000002;
inline constexpr uint32_t kClockRateBits = 0x74, kClockReleased = 0x08, kClockDual = 0x80;
inline constexpr uint32_t kInputOneMegaohm = 0x2000000, kInputAc = 0x4000000, kExternalAc = 0x10000000;
inline constexpr unsigned kRangeShift = 16;
// Register 0x48: the DAC port and the EEPROM pins in its low byte.
inline constexpr uint8_t kPortDacData = 0, kPortDacSelectHigh = 1, kPortDacClock = 2, kPortDacSelectLow = 4;
inline constexpr uint8_t kPortEepromDi = 0, kPortEepromSk = 3, kPortEepromPre = 5, kPortEepromSel = 6, kPortEepromDo = 7;
// Register 0x4C.
inline constexpr uint32_t kTriggerSourceMask = 0x3, kTriggerInput1 = 0x1, kTriggerInput2 = 0x3, kTriggerExternal = 0x2;
inline constexpr uint32_t kTriggerSlope0 = 0x08, kTriggerExternal10V = 0x20, kTriggerHeld = 0x40, kTriggerForce = 0x80;
inline constexpr uint32_t kTriggerDisabled = 0x4000;
// Register 0x64: 0x100 live, the others latched.
inline constexpr uint32_t kStatusRunning = 0x100, kStatusEnded = 0x200, kStatusTriggered = 0x400, kStatusWrapped = 0x2000;
inline constexpr uint32_t kStatusLatched = kStatusEnded | kStatusTriggered | kStatusWrapped;
// Register 0x84: the acknowledge of register 0x64's bits.
inline constexpr uint32_t kAcknowledge = 0x40000;
// Register 0x80 (besides the base board's 0x200 capture enable): the readout set-up.
inline constexpr uint32_t kEngineReadoutPulse = 0x02, kEngineDualStream = 0x20;

// Extended registers (0x68 index, 0x6C data).
enum Extended : unsigned {
  kExtTrigger = 16,
  kExtReadAddress = 17,
  kExtDataPort = 18,
  kExtReadout = 19,
  kExtStream = 21,
  kExtStride = 22,
  kExtSegmentStart = 23,
  kExtCleared = 30,
  kExtRegisters = 32,
};
inline constexpr uint32_t kReadSingle = 0x80000000, kReadInput2 = 0x4;
inline constexpr uint32_t kReadoutCoded = 0x10, kReadoutMemoryCode = 0x3, kReadoutRunning = 0x80000000;

// A row of the internal rate table: register 0x44's rate bits (2, 4, 5, 6) in the mode.
struct ClockRow {
  bool dual;
  uint32_t bits;
  uint64_t rate;  // per input
  unsigned group, step;
};
inline constexpr ClockRow kClockRows[] = {
    {false, 0x00, 2'000'000'000, 0, 0}, {false, 0x10, 1'000'000'000, 0, 1}, {false, 0x20, 500'000'000, 0, 2},
    {false, 0x30, 250'000'000, 0, 3},   {false, 0x40, 200'000'000, 0, 4},   {false, 0x50, 100'000'000, 0, 5},
    {false, 0x60, 40'000'000, 0, 6},    {false, 0x70, 20'000'000, 0, 7},    {true, 0x00, 1'000'000'000, 1, 0},
    {true, 0x10, 500'000'000, 1, 1},    {true, 0x20, 250'000'000, 1, 2},    {true, 0x30, 125'000'000, 1, 3},
    {true, 0x40, 100'000'000, 1, 4},    {true, 0x50, 50'000'000, 1, 5},     {true, 0x60, 20'000'000, 1, 6},
    {true, 0x70, 10'000'000, 1, 7},     {true, 0x14, 5'000'000, 2, 0},      {true, 0x24, 2'000'000, 2, 1},
    {true, 0x44, 1'000'000, 2, 2},      {true, 0x54, 500'000, 2, 3},        {true, 0x64, 200'000, 2, 4},
    {true, 0x74, 100'000, 2, 5}};

// The input range (mV) of a range code at an impedance; 0 for a code the board does not know.
uint32_t InputRange(uint32_t code, bool megaohm);

// The EEPROM (16384 bits, 1024 words): "VESK", board type (word 4), option word (bytes 16-19), the
// capture-hold delay (word 38) and the calibration block in words 580-1023.
inline constexpr unsigned kEepromBits = 16384, kEepromWords = kEepromBits / 16;
inline constexpr unsigned kWordBoardType = 4, kWordOptions = 8, kWordHoldDelay = 38, kWordBlock = 580;
inline constexpr unsigned kBlockBytes = 888;
using CalibrationBlock = std::array<uint8_t, kBlockBytes>;
// Offsets in the block.
inline constexpr unsigned kBlockExtClockOffsets = 0, kBlockRatePoints = 48, kBlockFastTables = 288, kBlockExtTriggerOffsets = 480,
                          kBlockInternalOffsets = 576, kBlockSlowTables = 696;
inline constexpr unsigned kRatePoints = 24;
// Option bits the family reads.
inline constexpr uint32_t kOptionMultipleRecord = 0x1, kOption500mV = 0x8000, kOptionSegmentDelay = 0x400000,
                          kOptionNoChainCorrection = 0x40000000;

// The calibration blocks of the fixtures: distinct values in every table (so that each lookup shows
// in a DAC) with twelve rate points; the same with zero fast tables; with an empty external-clock
// part (the driver's defaults apply); with one counted external rate point; all zero.
enum class BlockKind { Distinct, ZeroFast, EmptyExternal, OneRatePoint, Zero };
CalibrationBlock FixtureBlock(BlockKind kind);

struct EepromContents {
  uint16_t revision = kRevision304;
  uint32_t options = 0;
  uint16_t holdDelay = 0;
  CalibrationBlock block = FixtureBlock(BlockKind::Distinct);
};
// The part's 1024 words.
std::vector<uint16_t> EepromImage(const EepromContents& contents);

// What the board and its driver take from the nvRAM and the EEPROM at power-on.
struct BoardContents {
  unsigned revision = kRevision304;
  uint32_t options = 0;          // the driver's option word
  bool chained = false;          // the nvRAM gives the board a master/slave role
  CalibrationBlock block{};      // with the driver's defaults applied
};
BoardContents ReadContents(std::span<const uint8_t> nvram, std::span<const uint16_t> eepromWords);

// The trigger-address offset the driver subtracts, from the board's calibration block.
struct ClockSetting {
  bool dual = true;
  bool external = false;
  uint64_t rate = 0;  // internal: the row's rate; external: the clock's frequency (the driver's stored rate)
  std::optional<ClockRow> row;
};
// The group and step of a setting (for the external trigger: the thresholds of that path).
std::pair<unsigned, unsigned> GroupAndStep(const ClockSetting& clock, bool forExternalTrigger);
// The rate point of the external-clock tables for a frequency.
unsigned RatePoint(const CalibrationBlock& block, uint64_t rate);
// externalTrigger: the source is the external input, with its range (true: 10 V).
int TriggerOffset(const BoardContents& contents, const ClockSetting& clock, std::optional<bool> externalTrigger10V);

// The 8-bit pattern of a board's input at a position relative to the trigger. The terms of the
// position's second and third bytes (floor division, also before the trigger) change every sample
// of a window read 256 or 65536 samples off; the pattern repeats only after 16M.
inline uint8_t PatternSample(uint32_t seed, unsigned input, int64_t position, uint32_t segment) {
  return static_cast<uint8_t>(uint64_t{seed} * 97 + uint64_t{segment} * 37 + uint64_t{input} * 64 + static_cast<uint64_t>(position) +
                              41 * static_cast<uint64_t>(position >> 8) + 73 * static_cast<uint64_t>(position >> 16));
}

// The stored byte of a sample value y (the inverse of the driver's decode table); raw: extended
// register 19 without base 16.
uint8_t EncodeSample(unsigned revision, bool raw, uint8_t y);
// The sample address whose byte a stream position holds (the inverse of the reader's order).
uint64_t SampleAtPosition(unsigned revision, bool dual, uint64_t position);
// The position the driver's reader takes a sample address from.
uint64_t PositionOfSample(unsigned revision, bool dual, uint64_t address);

}  // namespace qv::sim::gorse
