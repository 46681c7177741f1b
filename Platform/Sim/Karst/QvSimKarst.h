// The simulated Karst board (the first new-generation family; docs/sim/Karst.md) and its Medra and
// Prynn editions (docs/sim/Medra.md, docs/sim/Prynn.md): its register map, the processor commands
// it answers, the layouts of its flashes and serial EEPROM, the profile its slot attributes
// describe, the initial contents made from a profile (the model makes them at the first start of a
// slot; the firmware-file tool writes them on request), and its sample pattern.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <span>
#include <vector>

#include "QvSimBoardContents.h"
#include "QvSimMachine.h"
#include "QvSimNewGenBoard.h"

namespace qv::sim::karst {

inline constexpr const char* kModelName = "Karst";
// The vendor id of the package's simulated boards; the subsystem is the vendor and the device id.
inline constexpr uint16_t kVendorId = 0x5156;
inline constexpr uint16_t kDeviceKarst = 0x203;
inline constexpr uint16_t kDeviceMedrax = 0x204;  // the 14-bit model
inline constexpr uint16_t kDeviceBrod = 0x213;    // the Brod edition (device id bit 4), also 0x215
inline bool IsBrod(uint16_t device) { return (device & 0x10) != 0; }
inline constexpr uint16_t kDeviceMedra = 0x201, kDeviceMedraOther = 0x200;
inline constexpr uint16_t kDevicePrynn = 0x202, kDevicePrynnOther = 0x208;

// The boards this model plays: the Karst board (with its 14-bit model and Brod edition), the Medra
// board (14 bits, two converters per channel that alternate at 160 and 200 MS/s, the digital
// trigger) and the Prynn board (14 bits, 105 MS/s, a fixed input, no calibration). The model name
// of a slot picks the edition.
enum class Edition { Karst, Medra, Prynn };

// The windows, board registers, causes and strobes of the generation's base board.
using namespace newgen;

// Register 0x84 in the base image: the FIR on, its coefficients in forward order.
inline constexpr uint32_t kFirOn = 1u << 8;
inline constexpr uint32_t kFirForwardOrder = 1u << 14;

// Processor commands the board knows (beyond the capture words all the generation's boards know).
enum Command : uint32_t {
  kCmdArm = 0x310000,
  kCmdArmStreaming = 0x1200000,
  kCmdReadoutStop = 0x710000,
  kCmdNoDepth = 0x610000,
  kCmdTriggerAddress = 0x1100001,
  kCmdTimeStampLow = 0x1100002,
  kCmdTimeStampHigh = 0x1100003,
  kCmdPosition = 0xE00000,
  kCmdParameter0 = 0x210020,   // to 0x210023
  kCmdParameterStore = 0x1410000,
  kCmdParameterSelect = 0x1300000,
  kCmdParameterRead0 = 0x200020,  // to 0x200023
  kCmdTriggerHold = 0x210028,
  kCmdProcessing = 0x3000000,
  kCmdMsModeWrite = 0x810801,
  kCmdMsModeRead = 0x800801,
  kCmdPulseOut = 0x810901,
  kCmdClockWord = 0x810701,
  kCmdChannelMode = 0x811001,
  kCmdDecimation = 0x811101,
  kCmdSystemDecimation = 0x811201,
  kCmdDacStatus = 0x800B08,
  kCmdCalAdc = 0x800B20,
  kCmdAddonVersionLow = 0x800D01,
  kCmdAddonVersionHigh = 0x800E01,
  kCmdAnCpldLow = 0x801208,
  kCmdAnCpldHigh = 0x801308,
  kCmdTrigCpldLow = 0x801401,
  kCmdTrigCpldHigh = 0x801501,
};
// The add-on's SPI buses of the 0x80xxyy / 0x81xxyy registers the analog model reads: the front-end
// words (register 1, 2), the calibration-source word (0x0B); the timing trims (register code |
// select); the calibration DACs (register n).
inline constexpr uint8_t kBusFrontEnd = 0x08, kBusTiming = 0x04, kBusCalDac = 0x10;
inline constexpr uint8_t kRegisterCalSource = 0x0B;
inline constexpr unsigned kCalDacReference = 15;
inline constexpr unsigned kCalDacTriggerFirst = 11, kCalDacTriggerLast = 14;  // trigger offsets and levels
inline constexpr uint32_t kMsSenseBit = 1u << 14;
inline constexpr uint32_t kMsDriveBit = 1u << 6;
inline constexpr uint32_t kDacStatusReady = 1u << 14;

// Image option words (flash table, add-on table, image headers).
enum ImageOption : uint32_t {
  kImageFir = 0x1,          // the base FIR filter (register 0x84 bit 8)
  kImageAveraging = 0x2,    // signal averaging: read-outs give 32-bit sums over the segments
  kImageMinMax = 0x4,       // segment headers streamed by DMA
  kImageCascade = 0x8,      // cascade streaming into a result ring
  kImageFftInfo = 0x10,     // register 0x84 is the FFT information word
  kImageProcessing = 0x20,  // registers 0x84/0x80 index the processing unit (FIR, envelope, FFT)
  kImageWideTriggerAddress = 0x80000000,
};

// The processing unit's indexed registers (register 0x84 the index, 0x80 the data, with the
// option-0x20 images): 0-13 FIR coefficients, 20 envelope thresholds, 30 FIR control, 31 envelope
// control (kept), and the FFT's.
enum ProcessingIndex : uint32_t {
  kIndexFftAddress = 23,  // result i | 0x5000 selects result i
  kIndexFftResult = 24,   // to 27: its four parts
  kIndexFftControl = 29,
  kIndexFftStatus = 32,
  kIndexFftLength = 1022,
};
inline constexpr uint32_t kFftStart = 1u << 0, kFftStop = 1u << 1, kFftInterrupt = 1u << 2;
inline constexpr uint32_t kFftStatusRunning = 0x10 | 0x40;

// Flash layouts (base flash: 64 blocks of 64 KB; the add-on flash alike).
inline constexpr uint32_t kFlashSize = 0x400000;
inline constexpr uint32_t kFlashSignature = 0x4B534556;  // "VESK"
inline constexpr uint32_t kImage1 = 0x100000, kImage2 = 0x200000;
inline constexpr uint32_t kImageTable = 0x300000;  // 3 x {packed version, option word}
inline constexpr uint32_t kMarkers = 0x380000;     // 3 x "VESK"
inline constexpr uint32_t kBoardOptionWords = 0x38000C;
inline constexpr uint32_t kBrodImage0Block = 0x1E0000;  // {option word, "VESK"}
inline constexpr uint32_t kBrodImage1 = 0x1F0000;
inline constexpr uint32_t kBrodImage1Block = 0x3D0000;
inline constexpr uint32_t kBrodBoardOptionWords = 0x3E000C;
inline constexpr uint32_t kAddonCalibration = 0x70000;  // 964-byte blocks (also 0x170000, 0x270000)
inline constexpr uint32_t kAddonTable = 0x300000;       // 3 option words, u16 hw version, u32 serial, u32 mask
inline constexpr uint32_t kAddonHeader = 0x360000;      // 3 x "VESK"
inline constexpr uint32_t kCalibrationBlockBytes = 964;

// What a slot's attributes describe (docs/sim/Karst.md lists the attributes and their defaults).
struct Profile {
  Edition edition = Edition::Karst;
  uint16_t device = kDeviceKarst;
  uint32_t seed = 0;              // the sample pattern's
  uint64_t memoryBytes = 256u << 20;
  unsigned memoryBanks = 1;
  uint64_t externalClockHz = 200'000'000;
  uint64_t dmaBytesPerSecond = 100'000'000;
  Time inputPeriod = kMillisecond;
  // input1, input2 = dc:<mV>: a channel's input at a DC level (none: the test pattern).
  std::optional<double> dcMillivolts[2];
  // Versions the components report.
  uint8_t bbCpld = 0x10;
  uint16_t anCpld = 0x102, trigCpld = 0x201, confCpld = 0x101;
  // EEPROM.
  bool eepromErased = false;
  uint32_t memoryLimit = 0x2000000;
  uint16_t hardwareVersion = 0x0100;
  uint32_t serial = 0;
  uint32_t optionWord = 0;
  // Base flash.
  ImageSlot images[3] = {{ImageSlot::Kind::Valid, 0x129, 0}, {}, {}};
  uint32_t boardOptionWords[2] = {0xFFFFFFFF, 0xFFFFFFFF};
  // Add-on.
  bool addonPresent = true;
  ImageSlot addonImage{ImageSlot::Kind::Valid, 0x03000000, 0};
  uint32_t addonOptionWords[3] = {1, 0, 0};
  uint16_t addonHardwareVersion = 0x0100;
  uint32_t addonSerial = 0;
  uint32_t addonOptionMask = 0;

