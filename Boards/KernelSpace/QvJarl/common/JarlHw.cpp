// The Jarl family's board control: defaults at start and the model from the PCI device id, the
// capture mode with its width (the PLD's image) and clock, the EEPROM with its threshold tables,
// the threshold DACs, the trigger source and slope and the defaults of a system.
#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "QvDrvMessages.h"
#include "QvJarlHw.h"
#include "QvRk300SerialDac.h"
#include "QvRk300Utilities.h"

namespace qv::kdrv::rk300::jarl {

using namespace direct;

namespace {

constexpr uint16_t kDeviceJarl = 0x107;
constexpr uint32_t kDefaultOptions = 0x10123;
constexpr uint32_t kDefaultEepromBoardType = 272;
constexpr uint32_t kTablesBoardType = 0x300;
// ReadThresholdTables compares this with the full 16-bit words, since the tables keep only the low
// byte of each and could not hold 375.
constexpr uint16_t kNoTableMarker = 375;

// Register 0x40, 0x44, 0x48, 0x4C, 0x50.
constexpr uint32_t kControlMultiple = 0x08, kControlAlone = 0x40;
// The width bits are the union of the clockBits column of kWidths (0x080 and 0x400), so clearing
// them before a row's bits go in leaves nothing of the former width.
constexpr uint32_t kClockConfigBits = 0x03, kClockLatch = 0x02, kClockDivided = 0x70, kClockWidthBits = 0x480,
                   kClockInternal = 1u << 29;
// Both bits share register 0x48 with the EEPROM's pins, so EEPROM access has to preserve them.
constexpr uint32_t kPortConfigured = 1u << 9, kPortModeBit11 = 1u << 10;
constexpr uint32_t kTriggerInput = 0x01, kTriggerExternal = 0x02, kTriggerSlope1 = 0x04, kTriggerSlope0 = 0x08,
                   kTriggerExtSelectA = 0x10, kTriggerExtSelectB = 0x20, kTriggerNotSlave = 0x800, kTriggerChained = 0x2000;
constexpr uint32_t kDivider = 0x50;
constexpr uint32_t kModeBit11 = 0x800;

// Granule, pad and tag count samples, and come to the same bytes in each row: 8, 16 and 8. The
// 16-bit row has 4 * 2, 8 * 2 and 4 * 2. A granule is also 1 << shift. JarlCapture.cpp repeats the
// granules and pads in ModeGranule and ModePad, so a change here has to be made there too.
constexpr JARL_WIDTH kWidths[3] = {
    {1, 1, 8, 128, 127, 8, 3, 16, 8, 0x000},
    {2, 2, 16, 0x8000, 0x7FFF, 4, 2, 8, 4, 0x080},
    {3, 4, 32, 0x80000000u, 0x7FFFFFFF, 2, 1, 4, 2, 0x400},
};

// The lowest set bit decides, and a mode with neither bit 0 nor bit 1 is taken as 32-bit. Higher
// flags do not matter: 0x802 gives the 16-bit row.
const JARL_WIDTH& WidthOfMode(uint32_t mode) { return (mode & 1) ? kWidths[0] : (mode & 2) ? kWidths[1] : kWidths[2]; }

// DACs 1-8 load on bit 1, 9-16 on bit 4.
constexpr RK300_SERIAL_DAC_PORT kThresholdPort{.loadBits = {1, 4}};

}  // namespace

// width_ points into the constant table from the start, so MemorySamples and DmaStartAlignment can
// follow it before the first configuration.
CQvJarlHw::CQvJarlHw(const RK300_FAMILY& family, CEventLogWriter& log) : CRk300Direct(family, log), width_(&kWidths[0]) {
  captureResetSettle = 1;
  segmentSamples = 1024;
}

// ---- start ----

void CQvJarlHw::SetupBoardDefaults() {
  boardType = PciDeviceId() == kDeviceJarl ? kModelJarl : kModelJarlOther;
  // Provisional values: the first configuration that gets through its image loads parses the
  // EEPROM, which replaces the option word and the board type.
  optionWord = optionSource;
  eepromBoardType = boardVersion;
  width_ = &kWidths[0];
  granule = width_->granule;
  sampleBits = 8;
  sampleResolution = 128;
  sampleSize = 1;
  // Stands only until a configuration succeeds, which takes the offset from the width's row (127
  // for 8-bit).
  sampleOffset = -1;
  ringSize = static_cast<uint32_t>(memorySize);
  triggersPerBoard = 1;
  channelsPerBoard = 1;
  pulseDelay = 2;
  externalClockFrequency = 50'000'000;
  ConfigureCaptureMode(1, kFastestRate, false);
  ResetBoard();
  ConfigureCaptureMode(1, kFastestRate, false);
  transfer.active = false;
}

// ---- capture mode ----

int CQvJarlHw::ConfigureCaptureMode(uint32_t mode, int64_t rate, bool chain) {
  // The next board goes first, and its failure returns before this board's flags or registers are
  // touched.
  if (chain && IsMaster() && device && device->master == device && device->nextBoard) {
    auto& slave = static_cast<CQvJarlHw&>(device->nextBoard->hardware());
    if (!slave.ConfigureCaptureMode(mode, rate, true)) {
      qv::kernel::DbgPrint("Error Capture Mode (%s)\n", family().token);
      return 0;
    }
  }
  // Cleared before any load, so every failure return below leaves the board unconfigured, and
  // SetDepth and the trigger setters then refuse. The flag comes back only at the very end.
  flags &= ~(kConfigured | kTriggerCached | kArmed);
  ClearRegisterBits(kClock, kClockReleased);
  const JARL_WIDTH& w = WidthOfMode(mode);
  // Forgetting all three targets makes a change of width load the control and data FPGAs again,
  // ahead of the PLD image.
  if (LoadedImage(2) != static_cast<int>(w.code) || LoadedImage(0) != 1) {
    for (unsigned target : {0u, 1u, 2u}) ForgetImage(target);
  }
  if (!LoadFpgaImage(0, 1)) {
    LogEvent(QVDRV_MSG_ERROR_TEXT, "Error loading Control FPGA");
    return 0;
  }
  if (!LoadFpgaImage(1, 1)) {
    LogEvent(QVDRV_MSG_ERROR_TEXT, "Error loading data FPGA");
    return 0;
  }
  if (!LoadPld(2, w.code)) {
    LogEvent(QVDRV_MSG_ADDON_FPGA_LOAD_ERROR);
    return 0;
  }
  if (dmbSizeMb) {
    LoadDmbFpga(kDmbTarget, 0);
    ConfigureDmb();
  }
  if (role == 0) {
    SetRegisterBits(kControl, kControlAlone);
    ClearRegisterBits(kTrigger, kTriggerChained);
  } else {
    ClearRegisterBits(kControl, kControlAlone);
    SetRegisterBits(kTrigger, kTriggerChained);
  }
  role == kRoleSlave ? ClearRegisterBits(kTrigger, kTriggerNotSlave) : SetRegisterBits(kTrigger, kTriggerNotSlave);
  SetRegisterBits(0x48, kPortConfigured);
  // The width changes only once its images are in, so a failed load keeps the old sample fields.
  // It must precede ringSize, because MemorySamples divides by this width's sample bytes.
  width_ = &w;
  sampleBits = w.sampleBits;
  sampleResolution = w.resolution;
  sampleSize = w.sampleBytes;
  sampleOffset = static_cast<int32_t>(w.offset);
  granule = w.granule;
  ringSize = MemorySamples();
  WriteRegister(kClock, (Shadow(kClock) & ~kClockWidthBits) | w.clockBits);
  (mode & kModeBit11) ? SetRegisterBits(0x48, kPortModeBit11) : ClearRegisterBits(0x48, kPortModeBit11);
  // Both configuration bits stay low while the clock selection changes; the latch bit rises only
  // after the wait below.
  ClearRegisterBits(kClock, kClockConfigBits);
  // Read from the acquisition record rather than passed in, so callers store extClock before they
  // configure.
  if (acquisition.extClock) {
    ClearRegisterBits(kClock, kClockInternal | kClockDivided);
    // The external clock runs at the acquisition's rate.
    const int64_t f = rate;
    if (f >= 1000 && f < 5'000'000) {
      // At 2 MHz this gives 10000 / 2000 = 5 units.
      pulseDelay = static_cast<uint32_t>(10000 / (f / 1000));
    } else if (f < 1000) {
      // Below 1 kHz the quotient f / 1000 is 0; the max keeps it from dividing, so these rates all
      // wait 30000 units.
      pulseDelay = static_cast<uint32_t>(3 * (10000 / std::max<int64_t>(f / 1000, 1)));
    } else {
      pulseDelay = 1;
    }
  } else if (rate != kFastestRate) {
    SetRegisterBits(kClock, kClockInternal | kClockDivided);
    // PrepareCapture holds the arm line for this long. 1 MHz gives 20 units, 50 kHz gives 400.
    pulseDelay = rate >= 5'000'000 ? 1 : static_cast<uint32_t>(20'000'000 / rate);
    const auto divider = static_cast<uint32_t>(kFastestRate / rate);
    // The register takes the divider less one above its low byte, which is kept: 1 MHz divides by
    // 100 and writes 99. A rate above kFastestRate would make the divider 0 and wrap here, hence
    // the check in SetAcquisitionSettings.
    WriteRegister(kDivider, (Shadow(kDivider) & 0xFF) | (divider - 1) << 8);
  } else {
    SetRegisterBits(kClock, kClockInternal);
    ClearRegisterBits(kClock, kClockDivided);
    pulseDelay = 1;
  }
  PitDelay(100);
  SetRegisterBits(kClock, kClockLatch);
  acquisition.mode = mode;
  acquisition.sampleRate = rate;
  // Parsed once and not at each change of mode.
  if (!(flags & kEepromParsed)) {
    ParseEepromImage();
    flags |= kEepromParsed;
  }
  MultipleRecord() ? SetRegisterBits(kControl, kControlMultiple) : ClearRegisterBits(kControl, kControlMultiple);
  // Acknowledge what the bridge latched; its enables stay (the board's interrupts pass them).
  const uint32_t intcsr = ReadBridge(bridge::kIntcsr);
  WriteRegister(board::kInterruptStatus, 0xFFFF);
  WriteBridge(bridge::kIntcsr, intcsr & 0xFFFFFF);
  PitDelay(120);
  flags |= kConfigured;
  return 1;
}

// ---- EEPROM and thresholds ----

void CQvJarlHw::ParseEepromImage() {
  ProbeEeprom(&eepromPart.addressBits, &eepromPart.addressMask, &eepromPart.hasProtect);
  auto* words = static_cast<uint16_t*>(AllocatePoolBlock(kEepromMaxWords * sizeof(uint16_t), false));
  if (!words) return;
  // Words that a failed read does not fill then look like blank EEPROM.
  std::fill_n(words, kEepromMaxWords, uint16_t{0xFFFF});
  uint32_t bits = 0;
  // The status covers the checksum. The board type and options need only the signature, while the
  // threshold tables need both.
  const bool valid = ReadEepromImage(&bits, words) == 1;
  uint32_t signature;
  std::memcpy(&signature, words, 4);
  const bool signed_ = signature == kEepromSignature;
  if (signed_ && words[kEepromBoardTypeWord]) {
    eepromBoardType = words[kEepromBoardTypeWord];
  } else {
    LogEvent(QVDRV_MSG_INVALID_EEPROM);
    eepromBoardType = kDefaultEepromBoardType;
  }
  // Word 8 is the low half: 0x0123 and 0x0001 make 0x10123.
  optionWord = signed_ ? words[8] | uint32_t{words[9]} << 16 : kDefaultOptions;
  tablesUsed = false;
  // A part whose first word has 0xFF in its high byte is blank.
  if (valid && signed_ && (words[0] >> 8) != 0xFF) ReadThresholdTables(words);
  FreePoolBlock(words);
}

// The first table serves the unipolar threshold, the second the bipolar one. eepromBoardType must
// be set before the call, as types below 0x300 keep the fixed codes whatever the words hold.
void CQvJarlHw::ReadThresholdTables(const uint16_t* words) {
  for (unsigned i = 0; i < 7; ++i) {
    tableA[i] = static_cast<uint8_t>(words[10 + i]);
    tableB[i] = static_cast<uint8_t>(words[24 + i]);
  }
  const bool noTables = words[10] == kNoTableMarker && words[24] == kNoTableMarker;
  tablesUsed = eepromBoardType >= kTablesBoardType && !noTables;
}

void CQvJarlHw::WriteThresholdDac(unsigned dac, uint8_t code) { WriteSerialDacWord(*this, kThresholdPort, dac, code); }

void CQvJarlHw::SetThresholdDacs(uint8_t code) {
  for (unsigned dac = 1; dac <= 16; ++dac) WriteThresholdDac(dac, code);
}

// Input -1 only selects the external trigger's range and records it; the DACs and thresholdLevel
// stay as they are. Any other input sets the one threshold of the board.
int CQvJarlHw::SetChannelRange(int input, int32_t level) {
  if (input == -1) {
    ClearRegisterBits(kTrigger, kTriggerExtSelectA);
    SetRegisterBits(kTrigger, kTriggerExtSelectB);
    extTriggerRange = static_cast<uint32_t>(level);
    return 1;
  }
  // The lookup takes the level's magnitude, while the fixed bipolar codes go by its sign: -500
  // gives 61, 0 gives 128 and 500 gives 227. Fixed unipolar codes switch at 2500, so 2499 gives
  // 173.
  const bool bipolar = (optionWord & kOptionBipolarThreshold) != 0;
  // The tables hold range indexes 0-6; 100 mV (index 7) takes the fixed codes.
  const uint32_t index = GetRangeIndex(static_cast<uint32_t>(std::abs(level)));
  uint8_t code;
  if (tablesUsed && index < 7) {
    code = bipolar ? tableB[index] : tableA[index];
  } else if (bipolar) {
    code = level == 0 ? 128 : level < 0 ? 61 : 227;
  } else {
    code = level < 2500 ? 173 : 211;
  }
  SetThresholdDacs(code);
  // ReadChannelConfig and ReadTriggerConfig report this level, as the code cannot be turned back
  // into it.
  thresholdLevel = level;
  return 1;
}

// ---- trigger ----

int CQvJarlHw::SetTriggerSource(int engine, int32_t source) {
  if (!IsConfigured()) {
    LogEvent(QVDRV_MSG_ERROR_TEXT, "Board not initialized");
    return 0;
  }
  // Done before the engine is looked at, so a call for another engine also drops a forced or held
  // trigger.
  ClearRegisterBits(kTrigger, kTriggerForce | kTriggerHeld);
  if (engine != 1) return 1;
  switch (source) {
    case -1:
      ClearRegisterBits(kTrigger, kTriggerInput);
      SetRegisterBits(kTrigger, kTriggerExternal);
      // The external input's selection, stepped through to its end state.
      SetRegisterBits(kTrigger, kTriggerExtSelectA);
      ClearRegisterBits(kTrigger, kTriggerExtSelectB);
      ClearRegisterBits(kTrigger, kTriggerExtSelectA);
      SetRegisterBits(kTrigger, kTriggerExtSelectB);
      break;
    case 1:
      SetRegisterBits(kTrigger, kTriggerInput);
      ClearRegisterBits(kTrigger, kTriggerExternal);
      break;
    // Neither input triggers the board. ApplyTriggerConfig puts every board in this state before
    // it applies its rows.
    case 0: ClearRegisterBits(kTrigger, kTriggerInput | kTriggerExternal); break;
    // Returns with triggerSource and the input bits unchanged; ApplyTriggerConfig then skips the
    // row's slope.
    default: LogEvent(QVDRV_MSG_ERROR_TEXT, "No such trigger source available"); return 0;
  }
  triggerSource = source;
  return 1;
}

int CQvJarlHw::SetTriggerSlope(int engine, uint32_t slope) {
  if (!IsConfigured()) {
    LogEvent(QVDRV_MSG_ERROR_TEXT, "Board not initialized");
    return 0;
  }
  if (engine != 1) return 1;
  if (slope == 1) {
    ClearRegisterBits(kTrigger, kTriggerSlope0);
    SetRegisterBits(kTrigger, kTriggerSlope1);
  } else if (slope == 0) {
    ClearRegisterBits(kTrigger, kTriggerSlope1);
    SetRegisterBits(kTrigger, kTriggerSlope0);
  }
  triggerSlope = slope;
  return 1;
}

// ---- defaults ----

void CQvJarlHw::SetDefaultAcquisition() {
  // Record mode and clock source come before the configuration, which reads both. The depth comes
  // after it, since SetDepth needs a configured board and its granule: 1024 / 8 - 1 writes 127.
  SetMultipleRecordMode(false);
  SetSegmentCount(1);
  acquisition.extClock = 0;
  ConfigureCaptureMode(1, kFastestRate, false);
  SetDefaultRecord(1024);
  holdoffFromRecord_ = false;
  SetDepth(1024);
}

// Without tables these levels give code 61 for a bipolar threshold and 211 otherwise.
void CQvJarlHw::SetDefaultFrontEnd() { SetChannelRange(1, (optionWord & kOptionBipolarThreshold) ? -2000 : 2500); }

void CQvJarlHw::SetDefaultTriggers() {
  SetChannelRange(-1, 2000);
  // A slave starts with no source of its own.
  SetTriggerSource(1, IsMaster() ? -1 : 0);
  SetTriggerSlope(1, 1);
}

}  // namespace qv::kdrv::rk300::jarl

