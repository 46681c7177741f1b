// The simulated Ferrox board (the eight-channel family; docs/sim/Ferrox.md): its register map, the
// processor commands and add-on ports it answers, the layouts of its flashes and serial EEPROM,
// the profile its slot attributes describe, and the initial contents made from a profile.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <span>
#include <vector>

#include "QvSimBoardContents.h"
#include "QvSimMachine.h"
#include "QvSimNewGenBoard.h"

namespace qv::sim::ferrox {

inline constexpr const char* kModelName = "Ferrox";
inline constexpr uint16_t kVendorId = 0x5156;
inline constexpr uint16_t kDeviceStandard = 0x401, kDeviceSecond = 0x402, kDeviceSecondRunAvg = 0x422;
inline constexpr uint32_t kFirmwareBoardType = 64;  // the firmware library's board type

// The windows, board registers, causes and strobes of the generation's base board.
using namespace newgen;

// Processor commands the board answers (beyond the capture words all the generation's boards know).
enum Command : uint32_t {
  kCmdMemoryKb = 0x2100000,
  kCmdCapability = 0x2600000,  // argument the index: 0 channels, 1 coupling, 4-7 capability words, 8 data format, 9 MS/s
  kCmdRanges1M = 0x2700000,    // argument 0..15: the 1 MOhm range list in mV, 0 after the last
  kCmdRanges50 = 0x2800000,    // the 50 Ohm list
  kCmdClock = 0x2410000,       // the clock word: bits 0-6 MHz, bit 7 external
  kCmdAddonVersionLow = 0x805E01,
  kCmdAddonVersionHigh = 0x805F01,
  kCmdFrontEndCpldLow = 0x801E02,   // and 0x801E03: the front-end CPLD's version halves
  kCmdFrontEndCpldHigh = 0x801F02,  // and 0x801F03
  kCmdTriggerCpldLow = 0x803E04,
  kCmdTriggerCpldHigh = 0x803F04,
  kCmdArm = 0x310000,
  kCmdStreamArm = 0x1200000,
  kCmdReadoutStop = 0x710000,
  kCmdPosition = 0xE00000,        // segment index: (T & 0xFFFFFF) << 8 | u << 5
  kCmdTriggerAddress = 0x1100001, // segment index: T's bits 24-28 in bits 27-31, bit 25 wrapped
  kCmdTimeStampLow = 0x1100002,   // segment index: the stamp << 4, low and high words
  kCmdTimeStampHigh = 0x1100003,
  // SPI registers of chip select 1 (0x81rr01).
  kCmdChannelMode = 0x814501,     // 0, 1, 2, 3: 8, 4, 2, 1 active positions
  kCmdDecimationLow = 0x814601,   // bits 0-14
  kCmdDecimationHigh = 0x814701,  // bits 15-29
  kCmdFrontEnd = 0x2510000,       // ((50 Ohm | word << 2) << 10 | range index) << 4 | position
  kCmdAuxCode = 0x2910000,        // second variant: (code & 0x1F) << 5 | position | 16 or 8
  kCmdAveragedReadout = 0x610000,
  kCmdStored = 0x3000000,
  kCmdParameterWrite = 0x1410000,  // the 36-byte parameter block through 0x210020-0x210023
  kCmdParameterRead = 0x1300000,   // and back through 0x200020-0x200023
  kCmdTriggerOutCode = 0x814201,
  kCmdSelfTestCode = 0x814101,
  kCmdExternalEngine = 0x815401,   // the external engine's byte
  kCmdEngineCommit = 0x815501,     // with 0; + p x 256: position p's engine-flag byte
  kCmdExternalInput = 0x812504,    // 8 enable, 4 rising, 2 the 2000 mV range, 1 DC
  kCmdSourceSelect = 0x812404,     // 0 DC; 2 or 4 sine (with the | 8 pulse)
  kCmdReferenceStart = 0x8100A0,   // with 31
  kCmdReferenceRead = 0x8000A0,    // 0 until the conversion is done
};
// SPI registers of chip select 1: the trigger engines.
inline constexpr uint8_t kSpiEngineFlags = 0x55;      // + p: position p's flags; 0x55 itself commits
inline constexpr uint8_t kSpiExternalEngine = 0x54;
inline constexpr uint8_t kSpiLevels = 0x5E;           // + 4 (p - 1): A level, A sensitivity, B level, B sensitivity
// Engine-flag bits: A (B) on the position's own channel, on the neighbour's, falling.
inline constexpr uint8_t kEngineA = 0x01, kEngineB = 0x02, kEngineAFalling = 0x04, kEngineBFalling = 0x08;
inline constexpr uint8_t kEngineANeighbour = 0x10, kEngineBNeighbour = 0x20;
// External input byte (0x812504).
inline constexpr uint8_t kExternalEnable = 0x08, kExternalRising = 0x04, kExternal2000 = 0x02;
// Front-end word bits (0x2510000).
inline constexpr uint32_t kFrontEndAc = 0x200, kFrontEndConnected = 0x40, kFrontEndFilterOff = 0x20;
// Calibration DACs: command 0x810000 + c with (settle << 16) | code; the settle in 100 us.
enum CalDac : uint16_t {
  kDacExternalThreshold = 0x42E,
  kDacExternalLevel = 0x82E,
  kDacSourceCoarse = 0x42C,
  kDacSourceFine = 0x82C,
  kDacSourceZero = 0x42D,
  kDacSourceGain = 0x82D,
};
inline constexpr Time kDacSettleUnit = 100 * kMicrosecond;
// The add-on's SPI bytes that address the source's DDS and the reference converter.
inline constexpr uint8_t kSpiDds = 0x60, kSpiReference = 0xA0;
inline constexpr unsigned kPositions = 8;
inline constexpr uint32_t kClockExternal = 0x80;
inline constexpr uint32_t kClockRatesMhz[] = {10, 20, 25, 40, 50, 65, 80, 100, 105, 125};
inline constexpr uint32_t kDataFormat12Bit = 0xC000C;
inline constexpr size_t kRangeSlots = 16;

// Add-on ports beyond the shared ones.
inline constexpr unsigned kPortControlWord = 30, kPortMeasurement = 31;
inline constexpr uint32_t kControlMeasure = 0x1, kControlNextSample = 0x2, kControlCaptureGate = 0x3C;
inline constexpr uint32_t kMeasurementReady = 1u << 17, kMeasurementValid = 1u << 16;
inline constexpr uint32_t kAddonFlashReady = 0x20;   // port 16

// Image option words (base flash table, the add-on identity block).
enum ImageOption : uint32_t { kImageFir = 0x1, kImageAveraging = 0x2, kImageStreaming = 0x4, kImageResultRing = 0x8 };
// Board option flags (identity block dword 3).
inline constexpr uint32_t kOptionAlternativeSource = 0x1, kOptionLevelCap10000 = 0x2;
// Register 0x10 with the streaming image: bits 20-21 the mode code, a finite segment count.
inline constexpr uint32_t kControlStreamFinite = 0x20000;
// Register 0x84 (the FIR control): the filter on, and the forward coefficient order.
inline constexpr uint32_t kFirOn = 0x100, kFirForward = 0x4000;

// Base flash (64 blocks of 64 KB, AMD command set behind the configuration CPLD).
inline constexpr uint32_t kFlashSize = 0x400000;
inline constexpr uint32_t kFlashSignature = 0x4B534556;  // "VESK"
// Add-on flash (64 blocks of 128 KB).
inline constexpr uint32_t kAddonFlashSize = 0x800000;
inline constexpr uint32_t kAddonImageLimit = 0x70000;
inline constexpr uint32_t kAddonIdentity = 0x7E0000;  // 264 bytes, read as dwords
inline constexpr uint32_t kAddonIdentityBytes = 264;
inline constexpr uint32_t kCalibrationBlocks[3] = {0x70000, 0x170000, 0x270000};

// A signal at an input: the test pattern (a channel's only), a DC level, a sine or a square wave
// (frequency in Hz, level or amplitude in mV).
struct Waveform {
  enum class Kind { Pattern, Dc, Sine, Square } kind = Kind::Pattern;
  double hz = 0, mv = 0;
  // Parses "pattern", "dc:<mV>", "sine:<Hz>:<mV>" or "square:<Hz>:<mV>".
  static bool Parse(const std::string& text, Waveform* out);
};

// What a slot's attributes describe (docs/sim/Ferrox.md lists them with their defaults).
struct Profile {
  uint16_t device = kDeviceStandard;
  uint32_t channels = 8, bits = 14, maxRateMhz = 125;
  std::vector<uint32_t> ranges50{2000, 1000, 500, 200, 100}, ranges1M{20000, 10000, 4000, 2000, 1000, 400, 200};
  uint32_t coupling = 2;  // bit 0 AC, bit 1 DC
  std::array<uint32_t, 4> capabilityWords{0xFFFFFFFF, 0xFFFFFFFF, 0xFFFFFFFF, 0xFFFFFFFF};
  uint64_t memoryKb = 512 * 1024;
  uint64_t externalClockHz = 0;  // 0: no external clock
  uint32_t seed = 0;
  uint64_t dmaBytesPerSecond = 200'000'000;
  // Versions.
  uint8_t configCpld = 0x12;
  uint32_t addonId = 0x00210021;    // add-on port 21
  uint32_t frontEndCpld = 0x00000103, triggerCpld = 0x00000105;  // high words
  // EEPROM.
  bool eepromBlank = false;
  uint32_t memoryLimit = 0x2000000;  // KB
  uint16_t hardwareVersion = 0x0100;
  uint32_t serial = 0, optionWord = 0;
  // Base flash: image 0 the base image, image 1 on-board averaging, image 2 streaming.
  ImageSlot images[3] = {{ImageSlot::Kind::Valid, 0x0213, 0},
                         {ImageSlot::Kind::Valid, 0x0213, kImageAveraging},
                         {ImageSlot::Kind::Valid, 0x0213, kImageStreaming}};
  // Add-on flash.
  bool addonPresent = true;
  ImageSlot addonImage{ImageSlot::Kind::Valid, 0x01120000, 0};
  bool identitySigned = true;
  uint32_t addonSerial = 0, addonHardware = 0x0200, boardOptions = 0;
  // Signals.
  std::array<Waveform, 8> inputs{};  // position p at p - 1
  Waveform externalInput{Waveform::Kind::Dc, 0, 0};
  size_t streamQueue = 4;  // finished streaming blocks the board holds

  bool secondVariant() const { return device != kDeviceStandard; }
  uint16_t baseTarget() const { return secondVariant() ? 40 : 10; }
  uint16_t addonTarget() const { return secondVariant() ? 41 : 11; }
};

bool ReadProfile(const SlotDescription& slot, Profile* profile, std::string* error);

std::vector<uint8_t> EepromContents(const Profile& profile);
// The flashes' images and words, written into the erased part (all ones).
void FlashContents(const Profile& profile, std::span<uint8_t> flash);
void AddonFlashContents(const Profile& profile, std::span<uint8_t> flash);

// Sample t (relative to the trigger sample) of a position's test pattern in a segment: a ramp of
// the sample bits, left-justified in 16 bits.
inline uint16_t Sample(uint32_t seed, unsigned bits, unsigned position, uint32_t segment, int64_t t) {
  const uint64_t ramp = seed * 37ull + position * 1024ull + segment * 8ull + static_cast<uint64_t>(t);
  return static_cast<uint16_t>((ramp & ((1u << bits) - 1)) << (16 - bits));
}

}  // namespace qv::sim::ferrox