  // The 380 MS/s clock family: board option word 1 bit 3 (both words all ones: an erased table).
  bool family380() const { return !boardOptionsErased() && (boardOptionWords[0] & 8); }
  // The time-stamp clock with control bit 0: 111 MHz with board option word 2 bit 0, else 133 MHz.
  uint64_t timeStampClockHz() const { return !boardOptionsErased() && (boardOptionWords[1] & 1) ? 111'000'000 : 133'000'000; }
  bool boardOptionsErased() const { return boardOptionWords[0] == 0xFFFFFFFF && boardOptionWords[1] == 0xFFFFFFFF; }
  unsigned sampleBits() const { return edition != Edition::Karst || device == kDeviceMedrax ? 14 : 12; }
  // The image targets of the base and add-on FPGAs.
  uint16_t baseTarget() const { return edition == Edition::Karst && IsBrod(device) ? 30 : 0; }
  uint16_t addonTarget() const;
  // The add-on's digital trigger (option bit 0 of the add-on image in use): the Medra board's
  // trigger then records the trigger through the digital path's pipeline.
  bool digitalTrigger() const { return (addonOptionWords[0] & 1) != 0; }
};

// An edition's defaults: its device id, component versions and add-on option words.
Profile EditionDefaults(Edition edition);
// The edition a slot's model name names, or nullopt.
std::optional<Edition> EditionOf(const std::string& model);
const char* ModelName(Edition edition);

// Reads the attributes of a slot into a profile (defaults for the rest); false with the reason.
bool ReadProfile(const SlotDescription& slot, Profile* profile, std::string* error);

// Initial contents.
std::vector<uint8_t> EepromContents(const Profile& profile);
// The flashes' images and words, written into the erased part (all ones).
void FlashContents(const Profile& profile, std::span<uint8_t> flash);
void AddonFlashContents(const Profile& profile, std::span<uint8_t> flash);
// The packed firmware version of a version word (register 0x30 layout: three 4-bit fields), as
// the base flash's image table keeps it (the generation's).
using sim::PackedVersion;
// The same for an add-on version word (high << 16 | low: fields in bits 24-27, 20-23, 16-19).
uint32_t PackedAddonVersion(uint32_t versionWord);

// Sample t (relative to the trigger sample) of a channel's test pattern, the input of a channel
// that no calibration source drives: a ramp that counts the samples from the trigger in the high
// bits (12 on the 12-bit boards, 14 on the 0x204), the channel (1, 2) in the two bits below it,
// and on the 12-bit boards the segment's low two bits in bits 0-1.
inline uint16_t Sample(uint32_t seed, unsigned bits, unsigned channel, uint32_t segment, int64_t t) {
  const uint32_t base = seed * 101 + segment * 37 + channel * 1024;
  const uint32_t mask = (1u << bits) - 1;
  const uint32_t ramp = static_cast<uint32_t>(base + static_cast<uint64_t>(t)) & mask;
  return static_cast<uint16_t>(ramp << (16 - bits) | (bits == 12 ? (channel & 3) << 2 | (segment & 3) : channel & 3));
}

// The analog side of a board (docs/sim/Karst.md, "Analog front end"): the reference source, the
// two converters with their calibration DACs, and the interleaving's sampling instants. Voltages
// are in 10 uV, converter offsets in 16-bit codes, delays in picoseconds.
struct AnalogErrors {
  double referenceGain = 0.012, referenceOffset = 700;  // DAC 15's source
  double gain[2] = {0.97, 1.03};      // converter A (channel 1), converter B (channel 2, odd samples)
  double offset[2] = {600, -900};     // at offset DAC code 2048
  double skew = -180;                 // converter B's sampling instant against A's at equal trims
  double noise = 8;                   // the converters' noise, +/- this many 16-bit codes
  static constexpr double kGainPerCode = 0.1 / 2048;  // gain DACs 1, 3: G x (1 + (code - 2048) x this)
  static constexpr double kOffsetPerCode = 4;         // offset DACs 5, 7, 8: codes per DAC code
  static constexpr double kDcSpan = 0.75;             // DC-offset DACs 9, 10: +/- this x the half scale
  static constexpr double kCoarsePs = 100, kFinePs = 5;
  static constexpr double kSignalBin = 301;           // the AC source: fs x this / 2048
  static constexpr double kSignalAmplitude = 0.6;     // of the half scale
  // The Medra board's converters by channel (1, 2) and kind: the main converter (even ring
  // samples) and the second (odd ring samples in ping-pong), each with its gain, its offset at
  // DAC code 2048 and its intrinsic delay (ps, beside its timing channel's trims).
  struct Converter {
    double gain, offset, delay;
  };
  Converter pingPong[2][2] = {{{0.97, 600, 0}, {1.02, -400, 180}}, {{1.03, -900, 0}, {0.98, 300, -120}}};
};
// The Medra board's DACs and timing channels of a channel's (1, 2) main (0) and second (1)
// converter.
struct PingPongConverter {
  unsigned gainDac, offsetDac, timingChannel;
};
inline constexpr PingPongConverter kPingPongConverters[2][2] = {{{1, 5, 1}, {2, 6, 0}}, {{3, 7, 3}, {4, 8, 2}}};

// The sample clock a clock word (command 0x810701) selects. On the Karst board: bits 0x1000-0x2000
// (with 0x4000) route the calibration sources and are not part of it; bit 0x800 clear interleaves
// the two converters on channel 1 at twice the base clock; bit 0x400 takes the reference PLL; the
// low byte picks the oscillator (0xC1 200 MHz, 0xE1 100 MHz, 0xE9 50 MHz, 0xC2 190 MHz on the 380
// MS/s boards and 200 MHz from the reference otherwise, 0xE2 100 MHz and 0xEA 50 MHz from the
// reference, 0xC4 and 0xE4 the external clock). The Medra and Prynn boards: see their pages. An
// unknown low byte is not `known` and keeps the edition's top clock.
struct ClockSetting {
  uint64_t baseHz = 200'000'000;
  bool interleaved = false;  // the Karst board's two converters on channel 1 at twice the clock
  bool pingPong = false;     // the Medra board's two converters of each channel alternating
  bool external = false;
  bool known = true;
};
ClockSetting DecodeClockWord(const Profile& profile, uint32_t word);
// The calibration source a clock word routes: 3 (the AC timing signal) for the top nibble 0xD,
// 2 for 0x9 and 0xB, 0 otherwise.
unsigned ClockWordSourceKind(uint32_t word);

// The trigger path's latency in samples (the recorded trigger lies this many samples before the
// trigger sample), at a sample rate and channel mode: what the driver's default trigger-address
// offsets expect.
int64_t TriggerLatency(const Profile& profile, uint64_t rate, bool dual, bool external);
// The clock word an edition powers on with.
uint32_t PowerOnClockWord(Edition edition);

// The position word of command 0xE00000 for a trigger in memory word `word` at sample `position`
// of it: bits 9-31 the word's low 23 bits; bits 0-8 the position as the driver's arithmetic reads
// it (its leading-sample count equals the position), with the nibbles of the low byte swapped.
uint32_t PositionWord(uint64_t word, unsigned position, bool dual, uint32_t decimation);

}  // namespace qv::sim::karst
