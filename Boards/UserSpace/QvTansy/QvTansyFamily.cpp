// The hardware library of the Tansy boards, driven by QvTansyWdm: rate rows by board filter (board
// type 3: 0x2), external-clock limits from the board type and a clock divider (option bit
// 0x20000), the Imber boards' input ranges.
#include "QvOlderFamily.h"

namespace qv::hwlib {
namespace {

constexpr SampleRateRow kRates[] = {
    {100'000'000, "100 MS/s", 0x1, 0x2}, {50'000'000, "50 MS/s", 0x3, 0x2}, {50'000'000, "50 MS/s", 0x1, 0x1},
    {25'000'000, "25 MS/s", 0x2, 0x3},   {20'000'000, "20 MS/s", 0x1, 0x3}, {10'000'000, "10 MS/s", 0x3, 0x3},
    {5'000'000, "5 MS/s", 0x2, 0x3},
};
constexpr uint32_t kFastBoardType = 3;
constexpr BoardTypeFilter kFilters[] = {{kFastBoardType, 0x2}};

constexpr OlderTables kTables{
    .modeMask = 0x3,
    .ruleMask = 0x3,
    .allowed = {0x1, 0x2},
    .sampleRates = kRates,
    .boardFilters = kFilters,
    .otherBoards = 0x1,
    .ranges = kImberRanges,
    .impedances = kOlderImpedances,
    .couplings = kOlderCouplings,
    .words = kOlderCapsWords,
    .engineThreshold = 3,
    .sourcesPerBoard = 2,
    .transfers = {.alignment = TransferAlignment::TwoModFour},
};

constexpr uint32_t kClockDivider = 0x20000;

class CTansyRules : public COlderRules {
 public:
  using COlderRules::COlderRules;

 protected:
  std::optional<std::pair<int64_t, int64_t>> ClockLimits(const SystemView& system, uint32_t) const override {
    const int64_t divider = system.info.AddonOptions & kClockDivider ? 2 : 1;
    const int64_t maximum = system.info.BoardType == kFastBoardType ? 100'000'000 : 50'000'000;
    return std::pair{maximum / divider, 10'000'000 / divider};
  }
};

const CTansyRules kRules(kTables);

}  // namespace

const Family& ThisFamily() {
  static const Family kTansy = OlderFamily({"QvTansyDrv", ".QvTansy"}, kRules);
  return kTansy;
}

}  // namespace qv::hwlib
