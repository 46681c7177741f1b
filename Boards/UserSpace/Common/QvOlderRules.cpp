// The validation and capability answers of COlderRules: the Gorse boards' rules over a family's
// tables.
#include "QvOlderRules.h"

#include <algorithm>

namespace qv::hwlib {
namespace {

// Direct-input channels: DC with the coupling flag, 50 Ohm.
constexpr uint32_t kDirectCoupling = kDc | QV_RANGE_COUPLING_FLAG;

// The base rules read no table of their own: the older rules answer from OlderTables.
const CapabilityTables kNoTables{};

// The range class of a channel row: 0x2 for 50 Ohm, else 0x1.
uint32_t RangeClass(const QVCHANNELCONFIG& row) { return row.Impedance == 50 ? QV_RANGE_50OHM : QV_RANGE_1MOHM; }

}  // namespace

// A zero filter or mode matches every row; a nonzero one needs at least one bit in common with the
// row. The chosen rows are copies in table order, so callers can take a span over the result for
// as long as they keep the vector.
std::vector<SampleRateRow> RateRows(std::span<const SampleRateRow> rows, uint32_t filter, uint32_t mode) {
  std::vector<SampleRateRow> chosen;
  for (const SampleRateRow& row : rows) {
    if ((filter == 0 || (row.filter & filter)) && (mode == 0 || (row.modeMask & mode))) chosen.push_back(row);
  }
  return chosen;
}

COlderRules::COlderRules(const OlderTables& tables) : CFamilyRules(kNoTables), older_(tables) {}

uint32_t COlderRules::ModeMask(const SystemView&) const { return older_.modeMask; }

// Needs both the option bit of the system and a family table of direct-input ranges; a family
// whose table is empty treats every system as an ordinary one.
bool COlderRules::DirectInput(const SystemView& system) const {
  return !older_.directInputRanges.empty() && (system.info.AddonOptions & kOlderDirectInput);
}

// Zero means that no row is filtered out, which is how RateRows and ClockLimits read it. A family
// with a filter table gives a board type missing from it the otherBoards filter.
uint32_t COlderRules::BoardFilter(const SystemView& system) const {
  if (older_.boardFilters.empty()) return 0;
  for (const BoardTypeFilter& entry : older_.boardFilters) {
    if (entry.boardType == system.info.BoardType) return entry.filter;
  }
  return older_.otherBoards;
}

// Capability adds no sample rates when this is empty. Here it always holds a value, and a filter
// of 0 means every board's rates, not none.
std::optional<uint32_t> COlderRules::CapsFilter(const SystemView& system) const { return BoardFilter(system); }

// The pair holds the maximum first and the minimum second. The first row that fits the board and
// shares a mode bit wins, so table order matters; unlike in RateRows, a mode of 0 matches nothing.
std::optional<std::pair<int64_t, int64_t>> COlderRules::ClockLimits(const SystemView& system, uint32_t mode) const {
  const uint32_t filter = BoardFilter(system);
  for (const OlderClockRange& range : older_.externalClock) {
    const bool board = range.filter == 0 || filter == 0 || (range.filter & filter);
    if (board && (range.modeMask & mode)) return std::pair{range.maximum, range.minimum};
  }
  return std::nullopt;
}

int64_t COlderRules::AllowedRate(const SystemView& system, const ConfigCopy& config) const {
  const QVACQUISITIONCONFIG& a = config.acquisition;
  if (a.ExtClock) {
    const auto limits = ClockLimits(system, a.Mode);
    // The pair is swapped because clamp wants the lower bound first: with limits {100, 10} a rate
    // of 5 becomes 10. Without a matching clock row the rate passes unchanged.
    return limits ? std::clamp(a.SampleRate, limits->second, limits->first) : a.SampleRate;
  }
  // Filtered by board only (mode 0 keeps every row), since NearestRate is given the mode itself.
  const auto rows = RateRows(older_.sampleRates, BoardFilter(system), 0);
  return NearestRate(std::span<const SampleRateRow>(rows), a.Mode, a.SampleRate);
}

// Adds no limits of its own. CheckAcquisition calls it before the driver is asked for the
// geometry, and a status other than success left through the pointer becomes its result once the
// geometry checks pass.
void COlderRules::CheckModeLimits(const Validation&, Step&, QV_STATUS*) const {}

// The acquisition comes first because the later checks read its mode, for example for
// single-channel operation. Anything but plain success there, a coercion included, ends the run at
// once, while coerced triggers or sources let the run continue and are reported at the end.
QV_STATUS COlderRules::Validate(const Validation& run) const {
  const QV_STATUS acquisition = CheckAcquisition(run);
  if (acquisition != QV_STATUS_SUCCESS) return acquisition;
  const QV_STATUS triggers = CheckTriggers(run);
  if (triggers < 0) return triggers;
  const QV_STATUS sources = CheckTriggerSources(run);
  if (sources < 0) return sources;
  const QV_STATUS channels = CheckChannels(run);
  if (channels != QV_STATUS_SUCCESS) return channels;
  return triggers == QV_STATUS_COERCED || sources == QV_STATUS_COERCED ? QV_STATUS_COERCED : QV_STATUS_SUCCESS;
}

QV_STATUS COlderRules::CheckAcquisition(const Validation& run) const {
  QVACQUISITIONCONFIG& a = run.config.acquisition;
  Step step(run.coerce);
  const uint32_t mask = older_.modeMask;
  // Each check has this form: a wrong value is an error only if Fix does not replace it. Here the
  // bits outside the mask are dropped, so with mask 0x3 a mode of 0x5 becomes 0x1.
  if ((a.Mode & ~mask) && !step.Fix(a.Mode, a.Mode & mask)) return QV_E_ACQUISITION_MODE;
  // The mode bits under ruleMask must together equal one allowed value, and 0 never counts as
  // allowed. With ruleMask 0x3 and allowed values 1 and 2, a mode of 0x3 fails and the whole mode
  // is replaced by coerceMode. With ruleNeedsMaskBit set, a mode without a bit of the mask skips
  // the rule.
  const uint32_t ruled = a.Mode & older_.ruleMask;
  const bool held = !older_.ruleNeedsMaskBit || (a.Mode & mask);
  const bool allowed = std::find(std::begin(older_.allowed), std::end(older_.allowed), ruled) != std::end(older_.allowed) &&
                       ruled != 0;
  if (held && !allowed && !step.Fix(a.Mode, older_.coerceMode)) return QV_E_ACQUISITION_MODE;
  if (a.ExtClock && !(run.system.info.AddonOptions & kOlderExternalClock) && !step.Fix(a.ExtClock, 0)) {
    return QV_E_NO_EXT_CLOCK;
  }
  // Must follow the mode and external-clock corrections, as AllowedRate reads both.
  const int64_t rate = AllowedRate(run.system, run.config);
  if (a.SampleRate != rate && !step.Fix(a.SampleRate, rate)) return QV_E_SAMPLE_RATE;
  // Settled before the geometry request, so the driver is not asked about zero segments.
  if (a.SegmentCount == 0 && !step.Fix(a.SegmentCount, 1)) return QV_E_SEGMENT_COUNT;
  QV_STATUS pending = QV_STATUS_SUCCESS;
  CheckModeLimits(run, step, &pending);

  // The driver adjusts the geometry; a request that fails ends the validation with its status
  // rather than comparing against zeros.
  if (!run.geometry) return QV_E_MISC;
  QVDRV_CONFIG_CHECK_OUT geometry{};
  const QV_STATUS asked = run.geometry(a, &geometry);
  if (asked != QV_STATUS_SUCCESS) return asked;
  // Depth and segment size must equal the driver's answer, while the segment count is only limited
  // from above.
  if (a.Depth != geometry.Depth && !step.Fix(a.Depth, geometry.Depth)) return QV_E_TRIGGER_DEPTH;
  if (a.SegmentSize != geometry.SegmentSize && !step.Fix(a.SegmentSize, geometry.SegmentSize)) {
    return QV_E_SEGMENT_SIZE;
  }
  if (a.SegmentCount > geometry.MaxSegmentCount && !step.Fix(a.SegmentCount, geometry.MaxSegmentCount)) {
    return QV_E_MULREC;
  }
  return pending != QV_STATUS_SUCCESS ? pending : step.Result();
}

// Gives the range of trigger sources: positive ones are channels, negative ones external inputs.
// With 2 boards and 4 channels the range is -1 to 2 below the engine threshold and -2 to 4 from it
// upwards. No boards gives 0 channels instead of a division by zero, and widening before the
// negation keeps the unsigned count from wrapping.
COlderRules::SourceLimits COlderRules::Limits(const SystemView& system) const {
  const QVSYSTEMINFO& info = system.info;
  if (info.TriggerEngineCount < older_.engineThreshold) {
    return {info.BoardCount ? int64_t{info.ChannelCount} / info.BoardCount : 0, -1};
  }
  return {info.ChannelCount, -int64_t{info.BoardCount}};
}

QV_STATUS COlderRules::CheckTriggers(const Validation& run) const {
  ConfigCopy& config = run.config;
  Step step(run.coerce);
  const uint32_t engines = run.system.info.TriggerEngineCount;
  const int64_t boards = run.system.info.BoardCount;
  // The count is limited before the rows are listed, so rows beyond the engine count are not
  // examined.
  if (config.triggerCount > engines && !step.Fix(config.triggerCount, engines)) return QV_E_TRIGGER_COUNT;
  const SourceLimits limits = Limits(run.system);
  const auto within = [&](int64_t source) { return source <= limits.highestChannel && source >= limits.lowestExternal; };
  const auto rows = Listed(config.triggers, config.triggerCount);
  // Taken before the loop changes any source, so that the replacement below depends on what the
  // caller passed. With plainSources only the lower bound counts here.
  const bool validExists = std::any_of(rows.begin(), rows.end(), [&](const QVTRIGGERCONFIG& row) {
    return row.Source != 0 && (older_.plainSources ? row.Source >= -boards : within(row.Source));
  });
  for (QVTRIGGERCONFIG& row : rows) {
    if ((row.TriggerIndex == 0 || row.TriggerIndex > engines) && !step.Fix(row.TriggerIndex, 1)) {
      return QV_E_TRIGGER_INDEX;
    }
    if (row.Condition > 1 && !step.Fix(row.Condition, 1)) return QV_E_TRIGGER_CONDITION;
    if ((row.Level > 100 || row.Level < -100) && !step.Fix(row.Level, 0)) return QV_E_TRIGGER_LEVEL;
    // A source out of range is switched off (0), except that the row of trigger 1 gets channel 1
    // when no row was valid. With 4 channels in range, sources 9 and 9 on triggers 1 and 2 become
    // 1 and 0.
    if (!within(row.Source) && !step.Fix(row.Source, !validExists && row.TriggerIndex == 1 ? 1 : 0)) {
      return QV_E_TRIGGER_SOURCE;
    }
    // Coupling and range belong to the external input, so rows that are off or use a channel skip
    // both checks.
    if (row.Source >= 0) continue;
    if (row.ExtCoupling != 1 && row.ExtCoupling != 2 && !step.Fix(row.ExtCoupling, kDc)) return QV_E_COUPLING;
    if (row.ExtRange != 2000 && row.ExtRange != 10000 && !step.Fix(row.ExtRange, kDefaultRange)) return QV_E_GAIN;
  }
  return step.Result();
}

// A second pass over the sources, after CheckTriggers has limited the row count and the single
// sources. It adds the rules that depend on the acquisition mode and on how many rows share a
// board.
QV_STATUS COlderRules::CheckTriggerSources(const Validation& run) const {
  ConfigCopy& config = run.config;
  const QVSYSTEMINFO& info = run.system.info;
  if (info.BoardCount == 0) return QV_E_INVALID_HANDLE;
  Step step(run.coerce);
  const int64_t boards = info.BoardCount;
  const int64_t channels = info.ChannelCount;
  const SourceLimits limits = Limits(run.system);
  const bool single = !older_.plainSources && (config.acquisition.Mode & kSingleChannel);
  // In single-channel mode the even channels cannot be trigger sources: of 4 channels, 1 and 3
  // remain. Families with plainSources skip this rule.
  const auto evenInSingle = [&](int64_t source) {
    return single && source > 0 && source <= limits.highestChannel && source % 2 == 0;
  };
  const auto rows = Listed(config.triggers, config.triggerCount);
  bool validExists = std::any_of(rows.begin(), rows.end(), [&](const QVTRIGGERCONFIG& row) {
    const int64_t s = row.Source;
    if (s == 0) return false;
    if (older_.plainSources) return s >= -boards;
    return s > 0 ? s <= limits.highestChannel && !evenInSingle(s) : s >= -boards;
  });
  bool invalid = false;
  for (QVTRIGGERCONFIG& row : rows) {
    if (row.Source == 0) continue;
    // After the first invalid row every later enabled row is handled as invalid.
    invalid = invalid || row.Source > channels || row.Source < -boards || evenInSingle(row.Source);
    if (!invalid) continue;
    // Only the first replaced row can get channel 1, and only if no row was valid; setting
    // validExists makes the others 0. In single-channel mode, sources 2 and 4 become 1 and 0.
    if (!step.Fix(row.Source, validExists ? 0 : 1)) return QV_E_TRIGGER_SOURCE;
    validExists = true;
  }
  if (info.TriggerEngineCount < older_.engineThreshold) return step.Result();

  // Each board has as many trigger engines as it may hold sources; a later row beyond them is
  // switched off (which is not by itself a coercion of the result).
  const auto board = [&](int32_t source) -> int64_t {
    // Channels belong to boards in pairs: 1 and 2 to board 1, 3 and 4 to board 2. An external
    // source -2 is on board 2 as well, so it competes with channels 3 and 4. With plainSources the
    // magnitude is used directly.
    if (older_.plainSources || source < 0) return std::abs(int64_t{source});
    return (int64_t{source} + 1) / 2;
  };
  for (size_t i = 0; i < rows.size(); ++i) {
    if (rows[i].Source == 0) continue;
    // Row i counts as the first source of its board. With sourcesPerBoard 2, sources 1, 2 and -1
    // are all on board 1, so the third is refused, or set to 0 in coerce mode; rows at 0 are
    // skipped from then on.
    uint32_t count = 1;
    for (size_t j = i + 1; j < rows.size(); ++j) {
      if (rows[j].Source == 0 || board(rows[j].Source) != board(rows[i].Source)) continue;
      if (++count <= older_.sourcesPerBoard) continue;
      if (!run.coerce) return QV_E_NO_FREE_ENGINE;
      rows[j].Source = 0;
    }
  }
  return step.Result();
}

// Compares whole values, so a coupling with further flag bits is refused, whereas the direct-input
// branch of CheckChannels tests only the DC bit.
bool COlderRules::CouplingAllowed(uint32_t coupling, size_t, const SystemView&) const {
  return coupling == 1 || coupling == 2;
}

QV_STATUS COlderRules::CheckChannels(const Validation& run) const {
  ConfigCopy& config = run.config;
  Step step(run.coerce);
  const uint32_t channels = run.system.info.ChannelCount;
  if (config.channelCount > channels && !step.Fix(config.channelCount, channels)) return QV_E_CHANNEL_COUNT;
  const bool direct = DirectInput(run.system);
  const bool single = config.acquisition.Mode & kSingleChannel;
  const auto rows = Listed(config.channels, config.channelCount);
  for (size_t i = 0; i < rows.size(); ++i) {
    QVCHANNELCONFIG& row = rows[i];
    if ((row.ChannelIndex == 0 || row.ChannelIndex > channels) && !step.Fix(row.ChannelIndex, 1)) {
      return QV_E_CHANNEL_INDEX;
    }
    if (direct) {
      // DC without the flag passes as it is; the flag is added only when the coupling is replaced.
      if (!(row.Coupling & kDc) && !step.Fix(row.Coupling, kDirectCoupling)) return QV_E_COUPLING;
      if (row.Impedance != 50 && !step.Fix(row.Impedance, 50)) return QV_E_IMPEDANCE;
      // The range follows the mode; it is set, never checked.
      if (run.coerce) step.Fix(row.InputRange, single ? 1000 : 500);
    } else {
      if (!CouplingAllowed(row.Coupling, i, run.system) && !step.Fix(row.Coupling, kDc)) return QV_E_COUPLING;
      if (row.Impedance != kOneMegohm && row.Impedance != 50 && !step.Fix(row.Impedance, kOneMegohm)) {
        return QV_E_IMPEDANCE;
      }
      // Read after the impedance has been settled, because the impedance selects which ranges are
      // valid. A range listed only for the external trigger input does not count for a channel.
      const uint32_t wanted = RangeClass(row);
      const bool listed = std::any_of(older_.ranges.begin(), older_.ranges.end(), [&](const OlderRange& range) {
        const QVRANGE_ENTRY& e = range.entry;
        return !(e.Flags & QV_RANGE_EXT_TRIGGER) && (e.Flags & wanted) && e.InputRange == row.InputRange;
      });
      if (!listed && !step.Fix(row.InputRange, kDefaultRange)) return QV_E_GAIN;
    }
    if (!older_.dcOffsetCheck) continue;
    // The offset may reach half the range either way, so this follows the range correction: at
    // range 1000 an offset of 700 becomes 500. The signed 64-bit type makes -half a true negative
    // number.
    const int64_t half = row.InputRange / 2;
    if (row.DcOffset > half && !step.Fix(row.DcOffset, half)) return QV_E_DC_OFFSET;
    if (row.DcOffset < -half && !step.Fix(row.DcOffset, -half)) return QV_E_DC_OFFSET;
  }
  return step.Result();
}

// ---- capabilities ----

uint32_t COlderRules::CouplingBits(const SystemView&) const { return older_.couplingBits; }

// Zero turns off the board test in RangeCapability, so every row is offered whatever its
// boardMask.
uint32_t COlderRules::RangeBoardMask(const SystemView&) const { return 0; }

// Returns the number of ranges added. Without a configuration that is the whole table; with one,
// subIndex 0 asks for the external trigger input and 1 upwards for a channel. Direct-input systems
// ignore subIndex.
QV_STATUS COlderRules::RangeCapability(uint32_t subIndex, const SystemView& system, const ConfigCopy* config,
                                       CapsAnswer& answer) const {
  uint32_t count = 0;
  const auto add = [&](const OlderRange& range) {
    answer.Add(range.entry);
    ++count;
  };
  if (DirectInput(system)) {
    if (!config) {
      std::for_each(older_.directInputRanges.begin(), older_.directInputRanges.end(), add);
      return static_cast<QV_STATUS>(count);
    }
    // One range, that of the mode: full scale 1,000 mV in single-channel mode, else 500 mV.
    const uint32_t range = config->acquisition.Mode & kSingleChannel ? 1000 : 500;
    for (const OlderRange& row : older_.directInputRanges) {
      if (row.entry.InputRange == range) add(row);
    }
    return static_cast<QV_STATUS>(count);
  }
  if (!config) {
    std::for_each(older_.ranges.begin(), older_.ranges.end(), add);
    return static_cast<QV_STATUS>(count);
  }
  if (subIndex == 0) {
    for (const OlderRange& row : older_.ranges) {
      if ((row.entry.Flags & QV_RANGE_EXT_TRIGGER) && (row.entry.Flags & QV_RANGE_1MOHM)) add(row);
    }
    return static_cast<QV_STATUS>(count);
  }
  if (subIndex > config->channelCount) return QV_E_CHANNEL_INDEX;
  const QVCHANNELCONFIG* channel = config->Channel(subIndex);
  // A channel without a row in the configuration gets class 0, which matches no flags, so the
  // answer is an empty list with a count of 0 and not an error.
  const uint32_t wanted = channel ? RangeClass(*channel) : 0;
  const uint32_t boardMask = RangeBoardMask(system);
  for (const OlderRange& row : older_.ranges) {
    if ((row.entry.Flags & QV_RANGE_EXT_TRIGGER) || !(row.entry.Flags & wanted)) continue;
    if (boardMask && !(row.boardMask & boardMask)) continue;
    add(row);
  }
  return static_cast<QV_STATUS>(count);
}

QV_STATUS COlderRules::Capability(uint32_t kind, uint32_t subIndex, const SystemView& system,
                                  const ConfigCopy* config, CapsAnswer& answer) const {
  // A list of one entry when the system is direct-input (the first entry of that value), else all.
  const auto list = [&](const auto& entries, uint32_t directValue, auto value) {
    const bool direct = DirectInput(system);
    for (const auto& entry : entries) {
      if (!direct || value(entry) == directValue) answer.Add(entry);
    }
    // Keeps the size at that of the full list even when a direct-input system added a single
    // entry.
    answer.AtLeast(entries.size() * sizeof(entries[0]));
    return QV_STATUS_SUCCESS;
  };
  switch (kind) {
    case QV_CAPS_SAMPLE_RATE: {
      const auto filter = CapsFilter(system);
      if (!filter) return QV_STATUS_SUCCESS;
      // Without a configuration the mode is 0, which selects the rates of every mode.
      const auto rows = RateRows(older_.sampleRates, *filter, config ? config->acquisition.Mode : 0);
      for (const SampleRateRow& row : rows) {
        QVSAMPLERATE_ENTRY entry;
        // Copies the leading bytes of the row, so SampleRateRow must begin with the layout of
        // QVSAMPLERATE_ENTRY; its filter fields stay out of the answer.
        std::memcpy(&entry, &row, sizeof entry);
        answer.Add(entry);
      }
      // The row count is returned only for a given configuration; without one the result is plain
      // success.
      return config ? static_cast<QV_STATUS>(rows.size()) : QV_STATUS_SUCCESS;
    }
    case QV_CAPS_INPUT_RANGE:
      return RangeCapability(subIndex, system, config, answer);
    case QV_CAPS_IMPEDANCE:
      return list(older_.impedances, 50u, [](const QVIMPEDANCE_ENTRY& e) { return e.Impedance; });
    case QV_CAPS_COUPLING: {
      // The size asked stays that of every entry only for impedances.
      const QV_STATUS listed = list(older_.couplings, kDc, [](const QVCOUPLING_ENTRY& e) { return e.Coupling; });
      // Must come after list, which has just raised the size to that of all entries.
      answer.AtLeast(0);
      return listed;
    }
    case QV_CAPS_ACQ_MODES:
      answer.Add(ModeMask(system));
      return QV_STATUS_SUCCESS;
    case kCapsCouplingBits:
      answer.Add(CouplingBits(system));
      return QV_STATUS_SUCCESS;
    case QV_CAPS_TRIGGER_SOURCES:
      return CFamilyRules::Capability(kind, subIndex, system, config, answer);
    default:
      break;
  }
  // Reached only for kinds the switch does not handle, so a table word cannot override a case
  // above. A kind missing from the table gives the family's own unknownCaps status, and an entry
  // not marked written succeeds without adding bytes.
  const auto constant = std::find_if(older_.words.begin(), older_.words.end(),
                                     [&](const CapsWord& entry) { return entry.kind == kind; });
  if (constant == older_.words.end()) return older_.unknownCaps;
  if (constant->written) answer.Add(constant->value);
  return QV_STATUS_SUCCESS;
}

}  // namespace qv::hwlib
