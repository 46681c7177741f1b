/*
 * Chooses the board type and starting rate from the PCI id, turns a sample rate into a clock word
 * and decimation, and builds the trigger engine and source words. The rate class is worked out
 * from clock_ and tells whether the converters interleave, which in turn decides whether the
 * direct input is allowed. The trigger words depend on the channels' coupling, since a direct
 * input swaps the meaning of a condition. Register writes go through inherited helpers, and their
 * statuses are passed back.
 */
#include <algorithm>
#include <iterator>

#include "QvMedraDevice.h"

namespace qv::kdrv::medra {

namespace {

constexpr uint16_t kDeviceMedra = 0x201;
constexpr uint32_t kTypeMedra = 13, kTypeOther = 0x4000;

constexpr uint32_t kCouplingDirect = 0x8;
constexpr uint32_t kExternalHighRange = 10000;

// The clock word: base B (0x8C00 with the reference clock) | the low byte of the base clock;
// bit 0x80 of the low byte interleaves both converters of each channel.
constexpr uint32_t kClockBase = 0x8800, kClockBaseReference = 0x8C00;
// The 160 and 200 MS/s bytes are the 80 and 100 MS/s ones with the interleave bit added: 0x42 |
// 0x80 = 0xC2.
constexpr uint32_t kLow50 = 0x61, kLow40 = 0x62, kLow80 = 0x42, kLow100 = 0x41, kLow160 = 0xC2, kLow200 = 0xC1;
constexpr uint32_t kWordExternalSlow = 0x8844, kWordExternalTeeter = 0x88C4, kWordExternalFast = 0x88E4;
constexpr int64_t k100MHz = 100'000'000, k160MHz = 160'000'000, k200MHz = 200'000'000;

struct ClockRow {
  int64_t rate;
  uint32_t base;
  uint32_t low;
};
// Each base is a whole multiple of its rate, so the decimation divides exactly; a new row must
// keep this.
constexpr ClockRow kClock[] = {
    {50'000, 50'000'000, kLow50},       {100'000, 50'000'000, kLow50},      {200'000, 40'000'000, kLow40},
    {500'000, 50'000'000, kLow50},      {1'000'000, 40'000'000, kLow40},    {2'000'000, 40'000'000, kLow40},
    {5'000'000, 40'000'000, kLow40},    {10'000'000, 40'000'000, kLow40},   {20'000'000, 40'000'000, kLow40},
    {25'000'000, 50'000'000, kLow50},   {40'000'000, 40'000'000, kLow40},   {50'000'000, 50'000'000, kLow50},
    {80'000'000, 80'000'000, kLow80},   {100'000'000, 100'000'000, kLow100}, {160'000'000, 160'000'000, kLow160},
    {200'000'000, 200'000'000, kLow200},
};

// The trigger-address offset table's index by rate: 160 MS/s 1 up to 1 kS/s 20; any other rate
// (200 MS/s too) 0.
constexpr int64_t kIndexedRates[] = {160'000'000, 100'000'000, 80'000'000, 50'000'000, 40'000'000, 25'000'000,
                                     20'000'000,  10'000'000,  5'000'000,  2'000'000,  1'000'000,  500'000,
                                     200'000,     100'000,     50'000,     20'000,     10'000,     5'000,
                                     2'000,       1'000};

}  // namespace

// Both records are cleared before they are filled, so the sample format and file names have to be
// set after the reset.
void CMedraDevice::InitModelById() {
  model_ = {};
  const bool medra = PciDeviceId() == kDeviceMedra;
  model_.boardType = medra ? kTypeMedra : kTypeOther;
  clock_ = {};
  clock_.rate = medra ? k200MHz : k160MHz;
  karst::SetFourteenBitSamples(model_);
  karst::NameFirmwareFiles(model_, "QvMedra");
}

void CMedraDevice::GetBoardName(QVSYSTEMINFO& info) const {
  FormatBoardName(info, model_.boardType == kTypeMedra ? "QVMEDRA" : "PLX Based board");
}

// ---- sample clock and acquisition mode ----

QV_STATUS CMedraDevice::SetSampleRate(int64_t rate, uint32_t rateHigh, bool external, bool referenceClock) {
  uint32_t word = 0, decimation = 1;
  int64_t base = rate;
  if (external) {
    // An external rate is not looked up: it serves as its own base with decimation 1. Exactly 100
    // MS/s still takes the slow word, the same limit as in GetSampleRateClass.
    word = rate <= k100MHz ? kWordExternalSlow : settings_.teeterClock ? kWordExternalTeeter : kWordExternalFast;
  } else {
    // Replaced before the lookup, because the lambda copies the rate and the table has no row for
    // -1.
    if (rate == -1) {
      rate = k100MHz;
      rateHigh = 0;
    }
    const ClockRow* row =
        std::find_if(std::begin(kClock), std::end(kClock), [rate](const ClockRow& r) { return r.rate == rate; });
    if (row == std::end(kClock)) return QV_E_SAMPLE_RATE;
    base = row->base;
    // 10 MS/s runs from the 40 MHz base: decimation 4, word 0x8800 | 0x62 = 0x8862, or 0x8C62 with
    // the reference clock.
    decimation = static_cast<uint32_t>(row->base / rate);
    word = (referenceClock ? kClockBaseReference : kClockBase) | row->low;
  }
  return ProgramClock(clock_, rate, rateHigh, external, static_cast<uint32_t>(base), word, decimation, false);
}

uint32_t CMedraDevice::GetSampleRateIndex(int64_t rate) const {
  const auto* found = std::find(std::begin(kIndexedRates), std::end(kIndexedRates), rate);
  return found == std::end(kIndexedRates) ? 0 : static_cast<uint32_t>(found - std::begin(kIndexedRates)) + 1;
}

// Describes the clock held in clock_, not a requested rate. Internal rates without a case of their
// own, 40 MS/s among them, share class 7.
uint32_t CMedraDevice::GetSampleRateClass() const {
  if (clock_.external) return clock_.rate > k100MHz ? 1 : 0;
  switch (clock_.rate) {
    case 25'000'000:
    case 50'000'000: return 6;
    case 80'000'000: return 5;
    case k100MHz: return 4;
    case k160MHz: return 3;
    case k200MHz: return 2;
    default: return 7;
  }
}

bool CMedraDevice::IsPingPongActive() const {
  const uint32_t rateClass = GetSampleRateClass();
  // These must stay the classes whose clock words carry bit 0x80.
  return rateClass >= 1 && rateClass <= 3;
}

QV_STATUS CMedraDevice::SetAcquisitionMode(uint32_t mode) {
  uint32_t value = 0;
  return karst::ChannelModeValue(mode, &value) ? WriteChannelMode(mode, value) : QV_E_ACQUISITION_MODE;
}

// ---- front end, triggers, data format ----

QV_STATUS CMedraDevice::SetupChannelFrontEnd(uint32_t channel, uint32_t range, uint32_t coupling, uint32_t impedance,
                                             int32_t dcOffset, bool invalidate) {
  // Interleaved, each converter of the channel needs the input path the direct input bypasses.
  if ((coupling & kCouplingDirect) && IsPingPongActive()) return QV_E_GAIN;
  // The direct input is checked against the present clock only, and a refusal returns before the
  // base class changes anything.
  return CKarstDevice::SetupChannelFrontEnd(channel, range, coupling, impedance, dcOffset, invalidate);
}

QV_STATUS CMedraDevice::ConfigureTriggerEngine(uint32_t engine, int32_t source, uint32_t condition, int32_t level,
                                               uint32_t externalRange, uint32_t externalCoupling,
                                               uint32_t* triggerMaster) {
  const QV_STATUS accepted =
      AcceptTriggerEngine(engine, source, condition, level, externalRange, externalCoupling, triggerMaster);
  if (accepted != QV_STATUS_SUCCESS) return accepted;
  // The external input has no digital level here, so source -1 takes the analog path even while
  // the digital trigger is in use.
  if (digitalTriggerInUse() && source != -1) {
    const QV_STATUS status = WriteTriggerLevel(engine, level);
    return status == QV_STATUS_SUCCESS ? WriteTriggerSensitivity(engine, settings_.dTriggerSensitivity) : status;
  }
  uint32_t input = 0x8000;
  if (source == 1 || source == 2) {
    // Channel 1 gives 0x8002 and channel 2 gives 0x8003; an external input of another range keeps
    // 0x8000, as source 0 does.
    input = 0x8001 + static_cast<uint32_t>(source);
  } else if (source == -1 && externalRange == kExternalHighRange) {
    input = 0x8001;
  }
  // A channel's direct input reaches the comparator inverted.
  const bool inverted = (source == 1 || source == 2) && (channels_[source - 1].coupling & kCouplingDirect);
  if (condition > 1) return QV_E_TRIGGER_CONDITION;
  // Bit 0x8 is set when exactly one of condition 0 and inversion holds: channel 2 with condition 0
  // gives 0x800B, but 0x8003 through its direct input.
  if ((condition == 0) != inverted) input |= 0x8;
  return WriteAnalogTriggerEngine(engine, input, inverted);
}

QV_STATUS CMedraDevice::WriteTriggerSourceWord() {
  const int32_t s1 = triggers_[0].source, s2 = triggers_[1].source;
  const uint32_t c1 = triggers_[0].condition, c2 = triggers_[1].condition;
  const auto isChannel = [](int32_t s) { return s == 1 || s == 2; };
  const auto direct = [this, &isChannel](int32_t s) {
    // The channel test comes first because sources 0 and -1 would index outside channels_.
    return isChannel(s) && (channels_[s - 1].coupling & kCouplingDirect);
  };
  uint32_t source;
  if (digitalTriggerInUse()) {
    source = s1 == -1 ? 0x8005 : 0x8004;
    if (s2 == -1) source |= 2;
    // With no external source the condition bits stay clear. Engine 1 on channel 1 with condition
    // 0 and engine 2 external with condition 1 give 0x8004 | 2 | 0x100 | 0x48 = 0x814E.
    if (s1 == -1 || s2 == -1) {
      if (c1 == 0) source |= 0x100;
      if (c2 == 0) source |= 0x200;
      if (isChannel(s1) || isChannel(s2)) {
        source |= s2 == -1 ? 0x48 : 0x40;
      } else {
        static constexpr uint32_t kExternalBits[] = {0x30, 0x38, 0x20, 0x28};
        source |= engine2External_ < 4 ? kExternalBits[engine2External_] : 0x20;
      }
    }
  } else {
    // Bits 0 and 1 start set, so subtracting 1 or 2 for an engine with source 0 just clears its
    // bit.
    source = 0x8027;
    if (s1 == 0) source -= 1;
    if (s2 == 0) source -= 2;
    // The rising condition, or the falling one through an inverting direct input.
    if ((c1 == 0 && !direct(s1)) || (c1 == 1 && direct(s1))) source |= 0x100;
    if ((c2 == 0 && !direct(s2)) || (c2 == 1 && direct(s2))) source |= 0x200;
    static constexpr uint32_t kExternalBits[] = {0x10, 0x18, 0, 0x08};
    if (engine2External_ < 4) source |= kExternalBits[engine2External_];
  }
  const QV_STATUS status = SendTriggerSourceWord(source);
  // The control word follows only a successful source word, and depends on the digital trigger
  // being available, not in use, so it is sent on the analog path too.
  if (status != QV_STATUS_SUCCESS || !digitalTriggerAvailable()) return status;
  return SendTriggerControlWord();
}

QV_STATUS CMedraDevice::ConfigureDefaultTriggerEngines() {
  const QV_STATUS status = CKarstDevice::ConfigureDefaultTriggerEngines();
  // Numbering waits for success, so a failed set-up returns its status with the engines not
  // numbered here.
  if (status == QV_STATUS_SUCCESS) NumberTriggerEngines();
  return status;
}

}  // namespace qv::kdrv::medra
