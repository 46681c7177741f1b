// The hardware library of the Gorse boards, driven by QvGorseWdm: the older generation's reference
// rules (COlderRules as they are), direct-input systems (option bit 0x8000) with their own ranges,
// the DC-offset check, the DAC word (27) and the buffer record of parameter 33.
#include "QvOlderFamily.h"

namespace qv::hwlib {
namespace {

constexpr SampleRateRow kRates[] = {
    {2'000'000'000, "2 GS/s", 0x1, 0x1},   {1'000'000'000, "1 GS/s", 0x3, 0x1},  {500'000'000, "500 MS/s", 0x3, 0x1},
    {250'000'000, "250 MS/s", 0x3, 0x1},   {200'000'000, "200 MS/s", 0x1, 0x1},  {125'000'000, "125 MS/s", 0x2, 0x1},
    {100'000'000, "100 MS/s", 0x3, 0x1},   {50'000'000, "50 MS/s", 0x2, 0x1},    {40'000'000, "40 MS/s", 0x1, 0x1},
    {20'000'000, "20 MS/s", 0x3, 0x1},     {10'000'000, "10 MS/s", 0x2, 0x1},    {5'000'000, "5 MS/s", 0x2, 0x1},
    {2'000'000, "2 MS/s", 0x2, 0x1},       {1'000'000, "1 MS/s", 0x2, 0x1},      {500'000, "500 kS/s", 0x2, 0x1},
    {200'000, "200 kS/s", 0x2, 0x1},       {100'000, "100 kS/s", 0x2, 0x1},
};
constexpr OlderClockRange kClock[] = {{1'000'000'000, 10'000'000, 0xFFFFFFFF, 0}};
constexpr OlderRange kRanges[] = {
    {{200, "\xB1" "100 mV", 0x1}}, {{400, "\xB1" "200 mV", 0x3}},  {{1000, "\xB1" "500 mV", 0x3}},
    {{2000, "\xB1" "1.0 V", 0x3}}, {{4000, "\xB1" "2.0 V", 0x3}},  {{8000, "\xB1" "4.0 V", 0x2}},
    {{10000, "\xB1" "5.0 V", 0x1}}, {{20000, "\xB1" "10.0 V", 0x1}}, {{2000, "\xB1" "1.0 V", 0x5}},
    {{10000, "\xB1" "5.0 V", 0x5}},
};
constexpr OlderRange kDirectRanges[] = {{{500, "\xB1" "250 mV", 0xA}}, {{1000, "\xB1" "500 mV", 0x9}}};
constexpr CapsWord kWords[] = {
    {0x70000, 0}, {0x80000, 1}, {0x200000, 1}, {kCapsRecordSize, 128}, {0xC0000, 0, false}};

constexpr OlderTables kTables{
    .modeMask = 0x83,
    .ruleMask = 0x3,
    .allowed = {0x1, 0x2},
    .sampleRates = kRates,
    .externalClock = kClock,
    .ranges = kRanges,
    .directInputRanges = kDirectRanges,
    .impedances = kOlderImpedances,
    .couplings = kOlderCouplings,
    .words = kWords,
    .engineThreshold = 2,
    .sourcesPerBoard = 1,
    .dcOffsetCheck = true,
};

// Capability 0x60000: DC with the direct-input flag on direct-input systems.
class CGorseRules : public COlderRules {
 public:
  using COlderRules::COlderRules;

 protected:
  uint32_t CouplingBits(const SystemView& system) const override { return DirectInput(system) ? 9 : 3; }
};

const CGorseRules kRules(kTables);

constexpr ParamRule kOwnGet[] = {{27, ParamCheck::Record}, {33, ParamCheck::Record}};
constexpr ParamRule kOwnSet[] = {{27, ParamCheck::Record}, {33, ParamCheck::BufferRecord}};
constexpr auto kGetParams = Joined(kOlderConfigGetParams, kOlderEepromGet, kOwnGet);
constexpr auto kSetParams = Joined(kOlderConfigSetParams, kOlderEepromSet, kOwnSet);

}  // namespace

const Family& ThisFamily() {
  static const Family kGorse = OlderFamily({"QvGorseDrv", ".QvGorse", kGetParams, kSetParams}, kRules);
  return kGorse;
}

}  // namespace qv::hwlib
