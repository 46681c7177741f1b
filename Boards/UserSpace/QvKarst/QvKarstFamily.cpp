// The hardware library of the Karst boards (board type 15), driven by QvKarstWdm: its names, the
// parameters it serves, its capability tables and texts. The rules over the tables are the
// framework's (CFamilyRules).
#include "QvCapabilities.h"
#include "QvDriverIoctl.h"
#include "QvFamily.h"
#include "QvFamilyRules.h"
#include "QvFirstFamily.h"

namespace qv::hwlib {
namespace {

// Puts together the constant description of one board family. Its own rate and clock tables join
// the shared first-family tables in kTables, on which kRules works. Its own parameter ids are
// joined to the shared lists, and ThisFamily ties rules, parameters, device name and option texts
// into the one record it returns.
constexpr uint32_t kSingle = 0x1;
constexpr uint32_t kBoth = 0x3;

// The top rate carries kSingle alone and every other row kBoth, so 400 MS/s is not offered for
// mode bit 0x2.
constexpr SampleRateRow kSampleRates[] = {
    {400'000'000, "400 MS/s", kSingle, 0}, {200'000'000, "200 MS/s", kBoth, 0}, {100'000'000, "100 MS/s", kBoth, 0},
    {50'000'000, "50 MS/s", kBoth, 0},     {25'000'000, "25 MS/s", kBoth, 0},   {20'000'000, "20 MS/s", kBoth, 0},
    {10'000'000, "10 MS/s", kBoth, 0},     {5'000'000, "5 MS/s", kBoth, 0},     {2'000'000, "2 MS/s", kBoth, 0},
    {1'000'000, "1 MS/s", kBoth, 0},       {500'000, "500 kS/s", kBoth, 0},     {200'000, "200 kS/s", kBoth, 0},
    {100'000, "100 kS/s", kBoth, 0},       {50'000, "50 kS/s", kBoth, 0},
};

// The boards of the QvLorne add-on (option word 1 bit 0x8).
constexpr SampleRateRow kReducedSampleRates[] = {
    {380'000'000, "380 MS/s", kSingle, 0}, {190'000'000, "190 MS/s", kBoth, 0}, {95'000'000, "95 MS/s", kBoth, 0},
    {47'500'000, "47.5 MS/s", kBoth, 0},   {19'000'000, "19 MS/s", kBoth, 0},   {9'500'000, "9.5 MS/s", kBoth, 0},
    {4'750'000, "4.75 MS/s", kBoth, 0},    {1'900'000, "1.9 MS/s", kBoth, 0},   {950'000, "950 kS/s", kBoth, 0},
    {475'000, "475 kS/s", kBoth, 0},       {190'000, "190 kS/s", kBoth, 0},     {95'000, "95 kS/s", kBoth, 0},
    {47'500, "47.5 kS/s", kBoth, 0},
};

// Upper bound, lower bound, mode bits: 0x1 reaches 420,000,000, twice the limit of 0x2, just as
// the internal rates do.
constexpr ExternalClockRange kExternalClock[] = {
    {210'000'000, 40'000'000, 0x2},
    {420'000'000, 40'000'000, 0x1},
};

// The option bit for the reduced rates must be the one ThisFamily names QvLorne, since both
// describe the same add-on.
constexpr CapabilityTables kTables{
    .sampleRates = kSampleRates,
    .reducedSampleRates = kReducedSampleRates,
    .reducedRatesOption = 0x8,
    .externalClock = kExternalClock,
    .ranges = kFirstFamilyRanges,
    .impedances = kFirstFamilyImpedances,
    .couplings = kFirstFamilyCouplings,
    .words = kFirstFamilyCapsWords,
    .limitedBoardType = 13,
};

// Id 34 is served but has no record check: it answers QV_E_INVALID_REQUEST.
constexpr ParamRule kOwnSetParams[] = {
    {8, ParamCheck::Record},  {13, ParamCheck::Record},    {14, ParamCheck::Record},
    {34, ParamCheck::Record}, {35, ParamCheck::Unchecked}, {36, ParamCheck::Unchecked},
};
// Joined at compile time; an id that can be set has to stand in one of these four lists.
constexpr auto kSetParams = Joined(kConfigParams, kWriteBlockParams, kAdjustmentSetParams, kOwnSetParams);

// constinit has the object ready before any dynamic initialisation runs, so ThisFamily may be
// called from another file's static initialiser.
constinit const CFamilyRules kRules(kTables);

}  // namespace

// The record is built once, on the first call, and keeps a pointer to kRules, which lives as long
// as the program.
const Family& ThisFamily() {
  static const Family kKarst{
      .controlDevice = "QvKarstDrv",
      .tableName = "QvKarst-shared",
      .lowestBoardType = 15,
      .highestBoardType = 15,
      .getParams = kFirstFamilyGetParams,
      .setParams = kSetParams,
      .rules = &kRules,
      .driverValidates = true,
      .hardwareBase = kHardwareBaseOptions,
      .hardwareAddOn = WithOption(kHardwareAddOnOptions, 3, "QvLorne", 0x8),
      .firmwareBase = kFirmwareBaseOptions,
      .firmwareAddOn = kFirmwareAddOnOptions,
      .boardCaps = kFirstFamilyBoardCaps,
  };
  return kKarst;
}

}  // namespace qv::hwlib
