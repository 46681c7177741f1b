// The first older family's board control: defaults at start, the EEPROM's contents, the capture
// modes with their FPGA images, clock drive and trims, the arm, start, force and end sequences of
// a master/slave chain, and where the captured samples lie in the ring.
#include <algorithm>
#include <cstring>

#include "QvDrvMessages.h"
#include "QvImberHw.h"
#include "QvRk300Utilities.h"

namespace qv::kdrv::rk300::imber {

namespace {

// SetupBoardDefaults fixes the board's properties and runs ConfigureCaptureMode, which loads the
// FPGA image, reads the EEPROM on its first run and then sets clock, input mode and ring. The
// EEPROM step fills three tables used later: calibration codes for the DACs, clock trims, and the
// offsets from which the master's triggerAddressOffset is chosen. The address methods combine that
// offset with ringSize and acquisitionMode to locate records and segments, so their results hold
// for the mode last configured.
constexpr uint32_t kOptionCalibrationOff = 0x8000, kOptionCalibrationOffHigh = 0x3000000,
                   kOptionSecondChainTable = 0x40000000, kOptionNoClockDriveBit0 = 0x4000000;
constexpr uint32_t kDefaultOptions = 0x10123;
constexpr uint32_t kDefaultEepromBoardType = 272;
constexpr uint16_t kDefaultGains[7] = {0, 1500, 1572, 1986, 2409, 2960, 3379};
// Trigger-address offsets by rate (100, 50, 25, 10, 5, 2, 1 MHz): dual alone, dual chained,
// single alone, single chained (and the chained table of option 0x40000000).
constexpr uint8_t kDefaultOffsets[4][8] = {
    {8, 9, 5, 2, 1, 0, 0, 0}, {4, 7, 4, 1, 0, 0, 0, 0}, {20, 11, 5, 2, 1, 0, 0, 0}, {16, 9, 4, 2, 1, 0, 0, 0}};
constexpr uint8_t kSecondChainOffsets[8] = {14, 7, 4, 2, 2, 1, 1, 0};
constexpr int64_t kOffsetRates[8] = {100'000'000, 50'000'000, 25'000'000, 10'000'000, 5'000'000, 2'000'000, 1'000'000, -1};

// The remainder operator keeps the sign of the value, so a negative position is moved up by one
// ring: -3 in a ring of 1024 becomes 1021. The ring size must not be 0, which callers ensure with
// a minimum of 1.
int64_t RingMod(int64_t value, uint32_t m) {
  const int64_t r = value % static_cast<int64_t>(m);
  return r < 0 ? r + m : r;
}

}  // namespace

namespace {
constexpr RK300_INDEXED_TRAITS kImberTraits{};
}  // namespace

CQvImberHw::CQvImberHw(const RK300_FAMILY& family, CEventLogWriter& log) : CRk300Indexed(family, log, kImberTraits) {}

CQvImberHw::~CQvImberHw() { FreePoolBlock(transfer.averagingBuffer); }

uint16_t& CQvImberHw::CalibrationCode(bool dual, unsigned input, bool offset, uint32_t range) {
  // Two halves for single and dual, each with two inputs, each with eight gain codes followed by
  // eight offset codes. Dual mode, input 2, gain, range index 3 is 32 + 16 + 0 + 3 = 51. It
  // returns a reference, so assigning to the result changes the table.
  return calibrationCodes[32 * (dual ? 1 : 0) + 16 * (input == 2 ? 1 : 0) + 8 * (offset ? 1 : 0) + GetRangeIndex(range)];
}

// ---- start ----

void CQvImberHw::SetupBoardDefaults() {
  const RK300_MODEL* model = family().ModelForDevice(PciDeviceId());
  // A device id not in the model table gets type 0 and, with it, the 50 MHz base clock.
  boardType = model ? model->boardType : 0;
  baseClock = boardType == 8 ? 25'000'000 : 50'000'000;
  // Provisional: parsing the EEPROM replaces the option word.
  optionWord = optionSource;
  triggersPerBoard = 2;
  channelsPerBoard = 2;
  pulseDelay = 2;
  sampleBits = 14;
  sampleResolution = 8192;
  sampleSize = 2;
  sampleOffset = -1;
  granule = 64;
  sensitivity = 50;
  // On a board that is already configured the DACs keep their present values.
  if (!(flags & kConfigured)) SetDefaultDacs();
  acquisition.multipleRecordFlags = 0;
  ConfigureCaptureMode(kModeDual, baseClock, false);
  transfer.active = false;
  // Marks both channel inputs so that the first SetChannelRange calibrates them, unless
  // calibration is disabled.
  inputs[1].needsCalibration = inputs[2].needsCalibration = true;
}

void CQvImberHw::SetDefaultDacs() {
  InitFrontEndRegisters();
  static constexpr uint16_t kCalDacs[][2] = {{0, 2047}, {1, 2047}, {2, 2048}, {3, 2048}, {4, 1640}, {5, 1640}, {6, 2047},
                                             {7, 2047}, {0, 2048}, {1, 2048}, {2, 1888}, {3, 1888}};
  // The order of the table matters: DACs 0 to 3 appear twice and end at the second value. DACs 4
  // and 5 start at 1640 and are raised to 2048 after the trims.
  for (const auto& d : kCalDacs) WriteCalDac(d[0], d[1]);
  static constexpr uint8_t kTrimDacs[][2] = {{1, 119}, {2, 86}, {3, 77}, {4, 77}, {5, 127}, {6, 127}, {7, 128}, {8, 128}};
  for (const auto& d : kTrimDacs) WriteTrimDac(d[0], d[1]);
  WriteCalDac(4, 2048);
  WriteCalDac(5, 2048);
  WriteGainDac(1, 2047);
  WriteGainDac(2, 2047);
  WriteIndexedRegister(reg::kCounterControl, 116);
}

void CQvImberHw::InitFrontEndRegisters() {
  WriteFrontEndDefaults();
  WriteIndexedRegister(reg::kTrimValue, 64);
  // Drives latch bits 0 and 1 high, low and high again, so the trim value of 64 written just
  // before is latched for both at once. WriteClockTrim pulses the same bits one at a time.
  for (uint8_t v : {3, 0, 3}) WriteIndexedRegister(reg::kTrimLatch, v);
  WriteIndexedRegister(reg::kFixed12, 4);
  WriteIndexedRegister(reg::kFixed13, 6);
  InitCalDacs();
}

void CQvImberHw::WriteGainDac(unsigned input, uint32_t value) {
  // One data-port write of the value; the DAC keeps 12 bits.
  WriteRegister(board::kIndex, input == 2 ? reg::kGain2 : reg::kGain1);
  WriteRegister(board::kIndexData, value & 0xFFFF);
}

// ---- the EEPROM ----

uint32_t CQvImberHw::ParseEepromImage() {
  // Finds the part's address width and mask, before the image is read.
  ProbeEeprom(&eepromPart.addressBits, &eepromPart.addressMask, &eepromPart.hasProtect);
  auto* words = static_cast<uint16_t*>(AllocatePoolBlock(kEepromMaxWords * sizeof(uint16_t), false));
  if (!words) return 0;
  // Words that the read does not fill look like erased EEPROM.
  std::fill_n(words, kEepromMaxWords, uint16_t{0xFFFF});
  uint32_t bits = 0;
  const bool valid = ReadEepromImage(&bits, words) == 1;
  uint32_t signature;
  std::memcpy(&signature, words, 4);
  const bool signed_ = signature == kEepromSignature;
  // A signed image with a board type of 0 is also reported as invalid and gets the default type,
  // but its option word is still used.
  if (signed_ && words[kEepromBoardTypeWord]) {
    eepromBoardType = words[kEepromBoardTypeWord];
  } else {
    LogEvent(QVDRV_MSG_INVALID_EEPROM);
    eepromBoardType = kDefaultEepromBoardType;
  }
  if (!signed_) {
    holdWord |= 0x140;
    optionWord = kDefaultOptions;
  } else {
    optionWord = words[8] | uint32_t{words[9]} << 16;
    calibrationDisabled = (optionWord & (kOptionCalibrationOff | kOptionCalibrationOffHigh)) != 0;
    // The word fills the bits above the lowest two, which are kept: 0x50 gives 0x140, the value
    // set for an unsigned image. Zero leaves the hold word as it was.
    if (words[38]) holdWord = static_cast<uint16_t>((words[38] << 2) | (holdWord & 3));
  }
  // The second set of calibration codes, the offset tables and the trims are taken from images of
  // these two sizes; otherwise defaults or the first set stand in.
  const bool large = valid && (bits == 4096 || bits == 16384);
  const auto* image = reinterpret_cast<const uint8_t*>(words);
  bool tablesUsable = false;
  for (unsigned i = 0; i < 8 && large; ++i) {
    // Looks at the first and third tables, those of a board on its own. One byte from 1 to 0x7F is
    // enough to accept all four tables; bytes of 0 or 0xFF alone count as unwritten.
    for (unsigned at : {192 + i, 208 + i}) tablesUsable = tablesUsable || (image[at] < 0x80 && image[at] != 0);
  }
  if (tablesUsable) {
    std::memcpy(offsetTables, image + 192, sizeof offsetTables);
  } else {
    for (unsigned t = 0; t < 4; ++t) std::memcpy(offsetTables + 8 * t, kDefaultOffsets[t], 8);
    // Replaces the fourth table, single-channel mode in a chain, and applies when the built-in
    // defaults are in use.
    if (optionWord & kOptionSecondChainTable) std::memcpy(offsetTables + 24, kSecondChainOffsets, 8);
  }
  const bool eepromTrims = large && std::any_of(words + 112, words + 120, [](uint16_t w) { return w != 0; });
  if (eepromTrims) {
    // Trims in the EEPROM win. Failing those, trims already set, for instance by
    // SetClockTrimTable, are kept, and 64 is used if they are all zero.
    std::copy(words + 112, words + 120, clockTrims);
  } else if (std::none_of(std::begin(clockTrims), std::end(clockTrims), [](uint16_t w) { return w != 0; })) {
    std::fill(std::begin(clockTrims), std::end(clockTrims), uint16_t{64});
  }
  std::fill(std::begin(calibrationCodes), std::end(calibrationCodes), uint16_t{0});
  for (unsigned half = 0; half < 2; ++half) {
    for (unsigned group = 0; group < 4; ++group) {
      for (unsigned r = 0; r < 7; ++r) {
        uint16_t code;
        if (valid) {
          // Each half holds 4 groups of 7 codes. The single half starts at word 10, so its last
          // code is word 10 + 21 + 6 = 37; the dual half starts at word 64 in a large image and
          // otherwise repeats the single codes. The eighth slot of each group stays 0.
          const unsigned source = half && large ? 64 : 10;
          code = words[source + 7 * group + r];
        } else {
          // Odd groups are offsets and start at mid-scale; even groups are gains and take the
          // default for their range.
          code = (group & 1) ? 2048 : kDefaultGains[r];
        }
        calibrationCodes[32 * half + 8 * group + r] = code;
      }
    }
  }
  const uint32_t sizeWord = words[kEepromSizeWord];
  FreePoolBlock(words);
  return sizeWord;
}

// ---- capture modes ----

int CQvImberHw::ConfigureCaptureMode(uint32_t mode, int64_t rate, bool withSlaves) {
  if (!BeginCaptureMode(&mode, rate, withSlaves)) return 0;
  granule = 64;
  if (LoadAddonImage(2, (mode & kModeExtra64) ? 2 : 1) != 1) {
    LogEvent(QVDRV_MSG_ADDON_FPGA_LOAD_ERROR);
    return 0;
  }
  if (dmbSizeMb) {
    LoadDmbFpga(3, 0);
    ConfigureDmb();
  }
  // Done once per board, and before the lines below, which need the offset tables, the trims and
  // the option word.
  if (!(flags & kEepromParsed)) {
    ParseEepromImage();
    flags |= kEepromParsed;
  }
  const bool multiple = (acquisition.multipleRecordFlags & 1) != 0;
  WriteIndexedRegisterBit(reg::kClock, 6, multiple);
  multiple ? SetRegisterBits(board::kEngine, 0x100) : ClearRegisterBits(board::kEngine, 0x100);
  WriteBridge(bridge::kIntcsr, (ReadBridge(bridge::kIntcsr) & 0xFFFF) | 0x300);
  const uint32_t previousMode = acquisition.mode;
  // Stored before SetSampleRate and SetInputMode, which read the mode and rate from here. The
  // previous mode is kept for the calibration check at the end.
  acquisition.mode = mode;
  acquisition.sampleRate = rate;
  const bool single = (mode & kModeSingle) != 0;
  // Picks one of four tables: a single-channel board in a chain uses 2 + 1 = 3.
  const unsigned table = (single ? 2 : 0) + (role != 0 ? 1 : 0);
  unsigned entry = 8;
  if (acquisition.extClock) {
    entry = 0;
  } else {
    for (unsigned i = 0; i < 7; ++i) {
      if (kOffsetRates[i] == rate) entry = i;
    }
  }
  // A rate without an entry gets offset 0, and an external clock uses the first entry. With the
  // defaults, 25 MHz on a dual-channel board alone is table 0, entry 2, offset 5.
  triggerAddressOffset = entry < 8 ? offsetTables[8 * table + entry] : 0;
  if (!multiple && dmbSizeMb) triggerAddressOffset += (single ? 4 : 0) + 4;
  HoldCaptureIfNeeded(true);
  const int accepted = SetSampleRate(ConverterClock(mode, rate));
  if (accepted) {
    // SetSampleRate has just written a fresh delay, so the doubling does not build up over
    // repeated calls. A refused rate skips both this and the change of input mode.
    Master().pulseDelay *= 2;
    SetInputMode(single);
  }
  flags |= kConfigured;
  if ((previousMode ^ mode) & (kModeSingle | kModeDual)) inputs[1].needsCalibration = inputs[2].needsCalibration = true;
  return accepted;
}

// ---- clocks ----

void CQvImberHw::SetClockDrive(bool isMaster) { CRk300Indexed::SetClockDrive(isMaster, !(optionWord & kOptionNoClockDriveBit0)); }

void CQvImberHw::SetClockMode(uint32_t mode) {
  // SetSampleRate asks for mode 2 on an external clock; dual-channel mode needs 3 in its place.
  if (mode == 2 && (acquisitionMode & kModeDual)) mode = 3;
  WriteClockMode(mode);
  // Both trims are written again at each change of clock mode, replacing the 119 and 86 of
  // SetDefaultDacs.
  WriteTrimDac(1, 186);
  WriteTrimDac(2, 156);
}

void CQvImberHw::SelectInternalClock() {
  // Ends with the same clock bits as the 50 MHz band of SetSampleRate. The stored sample rate is
  // not changed.
  SetIndexedRegisterBit(reg::kControl, 3);
  SetClockMode(0);
  SetIndexedRegisterBit(reg::kClock, 2);
  ClearIndexedRegisterBit(reg::kClock, 3);
  ClearIndexedRegisterBit(reg::kClock, 4);
  SetIndexedRegisterBit(reg::kControl, 3);
}

void CQvImberHw::WriteClockTrim() {
  // The trims are used in pairs: entries 4 and 5 for dual mode, 0 and 1 for single mode at exactly
  // 100 MHz, 2 and 3 for other single rates.
  const unsigned index = (acquisitionMode & kModeDual) ? 4 : (acquisition.sampleRate == 100'000'000 ? 0 : 2);
  CQvImberHw& master = Master();
  WriteIndexedRegister(reg::kTrimValue, static_cast<uint8_t>(clockTrims[index]));
  // The value goes to this board's register but the latch pulse comes from the master, so each
  // value must be written before its pulse and the two pairs cannot be merged.
  master.ClearIndexedRegisterBit(reg::kTrimLatch, 0);
  master.SetIndexedRegisterBit(reg::kTrimLatch, 0);
  WriteIndexedRegister(reg::kTrimValue, static_cast<uint8_t>(clockTrims[index + 1]));
  master.ClearIndexedRegisterBit(reg::kTrimLatch, 1);
  master.SetIndexedRegisterBit(reg::kTrimLatch, 1);
}

void CQvImberHw::SetClockTrimTable(const uint8_t* bytes) {
  // The low byte comes first: 0x40, 0x00 gives 64.
  for (unsigned i = 0; i < 8; ++i) clockTrims[i] = static_cast<uint16_t>(bytes[2 * i] | bytes[2 * i + 1] << 8);
}

void CQvImberHw::SetTriggerOutput(bool on) {
  WriteIndexedRegisterBit(reg::kTrigger, 6, on);
  WriteIndexedRegister(reg::kFixed16, 1);
  WriteIndexedRegister(reg::kFixed17, 0);
}

// ---- capture control ----

// ---- where the samples lie ----

uint32_t CQvImberHw::ComputeTriggerAddress() {
  if (!IsConfigured()) return 0;
  CQvImberHw& master = Master();
  const uint32_t m = std::max<uint32_t>(ringSize, 1);
  // With the alternate image just bit 0 of the address register counts, added to the master's
  // offset.
  if (alternateImage) return ((ReadRegister(board::kTriggerAddress) & 1) + master.triggerAddressOffset) % m;
  uint32_t a = ReadCaptureAddress();
  if (acquisition.mode & kModeExtra64) a += 64u << (acquisition.mode & kModeSingle);
  // In dual mode two address steps make one sample position. An address of 1000 with an offset of
  // 5 gives 505; the extra-64 mode adds 64 first and gives 537.
  const uint32_t position = (acquisitionMode & kModeDual) ? a >> 1 : a;
  return static_cast<uint32_t>(RingMod(int64_t{position} + master.triggerAddressOffset, m));
}

void CQvImberHw::GetSingleRecordWindow(uint32_t* trigger, uint32_t* first, uint32_t* last) {
  const uint32_t m = std::max<uint32_t>(ringSize, 1);
  const bool dual = (acquisitionMode & kModeDual) != 0;
  const uint32_t T = GetTriggerAddress();
  *trigger = T;
  // Counts from the trigger rounded down to an even position and takes the offset back out. Dual
  // mode with T = 505, depth 8192 and offset 5 gives 504 + 8192 - 4 - 5 - 2 = 8685. The modulo
  // handles a record that runs past the end of the ring.
  const int64_t L = RingMod(int64_t{T & ~1u} + acquisition.depth - (dual ? 4 : 8) - Master().triggerAddressOffset - 2, m);
  *last = static_cast<uint32_t>(L);
  // Where the oldest samples begin once the ring has been overwritten: 128 positions after the
  // last sample in dual mode, 256 in single mode.
  const uint32_t afterWrap = static_cast<uint32_t>(RingMod(L + 2 * int64_t{granule} * (dual ? 1 : 2), m));
  if (HasMemoryWrapped()) {
    *first = afterWrap;
    return;
  }
  *first = 0;
  bool wrapped = false;
  // Without a wrap the data starts at 0. If the trigger lies outside 0 to last, the record itself
  // crosses the end of the ring, and the start after the wrap applies.
  if (!IsInRingWindow(T, 0, *last, m, &wrapped)) *first = afterWrap;
}

uint32_t CQvImberHw::GetMaxSegmentCount(uint32_t mode, int64_t depth) {
  // Tests the requested mode as well as the current image, so the answer also fits a mode that has
  // not been applied yet.
  if (!alternateImage && !(mode & kModeAlternateImage)) return CRk300Base::GetMaxSegmentCount(mode, depth);
  const bool single = (mode & kModeSingle) != 0;
  const int64_t d = std::max<int64_t>(depth, 1) + ((mode & kModeExtra64) ? (64 << (single ? 1 : 0)) : 0);
  const int64_t ring = static_cast<int64_t>(memorySize / std::max<uint32_t>(sampleSize, 1)) >> (single ? 0 : 1);
  // Keeps 8 positions of the ring free. With 16,777,216 bytes and two-byte samples the dual ring
  // is 4,194,304, and a depth of 1024 allows 4,194,296 / 1025 = 4091 segments.
  return static_cast<uint32_t>(std::clamp<int64_t>((ring - 8) / (d + (single ? 2 : 1)), 1, 0x1000000));
}

void CQvImberHw::GetSegmentWindow(uint32_t segment, uint32_t* start, uint32_t* base, uint32_t* last) {
  const bool single = (acquisitionMode & kModeSingle) != 0;
  int64_t d = acquisition.depth + ((acquisition.mode & kModeExtra64) ? (64 << (single ? 1 : 0)) : 0);
  d = std::max<int64_t>(d, 1);
  // The alternate image stores each segment in d + 2 samples (d + 1 in dual-channel mode), and at
  // most (ring - 8) / that many segments fit; the standard image in d. The commit counts only the
  // segments that fit, and a transfer of any other is refused before it comes here.
  const int64_t length = alternateImage ? d + (single ? 2 : 1) : d;
  const int64_t ring = ringSize;
  int64_t count = alternateImage ? (ring - 8) / length : !single && d < 128 ? ring / 128 : single && d < 256 ? ring / 256 : ring / d;
  count = std::clamp<int64_t>(count, 1, 0x1000000);
  // Segments are numbered from 1, and a number outside the range is moved to the nearest end. On
  // the standard image in dual mode with d = 1024, segment 3 has base and start 2048 and last 2048
  // + 1024 + 4 - 9 = 3067.
  const int64_t k = std::min<int64_t>(std::max<uint32_t>(segment, 1), count);
  *base = static_cast<uint32_t>(length * (k - 1));
  *start = *base + (single ? 4 : 0);
  *last = static_cast<uint32_t>(*base + d + (single ? 0 : 4) - 9);
}

uint32_t CQvImberHw::GetSegmentTriggerAddress(uint32_t base) {
  const bool single = (acquisitionMode & kModeSingle) != 0;
  // The sample word at the segment's start: in single-channel mode its bit 0 is the trigger's parity.
  uint32_t word = 0;
  inputSelect = 0;
  // The address is in bytes: 4 per position in dual mode, 2 in single mode, where the base is
  // rounded down to an even position. For base 1025 the read is at byte 2048 and the next line
  // takes the upper half of the word.
  ReadMemoryPio(reinterpret_cast<uint8_t*>(&word), 1, single ? 2 * (base & ~1u) : 4 * base);
  const uint16_t sample = static_cast<uint16_t>(single && (base & 1) ? word >> 16 : word);
  uint32_t trigger = base + (single ? (sample & 1) : 0) + static_cast<uint32_t>(Master().triggerAddressOffset);
  if (acquisition.mode & kModeExtra64) trigger += single ? 64 : 32;
  return trigger % std::max<uint32_t>(ringSize, 1);
}

// ---- the family ----

namespace {

// 0x18B is 0x10B with bit 7 set, which the lookup ignores.
constexpr RK300_MODEL kModels[] = {{0x10B, 7, "QVIvrel"}, {0x10E, 8, "QVImbra"}};

// The front end's EEPROM on the indexed kit: pins on register 15, DO on register 0.
const EEPROM_PART kImberEeprom{};

CRk300Base* CreateImberHardware(const RK300_FAMILY& family, CEventLogWriter& log) {
  return qv::kernel::PoolNew<CQvImberHw>(qv::kernel::NonPagedPool, kDriverPoolTag, family, log);
}

}  // namespace

// Ties the family together: SetupBoardDefaults looks the PCI device id up in these models to get
// the board type, and the factory builds the CQvImberHw from non-paged pool.
const RK300_FAMILY kImberFamily{
    .token = "QvImber",
    .models = kModels,
    .eeprom = &kImberEeprom,
    .createHardware = &CreateImberHardware,
};

}  // namespace qv::kdrv::rk300::imber
