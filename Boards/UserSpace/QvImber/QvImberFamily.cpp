// The hardware library of the Imber boards, driven by QvImberWdm: rate rows and external-clock
// limits by board filter (board type 7: 0x2) and mode; acquisitions with on-board FFT (mode bit
// 0x1000) limited in depth and segment count, and transferred as FFT words (transfer mode 0x10).
#include "QvOlderFamily.h"

namespace qv::hwlib {
namespace {

constexpr SampleRateRow kRates[] = {
    {100'000'000, "100 MS/s", 0x1, 0x2}, {50'000'000, "50 MS/s", 0x3, 0x2}, {50'000'000, "50 MS/s", 0x1, 0x1},
    {25'000'000, "25 MS/s", 0x3, 0x3},   {10'000'000, "10 MS/s", 0x3, 0x3}, {5'000'000, "5 MS/s", 0x3, 0x3},
    {2'000'000, "2 MS/s", 0x3, 0x3},     {1'000'000, "1 MS/s", 0x3, 0x3},   {500'000, "500 kS/s", 0x3, 0x3},
    {200'000, "200 kS/s", 0x3, 0x3},     {100'000, "100 kS/s", 0x3, 0x3},   {50'000, "50 kS/s", 0x3, 0x3},
    {20'000, "20 kS/s", 0x3, 0x3},       {10'000, "10 kS/s", 0x3, 0x3},     {5'000, "5 kS/s", 0x3, 0x3},
    {2'000, "2 kS/s", 0x3, 0x3},         {1'000, "1 kS/s", 0x3, 0x3},
};
constexpr BoardTypeFilter kFilters[] = {{7, 0x2}};
constexpr OlderClockRange kClock[] = {
    {50'000'000, 20'000'000, 0x2, 0x2},
    {100'000'000, 40'000'000, 0x1, 0x2},
    {25'000'000, 20'000'000, 0x2, 0x1},
    {50'000'000, 40'000'000, 0x1, 0x1},
};

constexpr OlderTables kTables{
    .modeMask = 0x1203,
    .ruleMask = 0x3,
    .allowed = {0x1, 0x2},
    .sampleRates = kRates,
    .boardFilters = kFilters,
    .otherBoards = 0x1,
    .externalClock = kClock,
    .ranges = kImberRanges,
    .impedances = kOlderImpedances,
    .couplings = kOlderCouplings,
    .words = kOlderCapsWords,
    .engineThreshold = 3,
    .sourcesPerBoard = 2,
    .transfers = {.modes = 0x80000010, .fftWords = true, .alignment = TransferAlignment::TwoModFour},
};

constexpr int64_t kFftDepthSingle = 0x80000;
constexpr int64_t kFftDepthDual = 0x40000;
constexpr uint32_t kFftSegments = 4096;

class CImberRules : public COlderRules {
 public:
  using COlderRules::COlderRules;

 protected:
  void CheckModeLimits(const Validation& run, Step& step, QV_STATUS* pending) const override {
    QVACQUISITIONCONFIG& a = run.config.acquisition;
    if (!(a.Mode & QV_MODE_HW_AVERAGING)) return;
    const int64_t depth = a.Mode & 0x1 ? kFftDepthSingle : kFftDepthDual;
    if (a.Depth > depth && !step.Fix(a.Depth, depth)) *pending = QV_E_SEGMENT_SIZE;
    if (a.SegmentCount > kFftSegments && !step.Fix(a.SegmentCount, kFftSegments)) *pending = QV_E_SEGMENT_COUNT;
  }
};

const CImberRules kRules(kTables);

}  // namespace

const Family& ThisFamily() {
  static const Family kImber = OlderFamily({"QvImberDrv", ".QvImber"}, kRules);
  return kImber;
}

}  // namespace qv::hwlib
