// The hardware library of the Prynn boards (board type 14), driven by QvPrynnWdm: 12 rates, one
// input range, impedance and coupling (AC, 50 Ohm, +-500 mV), an external clock of 30 to 105 MHz.
// The driver does not validate; the library's own validation ends at the first step that does not
// answer 1, and its channels are coerced to the one setting the boards have.
#include "QvCapabilities.h"
#include "QvDriverIoctl.h"
#include "QvFamily.h"
#include "QvFamilyRules.h"
#include "QvFirstFamily.h"

namespace qv::hwlib {
namespace {

constexpr uint32_t kBoth = 0x3;

constexpr SampleRateRow kSampleRates[] = {
    {105'000'000, "105 MS/s", kBoth, 0}, {100'000'000, "100 MS/s", kBoth, 0}, {50'000'000, "50 MS/s", kBoth, 0},
    {25'000'000, "25 MS/s", kBoth, 0},   {10'000'000, "10 MS/s", kBoth, 0},   {5'000'000, "5 MS/s", kBoth, 0},
    {2'000'000, "2 MS/s", kBoth, 0},     {1'000'000, "1 MS/s", kBoth, 0},     {500'000, "500 kS/s", kBoth, 0},
    {200'000, "200 kS/s", kBoth, 0},     {100'000, "100 kS/s", kBoth, 0},     {50'000, "50 kS/s", kBoth, 0},
};

constexpr ExternalClockRange kExternalClock[] = {{105'000'000, 30'000'000, kBoth}};

constexpr uint32_t kRange = 1000;
constexpr uint32_t kImpedance = 50;
constexpr uint32_t kAc = 2;
constexpr QVRANGE_ENTRY kRanges[] = {{kRange,
                                      "\xB1"
                                      "500 mV",
                                      QV_RANGE_50OHM}};
constexpr QVIMPEDANCE_ENTRY kImpedances[] = {{kImpedance, "50 Ohm", 0}};
constexpr QVCOUPLING_ENTRY kCouplings[] = {{kAc, "AC", 0}};

// 0x90000, 0xA0000 and 0xC0000 are not offered.
constexpr CapsWord kCapsWords[] = {
    {0x70000, 1},
    {0x80000, 2},
    {0x200000, 2},
    {0xB0000, sizeof(QVACQUISITIONCONFIG)},
};

constexpr CapabilityTables kTables{
    .sampleRates = kSampleRates,
    .externalClock = kExternalClock,
    .ranges = kRanges,
    .impedances = kImpedances,
    .couplings = kCouplings,
    .words = kCapsWords,
};

class CPrynnRules : public CFamilyRules {
 public:
  using CFamilyRules::CFamilyRules;

  // The acquisition, trigger-row and channel steps end the validation with any result but 1; the
  // trigger-source step only with a failure, its coercion making the final result 2.
  QV_STATUS Validate(const Validation& run) const override {
    QV_STATUS result = CheckAcquisition(run);
    if (result == QV_STATUS_SUCCESS) result = CheckTriggers(run);
    if (result != QV_STATUS_SUCCESS) return result;
    const QV_STATUS sources = CheckTriggerSources(run);
    if (sources < 0) return sources;
    result = CheckChannels(run);
    if (result != QV_STATUS_SUCCESS) return result;
    return run.coerce && sources == QV_STATUS_COERCED ? QV_STATUS_COERCED : QV_STATUS_SUCCESS;
  }

  // Check mode looks at the count and the indices only; coerce mode gives every row the boards' one
  // setting.
  QV_STATUS CheckChannels(const Validation& run) const override {
    ConfigCopy& config = run.config;
    Step step(run.coerce);
    const uint32_t channels = run.system.info.ChannelCount;
    if (config.channelCount > channels && !step.Fix(config.channelCount, channels)) return QV_E_CHANNEL_COUNT;
    for (QVCHANNELCONFIG& row : config.ListedChannels()) {
      if ((row.ChannelIndex == 0 || row.ChannelIndex > channels) && !step.Fix(row.ChannelIndex, 1)) {
        return QV_E_CHANNEL_INDEX;
      }
      if (!run.coerce) continue;
      // Only a setting that differs is coerced: a commit that changes nothing answers 1.
      if (row.Coupling != kAc) step.Fix(row.Coupling, kAc);
      if (row.InputRange != kRange) step.Fix(row.InputRange, kRange);
      if (row.Impedance != kImpedance) step.Fix(row.Impedance, kImpedance);
    }
    return step.Result();
  }

  QV_STATUS Capability(uint32_t kind, uint32_t subIndex, const SystemView& system, const ConfigCopy* config,
                       CapsAnswer& answer) const override {
    switch (kind) {
      case QV_CAPS_INPUT_RANGE: {
        // The one range: listed without a configuration, and for a channel on 50 Ohm.
        if (config && subIndex == 0) return 0;
        if (config && subIndex > config->channelCount) return QV_E_CHANNEL_INDEX;
        const QVCHANNELCONFIG* channel = config ? config->Channel(subIndex) : nullptr;
        if (config && !(channel && channel->Impedance == kImpedance)) return 0;
        answer.Add(kRanges[0]);
        return 1;
      }
      case QV_CAPS_IMPEDANCE:
        answer.Add(kImpedances[0]);
        return QV_STATUS_SUCCESS;
      case QV_CAPS_COUPLING:
        answer.Add(kCouplings[0]);
        return QV_STATUS_SUCCESS;
      case QV_CAPS_TRIGGER_SOURCES:
        return QV_E_INVALID_REQUEST;
      default:
        return CFamilyRules::Capability(kind, subIndex, system, config, answer);
    }
  }

  // Every length counts samples, also with the on-board FFT bit.
  uint32_t TransferUnit(uint32_t, const SystemView& system) const override { return system.info.SampleSize; }
};

// 34 is served without a record check: it answers QV_E_INVALID_REQUEST.
constexpr ParamRule kOwnGetParams[] = {
    {9, ParamCheck::Record},  {29, ParamCheck::Record}, {34, ParamCheck::Record}, {38, ParamCheck::Record},
    {39, ParamCheck::Record}, {41, ParamCheck::Record}, {43, ParamCheck::Record},
};
constexpr auto kGetParams = Joined(kConfigParams, kReadBlockParams, kBoardRecordParams, kOwnGetParams);

constexpr ParamRule kOwnSetParams[] = {{36, ParamCheck::Unchecked}};
constexpr auto kSetParams = Joined(kConfigParams, kWriteBlockParams, kAdjustmentSetParams, kOwnSetParams);

constinit const CPrynnRules kRules(kTables);

}  // namespace

const Family& ThisFamily() {
  static const Family kPrynn{
      .controlDevice = "QvPrynnDrv",
      .tableName = "QvPrynn-shared",
      .lowestBoardType = 14,
      .highestBoardType = 14,
      .getParams = kGetParams,
      .setParams = kSetParams,
      .rules = &kRules,
      .driverValidates = false,
      .hardwareBase = kHardwareBaseOptions,
      .hardwareAddOn = kHardwareAddOnOptions,
      .firmwareBase = kFirmwareBaseOptions,
      .firmwareAddOn = kFirmwareAddOnOptions,
      .boardCaps = kFirstFamilyBoardCaps,
  };
  return kPrynn;
}

}  // namespace qv::hwlib
