// Validation (check mode) and coercion of a whole configuration against a virtual system.
#include <algorithm>
#include <bit>

#include "QvDemoSystem.h"

namespace qv::demo {
namespace {

// Exactly one of the channel-mode bits 8, 4, 2, 1 is set in mask.
bool SingleModeBit(uint32_t mask) { return std::popcount(mask & 0xFu) == 1; }

// One validation pass: in check mode the first violation ends it; in coerce mode every invalid
// field is replaced and the pass reports that something changed.
class Validation {
 public:
  explicit Validation(bool coerce) : coerce_(coerce) {}

  // A violation: false when the pass must stop (check mode); otherwise the field is set.
  template <class T, class V>
  bool Fail(QV_STATUS code, T& field, V coerced) {
    // Check mode leaves the field untouched and keeps the code; the caller then returns Result(),
    // which reports it.
    if (!coerce_) {
      status_ = code;
      return false;
    }
    // The cast fits bounds computed in a wider type, such as the int64_t segment limit, to the
    // field's own type.
    field = static_cast<T>(coerced);
    changed_ = true;
    return true;
  }
  // A violation that coercion cannot mend: the result of the pass.
  QV_STATUS Refuse(QV_STATUS code) {
    // The mode plays no part here: a coercing pass ends with this code too, and fields it has
    // already replaced stay replaced in the caller's configuration.
    status_ = code;
    return code;
  }
  bool coerce() const { return coerce_; }
  void MarkChanged() { changed_ = true; }
  QV_STATUS Result() const {
    // An error outranks a change. In coerce mode only Refuse() sets status_, so a pass that mended
    // everything reports QV_STATUS_COERCED.
    if (status_ != QV_STATUS_SUCCESS) return status_;
    return changed_ ? QV_STATUS_COERCED : QV_STATUS_SUCCESS;
  }

