// The Hessel family's board control: defaults at start and the model from the PCI device id, the
// capture mode with its FPGA images, the sample clock, the calibration clock, and where the
// captured samples lie in the ring.
#include <algorithm>

#include "QvDrvMessages.h"
#include "QvHesselHw.h"
#include "QvRk300Utilities.h"

namespace qv::kdrv::rk300::hessel {

using namespace indexed_reg;

namespace {

constexpr uint32_t kOptionVariant = 1u << 23, kOptionUnhalvedExternal = 1u << 17, kOptionClockDriveBit0 = 1u << 26;
constexpr uint16_t kDeviceHexar = 0x106, kDeviceVariant = 0x10F, kDeviceTalen = 0x110, kDeviceHexarC = 0x18F;
constexpr uint8_t kCounterRate = 0x36;
// Serves as the starting rate, as the threshold for recalibrating after a rate change, and as the
// lowest calibration rate of "QVHexar" and "QVHexarC".
constexpr int64_t kRecalibrationRate = 2'500'000;

constexpr RK300_INDEXED_TRAITS kHesselTraits{
    .triggerConfigResetsSensitivity = false, .triggerRecordDrivesOutput = true, .startAlwaysResetsDmbAddress = true};

constexpr RK300_FRONTEND_FAMILY kHesselFrontEnd{};
constexpr RK300_CAL_PARAMS kSixteenBit{};
// 1792 codes of full scale read as 16 bits: x 128 / 7.
constexpr RK300_CAL_PARAMS kTalen{.sourceHigh = 3412, .sourceLow = 684, .targetSpan = 52428, .levelScale = 128,
                                  .levelScaleDivisor = 7, .signExtendOptions = 1u << 12};

}  // namespace

CQvHesselHw::CQvHesselHw(const RK300_FAMILY& family, CEventLogWriter& log)
    : CRk300FrontEnd(family, log, kHesselTraits, kHesselFrontEnd) {}

// Depends on boardType, so the result is settled only once SetupBoardDefaults has picked the
// model.
const RK300_CAL_PARAMS& CQvHesselHw::CalParams() const { return IsTalen() ? kTalen : kSixteenBit; }

// ---- start ----

void CQvHesselHw::SetupBoardDefaults() {
  sampleOffset = -1;
  // The option word and EEPROM board type are copied first because the capture mode and the model
  // choice below read them.
  optionWord = optionSource;
  // Samples per channel: two inputs of two bytes each share the memory, so 64 MB give 0x1000000.
  ringSize = static_cast<uint32_t>(memorySize / 4);
  eepromBoardType = boardVersion;
  channelsPerBoard = 2;
  triggersPerBoard = 2;
  pulseDelay = 2;
  granule = 64;
  sampleSize = 2;
  sampleResolution = 32768;
  sampleBits = 16;
  for (RK300_INPUT& in : inputs) in.impedance = kLowImpedance;
  holdWord = 0x141;
  // The capture mode is configured before the switch below picks the model, so this first rate
  // must not count on a boardType chosen from the device id.
  ConfigureCaptureMode(kModeDual, kRecalibrationRate, false);
  switch (PciDeviceId()) {
    // One device id covers two models, told apart by bit 0 of the EEPROM board type: 0x111 gives
    // "QVHexar", while 0x112 or a blank EEPROM's 0 gives "QVHesta".
    case kDeviceHexar: boardType = (eepromBoardType & 1) ? kModelHexar : kModelHesta; break;
    // "QVTalen" needs both option bit 23 and EEPROM bit 0. It keeps the 16-bit sample format set
    // above; only device 0x110 switches to 12 bits.
    case kDeviceVariant: boardType = (optionWord & kOptionVariant) && (eepromBoardType & 1) ? kModelTalen : kModelHexar; break;
    case kDeviceTalen:
      boardType = kModelTalen;
      sampleBits = 12;
      sampleResolution = 1792;
      break;
    case kDeviceHexarC:
      // This device id implies option bit 23 whatever the EEPROM says; SetSampleRate and
      // CalibrationRate test the bit later.
      optionWord |= kOptionVariant;
      boardType = kModelHexarC;
      break;
    default: boardType = 0; break;
  }
  SetDefaultDacs();
  transfer.active = false;
  // Both inputs start marked, so the next SetChannelRange calibrates them even if the range does
  // not change.
  inputs[1].needsCalibration = inputs[2].needsCalibration = true;
}

int64_t CQvHesselHw::DefaultAcquisitionRate() const {
  switch (boardType) {
    case kModelTalen: return 20'000'000;
    case kModelHexar:
    case kModelHexarC: return 10'000'000;
    default: return 2'500'000;  // "QVHesta", and a board of no model
  }
}

// ---- capture mode ----

int CQvHesselHw::ConfigureCaptureMode(uint32_t mode, int64_t rate, bool withSlaves) {
  // Modes without the dual bit are refused before the stored configuration or the hardware is
  // touched.
  if (!(mode & kModeDual)) return 0;
  if (!BeginCaptureMode(&mode, rate, withSlaves)) return 0;
  FinishCaptureModeLoad();
  // The calibration's own rate changes mark nothing: it restores the rate itself.
  const int64_t stored = acquisition.sampleRate;
  // From 2.5 MS/s up a different rate counts as a change; below that, only a drop from above 2.5
  // MS/s does. So 10 to 5 MS/s and 10 to 1 MS/s mark the inputs, while 2 to 1 MS/s does not.
  const bool crossed = rate >= kRecalibrationRate ? rate != stored : stored > kRecalibrationRate;
  if (crossed && !Master().calibrating) inputs[1].needsCalibration = inputs[2].needsCalibration = true;
  // Rate and mode must be stored before SetSampleRate, whose external clock branch reads them from
  // acquisition instead of its argument.
  acquisition.sampleRate = rate;
  acquisition.mode = mode;
  HoldCaptureIfNeeded(true);
  // SetSampleRate takes twice the rate per channel: 10 MS/s is passed as 20,000,000.
  const int accepted = SetSampleRate(2 * rate);
  if (accepted) {
    // SetSampleRate restarts the delay from zero, so doubling it here does not build up over
    // repeated calls.
    Master().pulseDelay *= 2;
    SetInputMode();
  }
  // Set even if the rate was refused; the return value is what reports a refusal.
  flags |= kConfigured;
  return accepted;
}

void CQvHesselHw::SetInputMode() {
  SetIndexedRegisterBit(kClock, 5);
  SetIndexedRegisterBit(kFrontEnd, 2);
  ringSize = static_cast<uint32_t>(memorySize / 4);
  acquisitionMode = kModeDual;
}

// ---- sample clock ----

int CQvHesselHw::SetSampleRate(int64_t d2) {
  if (d2 <= 0) return 0;
  // The variant refuses 50 MS/s and more on the internal clock's fast codes and stays as it was.
  const int64_t asked = d2 / 2;
  if (!acquisition.extClock && !IsTalen() && asked >= 50'000'000 && asked < 65'000'000 && (optionWord & kOptionVariant)) return 0;
  const bool master = IsMaster();
  CQvHesselHw& m = Master();
  SetClockDrive(master, (optionWord & kOptionClockDriveBit0) != 0);
  WriteClockMode(master ? 0 : 1);
  // Cleared first and set again by the branches that need it; otherwise the bit would linger from
  // an earlier rate.
  ClearIndexedRegisterBit(kControl, 3);
  // The delay is kept on the master, even when the clock being set is a slave's.
  m.pulseDelay = 0;
  // This family always runs dual-channel: the second of a row's two offset entries.
  const bool single = (acquisition.mode & kModeSingle) != 0;
  // Entries are numbered from 1, and each dual entry lies four after its single one.
  auto offsetEntry = [&](unsigned singleIndex, unsigned dualIndex) { SetOffsetEntry(single ? singleIndex : dualIndex); };

  if (acquisition.extClock) {
    // Starts from the stored rate, halved in dual mode unless option bit 17 is set. At 10,000 S/s
    // that leaves d = 5000 and a delay of 2 * (10000 / 5000) = 4, which ConfigureCaptureMode
    // doubles to 8. From d = 5,000,000 up the delay is 0.
    int64_t d = acquisition.sampleRate;
    if ((acquisition.mode & kModeDual) && !(optionWord & kOptionUnhalvedExternal)) d /= 2;
    d = std::max<int64_t>(d, 1);
    m.pulseDelay = d < 5'000'000 ? static_cast<uint32_t>(2 * std::max<int64_t>(10000 / d, 1)) : 0;
    // Only the master switches to clock mode 2; slaves stay in mode 1.
    if (master) WriteClockMode(2);
    if (IsTalen()) {
      SetIndexedRegisterBit(kControl, 3);
      WriteClockCode(6);
      triggerAddressOffset = 2;
      return 1;
    }
    // ExternalClockWord has already reduced the word to a known step: 2000, 4000 and 8000 select
    // codes 0, 1 and 2 and dual entries 6, 7 and 8.
    const uint32_t divisor = acquisition.extClockWord / 1000;
    WriteClockCode(divisor == 4 ? 1 : divisor == 8 ? 2 : 0);
    offsetEntry(divisor == 4 ? 3 : divisor == 8 ? 4 : 2, divisor == 4 ? 7 : divisor == 8 ? 8 : 6);
    return 1;
  }

  const int64_t r = asked;
  if (IsTalen()) {
    m.pulseDelay = 1;
    SetIndexedRegisterBit(kControl, 3);
    if (r >= 5'000'000) {
      WriteClockCode(r >= 20'000'000 ? 6 : r >= 10'000'000 ? 0 : 1);
      triggerAddressOffset = 2;
    } else {
      // Slow rates divide by an interval count: 2 MS/s gives 4, and 1000 S/s gives 8000, which
      // adds 80 to the pulse delay. The limit of 0xFFFF takes effect at 122 S/s and below.
      const uint32_t count = static_cast<uint32_t>(std::min<int64_t>(8'000'000 / r, 0xFFFF));
      WriteClockCode(4);
      WriteIntervalCounter(count, kCounterRate);
      m.pulseDelay += count / 100;
      triggerAddressOffset = 3;
    }
    return 1;
  }
  if (r >= 65'000'000) {
    WriteClockCode(6);
  } else if (r >= 25'000'000) {
    // Codes 0 and 1 serve again further down for slower rates; bit 3 of kControl tells the two
    // uses apart. Rates between steps run at the lower one, so 40 MS/s becomes 25 MS/s.
    WriteClockCode(r >= 50'000'000 ? 0 : 1);
    SetIndexedRegisterBit(kControl, 3);
  } else if (r >= 20'000'000) {
    WriteClockCode(1);
    SetIndexedRegisterBit(kControl, 3);
    offsetEntry(1, 5);
  } else if (r >= 5'000'000) {
    WriteClockCode(r >= 10'000'000 ? 0 : 1);
    offsetEntry(r >= 10'000'000 ? 2 : 3, r >= 10'000'000 ? 6 : 7);
  } else if (r >= 1'000'000) {
    WriteClockCode(r >= 2'500'000 ? 2 : 3);
    m.pulseDelay = 1;
    offsetEntry(4, 8);
  } else if (r >= 100) {
    WriteClockCode(4);
    // The argument is the doubled rate, so 1000 S/s arrives as 2000 and gives a count of 1000 and
    // a delay of 160,000 / 2000 + 1 = 81.
    WriteIntervalCounter(static_cast<uint32_t>(2'000'000 / d2), kCounterRate);
    m.pulseDelay = static_cast<uint32_t>(160'000 / d2 + 1);
    offsetEntry(4, 8);
  } else {
    // Below 100 S/s the clock is fixed and only the pulse delay follows the request: 60 S/s still
    // loads a count of 100, with a delay of 80,000 / 120 = 666.
    WriteClockCode(5);
    WriteIntervalCounter(100, kCounterRate);
    m.pulseDelay = static_cast<uint32_t>(80'000 / d2);
  }
  return 1;
}

void CQvHesselHw::SelectInternalClock() {
  // The current clock code is taken from the register's shadow, so a code that already suits
  // calibration can stay.
  const unsigned code = (IndexedShadow(kClock) >> 2) & 7;
  if ((optionWord & kOptionVariant) && (eepromBoardType & 1)) {
    SetIndexedRegisterBit(kControl, 3);
    WriteClockMode(0);
    // These are the codes SetSampleRate gives "QVTalen" from 5 MS/s up, with the same address
    // offset. Other codes change to code 4 with a count of 4, its setting for 2 MS/s, which
    // matches the lowest rate CalibrationRate returns for that model.
    if (code == 0 || code == 1 || code == 6) {
      triggerAddressOffset = 2;
    } else {
      WriteClockCode(4);
      WriteIntervalCounter(4, kCounterRate);
      triggerAddressOffset = 3;
    }
    Master().pulseDelay = 1;
  } else {
    WriteClockMode(3);
    // Code 2 is the one SetSampleRate uses for 2.5 MS/s; codes 0 to 2 are kept.
    if (code >= 3) WriteClockCode(2);
    ClearIndexedRegisterBit(kControl, 3);
  }
}

int64_t CQvHesselHw::CalibrationRate() {
  const int64_t rate = acquisition.sampleRate;
  if (boardType == kModelHexar || boardType == kModelHexarC) {
    // With an external clock the stored rate is ignored and a fixed rate is chosen from the option
    // word and EEPROM board type.
    if (acquisition.extClock) return ((optionWord & kOptionVariant) || (eepromBoardType & 1)) ? 10'000'000 : kRecalibrationRate;
    // Slow rates are raised for calibration: a board set to 1000 S/s calibrates at 2.5 MS/s.
    return std::max(rate, kRecalibrationRate);
  }
  if (IsTalen()) return acquisition.extClock ? 20'000'000 : std::max<int64_t>(rate, 2'000'000);
  return rate;
}

uint16_t CQvHesselHw::TriggerToEndDelay(int64_t rate, uint32_t /*mode*/) const {
  // A rate of zero or less gets the longest delay instead of a division by zero. Otherwise 1000
  // S/s gives 120, or 12,000 on "QVTalen"; that model at 100 S/s would need 120,000 and is held at
  // 0xFFFF.
  if (rate <= 0) return 0xFFFF;
  const uint64_t numerator = IsTalen() && rate < 100'000 ? 12'000'000 : 120'000;
  return static_cast<uint16_t>(std::min<uint64_t>(numerator / static_cast<uint64_t>(rate), 0xFFFF));
}

// ---- where the samples lie ----

uint32_t CQvHesselHw::ComputeTriggerAddress() {
  if (!IsConfigured()) return 0;
  CQvHesselHw& master = Master();
  const uint32_t m = std::max<uint32_t>(ringSize, 1);
  // With the alternate image the captured address is not read: the master's offset alone gives the
  // position, and zero or a negative offset gives 0.
  if (master.alternateImage) return master.triggerAddressOffset > 0 ? static_cast<uint32_t>(master.triggerAddressOffset) % m : 0;
  const uint32_t a = ReadCaptureAddress();
  // The mask wraps correctly only if ringSize is a power of two. It also handles negative sums:
  // address 0 with an offset of -2 lands on ringSize - 2.
  return static_cast<uint32_t>((int64_t{a >> 1} + master.triggerAddressOffset) & (m - 1));
}

void CQvHesselHw::GetSingleRecordWindow(uint32_t* trigger, uint32_t* first, uint32_t* last) {
  // The floor of 1 keeps the modulo defined for an empty ring. The record ends depth - 1 samples
  // after the trigger and may wrap: in a ring of 16,777,216, trigger 16,777,000 with depth 1024
  // ends at 807. The candidate start passed to SingleRecordFirst lies 128 samples beyond that end.
  const uint32_t m = std::max<uint32_t>(ringSize, 1);
  const uint32_t t = GetTriggerAddress();
  *trigger = t;
  *last = static_cast<uint32_t>((int64_t{t} + acquisition.depth - 1) % m);
  *first = SingleRecordFirst(t, *last, static_cast<uint32_t>((int64_t{*last} + 128) % m));
}

void CQvHesselHw::GetSegmentWindow(uint32_t segment, uint32_t* start, uint32_t* base, uint32_t* last) {
  const int64_t depth = std::max<int64_t>(acquisition.depth, 1);
  // The same capacity rule as in GetMaxSegmentCount, taken from the ring, so that a window cannot
  // run past the memory.
  const int64_t whole = std::min<int64_t>((int64_t{ringSize} - 8) / std::max<int64_t>(depth, 128), 0x1000000);
  // Segments are numbered from 1. Zero is read as 1, and a number too high falls back to the last
  // segment that fits. At depth 1024, segment 3 covers 2048 to 3071.
  const int64_t count = std::min<int64_t>(whole, std::max<uint32_t>(segment, 1));
  // When not even one segment fits, the window is the whole ring.
  if (count <= 0) {
    *start = *base = 0;
    *last = ringSize ? ringSize - 1 : 0;
    return;
  }
  *base = *start = static_cast<uint32_t>(depth * (count - 1));
  *last = static_cast<uint32_t>(depth * count - 1);
}

uint32_t CQvHesselHw::GetSegmentTriggerAddress(uint32_t base) {
  // The same distance of 2 that SetSampleRate uses for this model's faster clocks. For the other
  // models the distance grows as the rate falls, from 4 samples at 20 MS/s to 24 below 5 MS/s.
  if (IsTalen()) return base + 2;
  const int64_t rate = acquisition.sampleRate;
  return base + (rate >= 20'000'000 ? 4 : rate >= 10'000'000 ? 8 : rate >= 5'000'000 ? 16 : 24);
}

// ---- the family ----

namespace {

// The models by the board type the system reports; the device ids are the package's.
constexpr RK300_MODEL kModels[] = {{kDeviceTalen, kModelTalen, "QVTalen"},
                                   {kDeviceHexar, kModelHexar, "QVHexar"},
                                   {kDeviceHexar, kModelHesta, "QVHesta"},
                                   {kDeviceHexarC, kModelHexarC, "QVHexarC"}};

const EEPROM_PART kHesselEeprom{};

// The descriptor below holds this function's address, so the core can create the board object
// without knowing its class.
CRk300Base* CreateHesselHardware(const RK300_FAMILY& family, CEventLogWriter& log) {
  return qv::kernel::PoolNew<CQvHesselHw>(qv::kernel::NonPagedPool, kDriverPoolTag, family, log);
}

}  // namespace

// In configOrder, channels and acquisition appear twice. A rate change in ConfigureCaptureMode can
// mark the inputs for calibration, and SetChannelRange acts on that mark only when the channels
// are applied again.
const RK300_FAMILY kHesselFamily{
    .token = "QvHessel",
    .models = kModels,
    .capabilityFlags = kCapabilityRangeA | kCapabilityBusMaster,
    .ranges = kRangeB | kRangeC,
    .rangeCBar = 0,
    .setParamIds = ParamBit(21) | ParamBit(23) | ParamBit(28),
    .reloadAfterNvramWrite = false,
    .configOrder = {RK300_CONFIG_STEP::kChannels, RK300_CONFIG_STEP::kTriggers, RK300_CONFIG_STEP::kAcquisition,
                    RK300_CONFIG_STEP::kChannels, RK300_CONFIG_STEP::kAcquisition},
    .startClearsTriggerLatch = false,
    .queuedForeignStatus = qv::os::STATUS_INVALID_PARAMETER,
    .checkTransferMode = false,
    .checkExtra64Room = false,
    .dmaStartsOnWord = false,
    .triggerToEndNumerator = 120'000,
    .triggerToEndHalvedInDual = false,
    .eeprom = &kHesselEeprom,
    .createHardware = &CreateHesselHardware,
};

}  // namespace qv::kdrv::rk300::hessel
