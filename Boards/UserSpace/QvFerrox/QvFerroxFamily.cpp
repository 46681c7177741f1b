// The hardware library of the eight-channel boards (board types 64 to 201), driven by QvFerroxWdm:
// its capabilities come from the driver's 2,536-byte record, kept per system in the region
// "QvFerroxCaps-<row>". Modes by channels per board (1, 2, 4 or 8 active channels), a segment
// granularity of 8 / active channels and a memory cap, fewer trigger rows than engines, the filter
// check, and the driver's clock-out words 50, 51 and 57.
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
    .size = sizeof(QVDRV_CAPS_SEGMENT_FERROX),
    .nameFormat = "QvFerroxCaps-%d",
    .rates = QV_SEGMENT_AREA(QVDRV_CAPS_SEGMENT_FERROX, SampleRates),
    .clocks = QV_SEGMENT_AREA(QVDRV_CAPS_SEGMENT_FERROX, ExternalClocks),
    .ranges = QV_SEGMENT_AREA(QVDRV_CAPS_SEGMENT_FERROX, Ranges),
    .extRanges = QV_SEGMENT_AREA(QVDRV_CAPS_SEGMENT_FERROX, ExtTriggerRanges),
    .impedances = QV_SEGMENT_AREA(QVDRV_CAPS_SEGMENT_FERROX, Impedances),
    .couplings = QV_SEGMENT_AREA(QVDRV_CAPS_SEGMENT_FERROX, Couplings),
    .filters = QV_SEGMENT_AREA(QVDRV_CAPS_SEGMENT_FERROX, Filters),
    .filterTableFlag = offsetof(QVDRV_CAPS_SEGMENT_FERROX, FilterTableSupported),
};

constexpr CapsWord kCapsWords[] = {{0x70000, 0}, {0x200000, 2}, {kCapsRecordSize, 88}};
constexpr CapabilityTables kTables{.words = kCapsWords};

// Active channels of a mode: bit 0x8 eight, 0x4 four, 0x2 two, else one.
uint32_t ActiveChannels(uint32_t mode) { return mode & 0x8 ? 8 : mode & 0x4 ? 4 : mode & 0x2 ? 2 : 1; }

class CFerroxRules : public CSegmentRules {
 public:
  using CSegmentRules::CSegmentRules;

  uint32_t ModeMask(const SystemView& system) const override {
    const QVSYSTEMINFO& info = system.info;
    switch (info.BoardCount ? info.ChannelCount / info.BoardCount : 0) {
      case 1:
        return 0xC0001401;
      case 2:
        return 0xC0001403;
      case 4:
        return 0xC0001407;
      default:
        return 0xC000140F;
    }
  }

  QV_STATUS Capability(uint32_t kind, uint32_t subIndex, const SystemView& system, const ConfigCopy* config,
                       CapsAnswer& answer) const override {
    if (kind == 0x80000) {
      answer.Add(2 * system.info.ChannelCount + 1);
      return QV_STATUS_SUCCESS;
    }
    // Every channel is listed, whatever filter the sub-index names.
    if (kind == QV_CAPS_TRIGGER_SOURCES) subIndex = 0;
    return CSegmentRules::Capability(kind, subIndex, system, config, answer);
  }

 protected:
  // The driver settles 7, 11 and 13 to 15.
  bool RefusedMode(uint32_t mode, uint32_t) const override {
    switch (mode & 0xF) {
      case 0:
      case 3:
      case 5:
      case 6:
      case 9:
      case 10:
      case 12:
        return true;
      default:
        return false;
    }
  }
  SegmentRule Segment(const SystemView&, uint32_t mode) const override { return {8 / ActiveChannels(mode), 8}; }
  // Each active channel's memory, less the samples of two segment headers.
  int64_t MaxSegmentSize(const SystemView& system, uint32_t mode) const override {
    const uint32_t active = ActiveChannels(mode);
    const int64_t header = active == 1 ? 88 : active == 2 ? 56 : active == 4 ? 40 : 32;
    return system.info.MaxMemory / active - 2 * header;
  }
  bool FewerTriggersAllowed() const override { return true; }
  bool ChecksFilter() const override { return true; }
};

constinit const CFerroxRules kRules(kTables, kLayout);

constexpr ParamRule kClockOutSet[] = {{57, ParamCheck::Bytes, 8}};
constexpr auto kSetParams = Joined(kConfigParams, kAdjustmentSetParams, kSegmentFamilyOwnSetParams, kClockOutSet);

}  // namespace

const Family& ThisFamily() {
  static const Family kFerrox{
      .controlDevice = "QvFerroDrv",
      .tableName = "QvFerrox-shared",
      .lowestBoardType = 64,
      .highestBoardType = 201,
      .getParams = kSegmentFamilyGetParams,
      .setParams = kSetParams,
      .rules = &kRules,
      .driverValidates = true,
      .hardwareBase = {0, {}, QV_STATUS_SUCCESS},
      .hardwareAddOn = {0, {"Alt. Calibration", "Double Calibration Amp", "Aux Connector"}, QV_STATUS_SUCCESS},
      .firmwareBase = {0x3F, {"Finite Impulse Response", "Signal Averaging"}, QV_STATUS_SUCCESS},
      .firmwareAddOn = {0, {}, QV_STATUS_UNNECESSARY},
      .boardCaps = {{{0, 3, 0x100000, 0x70000, 0xFFFFFFFF, 0, 0x90400}, 0x5F}, kFirstFamilyBoardCaps.base, {}, 0},
      .capsSegment = &kLayout,
  };
  return kFerrox;
}

}  // namespace qv::hwlib
