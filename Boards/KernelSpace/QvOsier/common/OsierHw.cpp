// The Osier family's board control: defaults at start, the capture mode with the clock table (or
// the external clock's skip) and the FPGA images, the registers between the two loads, the DACs,
// the front end by board version, the trigger, and the calibration tables in the board's EEPROM.
#include <algorithm>
#include <cstring>

#include "QvDrvMessages.h"
#include "QvOsierHw.h"
#include "QvRk300SerialDac.h"

namespace qv::kdrv::rk300::osier {

using namespace direct;

namespace {

// Below version 18 this option drops the plain rows of the clock table, so ConfigureCaptureMode
// treats their rates like unknown ones.
constexpr uint32_t kOptionPlainClockOld = 1u << 11;
// This mode bit loads image 0 into both FPGAs whatever the rate, and fixes the granule at 64.
constexpr uint32_t kModeFirstImages = 0x1000;

// Register 0x40, 0x44, 0x4C.
constexpr uint32_t kControlTailTags = 0x20, kControlAlone = 0x40, kControlSlave = 0x80;
// The range bits are bits 16 to 24, just below the impedance bit, so a range write leaves
// impedance and coupling as they are.
constexpr uint32_t kClockPlain = 0x01, kClockInterleaved = 0x02, kClockRangeBits = 0x1FF0000, kClockHighImpedance = 1u << 25,
                   kClockAc = 1u << 26, kClockRangeApplied = 1u << 27, kClockExternalAc = 1u << 28, kClockInternal = 1u << 29;
constexpr uint32_t kTriggerInput = 0x01, kTriggerExternal = 0x02, kTriggerSlope1 = 0x04, kTriggerSlope0 = 0x08,
                   kTriggerExt2000 = 0x10, kTriggerExt10000 = 0x20;
// DACs 1 to 5 take the DAC set of the range code; these three are written apart from it.
constexpr unsigned kDacLevel = 6, kDacTrim1 = 7, kDacTrim2 = 8;

// The internal clock table: rate, clock code (the data FPGA's image), decimation, path.
struct ClockRow {
  int64_t rate;
  uint32_t code, decimation;
  bool interleaved;
};
// The plain rows reuse codes 1 to 4 of the interleaved ones, so a code alone does not tell the
// path. Each rate occurs once, which lets the lookup go by rate only.
constexpr ClockRow kClockRows[] = {{500'000'000, 1, 1, true}, {250'000'000, 2, 2, true}, {125'000'000, 3, 4, true},
                                   {65'000'000, 4, 8, true},  {200'000'000, 1, 1, false}, {100'000'000, 2, 2, false},
                                   {50'000'000, 3, 4, false}, {25'000'000, 4, 8, false}};

// Register 0x44's range bits over w by version and impedance (kKeep: the bits stay as they are).
constexpr uint32_t kRefused = UINT32_MAX, kKeep = UINT32_MAX - 1;
struct RangeRow {
  uint32_t millivolts, v17Low, v17High, low, high;  // low: 50 ohms, high: 1 Mohm
};
// A kKeep entry accepts the range without touching register 0x44, while kRefused turns it down.
// 800 mV at 50 ohms keeps the bits on version 17 but writes 0 from version 18 on.
constexpr RangeRow kRangeRows[] = {
    {200, 0x1000000, kRefused, 0, kRefused},        {400, 0x1040000, 0x1000000, 0x40000, 0},
    {800, kKeep, 0x1040000, 0, 0x40000},             {1000, 0x30000, kKeep, 0x1030000, kRefused},
    {2000, 0x70000, 0x30000, 0x1070000, 0x1030000},  {4000, 0xF0000, 0x70000, 0x10F0000, 0x1070000},
    {8000, kRefused, 0xF0000, kRefused, 0x10F0000},  {10000, 0x130000, kRefused, 0x1130000, kRefused},
};

// The defaults of a blank part.
constexpr uint8_t kDefaultDacSet[5] = {179, 182, 100, 104, 128};
constexpr int8_t kDefaultLevelOffset = 64;
constexpr int8_t kDefaultCorrections[8] = {16, 16, 16, 8, 8, 8, 8, 8};
// 60 words of two bytes fill the 120-byte block. The protect address 63 lies above the last table
// word, 59.
constexpr unsigned kTableWords = 60, kProtectFrom = 63;

constexpr RK300_SERIAL_DAC_PORT kDacPort{.loadBits = {4, 0}, .lineCount = 1};

// Where word n's low and high bytes sit in the table block (the layout of the EEPROM).
void WordPlaces(unsigned word, unsigned* low, unsigned* high) {
  if (word < 20) {
    // One word holds the same DAC of two neighbouring sets, the even set in the low byte. Word 7
    // is pair 1, DAC index 2: bytes 92 and 97.
    const unsigned pair = word / 5, dac = word % 5;
    *low = kDacSets + 5 * (2 * pair) + dac;
    *high = kDacSets + 5 * (2 * pair + 1) + dac;
  } else if (word < 28) {
    *low = kLevelOffsets + (word - 20);
    *high = kLevelOffsets + 8 + (word - 20);
  } else {
    // Corrections pair up the same way, by range code. Word 37 is pair 1, entry 1: bytes 33 and
    // 41. Word 59 ends at byte 79, right below the DAC sets.
    const unsigned pair = (word - 28) / 8, entry = (word - 28) % 8;
    *low = kCorrections + 8 * (2 * pair) + entry;
    *high = kCorrections + 8 * (2 * pair + 1) + entry;
  }
}

}  // namespace

CQvOsierHw::CQvOsierHw(const RK300_FAMILY& family, CEventLogWriter& log) : CRk300Direct(family, log) {
  segmentSamples = 8192;
  LoadDefaultTables();
}

// Fills all 120 bytes, so the front end and trigger level have values to work with even when no
// EEPROM can be read.
void CQvOsierHw::LoadDefaultTables() {
  for (unsigned set = 0; set < 8; ++set) std::memcpy(tables + kDacSets + 5 * set, kDefaultDacSet, 5);
  std::fill_n(tables + kLevelOffsets, 16, static_cast<uint8_t>(kDefaultLevelOffset));
  for (unsigned code = 0; code < 8; ++code) std::memcpy(tables + kCorrections + 8 * code, kDefaultCorrections, 8);
}

// ---- start ----

void CQvOsierHw::SetupBoardDefaults() {
  boardType = kModelOsier;
  triggersPerBoard = 1;
  channelsPerBoard = 1;
  sampleBits = 8;
  sampleResolution = 128;
  sampleSize = 1;
  sampleOffset = 127;
  granule = 64;
  acquisition.mode = 1;
  pulseDelay = 2;
  segmentOverhead = 128;
  pretriggerPadding = expectedIds[0] >= kPaddedControlId ? 128 : 0;
  ringSize = static_cast<uint32_t>(memorySize);
  optionWord = optionSource & ~0x80u;
  eepromBoardType = boardVersion;
  holdWord = 2;
  // Must be cleared before the ConfigureCaptureMode call below, which reads the EEPROM only while
  // this is false. Each start thus takes up tables written since the last one.
  tablesRead = false;
  ConfigureCaptureMode(1, 500'000'000, false);
  transfer.active = false;
}

// ---- capture mode ----

int CQvOsierHw::ConfigureCaptureMode(uint32_t mode, int64_t rate, bool chain) {
  // Only a board that is its own master hands the call on, and the slave goes first. If the slave
  // fails, this board's registers and flags are still untouched.
  if (chain && device && device->master == device && device->nextBoard) {
    auto& slave = static_cast<CQvOsierHw&>(device->nextBoard->hardware());
    if (!slave.ConfigureCaptureMode(mode, rate, true)) {
      qv::kernel::DbgPrint("Error Capture Mode (%s)\n", family().token);
      return 0;
    }
  }
  // Stays cleared if an image load fails below, and the front-end and trigger setters then return
  // 0 until a later configuration succeeds.
  flags &= ~kConfigured;
  if (acquisition.extClock) {
    const uint32_t value = acquisition.extClockWord;
    // Rounds the word down to 1000, 2000, 4000 or 8000, with anything lower raised to 1000. 3000
    // becomes 2000 and gives decimation 2; 5000 becomes 4000 and gives 4.
    extSkip = value >= 8000 ? 8000 : value <= 1000 ? 1000 : value < 4000 ? 2000 : 4000;
    decimation = extSkip / 1000;
    clockCode = 1;
    interleaved = false;
  } else {
    // A rate that is not in the table is not refused here: the null row means data image 0,
    // decimation 1 and the plain path.
    const ClockRow* row = nullptr;
    for (const ClockRow& r : kClockRows) {
      if (r.rate == rate) row = &r;
    }
    if (row && !row->interleaved && boardVersion < 18 && (optionWord & kOptionPlainClockOld)) row = nullptr;
    decimation = row ? row->decimation : 1;
    clockCode = row ? row->code : 0;
    interleaved = row && row->interleaved;
  }
  decimation = std::max<uint32_t>(decimation, 1);
  const bool first = (mode & kModeFirstImages) != 0;
  if (!LoadFpgaImage(0, first ? 0 : 1)) return 0;
  // The register defaults go in after the first image and before the data image. They overwrite
  // earlier control, clock and trigger bits, so everything below builds on them.
  InitBoardRegisters();
  if (!LoadFpgaImage(1, first ? 0 : clockCode)) return 0;
  // Decimation 1, 2, 4 and 8 give granules of 128, 64, 32 and 16.
  granule = first ? 64 : std::max<uint32_t>(128 / decimation, 16);
  if (dmbSizeMb) {
    LoadDmbFpga(kDmbTarget, 0);
    ConfigureDmb();
  }
  role == 0 ? SetRegisterBits(kControl, kControlAlone) : ClearRegisterBits(kControl, kControlAlone);
  // A slave has neither path bit set, which is why GetRangeCode looks at the master's clock
  // register instead of its own.
  if (role == kRoleSlave) {
    SetRegisterBits(kControl, kControlSlave);
    SetRegisterBits(kClock, kClockInternal);
    ClearRegisterBits(kClock, kClockPlain | kClockInterleaved);
  } else {
    ClearRegisterBits(kControl, kControlSlave);
    if (acquisition.extClock) {
      // With both path bits clear, GetRangeCode stays in the first half of the codes under an
      // external clock.
      ClearRegisterBits(kClock, kClockInternal | kClockPlain | kClockInterleaved);
    } else {
      WriteRegister(kClock, (Shadow(kClock) & ~(kClockPlain | kClockInterleaved)) | (interleaved ? kClockInterleaved : kClockPlain));
      SetRegisterBits(kClock, kClockInternal);
    }
  }
  // Mode and rate are stored only after both images have loaded. The external clock fields are
  // read above, so the caller must set them before the call.
  acquisition.mode = mode;
  acquisition.sampleRate = rate;
  if (!tablesRead) ReadCalibrationTables();
  (mode & kModeTailTags) ? SetRegisterBits(kControl, kControlTailTags) : ClearRegisterBits(kControl, kControlTailTags);
  // Tail tags and the multiple-record bits exclude each other; the tags win when both are asked
  // for.
  WriteMultipleRecordBits(MultipleRecord() && !(mode & kModeTailTags));
  // Both masks below clear bits 24, 25, 30 and 31. With an end event registered, the status is
  // written first and only bits 12 and 14 of the low half survive.
  const uint32_t intcsr = ReadBridge(bridge::kIntcsr);
  if (endEventRegistered) {
    WriteRegister(board::kInterruptStatus, 0xFFFF);
    WriteBridge(bridge::kIntcsr, intcsr & 0x3CFF5000);
  } else {
    WriteBridge(bridge::kIntcsr, intcsr & 0x3CFFFFFF);
  }
  flags |= kConfigured;
  return 1;
}

void CQvOsierHw::InitBoardRegisters() {
  WriteRegister(board::kInterruptStatus, Shadow(board::kInterruptStatus));
  WriteRegister(kControl, 0);
  // Both defaults select the internal clock and the interleaved path, with the range bits of 1000
  // mV at 50 ohms. The stored input settings do not change, so they must be applied again to reach
  // the register.
  WriteRegister(kClock, Version17() ? 0x3C03000A : 0x37030002);
  // Input trigger with slope 1.
  WriteRegister(kTrigger, 5);
}

void CQvOsierHw::WriteOsierDac(unsigned dac, uint8_t code) { WriteSerialDacWord(*this, kDacPort, dac, code); }

// ---- front end ----

void CQvOsierHw::WriteFrontEndBit(uint32_t bit, bool on) {
  (on != Version17()) ? SetRegisterBits(kClock, bit) : ClearRegisterBits(kClock, bit);
}

// The external input exists only at 1 Mohm, so nothing is written for it. For the signal input,
// range bits and DAC set depend on the impedance, so set the range again after a change.
int CQvOsierHw::SetChannelImpedance(int in, uint32_t ohms) {
  if (!IsConfigured()) return 0;
  if (in == kExternalInput) {
    if (ohms != 1'000'000) return 0;
    extTrigger.impedance = ohms;
    return 1;
  }
  if (ohms != 50 && ohms != 1'000'000) return 0;
  WriteFrontEndBit(kClockHighImpedance, ohms == 1'000'000);
  input.impedance = ohms;
  return 1;
}

// The coupling is forced by the impedance stored at this moment, so the impedance has to be set
// first. Asking for AC at 50 ohms succeeds but stores DC.
int CQvOsierHw::SetChannelCoupling(int in, uint32_t coupling) {
  if (!IsConfigured() || (coupling != 1 && coupling != 2)) return 0;
  OSIER_INPUT& target = in == kExternalInput ? extTrigger : input;
  // A 50-ohm input is DC coupled.
  if (target.impedance == 50) coupling = 1;
  WriteFrontEndBit(in == kExternalInput ? kClockExternalAc : kClockAc, coupling == 2);
  target.coupling = coupling;
  return 1;
}

int CQvOsierHw::SetChannelRange(int in, uint32_t millivolts) {
  if (!IsConfigured()) return 0;
  if (in == kExternalInput) {
    if (millivolts != 2000 && millivolts != 10000) return 0;
    const bool wide = millivolts == 10000;
    WriteRegister(kTrigger, (Shadow(kTrigger) & ~(kTriggerExt2000 | kTriggerExt10000)) | (wide ? kTriggerExt10000 : kTriggerExt2000));
    extTrigger.range = millivolts;
    return 1;
  }
  // Boards below version 18 other than version 17 have no range table.
  if (boardVersion < 18 && !Version17()) return 0;
  const RangeRow* row = nullptr;
  for (const RangeRow& r : kRangeRows) {
    if (r.millivolts == millivolts) row = &r;
  }
  if (!row) return 0;
  const bool high = input.impedance == 1'000'000;
  const uint32_t bits = Version17() ? (high ? row->v17High : row->v17Low) : (high ? row->high : row->low);
  // Leaves before anything is written, so a refused range keeps the old bits, DACs and stored
  // range.
  if (bits == kRefused) return 0;
  if (bits != kKeep) WriteRegister(kClock, (Shadow(kClock) & ~kClockRangeBits) | kClockRangeApplied | bits);
  // Must be stored before the DAC set is picked, because GetRangeCode reads it.
  input.range = millivolts;
  const uint8_t* set = tables + kDacSets + 5 * GetRangeCode();
  for (unsigned dac = 1; dac <= 5; ++dac) WriteOsierDac(dac, set[dac - 1]);
  if (boardVersion >= 18) {
    WriteOsierDac(kDacTrim1, trimBytes[0]);
    WriteOsierDac(kDacTrim2, trimBytes[1]);
  }
  return 1;
}

// Gives 0 to 7, the index into the DAC sets, level offsets and corrections. 2000 mV at 50 ohms is
// code 2, or 6 on the plain path. Combinations not named here, such as 800 mV at 50 ohms, fall to
// 0 or 4.
unsigned CQvOsierHw::GetRangeCode() {
  const uint32_t r = input.range;
  unsigned code = 0;
  if (input.impedance == 50) {
    if (r == 200 || r == 400) code = 3;
    if (r == 1000 || r == 2000 || r == 4000 || r == 10000) code = 2;
  } else if (input.impedance == 1'000'000 && (r == 400 || r == 800)) {
    code = 1;
  }
  // The plain internal clock path of the master takes the second half of the codes.
  const uint32_t path = Master().Shadow(kClock) & (kClockPlain | kClockInterleaved);
  return path == kClockPlain ? code + 4 : code;
}

// The order matters: coupling depends on the stored impedance, and the range on both the impedance
// and the clock path.
void CQvOsierHw::SetDefaultFrontEnd() {
  extTrigger.impedance = 1'000'000;
  SetChannelCoupling(kExternalInput, 1);
  SetChannelRange(kExternalInput, 2000);
  SetChannelImpedance(1, 50);
  SetChannelCoupling(1, 1);
  SetChannelRange(1, 2000);
}

// ---- trigger ----

int CQvOsierHw::SetTriggerSource(int32_t source) {
  if (!IsConfigured()) return 0;
  ClearRegisterBits(kTrigger, kTriggerForce | kTriggerHeld);
  switch (source) {
    case -1:
      ClearRegisterBits(kTrigger, kTriggerInput | kTriggerExt10000);
      SetRegisterBits(kTrigger, kTriggerExternal | kTriggerExt2000);
      break;
    // Source 0 switches off both the input and the external trigger; a slave gets it by default.
    case 0: ClearRegisterBits(kTrigger, kTriggerInput | kTriggerExternal); break;
    case 1:
      SetRegisterBits(kTrigger, kTriggerInput);
      ClearRegisterBits(kTrigger, kTriggerExternal);
      break;
    default: return 0;
  }
  triggerSource = source;
  return 1;
}

// Does not rewrite the level DAC, although the level code depends on the slope. Set the level
// again after a change.
int CQvOsierHw::SetTriggerSlope(uint32_t slope) {
  if (!IsConfigured() || slope > 1) return 0;
  WriteRegister(kTrigger, (Shadow(kTrigger) & ~(kTriggerSlope0 | kTriggerSlope1)) | (slope ? kTriggerSlope1 : kTriggerSlope0));
  triggerSlope = slope;
  return 1;
}

int CQvOsierHw::SetTriggerLevel(int32_t percent) {
  if (!IsConfigured()) return 0;
  // Maps -100 to 100 percent onto 0 to 256: 0 gives 128, 40 gives 179, and 100 gives 256, which is
  // cut to 255 to fit the DAC's byte.
  int32_t code = ((BoundedTriggerPercent(percent) + 100) * 256) / 200;
  if (code == 256) code = 255;
  triggerLevel = percent;
  // Older boards take the level mirrored for slope 0: at -50 percent, 64 becomes 192.
  if (boardVersion < 19 && triggerSlope == 0) code = 256 - code;
  // The first eight offsets serve slope 1, the next eight slope 0, as signed bytes. With the
  // default 64, code 179 becomes 243, while 192 becomes 256 and is clamped to 255. A new range or
  // clock path can change the offset, so the level must follow them.
  code += static_cast<int8_t>(tables[kLevelOffsets + GetRangeCode() + (triggerSlope == 1 ? 0 : 8)]);
  WriteOsierDac(kDacLevel, static_cast<uint8_t>(std::clamp(code, 0, 255)));
  return 1;
}

void CQvOsierHw::SetDefaultTriggers() {
  // Only the master triggers on its input. Slope comes before level, which is computed from it.
  SetTriggerSource(IsMaster() ? 1 : 0);
  SetTriggerSlope(1);
  SetTriggerLevel(0);
}

// ---- calibration tables ----

void CQvOsierHw::ReadCalibrationTables() {
  // Without an EEPROM the read is tried again at the next configuration.
  if (eepromWidthCode == 0xFF) return;
  // A width code of 2 gives 6 address bits and mask 63; code 0 gives 8 bits and mask 255.
  eepromPart.addressBits = static_cast<uint16_t>(8 - eepromWidthCode);
  eepromPart.addressMask = static_cast<uint16_t>(255 >> eepromWidthCode);
  // A high byte of 0xFF in word 0 counts as a blank part. The width code is then marked unusable,
  // which also makes WriteTableBlock refuse.
  if (ReadEepromWord(0) > 0xFEFF) {
    eepromWidthCode = 0xFF;
    LoadDefaultTables();
  } else {
    for (unsigned word = 0; word < kTableWords; ++word) {
      const uint16_t value = ReadEepromWord(word);
      unsigned low, high;
      WordPlaces(word, &low, &high);
      tables[low] = static_cast<uint8_t>(value);
      tables[high] = static_cast<uint8_t>(value >> 8);
    }
  }
  tablesRead = true;
}

void CQvOsierHw::ReadTableBlock(uint8_t* block) { std::memcpy(block, tables, kTableBlockBytes); }

// Writes the EEPROM only. The tables in memory, and so ReadTableBlock, keep the old values until
// the next start reads the part again.
int CQvOsierHw::WriteTableBlock(const uint8_t* block) {
  // The command words have no width without a usable part.
  if (eepromWidthCode == 0xFF) return QV_E_EEPROM_BAD;
  eepromPart.addressBits = static_cast<uint16_t>(8 - eepromWidthCode);
  eepromPart.addressMask = static_cast<uint16_t>(255 >> eepromWidthCode);
  EnableEepromWrite();
  // The protection has to be lifted before the words are written, and is set again after the last
  // one.
  EnableProtectRegister();
  ClearProtectRegister();
  for (unsigned word = 0; word < kTableWords; ++word) {
    unsigned low, high;
    WordPlaces(word, &low, &high);
    // The reverse of the split in ReadCalibrationTables, through the same WordPlaces, so both
    // directions keep one layout.
    WriteEepromWord(word, static_cast<uint16_t>(block[low] | block[high] << 8));
  }
  EnableProtectRegister();
  WriteProtectRegister(kProtectFrom);
  return QV_STATUS_SUCCESS;
}

}  // namespace qv::kdrv::rk300::osier

