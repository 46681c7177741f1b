// The simulated Quenda board (the high-speed family; docs/sim/Quenda.md): its register map, the
// processor commands and add-on ports it answers, the layouts of its flashes and serial EEPROM,
// the profile its slot attributes describe, the initial contents made from a profile, and its
// sample pattern.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <span>
#include <vector>

#include "QvSimBoardContents.h"
#include "QvSimMachine.h"
#include "QvSimNewGenBoard.h"

namespace qv::sim::quenda {

inline constexpr const char* kModelName = "Quenda";
inline constexpr uint16_t kVendorId = 0x5156;
inline constexpr uint16_t kDeviceId = 0x301;

// The windows, board registers, causes and strobes of the generation's base board.
using namespace newgen;

// Register 0x84: bits 0-4 the coefficient register 0x80 reaches, bit 8 the FIR on, bit 9 set around
// a read-out set-up, bit 14 the coefficients in forward order.
inline constexpr uint32_t kFirIndex = 0x1F, kFirOn = 1u << 8, kFirStreamSetup = 1u << 9, kFirForwardOrder = 1u << 14;
inline constexpr uint32_t kSelectionDual = 1u << 1;  // the latched word: ((step - 1) << 4) | this

// Processor commands the board knows (beyond the capture words all the generation's boards know;
// 0x1000000 is the start word of a read-out).
enum Command : uint32_t {
  kCmdArm = 0x310000,
  kCmdSumReadout = 0x610000,   // read-out start of a 32-bit image
  kCmdReadoutStop = 0x710000,
  kCmdPosition = 0xE00000,     // segment - 1: trigger word, sample in the word, board that triggered
  kCmdTriggerAddress = 0x1100001,
  kCmdTimeStampLow = 0x1100002,
  kCmdTimeStampHigh = 0x1100003,
  kCmdChannelWord = 0x2510000,
  kCmdCablePosition = 0x800901,
  kCmdAddonStatus = 0x805F01,
  kCmdAddonVersionHigh = 0x807D01,
  kCmdAddonVersionLow = 0x807E01,
  kCmdReference = 0x8100A0,    // write 31: convert; read (argument 0x10011): 0 until done, then R
  kCmdAdcReset = 0x810301,
  kCmdCalSource = 0x810401,
  kCmdExtTriggerControl = 0x810501,
  kCmdClockWord = 0x810601,
  kCmdDividerWord = 0x810701,
  kCmdMsWord = 0x810901,
  kCmdPingPong = 0x812101,
  kCmdExtTriggerEnable = 0x812401,
  kCmdAddonControl = 0x814101,
  kCmdActiveInput = 0x814401,
  kCmdDecimationLow = 0x814601,
  kCmdDecimationHigh = 0x814701,
  kCmdStrobe = 0x815401,
  kCmdAlignment = 0x815501,
  kCmdEngineSources = 0x815601,
  kCmdLevel1 = 0x816001,       // engines 1-4: 0x816001, 0x816201, 0x816401, 0x816601
  kCmdSensitivity1 = 0x816101, // 0x816101, 0x816301, 0x816501, 0x816701
};
// Front-end registers: command reg | 0x8100E0.
inline constexpr uint32_t kFrontEndCommand = 0x8100E0;
inline constexpr uint32_t kFrontEndRegisters[] = {0x100, 0x200, 0x300, 0xA00, 0xB00, 0xD00, 0xE00, 0xF00};
// Calibration DACs: 0x810420 + n (DACs 0, 2, 12, 5, 10) and 0x810820 + n (1, 7, 6, 13, 11, 14);
// the value's low 16 bits, the settle count in bits 16-23.
inline constexpr uint32_t kCalDacCommandLow = 0x810420, kCalDacCommandHigh = 0x810820;
inline constexpr unsigned kDacNull1 = 0, kDacOffset1 = 2, kDacNull2 = 5, kDacOffset2 = 7;
inline constexpr unsigned kDacExtLow = 10, kDacExtHigh = 11, kDacCalVoltage = 12, kDacReference = 13;
inline constexpr uint32_t kReferenceStart = 31;
inline constexpr uint32_t kCalSourceNone = 103, kCalSourceSkew = 79, kCalSourceExtTrigger = 63;

// The master/slave word's role field (a board with one takes its trigger from its chain's line).
inline constexpr uint32_t kMsRoleField = 0x1800;

// Add-on ports beyond the shared ones: the calibration ADC.
inline constexpr unsigned kPortCalAdcControl = 136, kPortCalAdcData = 137;
inline constexpr uint32_t kAddonFlashReady = 0x20;  // port 20
inline constexpr uint32_t kCalAdcReady = 1u << 17, kCalAdcValid = 1u << 16;

// The channel word (0x2510000).
inline constexpr uint32_t kChannelConnected = 1u << 0, kChannelAcOrCalPath = 1u << 1, kChannelFilter = 1u << 5;
inline constexpr uint32_t kChannelInput[2] = {1u << 9, 1u << 10};
inline constexpr uint32_t kRangeBits = 0x5C;  // bits 2, 3, 4, 6

// Image option words (base flash table, image headers).
enum ImageOption : uint32_t {
  kImageFir = 0x1,
  kImageAveraging = 0x2,  // 32-bit sums over the segments
  kImageHeaders = 0x4,    // segment headers streamed by DMA
  kImageResultRing = 0x8,
};

// Identity option word (add-on identity record).
inline constexpr uint32_t kModelOneChannel = 0x1;  // one input, 1 GS/s (2 GS/s interleaved)
inline constexpr uint32_t kModel500 = 0x2;         // two inputs, 500 MHz base clock (the divider halves the oscillator)
inline constexpr uint32_t kModelNarrow = 0x4;      // narrow input ranges

// Base flash (64 blocks of 64 KB, AMD command set behind the configuration CPLD).
inline constexpr uint32_t kFlashSize = 0x400000;
inline constexpr uint32_t kFlashSignature = 0x4B534556;  // "VESK"
inline constexpr uint32_t kImage1 = 0x100000, kImage2 = 0x200000;
inline constexpr uint32_t kImageTable = 0x300000;  // 3 x {packed version, option word}
inline constexpr uint32_t kMarkers = 0x380000;
// Add-on flash (64 blocks of 128 KB).
inline constexpr uint32_t kAddonFlashSize = 0x800000;
inline constexpr uint32_t kAddonImageLimit = 0x70000;  // the made images end below the first calibration block
inline constexpr uint32_t kAddonImageMost = 0x300000;  // the add-on configures from images up to 3 MB
inline constexpr uint32_t kAddonHeader0 = 0x3C0000, kAddonHeader1 = 0x7A0000;  // {version, "VESK"}
inline constexpr uint32_t kAddonIdentity = 0x7C0000;  // {serial, hardware word, option word, 8 bytes}
inline constexpr uint32_t kAddonIdentityBytes = 20;
inline constexpr uint32_t kCalibrationBlocks[3] = {0x70000, 0x170000, 0x270000};
inline constexpr uint32_t kCalibrationBlockBytes = 508;

// Image targets of the simulator's format and of the image files.
inline constexpr uint16_t kBaseTarget = 20, kAddonTarget = 21;

// The analog errors of one converter input on one range (docs/sim/Quenda.md, "Analog model").
struct RangeErrors {
  double nullUv = 0;     // the null amplifier's offset at code 2048, in uV
  double offsetCodes = 0;  // the channel's offset at front-end offset code 2048, in codes
  double gain = 1;       // the converter's gain at gain code 128
};

// What a slot's attributes describe (docs/sim/Quenda.md lists them with their defaults).
struct Profile {
  uint32_t seed = 0;
  uint64_t memoryBytes = 512u << 20;
  uint64_t externalClockHz = 1'000'000'000;
  uint64_t dmaBytesPerSecond = 200'000'000;
  Time triggerPeriod = kMillisecond;  // a channel or external trigger fires this long after a segment is armed
  // Versions.
  uint8_t configCpld = 0x11;
  uint32_t addonCpld = 0x01230045;   // add-on port 21, raw
  // EEPROM.
  bool eepromErased = false;
  uint32_t memoryLimit = 0x2000000;  // KB
  uint16_t hardwareVersion = 0x0100;
  uint32_t serial = 0;
  uint32_t memoryWord = 0;           // the u32 at 266
  // Base flash.
  ImageSlot images[3] = {{ImageSlot::Kind::Valid, 0x00020005, 0}, {}, {}};
  uint32_t imageSecondWord = 0x0001;  // register 0x34 of every image
  // Add-on flash.
  bool addonPresent = true;
  ImageSlot addonImage{ImageSlot::Kind::Valid, 0x00030002, 0};
  uint32_t addonProcessing = 0;  // the add-on processing image's version (0: none)
  bool addonHeaderValid = true;
  bool identityErased = false;
  uint32_t addonSerial = 0, addonHardware = 0x0200, model = 0;  // model: the identity option word
  // Chain.
  int skew = 0;               // samples the board's trigger point lies early (master/slave source)
  int alignmentOffset = 0;    // added to the alignment word's effect, in alignment units
  int extTriggerDelay = 0;    // samples the external-trigger path lags the channel path
  uint32_t offsetSteps = 16;  // front-end offset DAC codes that move a converter's code by one
  std::array<std::array<RangeErrors, 7>, 2> errors{};  // per input and range index (kRanges order)
  // input1, input2 = dc:<mV>: a connected input at a DC level (none: the test pattern).
  std::array<std::optional<double>, 2> dcMillivolts{};

