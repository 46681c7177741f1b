// The hardware library of the Karst boards (board type 15), driven by QvKarstWdm: its names, the
// parameters it serves, its capability tables and texts. The rules over the tables are the
// framework's (CFamilyRules).
#include "QvCapabilities.h"
#include "QvDriverIoctl.h"
#include "QvFamily.h"
#include "QvFamilyRules.h"

namespace qv::hwlib {
namespace {

constexpr uint32_t kSingle = 0x1;
constexpr uint32_t kBoth = 0x3;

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

constexpr ExternalClockRange kExternalClock[] = {
    {210'000'000, 40'000'000, 0x2},
    {420'000'000, 40'000'000, 0x1},
};

// Texts in Windows code page 1252: 0xB1 is the plus-minus sign.
constexpr QVRANGE_ENTRY kRanges[] = {
    {200, "\xB1" "100 mV", 0x3}, {400, "\xB1" "200 mV", 0x3}, {1000, "\xB1" "500 mV", 0xB},
    {2000, "\xB1" "1 V", 0x3},   {4000, "\xB1" "2 V", 0x3},   {10000, "\xB1" "5 V", 0x2},
    {2000, "\xB1" "1 V", 0x5},   {10000, "\xB1" "5 V", 0x5},
};

constexpr QVIMPEDANCE_ENTRY kImpedances[] = {{50, "50 Ohm", 0x8}, {1'000'000, "1 MOhm", 0}};
constexpr QVCOUPLING_ENTRY kCouplings[] = {{2, "AC", 0x8}, {1, "DC", 0}};

constexpr CapsWord kCapsWords[] = {
    {0x70000, 0}, {0x80000, 2}, {0x200000, 2}, {0xB0000, sizeof(QVACQUISITIONCONFIG)}, {0xC0000, 0, false},
};

constexpr CapabilityTables kTables{kSampleRates, kReducedSampleRates, 0x8, kExternalClock, kRanges,
                                   kImpedances,  kCouplings,          kCapsWords};

constexpr ParamRule kGetParams[] = {
    {QV_PARAM_SYSTEM_CONFIG, ParamCheck::Record},
    {QV_PARAM_CHANNELS, ParamCheck::Record},
    {QV_PARAM_TRIGGERS, ParamCheck::Record},
    {QV_PARAM_ACQUISITION, ParamCheck::Record},
    {8, ParamCheck::Record},
    {9, ParamCheck::Record},
    {10, ParamCheck::Bytes, 8},  // the time-stamp clock
    {20, ParamCheck::SizedBytes, sizeof(QVDRV_FLASH_REQUEST)},
    {22, ParamCheck::SizedBlock, 516},  // nvRAM: the driver reads the 512 bytes after the size word
    {29, ParamCheck::Record},
    {38, ParamCheck::Record},
    {39, ParamCheck::Record},
    {QV_PARAM_VERSION_INFO, ParamCheck::SizedBytes, sizeof(QVVERSION_INFO)},
    {41, ParamCheck::Record},
    {43, ParamCheck::Record},
    {44, ParamCheck::Record},
    {QV_PARAM_BOARD_PARAMS, ParamCheck::Record},
    {QV_PARAM_BOARD_CAPS, ParamCheck::BoardCaps},
};

// Id 34 is served but has no record check: it answers QV_E_INVALID_REQUEST.
constexpr ParamRule kSetParams[] = {
    {QV_PARAM_SYSTEM_CONFIG, ParamCheck::Record},
    {QV_PARAM_CHANNELS, ParamCheck::Record},
    {QV_PARAM_TRIGGERS, ParamCheck::Record},
    {QV_PARAM_ACQUISITION, ParamCheck::Record},
    {8, ParamCheck::Record},
    {13, ParamCheck::Record},
    {14, ParamCheck::Record},
    {21, ParamCheck::SizedBytes, sizeof(QVDRV_FLASH_REQUEST)},
    {23, ParamCheck::SizedBlock, 516},
    {27, ParamCheck::Record},
    {30, ParamCheck::Record},
    {31, ParamCheck::Record},
    {32, ParamCheck::Record},
    {34, ParamCheck::Record},
    {35, ParamCheck::Unchecked},
    {36, ParamCheck::Unchecked},
    {38, ParamCheck::Record},
    {39, ParamCheck::Record},
    {42, ParamCheck::Record},
    {43, ParamCheck::Record},
    {44, ParamCheck::Record},
    {45, ParamCheck::Record},
    {46, ParamCheck::Record},
    {47, ParamCheck::Record},
};

constinit const CFamilyRules kRules(kTables);

}  // namespace

const Family& ThisFamily() {
  static const Family kKarst{
      .controlDevice = "QvKarstDrv",
      .tableName = "QvKarst-shared",
      .lowestBoardType = 15,
      .highestBoardType = 15,
      .getParams = kGetParams,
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
