/*
 * Turns requested clock, front-end, trigger and data format settings into command words, DAC codes
 * and register bits. InitModelById fills model_ from the device id, and formats, names and trigger
 * level scaling then depend on it. The clock word is shared: SetSampleRate chooses it,
 * SetAcquisitionMode reads from it whether the converters are interleaved, and SelectCalSource
 * rewrites its top bits. Settings are also recorded per channel and per engine, because
 * calibration, debug routing and the combined trigger words are built from those records. Both
 * trigger engines must therefore be configured before WriteTriggerSourceWord runs.
 */
#include <algorithm>
#include <cstdio>
#include <cstring>

#include "QvKarstDevice.h"
#include "QvBoardRegisters.h"
#include "QvDrvMessages.h"
#include "QvFlashMap.h"
#include "QvKernelHelpers.h"

namespace qv::kdrv::karst {

namespace {

constexpr uint16_t kDeviceKarst = 0x203, kDeviceMedrax = 0x204, kDeviceBrod = 0x213, kDeviceRunAvg = 0x215;
constexpr uint32_t kTypeKarst = 15, kTypeMedrax = 16;
constexpr uint32_t kAddonModeMask = 0x8;

// Processor commands of the model.
constexpr uint32_t kCmdFrontEnd[2] = {0x810108, 0x810208};
constexpr uint32_t kCmdExternalInput[2] = {0x810308, 0x810408};
constexpr uint32_t kCmdExternalCoupling = 0x810508;
constexpr uint32_t kCmdTriggerSource = 0x810601;
constexpr uint32_t kCmdInputRelay = 0x810A01;
constexpr uint32_t kCmdCalSource = 0x810B08;
constexpr uint32_t kCmdChannelMode = 0x811001;
constexpr uint32_t kCmdTriggerLevel[2] = {0x811601, 0x811801};
constexpr uint32_t kCmdTriggerSensitivity[2] = {0x811701, 0x811901};
constexpr uint32_t kCmdTriggerControl = 0x811A01;

// The clock word's bit of the 200 MHz family (dual and single channel); clear on the interleaved
// 400 and 380 MHz words.
constexpr uint32_t kClockWord200 = 0x800;
constexpr uint32_t kChannelModeAveraging = 0x4;
constexpr uint32_t kImageAveraging = 0x2;  // loaded image option bit
// The kept mask 0xB passes bits 0, 1 and 3 (DC, AC and direct) into the channel record and drops
// whatever else the caller's coupling carries.
constexpr uint32_t kCouplingAc = 0x2, kCouplingDirect = 0x8, kCouplingKept = 0xB;
constexpr uint32_t k50Ohm = 50, k1MOhm = 1'000'000;
constexpr uint32_t kDefaultRange = 2000, kExternalHighRange = 10000, kCouplingDc = 1;
// Calibration DACs of the trigger engines: the external input's offset and analog level.
constexpr uint32_t kDacExternalOffset[2] = {11, 12};
constexpr uint32_t kDacTriggerLevel[2] = {13, 14};
// These two codes are neither in kKarstCalDacs nor among the trigger DACs, so
// WriteConverterDefaults is what gives them a value here.
constexpr uint32_t kDacDefaults[] = {6, 2};
constexpr uint32_t kDacMidscale = 2048;
constexpr uint32_t kUnmatchedTimingChannels[] = {1, 2};

// A rate of the clock table: the base frequency its word selects.
struct ClockRow {
  int64_t rate;
  // Must be a whole multiple of the rate, because SetSampleRate takes base / rate as the
  // decimation: 20 MS/s from 200 MHz gives 10, 2 MS/s from 100 MHz gives 50.
  uint32_t base;
  uint32_t word;
};

constexpr uint32_t k50MHz = 50'000'000, k100MHz = 100'000'000, k200MHz = 200'000'000, k400MHz = 400'000'000;
constexpr uint32_t k190MHz = 190'000'000, k380MHz = 380'000'000;
constexpr uint32_t kWord50 = 0x88E9, kWord100 = 0x88E1, kWord200 = 0x88C1, kWord400 = 0x80C1;
constexpr uint32_t kWord190 = 0x88C2, kWord380 = 0x80C2;

// The standard boards' low-base path; the 200 MHz path takes every rate up to 200 MS/s from
// 200 MHz.
constexpr ClockRow kStandardClock[] = {
    {50'000, k50MHz, kWord50},        {100'000, k50MHz, kWord50},      {200'000, k50MHz, kWord50},
    {500'000, k50MHz, kWord50},       {1'000'000, k50MHz, kWord50},    {2'000'000, k100MHz, kWord100},
    {5'000'000, k50MHz, kWord50},     {10'000'000, k100MHz, kWord100}, {20'000'000, k200MHz, kWord200},
    {25'000'000, k50MHz, kWord50},    {50'000'000, k50MHz, kWord50},   {100'000'000, k100MHz, kWord100},
    {200'000'000, k200MHz, kWord200}, {400'000'000, k400MHz, kWord400},
};
// Each entry is 95 % of a standard rate; 25 MS/s has no counterpart. Apart from 380 MS/s itself
// they are divided from 190 MHz, so 47,500 S/s needs a decimation of 4000.
constexpr int64_t k380Rates[] = {47'500,     95'000,     190'000,    475'000,     950'000,     1'900'000,  4'750'000,
                                 9'500'000, 19'000'000, 47'500'000, 95'000'000, 190'000'000, 380'000'000};

// The front end's range bits by range (mV), in the order of the calibration tables' indexes 1..7.
constexpr struct {
  uint32_t range;
  uint32_t bits;
} kRanges[] = {{100, 0x30}, {200, 0x28}, {400, 0x18}, {1000, 0x38}, {2000, 0x78}, {4000, 0xB8}, {10000, 0xF8}};

// Data formats: sample size, offset and resolution, and the register bit a format sets.
struct FormatRow {
  uint32_t size;
  int32_t offset;
  int32_t resolution;
  uint32_t registerOffset;  // 0: none
};
// Used for format 0 and for any number past the end of kFormats.
constexpr FormatRow kRawFormat{2, -16, -0x8000, 0};
constexpr FormatRow kFormats[] = {
    {4, -256, -0x80000, 0x10},  // 1: the averaging image's sums
    {4, -16, -0x8000, 0},       // 2
    {2, -4, -8192, 0x84},       // 3
    {2, -1, -0x8000, 0},        // 4: the FIR's output
};
constexpr uint32_t kFormatRegisterBit = 0x8000;

struct ModelRow {
  uint32_t boardType;
  uint32_t sampleBits;
  int32_t sampleOffset;
  bool fourteenBit;
  uint32_t baseImageTarget;
  uint32_t baseImageLimit;
  const char* files;  // the base name of the .qvi, .fwl and .cal files
};

constexpr ModelRow kKarst{kTypeKarst, 12, -16, false, 0, 0x100000, "QvKarst"};
constexpr ModelRow kBrod{kTypeKarst, 12, -16, false, 30, 0x180000, "QvKarstbrod"};
constexpr ModelRow kMedrax{kTypeMedrax, 14, -4, true, 0, 0x100000, "QvMedrax"};

bool IsBrod(uint16_t deviceId) { return deviceId == kDeviceBrod || deviceId == kDeviceRunAvg; }

// Null for an unknown id; InitModelById then stops early. The two Brod ids share one row, so code
// that must tell them apart has to look at the device id.
const ModelRow* RowOf(uint16_t deviceId) {
  if (deviceId == kDeviceKarst) return &kKarst;
  if (deviceId == kDeviceMedrax) return &kMedrax;
  return IsBrod(deviceId) ? &kBrod : nullptr;
}

}  // namespace

// Resets the model first, so nothing of an earlier identification survives. With an unknown id
// only the add-on mask is set, and GetBoardName falls back to its generic name.
void CKarstDevice::InitModelById() {
  model_ = {};
  model_.addonModeMask = kAddonModeMask;
  const ModelRow* row = RowOf(PciDeviceId());
  if (!row) return;
  model_.boardType = row->boardType;
  model_.sampleBits = row->sampleBits;
  model_.sampleOffset = row->sampleOffset;
  model_.fourteenBit = row->fourteenBit;
  model_.baseImageTarget = row->baseImageTarget;
  model_.baseImageLimit = row->baseImageLimit;
  NameFirmwareFiles(model_, row->files);
}

// The five fields describe one format and have to change together. In this class the fourteenBit
// flag also sends SetDataFormat to the base class instead of the 12-bit table.
void SetFourteenBitSamples(BOARD_MODEL& model) {
  model.sampleBits = 14;
  model.sampleResolution = -0x8000;
  model.sampleSize = 2;
  model.sampleOffset = -4;
  model.fourteenBit = true;
}

// One base name gives all three files: "QvKarst" becomes QvKarst.qvi, QvKarst.fwl and QvKarst.cal.
// A name too long for its field is cut off but still terminated.
void NameFirmwareFiles(BOARD_MODEL& model, const char* files) {
  std::snprintf(model.imageFile, sizeof model.imageFile, "%s.qvi", files);
  std::snprintf(model.libraryFile, sizeof model.libraryFile, "%s.fwl", files);
  std::snprintf(model.calibrationFile, sizeof model.calibrationFile, "%s.cal", files);
}

// Dual wins when both mode bits are set. If neither is set the result is false and the caller's
// value stays untouched.
bool ChannelModeValue(uint32_t mode, uint32_t* value) {
  if (!(mode & (kModeDual | kModeSingle))) return false;
  *value = (mode & kModeDual) ? 0 : 1;
  return true;
}

// The averaging id is tested before the board type, because its model row carries the Karst type
// and it would otherwise be named as a Karst board with the edition suffix.
void CKarstDevice::GetBoardName(QVSYSTEMINFO& info) const {
  const uint16_t id = PciDeviceId();
  const char* name = "PLX Based board";
  const char* edition = "";
  if (id == kDeviceRunAvg) {
    name = "RUNAVG1";
  } else if (model_.boardType == kTypeKarst) {
    name = Is380Family() ? "QVLorne" : "QVKarst";
    if (IsBrod(id)) edition = "-Dulse";
  } else if (model_.boardType == kTypeMedrax) {
    name = "QVMedrav2";
  }
  FormatBoardName(info, name, edition);
}

// The suffix is written over the terminator of the first part and appears from two boards on:
// "QVKarst" with "-Dulse" and two boards reads "QVKarst-Dulse M/S - 2".
void CKarstDevice::FormatBoardName(QVSYSTEMINFO& info, const char* name, const char* edition) {
  char text[sizeof info.BoardName];
  const int length = std::snprintf(text, sizeof text, "%s%s", name, edition);
  if (info.BoardCount >= 2 && length > 0) {
    std::snprintf(text + length, sizeof text - length, " M/S - %u", info.BoardCount);
  }
  std::memcpy(info.BoardName, text, sizeof info.BoardName);
}

// Each known id accepts exactly one target, 4 on the Medrax and 3 on the others; an unknown id
// accepts none.
bool CKarstDevice::IsAddonTargetAccepted(uint32_t target) const {
  const uint16_t id = PciDeviceId();
  if (id == kDeviceMedrax) return target == 4;
  return (id == kDeviceKarst || IsBrod(id)) && target == 3;
}

// ---- sample clock and acquisition mode ----

QV_STATUS CKarstDevice::SetSampleRate(int64_t rate, uint32_t rateHigh, bool external, bool referenceClock) {
  const bool family380 = Is380Family();
  // The option bit vetoes the reference clock: on such a board the request is not refused, the
  // ordinary clock words are used instead.
  const bool referencePath = referenceClock && !(OptionWord1() & kOptionNoReference);
  uint32_t base = 0, word = 0, decimation = 1;
  if (external) {
    // An external clock is not looked up in a table. Its base stays 0 and its decimation 1, and
    // the limit of 210 MHz separates the ordinary words from the interleaved ones, which have bit
    // 0x800 clear.
    word = rate <= 210'000'000 ? 0x88C4 : settings_.teeterClock ? 0x80C4 : 0x80E4;
  } else if (family380) {
    // A rate of -1 asks for the default, here the fastest rate that is not interleaved; the
    // standard boards below do the same with 200 MS/s.
    if (rate == -1) rate = k190MHz;
    if (std::find(std::begin(k380Rates), std::end(k380Rates), rate) == std::end(k380Rates)) return QV_E_SAMPLE_RATE;
    base = rate == k380MHz ? k380MHz : k190MHz;
    word = rate == k380MHz ? kWord380 : kWord190;
  } else {
    if (rate == -1) rate = k200MHz;
    const ClockRow* row = std::find_if(std::begin(kStandardClock), std::end(kStandardClock),
                                       [rate](const ClockRow& r) { return r.rate == rate; });
    if (row == std::end(kStandardClock)) return QV_E_SAMPLE_RATE;
    base = row->base;
    word = row->word;
    // With the reference, every rate up to 200 MS/s is divided from 200 MHz, whatever its row
    // says: 25 MS/s then has a decimation of 8 instead of 2. The 400 MS/s row keeps its own base.
    if (referencePath && rate <= k200MHz) {
      base = k200MHz;
      word = kWord200;
    }
  }
  if (!external) {
    // The lookups above let only listed rates through, so the rate is neither zero nor a value
    // that leaves a remainder. The external path must stay out, as its rate is unchecked and its
    // base is 0.
    decimation = static_cast<uint32_t>(base / rate);
    // Clears bit 0 and sets bits 1 and 10, so the 200 MHz word 0x88C1 becomes 0x8CC2.
    if (referencePath) word = (word & 0xFFFE) | 0x402;
  }
  // The front-end codes of one converter arrangement do not hold for the other.
  if ((rate > 210'000'000) != IsPingPongActive()) ForgetCalibratedFrontEnds();
  // Comes after the arrangement check, which compares the new rate with the clock still in force.
  // A refused rate has already returned, leaving the clock and the calibrated codes as they were.
  return ProgramClock(clock_, rate, rateHigh, external, base, word, decimation, false);
}

// Counts from 1 at the fastest rate, so 200 MS/s gives 1 and 50 kS/s gives 13. Zero means the rate
// is not listed, as for 400 MS/s and the rates of the 380 MHz family.
uint32_t CKarstDevice::GetSampleRateIndex(int64_t rate) const {
  static constexpr int64_t kRates[] = {200'000'000, 100'000'000, 50'000'000, 25'000'000, 20'000'000,
                                       10'000'000,  5'000'000,   2'000'000,  1'000'000,  500'000,
                                       200'000,     100'000,     50'000};
  const auto* found = std::find(std::begin(kRates), std::end(kRates), rate);
  return found == std::end(kRates) ? 0 : static_cast<uint32_t>(found - std::begin(kRates)) + 1;
}

// CalibrateTimingFft stores this class after a successful run. Rates without a case of their own
// share class 5, among them 100, 190 and 380 MS/s; an external clock is only split at 200 MHz.
uint32_t CKarstDevice::GetSampleRateClass() const {
  if (clock_.external) return clock_.rate <= k200MHz ? 1 : 0;
  switch (clock_.rate) {
    case 25'000'000:
    case 50'000'000: return 4;
    case k200MHz: return 3;
    case k400MHz: return 2;
    default: return 5;
  }
}

// Depends on the clock word, so the sample rate has to be set first. On an interleaved word, a
// mode without the dual bit is accepted and the value sent is 0, even for single channel.
QV_STATUS CKarstDevice::SetAcquisitionMode(uint32_t mode) {
  uint32_t value = 0;
  if (clock_.word & kClockWord200) {
    if (!ChannelModeValue(mode, &value)) return QV_E_ACQUISITION_MODE;
  } else if (mode & kModeDual) {
    // The interleaved words run one channel only.
    return QV_E_ACQUISITION_MODE;
  }
  return WriteChannelMode(mode, value);
}

QV_STATUS CKarstDevice::WriteChannelMode(uint32_t mode, uint32_t value) {
  acquisitionMode_ = mode;
  // The loaded image adds its bit to whatever mode was chosen: single channel, value 1, goes out
  // as 5 with the averaging image.
  if (loadedImageOptions & kImageAveraging) value |= kChannelModeAveraging;
  return WriteNios(value, kCmdChannelMode);
}

// ---- channel front end ----

QV_STATUS CKarstDevice::SetupChannelFrontEnd(uint32_t channel, uint32_t range, uint32_t coupling, uint32_t impedance,
                                             int32_t dcOffset, bool invalidate) {
  if (channel != 1 && channel != 2) return QV_E_CHANNEL_INDEX;
  if (invalidate) InvalidateCalibration();
  const uint32_t channelRelay = channel == 1 ? 0x10 : 0x20;
  uint32_t word;
  // Direct coupling overrides the caller's range and impedance with 1000 mV and 50 Ohm, and it is
  // selected by a cleared relay bit. While the converters are interleaved both channels' relay
  // bits are cleared together.
  if (coupling & kCouplingDirect) {
    word = 0x8104;
    range = 1000;
    impedance = k50Ohm;
    relayWord_ &= ~(IsPingPongActive() ? 0x30u : channelRelay);
  } else {
    word = 0x8001;
    relayWord_ |= channelRelay;
  }
  QV_STATUS status = WriteNios(relayWord_, kCmdInputRelay);
  if (status != QV_STATUS_SUCCESS) return status;
  if (coupling & kCouplingAc) word |= 2;
  // The 10000 mV range exists at 50 Ohm only.
  if (impedance == k1MOhm) {
    word |= 4;
    if (range == 10000) return QV_E_GAIN;
  } else if (impedance != k50Ohm) {
    return QV_E_IMPEDANCE;
  }
  const auto* row = std::find_if(std::begin(kRanges), std::end(kRanges), [range](const auto& r) { return r.range == range; });
  if (row == std::end(kRanges)) return QV_E_GAIN;
  // For example 2000 mV, DC, 50 Ohm gives 0x8001 | 0x78 = 0x8079; the same range with AC and 1
  // MOhm gives 0x807F.
  word |= row->bits;
  // GetInputRangeIndex and frontEnd answer from this record, so it has to hold the new settings
  // before the calibration below runs.
  channels_[channel - 1] = {range, coupling & kCouplingKept, impedance};
  status = WriteNios(word, kCmdFrontEnd[channel - 1]);
  frontEndWords_[channel - 1] = word;
  SleepMilliseconds(3);
  if (status != QV_STATUS_SUCCESS) return status;
  // The calibrating() test prevents recursion: the timing calibration calls this method to restore
  // channel 1 with that flag set, and must not start another calibration.
  if (systemRecord() && !calibrating()) {
    status = CalibrateFrontEnd(channel);
    // Only a negative status ends the set-up here; other results continue with the DC offset.
    if (status < 0) {
      char text[32];
      std::snprintf(text, sizeof text, "%d (channel %u)", status, channel);
      LogEvent(eventLog, QVDRV_MSG_CALIBRATION_ERROR, text, 1);
      return status;
    }
  }
  status = SetChannelDcOffset(channel, dcOffset);
  // A calibration routes the sources itself.
  if (status != QV_STATUS_SUCCESS || calibrating()) return status;
  return RouteDebugCalibSource(channel);
}

// Each channel has its own two debug bits: 0x1 and 0x10 for channel 1, 0x100 and 0x1000 for
// channel 2. With neither set the routing is left alone; with one set, a channel that is not AC
// coupled at 1 MOhm gets its source switched off.
QV_STATUS CKarstDevice::RouteDebugCalibSource(uint32_t channel) {
  const uint32_t debug = calibrationSettings().debugCalibSource;
  const uint32_t timingSignal = channel == 1 ? 0x1 : 0x100, reference = channel == 1 ? 0x10 : 0x1000;
  if (!(debug & (timingSignal | reference))) return QV_STATUS_SUCCESS;
  const KARST_CHANNEL& c = channels_[channel - 1];
  if (!(c.coupling & kCouplingAc) || c.impedance != k1MOhm) return SelectCalSource(channel, 0);
  // The source reaches the converter only past the AC coupling; a negative value keeps the
  // 1 MOhm attenuator.
  const uint32_t cleared = static_cast<int32_t>(debug) < 0 ? 0x2u : 0x6u;
  // Bit 0x2 is the AC coupling and 0x4 the 1 MOhm input, so 0x807F becomes 0x8079, or 0x807D when
  // the attenuator is kept. The channel record still holds the settings the caller asked for.
  const uint32_t word = frontEndWords_[channel - 1] & ~cleared;
  const QV_STATUS status = WriteNios(word, kCmdFrontEnd[channel - 1]);
  if (status != QV_STATUS_SUCCESS) return status;
  frontEndWords_[channel - 1] = word;
  // The timing signal takes precedence if both of the channel's bits are set.
  return SelectCalSource(channel, debug & timingSignal ? 3 : 1);
}

// Even indexes are 1 MOhm and odd ones 50 Ohm: 2000 mV is the fifth range, so it gives 10 or 11,
// the latter being the row the timing calibration uses. Direct coupling and an invalid channel
// both give 0.
uint32_t CKarstDevice::GetInputRangeIndex(uint32_t channel) const {
  if (channel != 1 && channel != 2) return 0;
  const KARST_CHANNEL& c = channels_[channel - 1];
  if (c.coupling & kCouplingDirect) return 0;
  const auto* row = std::find_if(std::begin(kRanges), std::end(kRanges), [&c](const auto& r) { return r.range == c.range; });
  const uint32_t index = row == std::end(kRanges) ? 0 : static_cast<uint32_t>(row - std::begin(kRanges)) + 1;
  return index * 2 + (c.impedance == k50Ohm ? 1 : 0);
}

QV_STATUS CKarstDevice::SelectCalSource(uint32_t channel, uint32_t kind) {
  if (channel != 1 && channel != 2) return QV_E_CHANNEL_INDEX;
  if (kind > 3) return QV_E_CALIBRATION_MODE;
  const uint32_t channelBit = channel == 1 ? 0x1 : 0x10;
  // Starts from the last word sent, so the other channel's bit survives a change to this one.
  uint32_t source = (calSourceWord_ & 0x3FFF) | channelBit | 0x8000;
  if (kind == 0) {
    source &= ~channelBit;
  } else {
    source |= 0x8;
  }
  // The kind of source is carried by the top four bits of the clock word, so the clock is
  // rewritten too. The lower twelve bits stay: from 0x88C1, kind 2 gives 0xB8C1 on channel 1 and
  // 0x98C1 on channel 2, and kind 3 gives 0xD8C1.
  uint32_t word = clock_.word;
  if (kind == 2 && channel == 1) {
    word |= 0xB000;
  } else if (kind == 2) {
    word = (word & 0x4FFF) | 0x9000;
  } else if (kind == 3) {
    word |= 0xD000;
  } else {
    word = (word & 0x4FFF) | 0x8000;
  }
  QV_STATUS status = WriteNios(source, kCmdCalSource);
  if (status == QV_STATUS_SUCCESS) status = WriteNios(word, board::kCmdClockWord);
  calSourceWord_ = source;
  clock_.word = word;
  SleepMilliseconds(3);
  return status;
}

// ---- triggers, self-test, data format ----

QV_STATUS CKarstDevice::AcceptTriggerEngine(uint32_t engine, int32_t source, uint32_t condition, int32_t level,
                                            uint32_t externalRange, uint32_t externalCoupling, uint32_t* triggerMaster) {
  if (engine != 1 && engine != 2) return QV_E_TRIGGER_INDEX;
  if (level < -100 || level > 100) return QV_E_TRIGGER_LEVEL;
  // Source -1 is the external input, 0 switches the engine off, and 1 and 2 are the channels.
  if (source < -1 || source > 2) return QV_E_TRIGGER_SOURCE;
  if (source > 0 && defaultTriggerSourceOff()) return QV_E_TRIGGER_SOURCE;
  const bool external = source == -1;
  if (external && externalRange != kDefaultRange && externalRange != kExternalHighRange) return QV_E_NO_EXT_TRIGGER;
  if (external && externalCoupling != 1 && externalCoupling != 2) return QV_E_COUPLING;
  // The caller passes the same variable for every board of a system, starting at 0. The first
  // board with an active source claims it; its own second engine still passes, but an active
  // source on another board is refused. A null pointer skips the check.
  if (triggerMaster && source != 0) {
    if (*triggerMaster == 0) {
      if (!SelectMasterBoard(position())) return QV_E_TRIGGER_SOURCE;
      *triggerMaster = position();
    } else if (*triggerMaster != position()) {
      return QV_E_TRIGGER_SOURCE;
    }
  }
  triggers_[engine - 1] = {source, condition, level};
  // External range and coupling are held once for both engines, so the later call decides them,
  // even if its own source is a channel.
  externalRange_ = externalRange;
  externalCoupling_ = externalCoupling;
  return QV_STATUS_SUCCESS;
}

QV_STATUS CKarstDevice::ConfigureTriggerEngine(uint32_t engine, int32_t source, uint32_t condition, int32_t level,
                                               uint32_t externalRange, uint32_t externalCoupling,
                                               uint32_t* triggerMaster) {
  const QV_STATUS accepted =
      AcceptTriggerEngine(engine, source, condition, level, externalRange, externalCoupling, triggerMaster);
  if (accepted != QV_STATUS_SUCCESS) return accepted;
  // A channel source, or none, is compared digitally and needs only a level and a sensitivity. The
  // external input goes through the analog path with its DACs. Neither path sends the source word.
  if (source != -1) {
    const QV_STATUS status = WriteTriggerLevel(engine, level);
    return status == QV_STATUS_SUCCESS ? WriteTriggerSensitivity(engine, settings_.dTriggerSensitivity) : status;
  }
  uint32_t input = externalRange == kExternalHighRange ? 0x8001 : 0x8000;
  if (condition == 0) {
    input |= 0x8;
  } else if (condition != 1) {
    return QV_E_TRIGGER_CONDITION;
  }
  return WriteAnalogTriggerEngine(engine, input, false);
}

QV_STATUS CKarstDevice::WriteAnalogTriggerEngine(uint32_t engine, uint32_t input, bool inverted) {
  const KARST_TRIGGER& t = triggers_[engine - 1];
  QV_STATUS status = WriteNios(input, kCmdExternalInput[engine - 1]);
  if (status == QV_STATUS_SUCCESS) {
    externalInputWord_[engine - 1] = input;
    const int16_t offset = TriggerOffsetCode(engine, t.source, t.condition, externalRange_);
    status = WriteCalDac(kDacExternalOffset[engine - 1], static_cast<uint16_t>(offset));
  }
  if (status == QV_STATUS_SUCCESS) status = SetAnalogTriggerLevel(engine, t.level, inverted);
  // The coupling word belongs to the external input alone, so an engine recorded with another
  // source is finished once its level is set.
  if (status != QV_STATUS_SUCCESS || t.source != -1) return status;
  const uint32_t couplingWord = externalCoupling_ == 1 ? 0x8001 : 0x8000;
  status = WriteNios(couplingWord, kCmdExternalCoupling);
  if (status == QV_STATUS_SUCCESS) externalCouplingWord_ = couplingWord;
  return status;
}

QV_STATUS CKarstDevice::SetAnalogTriggerLevel(uint32_t engine, int32_t level, bool slope) {
  const KARST_TRIGGER& t = triggers_[engine - 1];
  const int64_t gain = TriggerGainCode(engine, -1, t.condition, externalRange_);
  // The gain is in thousandths and the level in percent of half the scale. With gain 1000, level 0
  // gives code 2048 and level 50 gives 3072, or 1024 when the slope flag mirrors it. Level 100
  // reaches 4096 and is held at 4095, the top of the 12-bit DAC.
  const int64_t v = gain * ((slope ? 100 - level : level + 100) * 4096 / 200 - 2048) / 1000;
  const uint32_t code = v >= 2048 ? 4095 : v < -2048 ? 0 : static_cast<uint32_t>(v + 2048);
  return WriteCalDac(kDacTriggerLevel[engine - 1], code);
}

QV_STATUS CKarstDevice::WriteTriggerLevel(uint32_t engine, int32_t level) {
  // Scales percent to the converter's codes: level 50 is 1024 at 12 bits and 4096 at 14. Negative
  // levels go out as 16-bit two's complement, so -50 at 12 bits is sent as 0xFC00.
  const int32_t value = std::clamp(level * (1 << model_.sampleBits) / 200, -0x4000, 0x3FFF);
  return WriteNios((static_cast<uint32_t>(value) & 0xFFFF) | board::kCommandValid, kCmdTriggerLevel[engine - 1]);
}

QV_STATUS CKarstDevice::WriteTriggerSensitivity(uint32_t engine, uint32_t sensitivity) {
  return WriteNios((sensitivity & 0xFF) | board::kCommandValid, kCmdTriggerSensitivity[engine - 1]);
}

QV_STATUS CKarstDevice::WriteTriggerSourceWord() {
  const int32_t s1 = triggers_[0].source, s2 = triggers_[1].source;
  const uint32_t c1 = triggers_[0].condition, c2 = triggers_[1].condition;
  const bool channel1 = s1 == 1 || s1 == 2, channel2 = s2 == 1 || s2 == 2;
  uint32_t source = s1 == -1 ? 0x8005 : 0x8004;
  if (s2 == -1) source |= 2;
  // The condition bits of both engines are set as soon as either one is external. If neither is,
  // this word stays 0x8004 and the channel conditions travel in the control word alone.
  if (s1 == -1 || s2 == -1) {
    if (c1 == 0) source |= 0x100;
    if (c2 == 0) source |= 0x200;
    // A channel on one engine combined with the external input on the other has its own encoding.
    // With condition 1 on both, engine 1 on a channel, engine 2 external and engine2External_ at
    // 0, the word is 0x804E.
    if (channel1 || channel2) {
      if (engine2External_ == 0) source |= 0x40;
      if (engine2External_ == 1) source |= 0x60;
      if (s2 == -1) source |= 0x8;
    } else {
      static constexpr uint32_t kExternalBits[] = {0x30, 0x38, 0x20, 0x28};
      source |= engine2External_ < 4 ? kExternalBits[engine2External_] : 0x20;
    }
  }
  const QV_STATUS status = SendTriggerSourceWord(source);
  return status == QV_STATUS_SUCCESS ? SendTriggerControlWord() : status;
}

QV_STATUS CKarstDevice::SendTriggerSourceWord(uint32_t source) {
  // The two enable bits land in bits 10 and 11, so a setting of 3 adds 0xC00.
  return WriteNios(source | (settings_.extTrigEnable & 3) << 10, kCmdTriggerSource);
}

QV_STATUS CKarstDevice::SendTriggerControlWord() {
  const int32_t s1 = triggers_[0].source, s2 = triggers_[1].source;
  const uint32_t c1 = triggers_[0].condition, c2 = triggers_[1].condition;
  const bool channel1 = s1 == 1 || s1 == 2, channel2 = s2 == 1 || s2 == 2;
  // Only channel sources count here; an external engine is encoded like one that is off. Engine 1
  // on channel 2 with condition 0, engine 2 off and engine2External_ at 0 gives 0x8005 | 0x500 |
  // 0x10 = 0x8515.
  uint32_t control = channel1 ? 0x8005 : 0x8004;
  if (s1 == 1 && c1 == 0) control |= 0x100;
  if (s1 == 2) control |= c1 ? 0x400 : 0x500;
  if (channel2) control |= 2;
  if (s2 == 1 && c2 == 0) control |= 0x200;
  if (s2 == 2) control |= c2 ? 0x800 : 0xA00;
  static constexpr uint32_t kEngine2Bits[] = {0x10, 0x18, 0, 0x8};
  if (engine2External_ < 4) control |= kEngine2Bits[engine2External_];
  return WriteNios(control, kCmdTriggerControl);
}

void CKarstDevice::SetDataFormat(uint32_t format) {
  // The 14-bit model keeps the generation's 14-bit formats.
  if (model_.fourteenBit) return CBoardDevice::SetDataFormat(format);
  const FormatRow& row = format >= 1 && format <= std::size(kFormats) ? kFormats[format - 1] : kRawFormat;
  model_.sampleBits = 12;
  model_.sampleSize = row.size;
  model_.sampleOffset = row.offset;
  model_.sampleResolution = row.resolution;
  // Read, modify and write, so that the register's other bits keep their values.
  if (row.registerOffset) WriteBoardRegister(row.registerOffset, ReadBoardRegister(row.registerOffset) | kFormatRegisterBit);
}

void CKarstDevice::SetTriggerAddressRegister(uint32_t mode) {
  // The top bit is ignored in the test: 0 and 0x80000000 both select this model's own constants,
  // and any other mode goes to the base class.
  if (mode & 0x7FFFFFFF) {
    CBoardDevice::SetTriggerAddressRegister(mode);
  } else {
    WriteBoardRegister(board::kTriggerAddressOffset, PciDeviceId() == kDeviceMedrax ? 0x30003 : 0xF000F);
  }
}

int32_t CKarstDevice::GetTrigAddrOffset() const {
  // The corrections below apply only with a processing-unit image loaded and the offset not forced
  // to zero by the settings.
  if (settings().zeroTrigAddrOffset || !(loadedImageOptions & flashmap::kOptionProcessingUnit)) {
    return CBoardDevice::GetTrigAddrOffset();
  }
  int32_t offset = 0;
  if (firConfig().enable) {
    const bool reversed = firConfig().reverseOrder;
    if (acquisition().Mode & 0x2) {
      offset = reversed ? 35 : 33;
    } else if (IsPingPongActive()) {
      offset = reversed ? 83 : 79;
    } else {
      offset = reversed ? 79 : 75;
    }
  } else {
    // The cast makes the byte a small negative number: mode 1 gives 0xFC, which is -4, and mode 2
    // gives 0xFE, which is -2.
    offset = static_cast<int8_t>((acquisition().Mode & 0xFE) | 0xFC);
  }
  // The divisor is cast to signed because the offset can be negative; an unsigned division would
  // turn -4 into a huge number. The result is cut towards zero, so 75 / 2 is 37.
  return offset / static_cast<int32_t>(envelopeDivisor());
}

QV_STATUS CKarstDevice::LoadBoardOptions(bool force) {
  // The front ends are set up with 2000 mV, DC and 50 Ohm through the ordinary method, so the
  // channel records match the hardware from the start. Both calibration sources are switched off
  // at the end of the list.
  return LoadModelDefaults(force, {[this] { return SetupChannelFrontEnd(1, kDefaultRange, kCouplingDc, k50Ohm); },
                                   [this] { return SetupChannelFrontEnd(2, kDefaultRange, kCouplingDc, k50Ohm); },
                                   [this] { return WriteConverterDefaults(); },
                                   [this] { return ConfigureDefaultTriggerEngines(); },
                                   [this] { return WriteStartDefaults(0xFFFFFFFF); },
                                   [this] { return SelectCalSource(1, 0); }, [this] { return SelectCalSource(2, 0); }});
}

QV_STATUS CKarstDevice::ConfigureDefaultTriggerEngines() {
  // An add-on without a channel trigger would refuse channel 1 and end the defaults there.
  const int32_t source = position() == 1 && !defaultTriggerSourceOff() ? 1 : 0;
  // Only the board at position 1 starts with a channel trigger; the others begin with both engines
  // off.
  const QV_STATUS status = ConfigureTriggerEngine(1, source, 1, 0, kDefaultRange, kCouplingDc);
  return status == QV_STATUS_SUCCESS ? ConfigureTriggerEngine(2, 0, 1, 0, kDefaultRange, kCouplingDc) : status;
}

QV_STATUS CKarstDevice::WriteConverterDefaults() {
  for (uint32_t dac : kDacDefaults) {
    const QV_STATUS status = WriteCalDac(dac, kDacMidscale);
    if (status != QV_STATUS_SUCCESS) return status;
  }
  // Timing channels 1 and 2 take no part in the timing calibration: every trim of theirs at 0.
  for (uint32_t timing : kUnmatchedTimingChannels) {
    // These are the same three trims the timing calibration presets for the odd converter; a
    // coarse or fine choice with the falling edge set as well does not occur in either place.
    for (const auto& [fineCoarse, fallingEdge] : {std::pair{false, false}, {false, true}, {true, false}}) {
      const QV_STATUS status = SetTimingTrim(timing, 0, fineCoarse, fallingEdge);
      if (status != QV_STATUS_SUCCESS) return status;
    }
  }
  return QV_STATUS_SUCCESS;
}

}  // namespace qv::kdrv::karst
