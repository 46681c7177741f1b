// The calibrated indexed front end's EEPROM contents, trigger comparator levels and cascaded
// post-trigger counter.
#include <algorithm>
#include <bit>
#include <cstring>

#include "QvDrvMessages.h"
#include "QvRk300FrontEnd.h"
#include "QvRk300Systems.h"
#include "QvRk300Utilities.h"
#include "QvStatus.h"

namespace qv::kdrv::rk300 {

namespace {

// The trigger-address offsets (entries 1-8) of an EEPROM without them.
constexpr int8_t kAddressOffsetsDmb[8] = {1, 5, 7, 8, 1, 3, 4, 4};
constexpr int8_t kAddressOffsetsPlain[8] = {-6, -3, -1, 0, -3, -1, 0, 0};
constexpr uint8_t kCounterCascadeSelect = 0x70, kControlPrescaler = 0xB4, kControlCascaded = 0x74;

}  // namespace

// Also runs after an add-on image load, through LoadAddonImage. DACs 0 and 1 are the two engines'
// trigger levels, which SetTriggerLevel rewrites, so levels set before a load must be set again.
void CRk300FrontEnd::SetDefaultDacs() {
  WriteFrontEndDefaults();
  InitCalDacs();
  static constexpr uint16_t kCalDacs[8] = {2047, 2047, 2048, 2048, 1640, 1640, 2047, 2047};
  for (unsigned d = 0; d < 8; ++d) WriteCalDac(d, kCalDacs[d]);
  WriteIndexedRegister(indexed_reg::kCounterControl, 0x74);
}

void CRk300FrontEnd::FinishCaptureModeLoad() {
  granule = 64;
  if (dmbSizeMb) {
    LoadDmbFpga(3, 0);
    // Needed even though StreamDmbImage configures the board after a fresh load: when the image is
    // already loaded, LoadDmbFpga returns at once without doing so.
    ConfigureDmb();
  }
  if (!(flags & kEepromParsed)) {
    ParseFrontEndEeprom();
    // Set whatever the parser returns, so a board with an invalid EEPROM keeps its substitute
    // values and is not read again on each mode load.
    flags |= kEepromParsed;
  }
  const bool multiple = (acquisition.multipleRecordFlags & 1) != 0;
  WriteIndexedRegisterBit(indexed_reg::kClock, 6, multiple);
  multiple ? SetRegisterBits(board::kEngine, 0x100) : ClearRegisterBits(board::kEngine, 0x100);
  // Keeps the lower 24 bits except 8 and 9, which are set, and writes the top byte as zero.
  WriteBridge(bridge::kIntcsr, (ReadBridge(bridge::kIntcsr) & 0x00FFFCFF) | 0x300);
}

int CRk300FrontEnd::ApplyAcquisitionConfig(const QVACQUISITIONCONFIG& a, uint64_t value) {
  const uint32_t count = std::max<uint32_t>(a.SegmentCount, 1);
  SetMultipleRecordMode(count > 1);
  SetSegmentCount(count);
  acquisition.extClock = a.ExtClock;
  acquisition.extClockWord = a.ExtClock ? ExternalClockWord(a.ExtClockParam) : 0;
  ConfigureCaptureMode(a.Mode, a.SampleRate, false);
  // With an external clock the delay is scaled by the clock word in thousandths: value 200 and
  // word 500 give 100.
  const uint64_t settle = a.ExtClock ? value * acquisition.extClockWord / 1000 : value;
  acquisition.depth = a.Depth;
  SetDepth(a.Depth);
  if (count > 1) {
    SetMultipleRecordMode(true);
    SetSegmentCount(count);
  }
  acquisition.segmentCount = CapturedSegmentCount();
  acquisition.armDelay = static_cast<uint32_t>(std::min<uint64_t>(settle, UINT32_MAX));
  acquisition.segmentSize = a.SegmentSize;
  // What the segment holds beyond the post-trigger depth: a segment of 8192 with depth 6144 leaves
  // 2048.
  acquisition.pretrigger = a.SegmentSize - a.Depth;
  acquisition.triggerTimeout = a.TriggerTimeout;
  acquisition.holdoff = count > 1 ? 0 : a.TriggerHoldoff;
  // An acquisition record alone (parameter 6) changes the end's delay as a whole configuration does.
  if (device && device->system) device->system->triggerToEndDelay = TriggerToEndDelay(a.SampleRate, a.Mode);
  return QV_STATUS_SUCCESS;
}

void CRk300FrontEnd::ApplyDefaultConfiguration() {
  ForEachBoardAs<CRk300FrontEnd>([](CRk300FrontEnd& b) {
    b.SetDefaultAcquisition();
    b.SetDefaultFrontEnd();
    b.SetDefaultTriggers();
  });
  if (device->system) device->system->state = kSystemIdle;
}

void CRk300FrontEnd::SetDefaultAcquisition() {
  constexpr int64_t kDefaultDepth = 8192;
  SetMultipleRecordMode(false);
  acquisition.segmentCode = 0;
  acquisition.extClock = 0;
  acquisition.extClockWord = 0;
  ConfigureCaptureMode(kModeDual, DefaultAcquisitionRate(), false);
  acquisition.depth = acquisition.segmentSize = kDefaultDepth;
  SetDepth(kDefaultDepth);
  acquisition.triggerTimeout = -1;
  acquisition.holdoff = 0;
  acquisition.armDelay = 0;
  acquisition.pretrigger = 0;
  acquisition.segmentCount = 1;
}

void CRk300FrontEnd::SetDefaultTriggerEngines() {
  // A board without a chain position counts as the first. The ids then run on along the chain:
  // position 1 has 1 and 2, position 2 has 3 and 4.
  const uint32_t position = device->chainPosition ? device->chainPosition : 1;
  SetChannelImpedance(kExternalInput, kHighImpedance);
  SetChannelCoupling(kExternalInput, 1);
  SetChannelRange(kExternalInput, 2000);
  for (unsigned e = 1; e <= 2; ++e) {
    // Source, slope, level must keep this order: the slope bit depends on the source, and the
    // level code on both source and condition.
    SetTriggerSource(e, e == 1 && IsMaster() ? 1 : 0);
    SetTriggerSlope(e, 1);
    SetTriggerLevel(e, 0);
    engines[e - 1].triggerId = 2 * position - (e == 1 ? 1 : 0);
  }
}

// Returns a reference into the table, so a caller can change the stored code. Rows have eight
// entries, with the range index as column.
uint16_t& CRk300FrontEnd::CalCode(unsigned row, uint32_t range) { return calTable[8 * row + GetRangeIndex(range)]; }

// Fills calibration codes, trigger corrections and address offsets from the EEPROM, with family
// defaults for what is absent. Returns whether the signature matched, which does not mean that the
// calibration codes were accepted.
bool CRk300FrontEnd::ParseFrontEndEeprom() {
  ProbeEeprom(&eepromPart.addressBits, &eepromPart.addressMask, &eepromPart.hasProtect);
  auto* words = static_cast<uint16_t*>(AllocatePoolBlock(kEepromMaxWords * sizeof(uint16_t), false));
  if (!words) return false;
  std::fill_n(words, kEepromMaxWords, uint16_t{0});
  uint32_t bits = 0;
  const bool read = ReadEepromImage(&bits, words) == 1;
  uint32_t signature;
  std::memcpy(&signature, words, 4);
  const bool signed_ = signature == kEepromSignature;
  const auto* image = reinterpret_cast<const uint8_t*>(words);
  if (signed_ && words[kEepromBoardTypeWord]) {
    eepromBoardType = words[kEepromBoardTypeWord];
    optionWord = words[8] | uint32_t{words[9]} << 16;
    // The stored value goes above the two low bits, which are kept: word 0x10 with holdWord 3
    // gives 0x43.
    if (words[38]) holdWord = static_cast<uint16_t>((words[38] << 2) | (holdWord & 3));
  } else {
    LogEvent(QVDRV_MSG_INVALID_EEPROM);
    eepromBoardType = frontEnd_.invalidBoardType;
    optionWord = frontEnd_.invalidOptions;
  }
  if (optionWord & frontEnd_.calibrationOffOptions) calibrationDisabled = true;

  const bool valid = read && signed_ && words[kEepromBoardTypeWord] && IsEepromSize(bits);
  std::fill(std::begin(calTable), std::end(calTable), uint16_t{0});
  for (unsigned row = 0; row < 4; ++row) {
    for (unsigned entry = 0; entry < 8; ++entry) {
      // Entry 7 (100 mV) from its own words, when the family keeps it there.
      auto stored = [&](unsigned base, unsigned entry7) -> uint16_t {
        // Rows are seven words long: base 10 covers words 10 to 37, base 64 words 64 to 91. The
        // eighth entries follow separately, at 51 to 54 and 92 to 95.
        if (entry < 7) return words[base + 7 * row + entry];
        return frontEnd_.storesEntry7 ? words[entry7 + row] : 0;
      };
      const uint16_t code = valid ? stored(10, 51) : frontEnd_.defaultCodes[row & 1][entry];
      calTable[8 * row + entry] = code;
      // A 1024-bit EEPROM has just 64 words, so the second set from word 64 on does not exist and
      // rows 4 to 7 repeat rows 0 to 3.
      const bool ownDualRows = valid && bits != 1024;
      calTable[8 * (row + 4) + entry] = ownDualRows ? stored(64, 92) : code;
    }
  }
  for (unsigned k = 0; k < 2; ++k) {
    triggerOffsets[k] = signed_ ? image[90 + k] : 0;
    triggerGains[k] = signed_ ? image[92 + k] : 0;
  }
  // The default replaces the pair when both are zero; a single zero is taken as a real value.
  if (!triggerOffsets[0] && !triggerOffsets[1]) triggerOffsets[0] = triggerOffsets[1] = frontEnd_.triggerOffsetDefault;
  if (!triggerGains[0] && !triggerGains[1]) triggerGains[0] = triggerGains[1] = frontEnd_.triggerGainDefault;
  // Words 47-50, each word's high byte first.
  bool anyOffset = false;
  for (unsigned i = 0; i < 8; ++i) {
    const uint16_t word = signed_ ? words[47 + i / 2] : 0;
    // Even entries take the high byte, as signed values: word 0xFA05 gives -6 and then 5.
    addressOffsets[i] = static_cast<int8_t>(i & 1 ? word & 0xFF : word >> 8);
    anyOffset = anyOffset || addressOffsets[i];
  }
  if (!anyOffset) std::memcpy(addressOffsets, dmbSizeMb ? kAddressOffsetsDmb : kAddressOffsetsPlain, sizeof addressOffsets);
  FreePoolBlock(words);
  return signed_;
}

// Maps percent to a 12-bit code: 0 gives 2048, 50 gives 3072, and 100 would give 4096, hence the
// cap. For internal sources the scale is inverted and corrected, a gain of 128 being unity: with
// offset 0, 50 percent becomes 2047 - 1024 = 1023.
uint32_t CRk300FrontEnd::TriggerLevelCode(unsigned engine, int32_t percent) const {
  int64_t code = ((int64_t{BoundedTriggerPercent(percent)} + 100) * 4096) / 200;
  if (code == 4096) code = 4095;
  const RK300_ENGINE& e = engines[engine - 1];
  if (e.source != kExternalInput) {
    const unsigned k = e.condition == 0 ? 1 : 0;
    code = 2047 - (code - 2048) * triggerGains[k] / 128 - static_cast<int8_t>(triggerOffsets[k]);
  }
  return static_cast<uint32_t>(std::clamp<int64_t>(code, 0, 4095));
}

void CRk300FrontEnd::SetTriggerLevel(unsigned engine, int32_t level) {
  WriteCalDac(engine - 1, TriggerLevelCode(engine, level));
  engines[engine - 1].level = level;
}

void CRk300FrontEnd::SetTriggerSlope(unsigned engine, uint32_t condition) {
  const bool external = engines[engine - 1].source == kExternalInput;
  const unsigned bit = engine == 1 ? 2 : 3;
  // The polarity bit is inverted for the external input, whose level code is not inverted in
  // TriggerLevelCode. Other conditions are stored but leave the bit as it was.
  if (condition == 0 || condition == 1) WriteIndexedRegisterBit(indexed_reg::kTrigger, bit, (condition == 1) != external);
  engines[engine - 1].condition = condition;
}

void CRk300FrontEnd::SetPostTriggerCounter(uint32_t n, uint8_t control) {
  if (!HasCascadedCounter()) {
    if (n < 0x10000) {
      WriteIntervalCounter(n, control);
    } else if (!alternateImage) {
      WriteIntervalCounter(0xFFFF, control);
    }
    return;
  }
  if (n < 0x10000) {
    WriteIndexedRegister(indexed_reg::kCounterControl, kCounterCascadeSelect);
    WriteIntervalCounter(n, control);
    return;
  }
  // Counter 2 divides by 2^d, counter 1 counts f + 1 of those.
  unsigned d = static_cast<unsigned>(std::bit_width(n >> 16));
  uint32_t f = n >> d;
  if (n & ((1u << d) - 1)) {
    // Rounding 0xFFFF up would need a 17th bit, so the divider doubles first: n = 0x1FFFF goes
    // from d = 1 to d = 2, and f becomes 0x7FFF + 1 = 0x8000.
    if ((n >> d) == 0xFFFF) ++d;
    f = (n >> d) + 1;
  }
  // f is at least 0x8000 here, so this cannot wrap.
  if (f > 1) f -= 2;
  // A granule of each converter in single-channel mode, where both sample one input.
  const int64_t unit = int64_t{granule} << (acquisitionMode == kModeSingle ? 1 : 0);
  // For n = 0x20000, granule 64 and no single-channel mode, f is 32766 and the depth 64 * 32767 *
  // 4 = 8388352.
  int64_t depth = unit * (int64_t{f} + 1) * (int64_t{1} << d);
  if ((acquisition.mode & kModeDual) && acquisition.sampleRate == 25'000'000) {
    depth += 4;
  } else if ((acquisition.mode & kModeSingle) && acquisition.sampleRate == 50'000'000) {
    depth += 8;
  }
  // The depth the counters really give replaces the requested one, so later readers see the
  // rounded value.
  acquisition.depth = depth;
  WriteIntervalCounter(1u << d, kControlPrescaler);
  WriteIntervalCounter(f, kControlCascaded);
}

}  // namespace qv::kdrv::rk300