// ---- the family ----

namespace qv::kdrv::rk300::jarl {

namespace {

constexpr RK300_MODEL kModels[] = {{kDeviceJarl, kModelJarl, "QVJarl"}};

}  // namespace

// The acquisition step runs last, yet the trigger step needs a configured board;
// ApplyConfiguration therefore sets the capture mode itself before it runs these steps.
const RK300_FAMILY kJarlFamily{
    .token = "QvJarl",
    .models = kModels,
    .channelsPerBoard = 1,
    .triggersPerBoard = 1,
    .isrStartsPostTriggerTimer = false,
    .busyFromCaptureFlag = true,
    .setParamIds = ParamBit(21) | ParamBit(23),
    .configOrder = {RK300_CONFIG_STEP::kChannels, RK300_CONFIG_STEP::kTriggers, RK300_CONFIG_STEP::kAcquisition},
    .startClearsTriggerLatch = false,
    .checkTransferMode = false,
    .checkExtra64Room = false,
    .dmaStartsOnWord = false,
    .transferInSampleSize = true,
    .triggerToEndNumerator = 20'000,
    .triggerToEndHalvedInDual = false,
    .eeprom = &kDirectEepromPart,
    .createHardware = &CreateDirectHardware<CQvJarlHw>,
};

}  // namespace qv::kdrv::rk300::jarl