// ---- the family ----

namespace qv::kdrv::rk300::osier {

namespace {

constexpr RK300_MODEL kModels[] = {{0x101, kModelOsier, "QVOsier"}};

}  // namespace

// The configuration order follows the setters' needs: they refuse until a capture mode is
// configured, and the trigger level uses the range code that the channel step determines.
const RK300_FAMILY kOsierFamily{
    .token = "QvOsier",
    .startText = "QvOsierx Device Started",
    .models = kModels,
    .capabilityFlags = kCapabilityRangeA | kCapabilityBusMaster,
    .ranges = kRangeB | kRangeC,
    .channelsPerBoard = 1,
    .triggersPerBoard = 1,
    .masterSlaveFormat = " M/S (%d)",
    .isrStartsPostTriggerTimer = false,
    .busyFromCaptureFlag = true,
    .setParamIds = ParamBit(21) | ParamBit(23) | ParamBit(28),
    .reloadAfterNvramWrite = false,
    .configOrder = {RK300_CONFIG_STEP::kAcquisition, RK300_CONFIG_STEP::kChannels, RK300_CONFIG_STEP::kTriggers},
    .startClearsTriggerLatch = false,
    .checkTransferMode = false,
    .checkExtra64Room = false,
    .dmaStartsOnWord = false,
    .transferInSampleSize = true,
    .tableBlockBytes = kTableBlockBytes,
    .boardsInfoVersionScale = 16,
    .boardsInfoTypeScale = 16,
    // The calibration EEPROM, its address width set from the nvRAM's size.
    .eeprom = &kDirectEepromPart,
    .createHardware = &CreateDirectHardware<CQvOsierHw>,
};

}  // namespace qv::kdrv::rk300::osier
