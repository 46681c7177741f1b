// The simulated Ferrox board (the eight-channel family; docs/sim/Ferrox.md): its register map, the
// processor commands and add-on ports it answers, the layouts of its flashes and serial EEPROM,
// the profile its slot attributes describe, and the initial contents made from a profile.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "QvSimBoardContents.h"
#include "QvSimMachine.h"
#include "QvSimNewGenBoard.h"

namespace qv::sim::ferrox {

inline constexpr const char* kModelName = "Ferrox";
inline constexpr uint16_t kVendorId = 0x5156;
inline constexpr uint16_t kDeviceStandard = 0x401, kDeviceSecond = 0x402, kDeviceSecondRunAvg = 0x422;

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
};
inline constexpr unsigned kPositions = 8;
inline constexpr uint32_t kClockExternal = 0x80;
inline constexpr uint32_t kClockRatesMhz[] = {10, 20, 25, 40, 50, 65, 80, 100, 105, 125};
inline constexpr uint32_t kDataFormat12Bit = 0xC000C;
inline constexpr size_t kRangeSlots = 16;

// Add-on ports beyond the shared ones.
inline constexpr unsigned kPortControlWord = 30, kPortMeasurement = 31;
inline constexpr uint32_t kAddonFlashReady = 0x20;   // port 16

// Image option words (base flash table, the add-on identity block).
enum ImageOption : uint32_t { kImageFir = 0x1, kImageAveraging = 0x2, kImageStreaming = 0x4, kImageResultRing = 0x8 };

// Base flash (64 blocks of 64 KB, AMD command set behind the configuration CPLD).
inline constexpr uint32_t kFlashSize = 0x400000;
inline constexpr uint32_t kFlashSignature = 0x4B534556;  // "VESK"
// Add-on flash (64 blocks of 128 KB).
inline constexpr uint32_t kAddonFlashSize = 0x800000;
inline constexpr uint32_t kAddonImageLimit = 0x70000;
inline constexpr uint32_t kAddonIdentity = 0x7E0000;  // 264 bytes, read as dwords
inline constexpr uint32_t kAddonIdentityBytes = 264;
inline constexpr uint32_t kCalibrationBlocks[3] = {0x70000, 0x170000, 0x270000};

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

  bool secondVariant() const { return device != kDeviceStandard; }
  uint16_t baseTarget() const { return secondVariant() ? 40 : 10; }
  uint16_t addonTarget() const { return secondVariant() ? 41 : 11; }
};

bool ReadProfile(const SlotDescription& slot, Profile* profile, std::string* error);

std::vector<uint8_t> EepromContents(const Profile& profile);
std::vector<uint8_t> FlashContents(const Profile& profile);
std::vector<uint8_t> AddonFlashContents(const Profile& profile);

// Sample t (relative to the trigger sample) of a position's test pattern in a segment: a ramp of
// the sample bits, left-justified in 16 bits.
inline uint16_t Sample(uint32_t seed, unsigned bits, unsigned position, uint32_t segment, int64_t t) {
  const uint64_t ramp = seed * 37ull + position * 1024ull + segment * 8ull + static_cast<uint64_t>(t);
  return static_cast<uint16_t>((ramp & ((1u << bits) - 1)) << (16 - bits));
}

}  // namespace qv::sim::ferrox
