// The hardware library of the Hessel boards, driven by QvHesselWdm: dual-channel only, rate rows
// filtered by board type, ranges listed per board (option bit 0x4 selects the second board mask),
// and on board type 5 a third coupling bit per channel pair that option bits 0x40000 and 0x80000
// enable. No DC-offset check.
#include "QvOlderFamily.h"

namespace qv::hwlib {
namespace {

constexpr SampleRateRow kRates[] = {
    {20'000'000, "20 MS/s", 0x2, 0x4}, {10'000'000, "10 MS/s", 0x2, 0x6}, {5'000'000, "5 MS/s", 0x2, 0x6},
    {2'500'000, "2.5 MS/s", 0x2, 0x3}, {2'000'000, "2 MS/s", 0x2, 0x4},   {1'000'000, "1 MS/s", 0x2, 0x7},
    {500'000, "500 kS/s", 0x2, 0x7},   {200'000, "200 kS/s", 0x2, 0x7},   {100'000, "100 kS/s", 0x2, 0x7},
    {50'000, "50 kS/s", 0x2, 0x7},     {20'000, "20 kS/s", 0x2, 0x7},     {10'000, "10 kS/s", 0x2, 0x7},
    {5'000, "5 kS/s", 0x2, 0x7},       {2'000, "2 kS/s", 0x2, 0x7},       {1'000, "1 kS/s", 0x2, 0x7},
};
constexpr BoardTypeFilter kFilters[] = {{5, 0x4}, {9, 0x2}, {0x8009, 0x2}};
constexpr OlderClockRange kClock[] = {{20'000'000, 2'000, 0xFFFFFFFF, 0x2}, {20'000'000, 8'000, 0xFFFFFFFF, 0x5}};
constexpr OlderRange kRanges[] = {
    {{100, "\xB1" "50 mV", 0x3}, 0x2},   {{200, "\xB1" "100 mV", 0x3}, 0x2}, {{400, "\xB1" "200 mV", 0x3}, 0x2},
    {{1000, "\xB1" "500 mV", 0x3}, 0x3}, {{2000, "\xB1" "1.0 V", 0x3}, 0x3}, {{4000, "\xB1" "2.0 V", 0x3}, 0x3},
    {{10000, "\xB1" "5.0 V", 0x3}, 0x3}, {{20000, "\xB1" "10.0 V", 0x3}, 0x3}, {{2000, "\xB1" "1.0 V", 0x5}, 0x3},
    {{10000, "\xB1" "5.0 V", 0x5}, 0x3},
};

constexpr OlderTables kTables{
    .modeMask = 0x2,
    .ruleMask = 0x2,
    .allowed = {0x2},
    .sampleRates = kRates,
    .boardFilters = kFilters,
    .otherBoards = 0x1,
    .externalClock = kClock,
    .ranges = kRanges,
    .impedances = kOlderImpedances,
    .couplings = kOlderCouplings,
    .words = kOlderCapsWords,
    .engineThreshold = 3,
    .sourcesPerBoard = 2,
    .transfers = {.channels = TransferChannels::Any, .alignment = TransferAlignment::TwoModFour},
};

constexpr uint32_t kCouplingBoardType = 5;
constexpr uint32_t kOddRowsThirdCoupling = 0x40000;
constexpr uint32_t kEvenRowsThirdCoupling = 0x80000;

class CHesselRules : public COlderRules {
 public:
  using COlderRules::COlderRules;

 protected:
  // The rate capability knows board type 10 as a board of filter 0x1, and no other type beyond
  // the filter table.
  std::optional<uint32_t> CapsFilter(const SystemView& system) const override {
    const uint32_t type = system.info.BoardType;
    if (type == 10) return 0x1;
    for (const BoardTypeFilter& entry : kFilters) {
      if (entry.boardType == type) return entry.filter;
    }
    return std::nullopt;
  }
  bool CouplingAllowed(uint32_t coupling, size_t row, const SystemView& system) const override {
    uint32_t allowed = 0x7;
    if (system.info.BoardType == kCouplingBoardType) {
      const uint32_t option = row % 2 == 0 ? kOddRowsThirdCoupling : kEvenRowsThirdCoupling;
      allowed = system.info.AddonOptions & option ? 0x7 : 0x3;
    }
    return !(coupling & ~allowed);
  }
  uint32_t CouplingBits(const SystemView& system) const override {
    const bool third = system.info.AddonOptions & (kOddRowsThirdCoupling | kEvenRowsThirdCoupling);
    return system.info.BoardType == kCouplingBoardType && !third ? 3 : 7;
  }
  uint32_t RangeBoardMask(const SystemView& system) const override {
    return system.info.AddonOptions & 0x4 ? 0x2 : 0x1;
  }
};

const CHesselRules kRules(kTables);

}  // namespace

const Family& ThisFamily() {
  static const Family kHessel = OlderFamily({"QvHesselDrv", ".QvHesse"}, kRules);
  return kHessel;
}

}  // namespace qv::hwlib
