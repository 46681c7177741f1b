// The Tansy family's board control: defaults at start and the model from the PCI device id, the
// capture mode with its FPGA images and input mode, the sample clock with its trigger-address
// offsets, the calibration clock, and where the captured samples lie in the ring.
#include <algorithm>

#include "QvDrvMessages.h"
#include "QvRk300Utilities.h"
#include "QvTansyHw.h"

namespace qv::kdrv::rk300::tansy {

using namespace indexed_reg;

namespace {

constexpr uint32_t kOptionUnhalvedExternal = 1u << 17, kOptionClockLine0 = 1u << 18, kOptionNo100MHz = 1u << 23;
constexpr uint16_t kDeviceTello = 0x102, kDeviceTavi = 0x109;
constexpr uint8_t kCounterRate = 0x36;
constexpr uint32_t kAddressMask = 0x7FFFFF;

constexpr RK300_INDEXED_TRAITS kTansyTraits{.triggerConfigResetsSensitivity = false, .triggerRecordDrivesOutput = true};

// The gain search waits longer on its high bits: 100 PitDelay units at bit 0x800 down to none.
constexpr RK300_FRONTEND_FAMILY kTansyFrontEnd{
    .referenceLevels = {3800, 3800, 3800, 1900, 950, 380, 190, 95},
    .attenuatedRanges = 0,
    .captureDepth = 2048,
    .triggerOffsetDefault = 80,
    .triggerGainDefault = 128,
    .defaultCodes = {{0, 1500, 1572, 1986, 2409, 2960, 3379, 0}, {2048, 2048, 2048, 2048, 2048, 2048, 2048, 0}},
    .storesEntry7 = false,
    .gainBitSettle = {100, 90, 80, 70, 60, 50, 40, 30, 20, 10, 0, 0},
    .dcOffsetStepDivisor = 2,
};
// 12-bit samples around 2048, 512 of them from address 0; on 10000 mV the source's steps shrink.
constexpr RK300_CAL_PARAMS kTansyCal{.sourceHigh = 3583, .sourceLow = 513, .targetSpan = 3686, .levelSamples = 512,
                                     .levelFrom = 0, .levelTo = 512, .midScale = 2048};
constexpr RK300_CAL_PARAMS kTansyCal10V{.sourceHigh = 3754, .sourceLow = 342, .targetSpan = 1638, .levelSamples = 512,
                                        .levelFrom = 0, .levelTo = 512, .midScale = 2048};

int64_t Modulo(int64_t value, int64_t m) { return (value % m + m) % m; }

}  // namespace

CQvTansyHw::CQvTansyHw(const RK300_FAMILY& family, CEventLogWriter& log)
    : CRk300FrontEnd(family, log, kTansyTraits, kTansyFrontEnd) {}

const RK300_CAL_PARAMS& CQvTansyHw::CalParams() const { return kTansyCal; }

const RK300_CAL_PARAMS& CQvTansyHw::CalParamsFor(uint32_t range) const { return range == 10000 ? kTansyCal10V : kTansyCal; }

// ---- start ----

void CQvTansyHw::SetupBoardDefaults() {
  triggersPerBoard = 2;
  channelsPerBoard = 2;
  switch (PciDeviceId() & ~0x80) {
    case kDeviceTello: boardType = kModelTello; break;
    case kDeviceTavi: boardType = kModelTavi; break;
    default: boardType = 0; break;
  }
  optionWord = optionSource;
  eepromBoardType = boardVersion;
  // The converters start in dual-channel mode (indexed registers 2 and 5 at their defaults).
  ringSize = static_cast<uint32_t>(memorySize / 4);
  acquisitionMode = kModeDual;
  granule = 64;
  sampleBits = 12;
  sampleResolution = 2048;
  sampleSize = 2;
  sampleOffset = -1;
  pulseDelay = 2;
  holdWord = 0x141;
  ConfigureCaptureMode(2, DefaultRate(), false);
  SetDefaultDacs();
  transfer.active = false;
  inputs[1].needsCalibration = inputs[2].needsCalibration = true;
}

int64_t CQvTansyHw::DefaultRate() const {
  switch (boardType) {
    case kModelTello: return 50'000'000;
    case kModelTavi: return 25'000'000;
    default: return 0;
  }
}

void CQvTansyHw::OwnershipTaken() {
  // The fixed service path, which is also this driver's own Parameters key.
  qv::kernel::RegistryKey parameters;
  const qv::kernel::CountedString services(u"\\Registry\\Machine\\SYSTEM\\CurrentControlSet\\Services\\QvTansy");
  const bool keep = !qv::kernel::NT_SUCCESS(parameters.Open(services, u"Parameters")) || parameters.QueryDword("NoCalOnModeChange", 0u) == 0;
  recalibrateOnModeChange = keep;
}

// ---- capture mode ----

int CQvTansyHw::ConfigureCaptureMode(uint32_t mode, int64_t rate, bool withSlaves) {
  const uint32_t previous = acquisition.mode;
  const int64_t previousRate = acquisition.sampleRate;
  if (!BeginCaptureMode(&mode, rate, withSlaves)) return 0;
  FinishCaptureModeLoad();
  acquisition.mode = mode;
  acquisition.sampleRate = rate;
  HoldCaptureIfNeeded(true);
  const int accepted = SetSampleRate(ConverterClock(mode, rate));
  if (accepted) {
    Master().pulseDelay *= 2;
    SetInputMode((mode & kModeSingle) != 0);
  } else {
    // A refused clock leaves the converters in their mode at their rate: the mode word and rate
    // say so, so that the channel records and the calibration's half follow what they sample (and
    // the record reads back what the board runs).
    acquisition.mode = (mode & ~3u) | acquisitionMode;
    acquisition.sampleRate = previousRate;
  }
  flags |= kConfigured;
  if ((previous ^ acquisition.mode) & 3) inputs[1].needsCalibration = inputs[2].needsCalibration = recalibrateOnModeChange;
  return accepted;
}

void CQvTansyHw::SetInputMode(bool singleChannel) {
  WriteIndexedRegisterBit(kClock, 5, !singleChannel);
  WriteIndexedRegisterBit(kFrontEnd, 2, !singleChannel);
  single = singleChannel ? 1 : 0;
  ringSize = static_cast<uint32_t>(memorySize / (singleChannel ? 2 : 4));
  acquisitionMode = singleChannel ? 1 : 2;
}

// ---- sample clock ----

int32_t CQvTansyHw::TriggerAddressOffsetFor(int64_t clock) const {
  // The mode being configured, not the converters' mode before it: the first capture after a
  // change of the channel mode reads at its own trigger.
  const unsigned k = (acquisition.mode & kModeSingle) ? 0 : 4;
  unsigned entry = 0;
  if (clock >= 100'000'000) {
    entry = (optionWord & kOptionNo100MHz) ? 0 : k + 1;
  } else if (clock >= 50'000'000) {
    entry = k + 2;
  } else if (clock >= 20'000'000) {
    entry = k + 3;
  } else if (clock >= 10'000'000) {
    entry = k + 4;
  }
  return entry ? addressOffsets[entry - 1] : 0;
}

bool CQvTansyHw::RefusesClock(int64_t clock, bool external) const {
  return clock <= 0 || (!external && clock >= 100'000'000 && (optionWord & kOptionNo100MHz));
}

int CQvTansyHw::SetSampleRate(int64_t clock) {
  // A board without the 100 MHz clock refuses it and stays as it was.
  if (RefusesClock(clock, acquisition.extClock != 0)) return 0;
  const bool master = IsMaster();
  CQvTansyHw& m = Master();
  SetClockDrive(master, (optionWord & kOptionClockLine0) != 0);
  WriteClockMode(master ? 0 : 1);
  ClearIndexedRegisterBit(kControl, 3);
  m.pulseDelay = 0;
  acquisition.extClockWord = 0;
  const bool dual = (acquisition.mode & 2) != 0;

  if (acquisition.extClock) {
    int64_t c = acquisition.sampleRate;
    acquisition.extClockWord = 1000;
    if (dual && !(optionWord & kOptionUnhalvedExternal)) {
      acquisition.extClockWord = 2000;
      c /= 2;
    }
    // A halved rate of 1 still divides by at least 1.
    c = std::max<int64_t>(c, 1);
    m.pulseDelay = c < 5'000'000 ? static_cast<uint32_t>(2 * std::max<int64_t>(10000 / c, 1)) : 0;
    if (master) WriteClockMode(2);
    SetIndexedRegisterBit(kControl, 3);
    triggerAddressOffset = TriggerAddressOffsetFor((acquisition.mode & kModeSingle) ? c : 2 * c);
    return 1;
  }

  if (clock >= 100'000'000) {
    WriteClockCode(0);
    SetIndexedRegisterBit(kControl, 3);
  } else if (clock >= 50'000'000) {
    WriteClockCode(1);
    SetIndexedRegisterBit(kControl, 3);
  } else if (clock >= 20'000'000) {
    WriteClockCode(0);
  } else if (clock >= 10'000'000) {
    WriteClockCode(1);
  } else if (clock >= 200) {
    WriteClockCode(4);
    WriteIntervalCounter(static_cast<uint32_t>(10'000'000 / (clock >> (dual ? 1 : 0)) - 1), kCounterRate);
    m.pulseDelay = clock >= 80'000 ? 1 : static_cast<uint32_t>(400'000 / clock);
  } else {
    WriteClockCode(5);
    WriteIntervalCounter(100, kCounterRate);
    m.pulseDelay = static_cast<uint32_t>(400'000 / clock);
  }
  triggerAddressOffset = TriggerAddressOffsetFor(clock);
  return 1;
}

void CQvTansyHw::SelectInternalClock() {
  SetIndexedRegisterBit(kControl, 3);
  WriteClockMode(0);
  WriteClockCode(1);
}

int64_t CQvTansyHw::CalibrationRate() { return (optionWord & kOptionNo100MHz) ? 25'000'000 : 50'000'000; }

// ---- where the samples lie ----

uint32_t CQvTansyHw::ComputeTriggerAddress() {
  if (!IsConfigured()) return 0;
  CQvTansyHw& master = Master();
  const uint32_t m = std::max<uint32_t>(ringSize, 1);
  if (master.alternateImage) {
    const uint32_t bit = ReadRegister(board::kTriggerAddress) & 1 & master.single;
    const int32_t o = master.triggerAddressOffset;
    return o > 0 ? static_cast<uint32_t>((int64_t{o} + m + bit) % m) : bit;
  }
  uint32_t a = ReadRegister(board::kTriggerAddress) & kAddressMask;
  if (dmbSizeMb) {
    // The daughter board counts in pairs of samples; register 0x8C adds the low three bits.
    const uint32_t b = GetDmbTriggerAddress() >> 1;
    const bool behind = (a & 0x7FFFF8) == (b & kAddressMask) + 16;
    a = ((b & ~7u) | (a & 7)) + (behind ? 8 : 0);
  }
  if (!IsMaster()) a = (a & ~1u) | (master.ReadRegister(board::kTriggerAddress) & 1);
  return static_cast<uint32_t>((int64_t{a >> (1 - single)} + master.triggerAddressOffset) & (m - 1));
}

uint32_t CQvTansyHw::SegmentPad(uint32_t mode) const {
  const int64_t rate = acquisition.sampleRate;
  return ((mode & 2) && rate > 25'000'000 ? 4 : 0) + ((mode & kModeSingle) && rate > 50'000'000 ? 8 : 0);
}

void CQvTansyHw::GetSingleRecordWindow(uint32_t* trigger, uint32_t* first, uint32_t* last) {
  const int64_t m = std::max<uint32_t>(ringSize, 1);
  const uint32_t t = GetTriggerAddress();
  *trigger = t;
  const int64_t end = Modulo(acquisition.depth + (t & ~1u) - (single ? 8 : 4), m);
  *last = static_cast<uint32_t>(Modulo(end - triggerAddressOffset - 2, m));
  *first = SingleRecordFirst(t, *last, static_cast<uint32_t>(Modulo(int64_t{*last} + int64_t{granule} * (single ? 2 : 1) * 2, m)));
}

void CQvTansyHw::GetSegmentWindow(uint32_t segment, uint32_t* start, uint32_t* base, uint32_t* last) {
  const uint32_t mode = acquisition.mode;
  const int64_t size = std::max<int64_t>(acquisition.depth, 1), m = ringSize;
  const int64_t stride = size + SegmentPad(mode);
  int64_t count = stride < 128 && (mode & 2) ? m >> 7 : stride >= 256 || !(mode & kModeSingle) ? m / stride : m >> 8;
  count = std::min<int64_t>(count, 0x1000000);
  if (segment != UINT32_MAX) count = std::min<int64_t>(count, segment);
  if (count <= 0) {
    *start = *base = 0;
    *last = ringSize ? ringSize - 1 : 0;
    return;
  }
  *base = *start = static_cast<uint32_t>(stride * (count - 1));
  *last = static_cast<uint32_t>(stride * (count - 1) + size - 1);
}

// ---- the family ----

namespace {

constexpr RK300_MODEL kModels[] = {{kDeviceTello, kModelTello, "QVTello"}, {kDeviceTavi, kModelTavi, "QVTavi"}};

const EEPROM_PART kTansyEeprom{};

CRk300Base* CreateTansyHardware(const RK300_FAMILY& family, CEventLogWriter& log) {
  return qv::kernel::PoolNew<CQvTansyHw>(qv::kernel::NonPagedPool, kDriverPoolTag, family, log);
}

}  // namespace

const RK300_FAMILY kTansyFamily{
    .token = "QvTansy",
    .models = kModels,
    .rangeCBar = 0,
    .masterSlaveFormat = " M/S (%d)",
    .isrStartsPostTriggerTimer = false,
    .busyFromCaptureFlag = true,
    .setParamIds = ParamBit(21) | ParamBit(23) | ParamBit(28),
    .configOrder = {RK300_CONFIG_STEP::kChannels, RK300_CONFIG_STEP::kTriggers, RK300_CONFIG_STEP::kAcquisition},
    .startClearsTriggerLatch = false,
    .checkTransferMode = false,
    .eeprom = &kTansyEeprom,
    .createHardware = &CreateTansyHardware,
};

}  // namespace qv::kdrv::rk300::tansy
