/*
 * Programs a two-channel digitizer with a fixed input by sending words to its on-board processor
 * and codes to its calibration DACs. Setters check their arguments first, then send, and return
 * the first failing status. The clock setter turns a rate into a base frequency, a clock word and
 * a decimation for the base class to send. Trigger set-up records each engine's source and
 * condition, and the trigger source word is built from those records, so the engines must be
 * configured before that word is written.
 */
#include <algorithm>

#include "QvBoardRegisters.h"
#include "QvPrynnDevice.h"

namespace qv::kdrv::prynn {

namespace {

constexpr uint16_t kDevicePrynn = 0x202;
constexpr uint32_t kTypePrynn = 14;

// Processor commands of the model.
constexpr uint32_t kCmdEngine[2] = {0x810308, 0x810408};
constexpr uint32_t kCmdExternalCoupling = 0x810508;
constexpr uint32_t kCmdTriggerSource = 0x810601;
constexpr uint32_t kCmdInputRelay = 0x810A01;
constexpr uint32_t kCmdChannelMode = 0x811001;

constexpr uint32_t kInputRelay = 0x8030;  // the fixed input's relays
// The fixed input: 1000 mV, AC with the direct-input flag, 50 Ohm.
constexpr KARST_CHANNEL kFixedInput{1000, 0x2 | 0x8, 50};
constexpr uint32_t kExternalLowRange = 2000, kExternalHighRange = 10000, kCouplingDc = 1;
constexpr uint32_t kDacTriggerOffset[2] = {11, 12};
constexpr uint32_t kDacTriggerLevel[2] = {13, 14};

// A rate of the clock table: the base frequency, its low clock-word byte.
struct ClockRow {
  int64_t rate;
  uint32_t base;
  uint32_t low;
};
constexpr uint32_t k50MHz = 50'000'000, k100MHz = 100'000'000, k105MHz = 105'000'000;
constexpr uint32_t kLow50 = 0x61, kLow100 = 0x41, kLow105 = 0x42;
// Rates are matched exactly, so row order is free. Each rate must divide its base without
// remainder, because the decimation is their integer quotient.
constexpr ClockRow kClock[] = {
    {50'000, k50MHz, kLow50},      {100'000, k50MHz, kLow50},     {200'000, k50MHz, kLow50},    {500'000, k50MHz, kLow50},
    {1'000'000, k50MHz, kLow50},   {2'000'000, k100MHz, kLow100}, {5'000'000, k50MHz, kLow50},  {10'000'000, k100MHz, kLow100},
    {25'000'000, k50MHz, kLow50},  {50'000'000, k50MHz, kLow50},  {100'000'000, k100MHz, kLow100}, {105'000'000, k105MHz, kLow105},
};
constexpr uint32_t kClockBase = 0x8000, kClockReference = 0x400, kClockExternal = 0x8044;

}  // namespace

void CPrynnDevice::InitModelById() {
  // Clearing the model comes first: the lines below fill it, and a reset after them would lose
  // their settings.
  model_ = {};
  model_.boardType = PciDeviceId() == kDevicePrynn ? kTypePrynn : 0;
  karst::SetFourteenBitSamples(model_);
  karst::NameFirmwareFiles(model_, "QvPrynn");
}

void CPrynnDevice::GetBoardName(QVSYSTEMINFO& info) const {
  karst::CKarstDevice::FormatBoardName(info, model_.boardType == kTypePrynn ? "QVPRYNN" : "");
}

// ---- sample clock and acquisition mode ----

QV_STATUS CPrynnDevice::SetSampleRate(int64_t rate, uint32_t rateHigh, bool external, bool referenceClock) {
  // These starting values are the external clock's: no decimation, no base frequency, and the
  // caller's rate passed on without a table lookup.
  uint32_t word = kClockExternal, decimation = 1, base = 0;
  if (!external) {
    if (rate == -1) {
      rate = k105MHz;
      rateHigh = 0;
    }
    const ClockRow* row =
        std::find_if(std::begin(kClock), std::end(kClock), [rate](const ClockRow& r) { return r.rate == rate; });
    if (row == std::end(kClock)) return QV_E_SAMPLE_RATE;
    base = row->base;
    // For example, 2 MS/s runs from the 100 MHz base: the word is 0x8041, or 0x8441 with the
    // reference clock, and the decimation is 100,000,000 / 2,000,000 = 50.
    word = (referenceClock ? kClockBase | kClockReference : kClockBase) | row->low;
    decimation = static_cast<uint32_t>(base / rate);
  }
  // Both words go out every time, even when unchanged.
  return ProgramClock(clock_, rate, rateHigh, external, base, word, decimation, true);
}

uint32_t CPrynnDevice::GetSampleRateIndex(int64_t rate) const {
  static constexpr int64_t kRates[] = {100'000'000, 50'000'000, 25'000'000, 20'000'000, 10'000'000, 5'000'000,
                                       2'000'000,   1'000'000,  500'000,    200'000,    100'000,    50'000};
  const auto* found = std::find(std::begin(kRates), std::end(kRates), rate);
  // The index counts from 1. A rate outside the list gives 0 and no error; 105 MS/s is such a
  // rate, and entry 0 of the family's trigger offsets covers it.
  return found == std::end(kRates) ? 0 : static_cast<uint32_t>(found - std::begin(kRates)) + 1;
}

QV_STATUS CPrynnDevice::SetAcquisitionMode(uint32_t mode) {
  uint32_t value = 0;
  // An unsupported mode is refused before anything is sent, so the relays and the channel mode
  // stay as they were.
  if (!karst::ChannelModeValue(mode, &value)) return QV_E_ACQUISITION_MODE;
  const QV_STATUS status = WriteNios(kInputRelay, kCmdInputRelay);
  return status == QV_STATUS_SUCCESS ? WriteNios(value, kCmdChannelMode) : status;
}

// ---- the fixed input ----

QV_STATUS CPrynnDevice::SetupChannelFrontEnd(uint32_t channel, uint32_t, uint32_t, uint32_t, int32_t, bool) {
  // Only the two channels have a slot; any other number would write past them.
  if (channel != 1 && channel != 2) return QV_E_CHANNEL_INDEX;
  channels_[channel - 1] = kFixedInput;
  return QV_STATUS_SUCCESS;
}

// ---- triggers, self-test ----

QV_STATUS CPrynnDevice::ConfigureTriggerEngine(uint32_t engine, int32_t source, uint32_t condition, int32_t level,
                                               uint32_t externalRange, uint32_t externalCoupling,
                                               uint32_t* triggerMaster) {
  if (engine != 1 && engine != 2) return QV_E_TRIGGER_INDEX;
  // Source -1 is the external input, 0 turns the engine off, and 1 and 2 are the channels.
  const bool external = source == -1;
  if (external && externalRange != kExternalLowRange && externalRange != kExternalHighRange) return QV_E_NO_EXT_TRIGGER;
  if (external && externalCoupling != 1 && externalCoupling != 2) return QV_E_COUPLING;
  if (source < -1 || source > 2) return QV_E_TRIGGER_SOURCE;
  // On a chain, one board supplies the trigger. The first engine with a source claims its board
  // through the caller's variable, where 0 means none yet; an engine with a source on another
  // board is then refused. Engines that are off, and calls without the variable, skip this.
  if (triggerMaster && source != 0) {
    if (*triggerMaster == 0) {
      if (!SelectMasterBoard(position())) return QV_E_TRIGGER_SOURCE;
      *triggerMaster = position();
    } else if (*triggerMaster != position()) {
      return QV_E_TRIGGER_SOURCE;
    }
  }
  if (level < -100 || level > 100) return QV_E_TRIGGER_LEVEL;
  if (condition > 1) return QV_E_TRIGGER_CONDITION;
  // A channel source always has the direct-input flag: its sense and its level are inverted.
  const bool channelSource = source == 1 || source == 2;
  uint32_t word = source == 1 ? 0x8002 : source == 2 ? 0x8003 : external && externalRange == kExternalHighRange ? 0x8001 : 0x8000;
  if (condition == (channelSource ? 1u : 0u)) word |= 0x8;
  // The level becomes 0 to 200, mirrored for a channel: level 50 gives 50 on a channel and 150 on
  // the external input.
  const int32_t shifted = channelSource ? 100 - level : level + 100;
  // Recorded before the writes, so the record holds the new setting even when one of them fails.
  triggers_[engine - 1] = {source, condition, level};
  externalRange_ = externalRange;
  externalCoupling_ = externalCoupling;
  QV_STATUS status = WriteNios(word, kCmdEngine[engine - 1]);
  if (status == QV_STATUS_SUCCESS) {
    status = WriteCalDac(kDacTriggerOffset[engine - 1],
                         static_cast<uint16_t>(TriggerOffsetCode(engine, source, condition, externalRange)));
  }
  if (status == QV_STATUS_SUCCESS) {
    const int64_t gain = TriggerGainCode(engine, source, condition, externalRange);
    // The gain is in thousandths and scales the distance from midscale 2048. With gain 1000, a
    // shifted level of 50 gives 1024 - 2048 = -1024, hence code 1024. Level 0 gives 2048 at any
    // gain.
    const int64_t v = gain * (shifted * 4096 / 200 - 2048) / 1000;
    // The clamp keeps the code within 12 bits: a shifted level of 200 at gain 1000 gives exactly
    // 2048, which would otherwise become 4096.
    const uint32_t code = v >= 2048 ? 4095 : v < -2048 ? 0 : static_cast<uint32_t>(v + 2048);
    status = WriteCalDac(kDacTriggerLevel[engine - 1], code);
  }
  if (status == QV_STATUS_SUCCESS && external) {
    status = WriteNios(externalCoupling == kCouplingDc ? 0x8001 : 0x8000, kCmdExternalCoupling);
  }
  return status;
}

QV_STATUS CPrynnDevice::WriteTriggerSourceWord() {
  uint32_t word = 0x8007;
  for (uint32_t engine = 1; engine <= 2; ++engine) {
    const KARST_TRIGGER& t = triggers_[engine - 1];
    const bool channelSource = t.source == 1 || t.source == 2;
    // The low two bits enable the engines, and each engine's number equals its bit: with engine 2
    // off, 0x8007 becomes 0x8005.
    if (t.source == 0) word -= engine;
    // The same inversion as in the engine word; the bit is 0x100 for engine 1 and 0x200 for engine
    // 2.
    if (t.condition == (channelSource ? 1u : 0u)) word |= 0x80u << engine;
  }
  word |= 0x10;  // engine 2's external setting 0: the trigger configuration carries no other
  word |= (settings_.extTrigEnable & 3) << 10;
  return WriteNios(word, kCmdTriggerSource);
}

QV_STATUS CPrynnDevice::LoadBoardOptions(bool force) {
  // Both engines on channel 1; no front end, DAC, trim or calibration-source defaults.
  const auto engine = [this](uint32_t e) { return ConfigureTriggerEngine(e, 1, 1, 0, kExternalLowRange, kCouplingDc); };
  // The engines go first so that their records are filled before the start defaults follow.
  return LoadModelDefaults(force, {[&] { return engine(1); }, [&] { return engine(2); },
                                   [this] { return WriteStartDefaults(0); }});
}

}  // namespace qv::kdrv::prynn
