// The hardware library of the high-speed boards (board types 256 to 258), driven by QvQuendaWdm:
// its capabilities come from the driver's 2,216-byte record, kept per system in the region
// "QvquendaCaps-<row>", with rows of its own for the external trigger input. One or two channels
// per board, a segment granularity of 16 (8 dual) and minimum 16, no external trigger below -1, the
// DC offset bounded by half the range up to 4 V, and the record size from driver parameter 56.
#include <algorithm>
#include <cstddef>

#include "QvCapabilities.h"
#include "QvCapsSegment.h"
#include "QvDriverIoctl.h"
#include "QvFamily.h"
#include "QvFirstFamily.h"
#include "QvSegmentRules.h"

namespace qv::hwlib {
namespace {

constexpr CapsSegmentLayout kLayout{
    .size = sizeof(QVDRV_CAPS_SEGMENT_QUENDA),
    .nameFormat = "QvquendaCaps-%d",
    .rates = QV_SEGMENT_AREA(QVDRV_CAPS_SEGMENT_QUENDA, SampleRates),
    .clocks = QV_SEGMENT_AREA(QVDRV_CAPS_SEGMENT_QUENDA, ExternalClocks),
    .ranges = QV_SEGMENT_AREA(QVDRV_CAPS_SEGMENT_QUENDA, Ranges),
    .extRanges = QV_SEGMENT_AREA(QVDRV_CAPS_SEGMENT_QUENDA, ExtTriggerRanges),
    .impedances = QV_SEGMENT_AREA(QVDRV_CAPS_SEGMENT_QUENDA, Impedances),
    .couplings = QV_SEGMENT_AREA(QVDRV_CAPS_SEGMENT_QUENDA, Couplings),
    .filters = QV_SEGMENT_AREA(QVDRV_CAPS_SEGMENT_QUENDA, Filters),
    .extImpedances = QV_SEGMENT_AREA(QVDRV_CAPS_SEGMENT_QUENDA, ExtTriggerImpedances),
    .extCouplings = QV_SEGMENT_AREA(QVDRV_CAPS_SEGMENT_QUENDA, ExtTriggerCouplings),
};

constexpr CapsWord kCapsWords[] = {{0x70000, 1}, {0x200000, 2}, {0xC0000, 0, false}};
constexpr CapabilityTables kTables{.words = kCapsWords};

// The boards whose single-channel mode samples either input.
constexpr uint32_t kEitherInputBoardType = 258;

class CQuendaRules : public CSegmentRules {
 public:
  using CSegmentRules::CSegmentRules;

  uint32_t ModeMask(const SystemView& system) const override {
    const QVSYSTEMINFO& info = system.info;
    return info.BoardCount && info.ChannelCount / info.BoardCount == 1 ? 0xC0001401 : 0xC0001403;
  }

  QV_STATUS Capability(uint32_t kind, uint32_t subIndex, const SystemView& system, const ConfigCopy* config,
                       CapsAnswer& answer) const override {
    if (kind != 0x80000) return CSegmentRules::Capability(kind, subIndex, system, config, answer);
    // Trigger engines per board.
    if (system.info.BoardCount == 0) return QV_E_INVALID_HANDLE;
    answer.Add(system.info.TriggerEngineCount / system.info.BoardCount);
    return QV_STATUS_SUCCESS;
  }

 protected:
  SegmentRule Segment(const SystemView&, uint32_t mode) const override { return {mode & 0x2 ? 8 : 16, 16}; }
  int32_t LowestSource() const override { return -1; }
  bool EvenSourcesInSingleMode(const SystemView& system) const override {
    return system.info.BoardType == kEitherInputBoardType;
  }
  // Ranges above 4 V count as 4 V.
  int64_t OffsetBound(uint32_t range) const override { return std::min<uint32_t>(range, 4000) / 2; }
  bool ExternalRangesWithoutConfiguration() const override { return true; }
};

constinit const CQuendaRules kRules(kTables, kLayout);

constexpr ParamRule kRecordSizeGet[] = {{56, ParamCheck::Bytes, 4}};
constexpr auto kGetParams =
    Joined(kConfigParams, kFirstFamilyOwnGetParams, kBoardRecordParams, kSegmentFamilyOwnGetParams, kRecordSizeGet);
constexpr ParamRule kDriverSet[] = {
    {53, ParamCheck::Unchecked}, {54, ParamCheck::Unchecked}, {55, ParamCheck::Unchecked}};
constexpr auto kSetParams = Joined(kConfigParams, kAdjustmentSetParams, kSegmentFamilyOwnSetParams, kDriverSet);

}  // namespace

const Family& ThisFamily() {
  static const Family kQuenda{
      .controlDevice = "QvQuendelDrv",
      .tableName = "QvQuenda-shared",
      .lowestBoardType = 256,
      .highestBoardType = 258,
      .getParams = kGetParams,
      .setParams = kSetParams,
      .rules = &kRules,
      .driverValidates = true,
      .hardwareBase = {0, {}, QV_STATUS_SUCCESS},
      .hardwareAddOn = {0, {"1 Channel", "500Mhz Osc", "High BW", "1.5Ghz Osc"}, QV_STATUS_SUCCESS},
      .firmwareBase = {0x3F, {nullptr, "Signal Averaging"}, QV_STATUS_SUCCESS},
      .firmwareAddOn = {0, {}, QV_STATUS_UNNECESSARY},
      .boardCaps = {{{1, 2, 0x3E0000, 0x300000, 0x3C0000, 0x7C0000, 0x205800}},
                    {{0, 3, 0x100000, 0xFFFFFFFF, 0xFFFFFFFF, 0xFFFFFFFF, 0xF17C5}},
                    {},
                    0},
      .capsSegment = &kLayout,
      .recordSizeParam = 56,
  };
  return kQuenda;
}

}  // namespace qv::hwlib
