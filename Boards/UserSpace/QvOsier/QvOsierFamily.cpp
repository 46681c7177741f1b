// The hardware library of the Osier boards (8-bit samples), driven by QvOsierWdm: single-channel
// only, one trigger source per board, a 124-byte EEPROM image, and transfers into a buffer at any
// byte address.
#include "QvOlderFamily.h"

namespace qv::hwlib {
namespace {

constexpr SampleRateRow kRates[] = {
    {500'000'000, "500 MS/s", 0x1, 0x1}, {250'000'000, "250 MS/s", 0x1, 0x1}, {200'000'000, "200 MS/s", 0x1, 0x1},
    {125'000'000, "125 MS/s", 0x1, 0x1}, {100'000'000, "100 MS/s", 0x1, 0x1}, {50'000'000, "50 MS/s", 0x1, 0x1},
    {25'000'000, "25 MS/s", 0x1, 0x1},
};
constexpr OlderClockRange kClock[] = {{500'000'000, 100'000'000, 0xFFFFFFFF, 0}};
constexpr OlderRange kRanges[] = {
    {{200, "\xB1" "100 mV", 0x2}},  {{400, "\xB1" "200 mV", 0x3}}, {{800, "\xB1" "400 mV", 0x1}},
    {{1000, "\xB1" "500 mV", 0x2}}, {{2000, "\xB1" "1.0 V", 0x3}}, {{4000, "\xB1" "2.0 V", 0x3}},
    {{8000, "\xB1" "4.0 V", 0x1}},  {{10000, "\xB1" "5.0 V", 0x2}}, {{2000, "\xB1" "1.0 V", 0x5}},
    {{10000, "\xB1" "5.0 V", 0x5}},
};

constexpr OlderTables kTables{
    .modeMask = 0x81,
    .ruleMask = 0x1,
    .allowed = {0x1},
    .coerceMode = 0x1,
    .sampleRates = kRates,
    .externalClock = kClock,
    .ranges = kRanges,
    .impedances = kOlderImpedances,
    .couplings = kOlderCouplings,
    .words = kOlderCapsWords,
    .engineThreshold = 2,
    .sourcesPerBoard = 1,
    .plainSources = true,
    .transfers = {.channels = TransferChannels::Any, .alignment = TransferAlignment::AnyBytes},
};

const COlderRules kRules(kTables);

// The Osier boards' EEPROM image: its size word and 120 bytes.
constexpr uint32_t kEepromBytes = 124;
constexpr ParamRule kEepromGet[] = {{20, ParamCheck::SizedBytes, kEepromBytes}};
constexpr ParamRule kEepromSet[] = {{21, ParamCheck::SizedBytes, kEepromBytes}};
constexpr auto kGetParams = Joined(kOlderConfigGetParams, kEepromGet);
constexpr auto kSetParams = Joined(kOlderConfigSetParams, kEepromSet);

}  // namespace

const Family& ThisFamily() {
  static const Family kOsier = OlderFamily({"QvOsierDrv", ".QvOsier", kGetParams, kSetParams}, kRules);
  return kOsier;
}

}  // namespace qv::hwlib
