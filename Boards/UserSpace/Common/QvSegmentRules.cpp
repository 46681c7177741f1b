// CSegmentRules: validation and capabilities over a system's capability segment.
#include "QvSegmentRules.h"

#include <algorithm>

namespace qv::hwlib {
namespace {

// The range class of a channel's impedance.
uint32_t RangeClass(uint32_t impedance) { return impedance == 50 ? QV_RANGE_50OHM : QV_RANGE_1MOHM; }

// Returns the row count, which Capability passes on as its status, so an empty table answers 0 and
// adds nothing.
template <class Row>
uint32_t AddAll(const std::vector<Row>& rows, CapsAnswer& answer) {
  for (const Row& row : rows) answer.Add(row);
  return static_cast<uint32_t>(rows.size());
}

// The kinds a segment answers.
bool FromSegment(uint32_t kind) {
  // A kind added here also needs its own case in Capability, whose default branch answers for the
  // filter table flag alone.
  switch (kind) {
    case QV_CAPS_SAMPLE_RATE:
    case QV_CAPS_INPUT_RANGE:
    case QV_CAPS_IMPEDANCE:
    case QV_CAPS_COUPLING:
    case kCapsCouplingBits:
    case 0xA0000:
      return true;
    default:
      return false;
  }
}

}  // namespace

// AllowedRate and CheckChannels dereference the segment without testing it, so a system without
// one is turned away before the base class runs its checks.
QV_STATUS CSegmentRules::Validate(const Validation& run) const {
  return run.system.segment ? CFamilyRules::Validate(run) : QV_E_CAPS_ID;
}

// On an external clock, the first record that shares a mode bit with the configuration bounds the
// rate, so the order of the records matters when masks overlap. With no such record the rate comes
// back unchanged.
int64_t CSegmentRules::AllowedRate(const SystemView& system, const ConfigCopy& config) const {
  const SegmentTables& segment = *system.segment;
  const QVACQUISITIONCONFIG& a = config.acquisition;
  if (a.ExtClock) {
    for (const ExternalClockRange& clock : segment.clocks) {
      if (clock.modeMask & a.Mode) return std::clamp(a.SampleRate, clock.minimum, clock.maximum);
    }
    return a.SampleRate;
  }
  return NearestRate(std::span<const SampleRateRow>(segment.rates), a.Mode, a.SampleRate);
}

// A positive source is divided by the channel count, rounding up: with 4 channels, source 1 gives
// 4 / 4 = 1 and source 4 gives 7 / 4 = 1. Zero gives 0, and a negative source gives its magnitude,
// so -2 gives 2.
int64_t CSegmentRules::TriggerBoard(int32_t source, const SystemView& system) const {
  const int64_t channels = system.info.ChannelCount;
  return source > 0 ? (source + channels - 1) / channels : -int64_t{source};
}

QV_STATUS CSegmentRules::CheckTriggerSources(const Validation& run) const {
  // TriggerBoard divides by the channel count.
  if (run.system.info.ChannelCount == 0) return QV_E_INVALID_HANDLE;
  return CFamilyRules::CheckTriggerSources(run);
}

// The order within a row matters: the impedance selects the class of ranges to search, and the
// range sets the bound of the DC offset, so each is settled before the check that depends on it.
// The first fix that is refused ends the check with that field's error.
QV_STATUS CSegmentRules::CheckChannels(const Validation& run) const {
  const SegmentTables& segment = *run.system.segment;
  ConfigCopy& config = run.config;
  Step step(run.coerce);
  const uint32_t channels = run.system.info.ChannelCount;
  if (config.channelCount > channels && !step.Fix(config.channelCount, channels)) return QV_E_CHANNEL_COUNT;
  // A first word of -1 marks an absent filter record, so the number of records alone does not tell
  // whether there is a second filter.
  const bool secondFilter = segment.filters.size() > 1 && segment.filters[1].Words[0] != -1;
  for (QVCHANNELCONFIG& row : config.ListedChannels()) {
    if ((row.ChannelIndex == 0 || row.ChannelIndex > channels) && !step.Fix(row.ChannelIndex, 1)) {
      return QV_E_CHANNEL_INDEX;
    }
    // An empty table matches nothing, so the fix is then asked for with the row's own value
    // instead of reading a first entry that does not exist. The impedance check below does the
    // same.
    const auto& couplings = segment.couplings;
    if (std::none_of(couplings.begin(), couplings.end(), [&](const auto& c) { return c.Coupling == row.Coupling; }) &&
        !step.Fix(row.Coupling, couplings.empty() ? row.Coupling : couplings[0].Coupling)) {
      return QV_E_COUPLING;
    }
    const auto& impedances = segment.impedances;
    if (std::none_of(impedances.begin(), impedances.end(),
                     [&](const auto& i) { return i.Impedance == row.Impedance; }) &&
        !step.Fix(row.Impedance, impedances.empty() ? row.Impedance : impedances[0].Impedance)) {
      return QV_E_IMPEDANCE;
    }
    // Taken from the row after the impedance step, so a corrected impedance is matched against the
    // ranges of its own class.
    const uint32_t rangeClass = RangeClass(row.Impedance);
    const bool listed = std::any_of(segment.ranges.begin(), segment.ranges.end(), [&](const QVRANGE_ENTRY& range) {
      return (range.Flags & rangeClass) && range.InputRange == row.InputRange;
    });
    if (!listed && !step.Fix(row.InputRange, kDefaultRange)) return QV_E_GAIN;
    if (ChecksFilter() && row.Filter != 0 && !secondFilter && !step.Fix(row.Filter, 0)) return QV_E_FILTER;
    // With the default bound of half the range, a range of 2000 allows -1000 to 1000: an offset of
    // 1500 is to become 1000, and -1500 is to become -1000.
    const int64_t bound = OffsetBound(row.InputRange);
    if (row.DcOffset > bound && !step.Fix(row.DcOffset, bound)) return QV_E_DC_OFFSET;
    if (row.DcOffset < -bound && !step.Fix(row.DcOffset, -bound)) return QV_E_DC_OFFSET;
  }
  return step.Result();
}

QV_STATUS CSegmentRules::Capability(uint32_t kind, uint32_t subIndex, const SystemView& system,
                                    const ConfigCopy* config, CapsAnswer& answer) const {
  // Without a flag byte in the family's layout, 0xC0000 goes to the base class like any other kind
  // the segment does not answer.
  const bool filterTableKind = kind == 0xC0000 && layout_.filterTableFlag;
  if (!(FromSegment(kind) || filterTableKind)) {
    if (kind == QV_CAPS_ACQ_MODES && system.info.BoardCount == 0) return QV_E_INVALID_HANDLE;
    return CFamilyRules::Capability(kind, subIndex, system, config, answer);
  }
  if (!system.segment) return QV_E_CAPS_ID;
  const SegmentTables& segment = *system.segment;
  // Sub-index 0 is the external trigger input, in a family whose segment has rows for it.
  const bool externalInput = subIndex == 0 && layout_.extImpedances.rows != 0;
  switch (kind) {
    case QV_CAPS_SAMPLE_RATE: {
      uint32_t count = 0;
      for (const SampleRateRow& row : segment.rates) {
        if (config && !(row.modeMask & config->acquisition.Mode)) continue;
        QVSAMPLERATE_ENTRY entry;
        // Copies the leading bytes of the row, so SampleRateRow must begin with the layout of
        // QVSAMPLERATE_ENTRY.
        std::memcpy(&entry, &row, sizeof entry);
        answer.Add(entry);
        ++count;
      }
      // The status is the number of rates only without a configuration; with one it is success
      // even when no rate fits the mode.
      return config ? QV_STATUS_SUCCESS : static_cast<QV_STATUS>(count);
    }
    case QV_CAPS_INPUT_RANGE: {
      if (!config) {
        const bool external = subIndex == 0 && ExternalRangesWithoutConfiguration();
        return static_cast<QV_STATUS>(AddAll(external ? segment.extRanges : segment.ranges, answer));
      }
      if (subIndex == 0) return static_cast<QV_STATUS>(AddAll(segment.extRanges, answer));
      if (subIndex > config->channelCount) return QV_E_CHANNEL_INDEX;
      const QVCHANNELCONFIG* channel = config->Channel(subIndex);
      // The index lies within the count, but no row of the configuration names that channel: no
      // ranges, and no error.
      if (!channel) return 0;
      uint32_t count = 0;
      for (const QVRANGE_ENTRY& range : segment.ranges) {
        if (!(range.Flags & RangeClass(channel->Impedance))) continue;
        answer.Add(range);
        ++count;
      }
      return static_cast<QV_STATUS>(count);
    }
    case QV_CAPS_IMPEDANCE:
      if (externalInput) return static_cast<QV_STATUS>(AddAll(segment.extImpedances, answer));
      if (subIndex == 0) {
        // The external trigger input of a family without its own rows: 1 MOhm.
        answer.Add(QVIMPEDANCE_ENTRY{1'000'000, "1 MOhm", 0});
        return QV_STATUS_SUCCESS;
      }
      return static_cast<QV_STATUS>(AddAll(segment.impedances, answer));
    case QV_CAPS_COUPLING:
      // externalInput depends on the external impedance rows, for couplings too: a family without
      // those rows gets the channel couplings at sub-index 0.
      return static_cast<QV_STATUS>(AddAll(externalInput ? segment.extCouplings : segment.couplings, answer));
    case kCapsCouplingBits: {
      uint32_t bits = 0;
      // Folds the table into one mask: couplings 1 and 2 give 3, and an empty table gives 0.
      for (const QVCOUPLING_ENTRY& coupling : segment.couplings) bits |= coupling.Coupling;
      answer.Add(bits);
      return QV_STATUS_SUCCESS;
    }
    case 0xA0000: {
      const auto& filters = segment.filters;
      if (filters.empty()) return QV_E_INVALID_REQUEST;
      answer.Add(filters[0]);
      // The second record is left out only when both are absent. If just one of them begins with
      // -1, both are added, so the caller can still tell them apart by position.
      if (filters.size() > 1 && !(filters[0].Words[0] == -1 && filters[1].Words[0] == -1)) answer.Add(filters[1]);
      return QV_STATUS_SUCCESS;
    }
    default:  // 0xC0000 from the segment's flag
      return segment.filterTable ? QV_STATUS_SUCCESS : QV_E_INVALID_FUNCTION;
  }
}

}  // namespace qv::hwlib
