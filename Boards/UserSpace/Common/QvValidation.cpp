// The validation rules of CFamilyRules: the first family's checks over the family's tables.
#include <algorithm>
#include <cstdint>
#include <span>

#include "QvFamilyRules.h"

namespace qv::hwlib {
namespace {

// The samples an acquisition may hold off or delay by: 0x100000000 with one active channel per
// board, 0x80000000 with two.
int64_t MemoryLimit(uint32_t mode) {
  // An active count of 1 gives 128 / 16 = 8 blocks of 0x20000000, a count of 2 gives 4. Without an
  // active channel the result is 0, which also keeps the division from a zero divisor.
  const uint32_t active = mode & QV_MODE_CHANNEL_MASK;
  return active ? int64_t{128 / (16 * active)} * 0x20000000 : 0;
}

}  // namespace

// Runs the four checks in a fixed order, since later ones read what earlier ones corrected: the
// trigger source check uses the acquisition's final mode and the final trigger count. The first
// failure ends the run, and the checks after it are not made.
QV_STATUS CFamilyRules::Validate(const Validation& run) const {
  bool coerced = false;
  for (auto step : {&CFamilyRules::CheckAcquisition, &CFamilyRules::CheckTriggers, &CFamilyRules::CheckTriggerSources,
                    &CFamilyRules::CheckChannels}) {
    const QV_STATUS result = (this->*step)(run);
    if (result < 0) return result;
    // Remembered across the steps, because a later step that succeeds without a change must not
    // hide an earlier correction.
    coerced |= result == QV_STATUS_COERCED;
  }
  return coerced ? QV_STATUS_COERCED : QV_STATUS_SUCCESS;
}

// The two masks differ in bit 0x400 alone: firmware with option 0x4 does not get that mode bit.
uint32_t CFamilyRules::ModeMask(const SystemView& system) const {
  return system.firmware.Options1 & 0x4 ? 0xC0001003 : 0xC0001403;
}

// Gives the rate the configuration may have; CheckAcquisition compares it with the requested one,
// so returning the request unchanged means accepting it.
int64_t CFamilyRules::AllowedRate(const SystemView& system, const ConfigCopy& config) const {
  const QVACQUISITIONCONFIG& acquisition = config.acquisition;
  const int64_t rate = acquisition.SampleRate;
  if (acquisition.ExtClock) {
    for (const ExternalClockRange& range : tables_.externalClock) {
      // The first range sharing a bit with the mode decides, so the order of the table's rows
      // matters. A mode without a range leaves the rate as it is.
      if (range.modeMask & acquisition.Mode) return std::clamp(rate, range.minimum, range.maximum);
    }
    return rate;
  }
  // A table value of 0 means that the family has no such board type. On a limited board
  // 400,000,000 becomes 200,000,000, while 150,000,000 stays without a look at the rate table.
  if (tables_.limitedBoardType && system.info.BoardType == tables_.limitedBoardType) {
    return std::min<int64_t>(rate, 200'000'000);
  }
  return NearestRate(SampleRates(system), acquisition.Mode, rate);
}

// Exactly one of the two channel modes must be set, and at most one of the flash images.
bool CFamilyRules::RefusedMode(uint32_t mode, uint32_t mask) const {
  const uint32_t channels = mode & (kSingleChannel | kDualChannel);
  const bool bothImages = (mode & QV_MODE_FLASH_IMAGE_1) && (mode & QV_MODE_FLASH_IMAGE_2);
  return (mode & mask) == 0 || channels == 0 || channels == (kSingleChannel | kDualChannel) || bothImages;
}

// No segment size exceeds this value, so the upper limit in CheckAcquisition does not apply with
// this rule.
int64_t CFamilyRules::MaxSegmentSize(const SystemView&, uint32_t) const { return INT64_MAX; }

bool CFamilyRules::FewerTriggersAllowed() const { return false; }

uint32_t CFamilyRules::HighestCondition() const { return 2; }

// No 32-bit source lies below this value, so CheckTriggers does not answer QV_E_NO_EXT_TRIGGER
// with this rule.
int32_t CFamilyRules::LowestSource() const { return INT32_MIN; }

bool CFamilyRules::EvenSourcesInSingleMode(const SystemView&) const { return false; }

CFamilyRules::SegmentRule CFamilyRules::Segment(const SystemView&, uint32_t mode) const {
  return {mode & kDualChannel ? 4 : 8, 8};
}

// Channels per board: 4 channels on 2 boards give 2. A board count of 0 gives 0 instead of a
// division by zero.
int64_t CFamilyRules::SourceLimit(const SystemView& system) const {
  return system.info.BoardCount ? system.info.ChannelCount / system.info.BoardCount : 0;
}

// Two channels belong to a board: sources 1 and 2 give board 1, 3 and 4 give board 2. A negative
// source names its board directly, -2 being board 2. Widening comes first because INT32_MIN has no
// positive 32-bit counterpart.
int64_t CFamilyRules::TriggerBoard(int32_t source, const SystemView&) const {
  return source > 0 ? (int64_t{source} + 1) / 2 : -int64_t{source};
}

std::span<const SampleRateRow> CFamilyRules::SampleRates(const SystemView& system) const {
  const bool reduced = tables_.reducedRatesOption && (system.firmware.Options1 & tables_.reducedRatesOption);
  return reduced ? tables_.reducedSampleRates : tables_.sampleRates;
}

// The class is matched against the flags of the range table. The coupling flag goes before the
// impedance, which is then not looked at; 0 means an impedance the family does not know.
uint32_t CFamilyRules::ImpedanceClass(const QVCHANNELCONFIG& channel) {
  if (channel.Coupling & kCouplingFlag) return kCouplingFlag;
  if (channel.Impedance == kOneMegohm) return QV_RANGE_1MOHM;
  if (channel.Impedance == 50) return QV_RANGE_50OHM;
  return 0;
}

QV_STATUS CFamilyRules::CheckAcquisition(const Validation& run) const {
  QVACQUISITIONCONFIG& a = run.config.acquisition;
  Step step(run.coerce);
  const uint32_t mask = ModeMask(run.system);
  if ((a.Mode & ~mask) && !step.Fix(a.Mode, a.Mode & mask)) return QV_E_ACQUISITION_MODE;
  // The replacement is the dual channel mode alone, so the other mode bits are dropped too. The
  // mode is settled first because the rate, the memory limit and the segment rule below depend on
  // it.
  if (RefusedMode(a.Mode, mask) && !step.Fix(a.Mode, kDualChannel)) return QV_E_ACQUISITION_MODE;
  const int64_t rate = AllowedRate(run.system, run.config);
  if (a.SampleRate != rate && !step.Fix(a.SampleRate, rate)) return QV_E_SAMPLE_RATE;
  if (a.SegmentCount == 0 && !step.Fix(a.SegmentCount, 1)) return QV_E_SEGMENT_COUNT;

  const int64_t limit = MemoryLimit(a.Mode);
  if ((a.TriggerHoldoff < 0 || a.TriggerHoldoff > limit) && !step.Fix(a.TriggerHoldoff, 0)) {
    return QV_E_TRIGGER_HOLDOFF;
  }
  const SegmentRule segment = Segment(run.system, a.Mode);
  // Rounds down: with a granularity of 8, 1003 becomes 1000. This goes before the minimum check,
  // since rounding can take a size below the minimum.
  if (a.SegmentSize % segment.granularity && !step.Fix(a.SegmentSize, a.SegmentSize - a.SegmentSize % segment.granularity)) {
    return QV_E_SEGMENT_SIZE;
  }
  if (a.SegmentSize < segment.minimum && !step.Fix(a.SegmentSize, segment.minimum)) return QV_E_SEGMENT_SIZE;
  const int64_t largest = MaxSegmentSize(run.system, a.Mode);
  // The larger of the two is taken so that a correction does not undo the minimum enforced just
  // above.
  if (a.SegmentSize > largest && !step.Fix(a.SegmentSize, std::max(largest, segment.minimum))) {
    return QV_E_SEGMENT_SIZE;
  }
  if (a.Depth % segment.granularity && !step.Fix(a.Depth, a.Depth - a.Depth % segment.granularity)) {
    return QV_E_TRIGGER_DEPTH;
  }
  // Measured against the segment size already corrected: with 1024, a depth of 2048 becomes 1024,
  // and one that is too small becomes the minimum.
  if ((a.Depth < segment.minimum || a.Depth > a.SegmentSize) &&
      !step.Fix(a.Depth, a.Depth >= segment.minimum ? a.SegmentSize : segment.minimum)) {
    return QV_E_TRIGGER_DEPTH;
  }
  int64_t end = 0;
  // Delay and depth together must fit the limit. With one active channel and a depth of 4096, a
  // delay of 4,294,963,200 is the last one accepted. The overflow test keeps a huge delay from
  // wrapping to a small sum.
  if ((a.TriggerDelay < 0 || __builtin_add_overflow(a.TriggerDelay, a.Depth, &end) || end > limit) &&
      !step.Fix(a.TriggerDelay, 0)) {
    return QV_E_TRIGGER_DELAY;
  }
  // The word at offset 72 has no replacement: the configuration is refused in both modes.
  if (a.Flag > 1) return QV_E_MISC;
  return step.Result();
}

QV_STATUS CFamilyRules::CheckTriggers(const Validation& run) const {
  ConfigCopy& config = run.config;
  Step step(run.coerce);
  const uint32_t machines = run.system.info.TriggerEngineCount;
  // A count below the machine count is refused in both modes: the caller's record has no rows
  // to add.
  const bool fewer = config.triggerCount < machines;
  // With 2 engines, 3 rows are cut to 2 when coercing, while 1 row passes only if the family
  // allows fewer.
  if (config.triggerCount != machines && !(fewer && FewerTriggersAllowed()) &&
      (fewer || !step.Fix(config.triggerCount, machines))) {
    return QV_E_TRIGGER_COUNT;
  }
  const auto rows = Listed(config.triggers, config.triggerCount);
  // A loop of its own, so that a bad index in any row is reported before a bad condition or level
  // in an earlier one.
  for (QVTRIGGERCONFIG& row : rows) {
    if ((row.TriggerIndex == 0 || row.TriggerIndex > machines) && !step.Fix(row.TriggerIndex, 1)) {
      return QV_E_TRIGGER_INDEX;
    }
  }
  for (QVTRIGGERCONFIG& row : rows) {
    if (row.Condition > HighestCondition() && !step.Fix(row.Condition, 1)) return QV_E_TRIGGER_CONDITION;
    if ((row.Level > 100 || row.Level < -100) && !step.Fix(row.Level, 0)) return QV_E_TRIGGER_LEVEL;
    if (row.Source < LowestSource() && !step.Fix(row.Source, 0)) return QV_E_NO_EXT_TRIGGER;
    // The external coupling and range are checked just for source -1; in other rows they may hold
    // anything.
    if (row.Source != -1) continue;
    if (row.ExtCoupling != 1 && row.ExtCoupling != 2 && !step.Fix(row.ExtCoupling, kDc)) return QV_E_COUPLING;
    if (row.ExtRange != 2000 && row.ExtRange != 10000 && !step.Fix(row.ExtRange, kDefaultRange)) return QV_E_GAIN;
  }
  return step.Result();
}

QV_STATUS CFamilyRules::CheckTriggerSources(const Validation& run) const {
  ConfigCopy& config = run.config;
  const QVSYSTEMINFO& info = run.system.info;
  if (info.BoardCount == 0) return QV_E_INVALID_HANDLE;
  Step step(run.coerce);
  const int64_t boards = info.BoardCount;
  const int64_t channels = info.ChannelCount;
  const int64_t limit = SourceLimit(run.system);
  const bool single = (config.acquisition.Mode & kSingleChannel) && !EvenSourcesInSingleMode(run.system);
  const auto rows = Listed(config.triggers, config.triggerCount);

  // Taken before any row is changed: it decides whether the first invalid row is switched off or
  // becomes the one trigger source.
  bool validExists = std::any_of(rows.begin(), rows.end(), [&](const QVTRIGGERCONFIG& row) {
    const int64_t source = row.Source;
    return (source > 0 && source <= channels && !(single && source % 2 == 0)) || (source < 0 && source >= -boards);
  });
  bool invalid = false;
  for (QVTRIGGERCONFIG& row : rows) {
    if (row.Source == 0) continue;
    // After the first invalid row every later enabled row counts as invalid too.
    invalid = invalid || row.Source > limit || row.Source < -boards || (single && row.Source > 0 && row.Source % 2 == 0);
    if (!invalid) continue;
    // In single channel mode with sources 2 and 4 and no usable row, the first becomes 1 and the
    // second 0.
    if (!step.Fix(row.Source, validExists ? 0 : 1)) return QV_E_TRIGGER_SOURCE;
    validExists = true;
  }

  // Trigger masters: the first two enabled rows must belong to one board.
  const QVTRIGGERCONFIG* first = nullptr;
  for (QVTRIGGERCONFIG& row : rows) {
    if (row.Source == 0) continue;
    if (!first) {
      first = &row;
      continue;
    }
    // The second row gives way: sources 1 and 3 lie on boards 1 and 2, so 3 becomes 0.
    if (TriggerBoard(first->Source, run.system) != TriggerBoard(row.Source, run.system) && !step.Fix(row.Source, 0)) {
      return QV_E_TOO_MANY_TRIGGER_MASTERS;
    }
    break;
  }
  return step.Result();
}

QV_STATUS CFamilyRules::CheckChannels(const Validation& run) const {
  ConfigCopy& config = run.config;
  Step step(run.coerce);
  const uint32_t channels = run.system.info.ChannelCount;
  // Unlike the trigger count, a smaller channel count is accepted in both modes, and the rows
  // listed are then the only ones checked.
  if (config.channelCount > channels && !step.Fix(config.channelCount, channels)) return QV_E_CHANNEL_COUNT;
  for (QVCHANNELCONFIG& row : Listed(config.channels, config.channelCount)) {
    if ((row.ChannelIndex == 0 || row.ChannelIndex > channels) && !step.Fix(row.ChannelIndex, 1)) {
      return QV_E_CHANNEL_INDEX;
    }
    if ((row.Coupling & ~(kDc | 0x2u | kCouplingFlag)) && !step.Fix(row.Coupling, kDc)) return QV_E_COUPLING;
    uint32_t impedanceClass = ImpedanceClass(row);
    if (!impedanceClass) {
      if (!step.Fix(row.Impedance, kOneMegohm)) return QV_E_IMPEDANCE;
      // The class must follow the corrected impedance, since a class of 0 would match no range
      // below.
      impedanceClass = QV_RANGE_1MOHM;
    }
    // A range counts only if it is listed for this impedance class and is not one of the external
    // trigger's.
    const bool listed = std::any_of(tables_.ranges.begin(), tables_.ranges.end(), [&](const QVRANGE_ENTRY& range) {
      return !(range.Flags & QV_RANGE_EXT_TRIGGER) && (range.Flags & impedanceClass) && range.InputRange == row.InputRange;
    });
    if (!listed && !step.Fix(row.InputRange, kDefaultRange)) return QV_E_GAIN;
    if (row.Coupling & kCouplingFlag) continue;
    // Half of the range as corrected above: with 2000, an offset of 1500 becomes 1000 and -1500
    // becomes -1000. Rows with the coupling flag have left the loop by now, their offset
    // unchecked.
    const int64_t half = row.InputRange / 2;
    if (row.DcOffset > half && !step.Fix(row.DcOffset, half)) return QV_E_DC_OFFSET;
    if (row.DcOffset < -half && !step.Fix(row.DcOffset, -half)) return QV_E_DC_OFFSET;
  }
  return step.Result();
}

}  // namespace qv::hwlib