  bool oneChannel() const { return (model & kModelOneChannel) != 0; }
  bool narrow() const { return (model & kModelNarrow) != 0; }
};

inline constexpr uint64_t kOscillatorHz = 1'000'000'000;  // every model's; the divider word gives the base clock

// What sets the trigger pipeline: the clock's decimation (1 for none), the channel mode, the
// converters' interleaving, a board that takes its trigger back from its chain (a non-zero role
// field on a cable), the external clock, the one-input model and the averaging image's sums.
struct PipelineState {
  uint32_t decimation = 1;
  bool single = false;
  bool pingPong = false;
  bool chained = false;
  bool externalClock = false;
  bool oneChannel = false;
  bool sums = false;
};
// Samples the recorded trigger lies before the trigger sample (docs/sim/Quenda.md, "Trigger
// pipeline"); negative: after it.
int64_t TriggerPipeline(const PipelineState& state);

// The ranges of the range code, in mV: codes 28, 20, 4, 8, 0, 80, 64.
inline constexpr uint32_t kRangesMv[7] = {10000, 4000, 2000, 1000, 400, 200, 100};
inline constexpr uint32_t kRangeCodes[7] = {28, 20, 4, 8, 0, 80, 64};
inline constexpr unsigned kNarrowRange = 4;  // the narrow variant's one range, 400 mV
// The range index of a channel word (4, 400 mV, for a code not in the list).
unsigned RangeIndex(uint32_t channelWord);

bool ReadProfile(const SlotDescription& slot, Profile* profile, std::string* error);
// Errors from a seed: null offsets within +-8 mV, offsets within +-12 codes, gains within +-6 %.
void SeedErrors(uint32_t seed, Profile* profile);

std::vector<uint8_t> EepromContents(const Profile& profile);
// The flashes' images and words, written into the erased part (all ones).
void FlashContents(const Profile& profile, std::span<uint8_t> flash);
void AddonFlashContents(const Profile& profile, std::span<uint8_t> flash);

// Sample t (relative to the trigger sample) of an input's test pattern: a byte ramp that starts
// from a value given by the seed, the input and the segment.
inline uint8_t Sample(uint32_t seed, unsigned input, uint32_t segment, int64_t t) {
  return static_cast<uint8_t>(seed * 29 + input * 64 + segment * 8 + static_cast<uint64_t>(t));
}

// Sample t (in samples of the machine's clock) of the calibration path's square wave (source 79):
// 60 samples a period, 30 low then 30 high. The driver looks for two rising edges among 128
// samples, so a period must fit twice with a sample to spare: at 64 a read that began on an edge
// held only one.
inline constexpr int64_t kSquarePeriod = 60;
inline constexpr uint8_t kSquareLow = 48, kSquareHigh = 208;
inline uint8_t SquareWave(int64_t t) {
  const int64_t phase = (t % kSquarePeriod + kSquarePeriod) % kSquarePeriod;
  return phase < kSquarePeriod / 2 ? kSquareLow : kSquareHigh;
}

}  // namespace qv::sim::quenda