 private:
  bool coerce_;
  bool changed_ = false;
  QV_STATUS status_ = QV_STATUS_SUCCESS;
};

}  // namespace

// Picks the rate in two stages. A one-entry table dictates the rate, an internal clock snaps to
// the nearest listed rate for the mode, and an external clock is only clamped to a span. The
// outcome is then lowered to 100 MS/s for certain rates if a channel has the coupling flag.
// Validate() treats any difference from the request as a violation.
int64_t VirtualSystem::CoercedSampleRate(int64_t rate, uint32_t modeBit, bool externalClock,
                                         const QVCHANNELCONFIG_ARRAY& channels) const {
  std::vector<int64_t> rates;  // largest first, those that support the mode
  for (const SampleRateEntry& entry : sampleRates_) {
    if (entry.modeMask & modeBit) rates.push_back(entry.rate.SampleRate);
  }
  int64_t result = rate;
  // The single entry wins whatever the clock source and the entry's own mode mask, so the filtered
  // list is not consulted.
  if (sampleRates_.size() == 1) {
    result = sampleRates_.front().rate.SampleRate;
  } else if (!externalClock) {
    // Requests at or beyond either end take that end: with 100, 50 and 10 MS/s listed, 500 MS/s
    // becomes 100 and 5 MS/s becomes 10.
    if (rates.size() == 1 || (!rates.empty() && rate >= rates.front())) {
      result = rates.front();
    } else if (!rates.empty() && rate <= rates.back()) {
      result = rates.back();
    } else {
      // Looks for the two neighbours that enclose the request. Between 100 and 50 MS/s, a request
      // of 70 is 30 from the upper and 20 from the lower, so it becomes 50. If no rate supports
      // the mode, the loop does not run and the request comes back unchanged.
      for (size_t i = 1; i < rates.size(); ++i) {
        const int64_t higher = rates[i - 1];
        const int64_t lower = rates[i];
        if (rate <= higher && rate >= lower) {
          // The nearer neighbour; the higher one on a tie.
          result = (higher - rate) <= (rate - lower) ? higher : lower;
          break;
        }
      }
    }
  } else {
    struct Clamp {
      int64_t lo, hi;
    };
    auto clamp = [&](Clamp c) { result = std::clamp(rate, c.lo, c.hi); };
    // Values inside the span are kept as they are, without snapping to the table. At 12 bits the
    // upper bound depends on the mode: 420 MHz for mode bit 1, 210 MHz for the others. The default
    // case takes its bounds from the table, whose largest-first order puts the lower bound in
    // back().
    switch (sampleBits_) {
      case 8: clamp({10'000'000, 1'000'000'000}); break;
      case 12: clamp({40'000'000, modeBit == 1 ? 420'000'000 : 210'000'000}); break;
      case 16: clamp({2000, 20'000'000}); break;
      default:
        if (!rates.empty()) result = std::clamp(rate, rates.back(), rates.front());
        break;
    }
  }
  // Tested on the coerced result, not the request, so a rate that has just been snapped to 200
  // MS/s is limited as well.
  const bool limitedRate = result == 200'000'000 || result == 160'000'000 ||
                           (externalClock && result > 100'000'000);
  if (limitedRate) {
    for (uint32_t i = 0; i < channels.Count; ++i) {
      if ((&channels.Channels[0] + i)->Coupling & QV_RANGE_COUPLING_FLAG) return 100'000'000;
    }
  }
  return result;
}

// Sections run in a fixed order because later checks read fields that earlier ones may have
// replaced: the mode sets the memory share, the share bounds the segment size, and the segment
// size bounds the count and the depth.
QV_STATUS VirtualSystem::Validate(uint32_t id, uint32_t coerce, QVSYSTEMCONFIG* config) const {
  // Must come first, since the parts of the configuration are dereferenced right below.
  QV_STATUS status = CheckParamStructure(id, config, true);
  if (status != QV_STATUS_SUCCESS) return status;
  if (id != QV_PARAM_SYSTEM_CONFIG) return QV_E_PARAMETER_ID;

  Validation v(coerce != 0);
  QVACQUISITIONCONFIG& acq = *config->Acquisition;
  QVCHANNELCONFIG_ARRAY& channels = *config->Channels;
  QVTRIGGERCONFIG_ARRAY& triggers = *config->Triggers;

  // Acquisition.
  const uint32_t valid = ValidModeMask();
  const uint32_t chosen = acq.Mode & valid;
  // Coercion keeps the requested channel mode if it is valid and drops stray bits: with only mode
  // 1 valid, 0x21 becomes 1. Mode 2 leaves nothing of the request there, so the highest valid mode
  // is used.
  if ((acq.Mode & 0xFFFF) == 0 || (acq.Mode & ~valid) != 0 || !SingleModeBit(chosen)) {
    // Without a valid mode there is nothing to coerce to, and a zero mode would divide by zero
    // below.
    if (valid == 0) return v.Refuse(QV_E_ACQUISITION_MODE);
    if (!v.Fail(QV_E_ACQUISITION_MODE, acq.Mode, SingleModeBit(chosen) ? chosen : HighestModeBit(valid))) {
      return v.Result();
    }
  }
  const int64_t perMode = info_.MaxMemory / (acq.Mode & 0xFFFF);
  const uint32_t modeBit = acq.Mode & 0xF;
  const int64_t rate = CoercedSampleRate(acq.SampleRate, modeBit, acq.ExtClock != 0, channels);
  if (rate != acq.SampleRate && !v.Fail(QV_E_SAMPLE_RATE, acq.SampleRate, rate)) return v.Result();
  if (acq.SegmentCount == 0 && !v.Fail(QV_E_SEGMENT_COUNT, acq.SegmentCount, 1)) return v.Result();
  if (acq.TriggerHoldoff < 0 && !v.Fail(QV_E_TRIGGER_HOLDOFF, acq.TriggerHoldoff, 0)) return v.Result();

  // Alignment rounds down before the range check, so a segment size of 10001 becomes 10000 in mode
  // 1, while a size of 3 first becomes 0 and is then raised to 8.
  const int64_t align = (acq.Mode & 0x2) ? 2 : 4;
  if (acq.SegmentSize % align != 0 &&
      !v.Fail(QV_E_SEGMENT_SIZE, acq.SegmentSize, acq.SegmentSize - acq.SegmentSize % align)) {
    return v.Result();
  }
  if ((acq.SegmentSize < 8 || acq.SegmentSize > perMode) &&
      !v.Fail(QV_E_SEGMENT_SIZE, acq.SegmentSize, acq.SegmentSize < 8 ? 8 : perMode)) {
    return v.Result();
  }
  // Uses the segment size as already coerced: a share of 1,000,000 samples holds at most 100
  // segments of 10,000.
  const int64_t maxSegments =
      std::min<int64_t>(kMaxSegments, acq.SegmentSize > 0 ? perMode / acq.SegmentSize : 0);
  if (acq.SegmentCount > maxSegments && !v.Fail(QV_E_SEGMENT_COUNT, acq.SegmentCount, maxSegments)) {
    return v.Result();
  }
  if (acq.Depth % align != 0 &&
      !v.Fail(QV_E_TRIGGER_DEPTH, acq.Depth, acq.Depth - acq.Depth % align)) {
    return v.Result();
  }
  if ((acq.Depth < 8 || acq.Depth > acq.SegmentSize) &&
      !v.Fail(QV_E_DEPTH_GT_SEGMENT, acq.Depth, acq.Depth < 8 ? 8 : acq.SegmentSize)) {
    return v.Result();
  }
  if (acq.TriggerDelay < 0 && !v.Fail(QV_E_TRIGGER_DELAY, acq.TriggerDelay, 0)) return v.Result();
  if (acq.Flag > 1) return v.Refuse(QV_E_MISC);

  // Enabled triggers: at most the trigger engines of one board.
  const uint32_t engines = info_.TriggerEngineCount;
  // Four engines on two boards allow two enabled triggers; a board count of 0 is taken as 1.
  const uint32_t perBoard = engines / std::max(info_.BoardCount, 1u);
  auto trigger = [&triggers](uint32_t i) -> QVTRIGGERCONFIG& { return *(&triggers.Triggers[0] + i); };
  uint32_t enabled = 0;
  // Counts the external source -1 as enabled too, and runs before the trigger count is cut, so
  // surplus rows are included.
  for (uint32_t i = 0; i < triggers.Count; ++i) enabled += trigger(i).Source != 0;
  if (enabled > perBoard) {
    // Coercion disables every trigger instead of choosing which to keep. These writes bypass
    // Fail(), hence the explicit MarkChanged().
    if (!v.coerce()) return v.Refuse(QV_E_TOO_MANY_ENGINES);
    for (uint32_t i = 0; i < triggers.Count; ++i) trigger(i).Source = 0;
    v.MarkChanged();
  }

  // Triggers.
  if (triggers.Count > engines && !v.Fail(QV_E_TRIGGER_COUNT, triggers.Count, engines)) {
    return v.Result();
  }
  const uint32_t systemChannels = channelCount();
  // Spacing of the channels that may trigger: four channels in mode 2 give a step of 2, so sources
  // 1 and 3 pass. The outer maximum keeps the modulo below from dividing by zero.
  const uint32_t step = std::max(systemChannels / std::max(acq.Mode & 0xF, 1u), 1u);
  auto validSource = [&](int32_t source) {
    if (source == 0 || source == -1) return true;
    return source >= 1 && static_cast<uint32_t>(source) <= systemChannels &&
           (static_cast<uint32_t>(source) - 1) % step == 0;
  };
  for (uint32_t i = 0; i < triggers.Count; ++i) {
    QVTRIGGERCONFIG& t = trigger(i);
    if ((t.TriggerIndex == 0 || t.TriggerIndex > engines) &&
        !v.Fail(QV_E_TRIGGER_INDEX, t.TriggerIndex, 1)) {
      return v.Result();
    }
    if (t.Condition > 2 && !v.Fail(QV_E_TRIGGER_CONDITION, t.Condition, 1)) return v.Result();
    if ((t.Level < -100 || t.Level > 100) && !v.Fail(QV_E_TRIGGER_LEVEL, t.Level, 0)) return v.Result();
    if (!validSource(t.Source) && !v.Fail(QV_E_TRIGGER_SOURCE, t.Source, 1)) return v.Result();
    // The external settings matter only for this source; with another one they are left unchecked.
    if (t.Source == -1) {
      if (t.ExtCoupling != 1 && t.ExtCoupling != 2 && !v.Fail(QV_E_COUPLING, t.ExtCoupling, 1)) {
        return v.Result();
      }
      if (t.ExtRange != 2000 && t.ExtRange != kExternalRangeMv &&
          !v.Fail(QV_E_GAIN, t.ExtRange, 2000)) {
        return v.Result();
      }
    }
  }

  // Channels.
  if (channels.Count > systemChannels && !v.Fail(QV_E_CHANNEL_COUNT, channels.Count, systemChannels)) {
    return v.Result();
  }
  uint32_t couplingMask = 0;
  for (const QVRANGE_ENTRY& r : inputRanges_) {
    if (!(r.Flags & QV_RANGE_EXT_TRIGGER)) couplingMask |= r.Flags;
  }
  for (uint32_t i = 0; i < channels.Count; ++i) {
    QVCHANNELCONFIG& c = *(&channels.Channels[0] + i);
    if ((c.ChannelIndex == 0 || c.ChannelIndex > systemChannels) &&
        !v.Fail(QV_E_CHANNEL_INDEX, c.ChannelIndex, 1)) {
      return v.Result();
    }
    if ((c.Coupling & ~couplingMask) != 0 && !v.Fail(QV_E_COUPLING, c.Coupling, 1)) return v.Result();
    if (c.Impedance != 1000000 && c.Impedance != 50 && !v.Fail(QV_E_IMPEDANCE, c.Impedance, 1000000)) {
      return v.Result();
    }
    // The impedance is 50 or 1000000 by now, so the range is judged against the coerced impedance.
    const uint32_t impedanceFlag = c.Impedance == 50 ? QV_RANGE_50OHM : QV_RANGE_1MOHM;
    auto usable = [impedanceFlag](const QVRANGE_ENTRY& r) {
      return !(r.Flags & QV_RANGE_EXT_TRIGGER) && (r.Flags & impedanceFlag);
    };
    const bool rangeValid = std::any_of(inputRanges_.begin(), inputRanges_.end(), [&](const QVRANGE_ENTRY& r) {
      return usable(r) && r.InputRange == c.InputRange;
    });
    if (!rangeValid) {
      // The largest range the channel can use (the external row is never one of them).
      auto largest = std::find_if(inputRanges_.begin(), inputRanges_.end(), usable);
      const uint32_t coerced = largest != inputRanges_.end() ? largest->InputRange : inputRanges_.front().InputRange;
      if (!v.Fail(QV_E_GAIN, c.InputRange, coerced)) return v.Result();
    }
    // The DC offset always stays within half the range, without counting as a change.
    const int32_t half = static_cast<int32_t>(c.InputRange / 2);
    // Follows the range coercion, so the limit fits the final range: 2000 mV allows offsets from
    // -1000 to 1000. Check mode writes this field too.
    c.DcOffset = std::clamp(c.DcOffset, -half, half);
  }
  return v.Result();
}

}  // namespace qv::demo
