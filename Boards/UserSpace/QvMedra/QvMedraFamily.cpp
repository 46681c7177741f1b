// The hardware library of the Medra boards (board type 13), driven by QvMedraWdm: the first
// family's ranges, impedances, couplings and capability words over its own 16 rates, an external
// clock of 1 to 200 MHz, and the FFT records 15 and 16.
#include <algorithm>

#include "QvCapabilities.h"
#include "QvDriverIoctl.h"
#include "QvFamily.h"
#include "QvFamilyRules.h"
#include "QvFirstFamily.h"

namespace qv::hwlib {
namespace {

constexpr uint32_t kBoth = 0x3;

constexpr SampleRateRow kSampleRates[] = {
    {200'000'000, "200 MS/s", kBoth, 0}, {160'000'000, "160 MS/s", kBoth, 0}, {100'000'000, "100 MS/s", kBoth, 0},
    {80'000'000, "80 MS/s", kBoth, 0},   {50'000'000, "50 MS/s", kBoth, 0},   {40'000'000, "40 MS/s", kBoth, 0},
    {25'000'000, "25 MS/s", kBoth, 0},   {20'000'000, "20 MS/s", kBoth, 0},   {10'000'000, "10 MS/s", kBoth, 0},
    {5'000'000, "5 MS/s", kBoth, 0},     {2'000'000, "2 MS/s", kBoth, 0},     {1'000'000, "1 MS/s", kBoth, 0},
    {500'000, "500 kS/s", kBoth, 0},     {200'000, "200 kS/s", kBoth, 0},     {100'000, "100 kS/s", kBoth, 0},
    {50'000, "50 kS/s", kBoth, 0},
};

constexpr ExternalClockRange kExternalClock[] = {{200'000'000, 1'000'000, kBoth}};

constexpr CapabilityTables kTables{
    .sampleRates = kSampleRates,
    .externalClock = kExternalClock,
    .ranges = kFirstFamilyRanges,
    .impedances = kFirstFamilyImpedances,
    .couplings = kFirstFamilyCouplings,
    .words = kFirstFamilyCapsWords,
    // A channel on the coupling-bit-0x8 path is a 50 Ohm input: its ranges carry both flags.
    .couplingFlagClass = QV_RANGE_COUPLING_FLAG | QV_RANGE_50OHM,
};

// The coupling-bit-0x8 path of these boards does not follow the fastest clocks.
constexpr int64_t kCouplingFlagRate = 100'000'000;

class CMedraRules : public CFamilyRules {
 public:
  using CFamilyRules::CFamilyRules;

  int64_t AllowedRate(const SystemView& system, const ConfigCopy& config) const override {
    const int64_t rate = CFamilyRules::AllowedRate(system, config);
    const bool fast =
        config.acquisition.ExtClock ? rate > kCouplingFlagRate : rate == 200'000'000 || rate == 160'000'000;
    const auto channels = config.ListedChannels();
    const bool flagged = std::any_of(channels.begin(), channels.end(), [](const QVCHANNELCONFIG& channel) {
      return channel.Coupling & QV_RANGE_COUPLING_FLAG;
    });
    return fast && flagged ? kCouplingFlagRate : rate;
  }

 protected:
  // Any channel of the system may trigger.
  int64_t SourceLimit(const SystemView& system) const override { return system.info.ChannelCount; }
};

constexpr ParamRule kFftParams[] = {{QV_PARAM_FFT_INFO, ParamCheck::Record}, {16, ParamCheck::Record}};
constexpr auto kGetParams =
    Joined(kConfigParams, kReadBlockParams, kBoardRecordParams, kFirstFamilyOwnGetParams, kFftParams);

constexpr ParamRule kOwnSetParams[] = {
    {8, ParamCheck::Record},     {QV_PARAM_FFT_INFO, ParamCheck::Record},
    {16, ParamCheck::Record},    {34, ParamCheck::Record},
    {35, ParamCheck::Unchecked}, {36, ParamCheck::Unchecked},
};
constexpr auto kSetParams = Joined(kConfigParams, kWriteBlockParams, kAdjustmentSetParams, kOwnSetParams);

constinit const CMedraRules kRules(kTables);

}  // namespace

const Family& ThisFamily() {
  static const Family kMedra{
      .controlDevice = "QvMedraDrv",
      .tableName = "QvMedra-shared",
      .lowestBoardType = 13,
      .highestBoardType = 13,
      .getParams = kGetParams,
      .setParams = kSetParams,
      .rules = &kRules,
      .driverValidates = true,
      .hardwareBase = kHardwareBaseOptions,
      .hardwareAddOn = kHardwareAddOnOptions,
      .firmwareBase = kFirmwareBaseOptions,
      .firmwareAddOn = kFirmwareAddOnOptions,
      .boardCaps = kFirstFamilyBoardCaps,
  };
  return kMedra;
}

}  // namespace qv::hwlib
