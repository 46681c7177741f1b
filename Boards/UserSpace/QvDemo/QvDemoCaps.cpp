// The capability query of a virtual system, computed from its sorted capability lists, its
// system information and, where the answer depends on it, the caller's configuration.
#include <cstring>
#include <vector>

#include "QvDemoPlatform.h"
#include "QvDemoSystem.h"

namespace qv::demo {
namespace {

// Answers each capability query by building a list of rows and handing it to Answer(), which
// either reports the size needed or copies the rows. GetCaps() splits the id into a kind and a
// sub-index; the latter is a 1-based channel for ranges, impedances and couplings, but a channel
// mode for trigger sources. A configuration is optional: it is checked first and then narrows some
// of the lists to what fits its mode or channel. The sample depth query goes its own way and
// writes its word directly.
constexpr uint32_t kCapsRangeFlags = 0x60000;
constexpr uint32_t kCapsFilters = 0x70000;
constexpr uint32_t kCapsEnginesPerBoard = 0x80000;
constexpr uint32_t kCapsSampleDepthBits = 0xB0000;

template <class Entry>
Entry MakeEntry(uint32_t value, const char* text, uint32_t flags) {
  Entry e{};
  // Puts the value into the first four bytes, so an entry type used here must begin with its
  // 32-bit value. The zeroed entry and the shortened copy keep the text terminated.
  std::memcpy(&e, &value, sizeof value);
  std::strncpy(e.Text, text, sizeof e.Text - 1);
  e.Flags = flags;
  return e;
}

// Answers with rows: the size query (buffer NULL) or a copy into a buffer that is large enough.
// bytesNeeded may exceed the rows given (the rest is zero-filled).
template <class Row>
QV_STATUS Answer(const std::vector<Row>& rows, void* buffer, uint32_t* size, QV_STATUS result,
                 size_t bytesNeeded) {
  if (!buffer) {
    *size = static_cast<uint32_t>(bytesNeeded);
    return result;
  }
  // On refusal *size is left as the caller set it; the size needed comes only from a call with a
  // null buffer.
  if (*size < bytesNeeded) return QV_E_BUFFER_TOO_SMALL;
  if (!CanWrite(buffer, bytesNeeded)) return QV_E_INVALID_POINTER;
  std::memset(buffer, 0, bytesNeeded);
  if (!rows.empty()) std::memcpy(buffer, rows.data(), rows.size() * sizeof(Row));
  return result;
}

template <class Row>
QV_STATUS Answer(const std::vector<Row>& rows, void* buffer, uint32_t* size, QV_STATUS result) {
  return Answer(rows, buffer, size, result, rows.size() * sizeof(Row));
}

// The configuration's channel entry with a 1-based index, or nullptr.
const QVCHANNELCONFIG* ChannelByIndex(const QVSYSTEMCONFIG& config, uint32_t index) {
  // Matches the ChannelIndex field and not the position, so a channel number within Count may
  // still find nothing.
  for (uint32_t i = 0; i < config.Channels->Count; ++i) {
    const QVCHANNELCONFIG* c = &config.Channels->Channels[0] + i;
    if (c->ChannelIndex == index) return c;
  }
  return nullptr;
}

}  // namespace

QV_STATUS VirtualSystem::GetCaps(uint32_t capsId, QVSYSTEMCONFIG* config, void* buffer,
                                 uint32_t* size) const {
  const uint32_t kind = QV_CAPS_KIND(capsId);
  const uint32_t sub = QV_CAPS_SUB_INDEX(capsId);
  if (!size) return QV_E_INVALID_PARAMETER;

  // Handled before the common path: the buffer is required, there is no size query, and the
  // incoming *size is not looked at.
  if (kind == kCapsSampleDepthBits) {
    if (!CanWrite(size, sizeof *size) || !CanWrite(buffer, sizeof(uint32_t))) {
      return QV_E_INVALID_POINTER;
    }
    *size = sizeof(uint32_t);
    const uint32_t bits = (sampleBits_ == 8 || sampleBits_ == 16) ? 128 : 112;
    std::memcpy(buffer, &bits, sizeof bits);
    return QV_STATUS_SUCCESS;
  }
  if (!CanWrite(size, sizeof *size)) return QV_E_INVALID_POINTER;
  if (config) {
    QV_STATUS status = CheckParamStructure(QV_PARAM_SYSTEM_CONFIG, config, true);
    if (status != QV_STATUS_SUCCESS) return status;
  }
  auto word = [&](uint32_t value) {
    return Answer(std::vector<uint32_t>{value}, buffer, size, QV_STATUS_SUCCESS);
  };
  uint32_t nonExternalFlags = 0;
  for (const QVRANGE_ENTRY& r : inputRanges_) {
    if (!(r.Flags & QV_RANGE_EXT_TRIGGER)) nonExternalFlags |= r.Flags;
  }

  switch (kind) {
    case QV_CAPS_SAMPLE_RATE: {
      std::vector<QVSAMPLERATE_ENTRY> rows;
      for (const SampleRateEntry& e : sampleRates_) {
        // Without a configuration every rate is listed; with one, only those whose mode mask
        // shares a bit with its mode.
        if (!config || (e.modeMask & config->Acquisition->Mode)) rows.push_back(e.rate);
      }
      // With a configuration the status is the number of rows, so two rates return 2. Callers must
      // test for a negative status, not for equality with success.
      return Answer(rows, buffer, size, config ? static_cast<QV_STATUS>(rows.size()) : QV_STATUS_SUCCESS);
    }
    case QV_CAPS_INPUT_RANGE: {
      std::vector<QVRANGE_ENTRY> rows;
      if (!config) {
        rows = inputRanges_;
      } else if (sub == 0) {
        // Sub-index 0 stands for the external trigger input and lists only its 1 MOhm ranges.
        for (const QVRANGE_ENTRY& r : inputRanges_) {
          if ((r.Flags & QV_RANGE_EXT_TRIGGER) && (r.Flags & QV_RANGE_1MOHM)) rows.push_back(r);
        }
      } else {
        if (sub > config->Channels->Count) return QV_E_CHANNEL_INDEX;
        const QVCHANNELCONFIG* c = ChannelByIndex(*config, sub);
        // Also the choice for a channel the configuration does not list.
        uint32_t select = QV_RANGE_1MOHM;
        if (c && (c->Coupling & QV_RANGE_COUPLING_FLAG)) {
          select = QV_RANGE_50OHM | QV_RANGE_COUPLING_FLAG;
        } else if (c && c->Impedance == 50) {
          select = QV_RANGE_50OHM;
        }
        // Every selected bit must be present: with the coupling flag set, a range that has only
        // the 50 Ohm flag is left out.
        for (const QVRANGE_ENTRY& r : inputRanges_) {
          if (!(r.Flags & QV_RANGE_EXT_TRIGGER) && (r.Flags & select) == select) rows.push_back(r);
        }
      }
      return Answer(rows, buffer, size, QV_STATUS_SUCCESS);
    }
    case QV_CAPS_IMPEDANCE: {
      std::vector<QVIMPEDANCE_ENTRY> rows;
      struct Impedance {
        uint32_t ohms, rangeFlag;
        const char* text;
      };
      for (Impedance imp : {Impedance{1000000, QV_RANGE_1MOHM, "1 MOhm"}, Impedance{50, QV_RANGE_50OHM, "50 Ohm"}}) {
        bool any = false, coupling = false;
        for (const QVRANGE_ENTRY& r : inputRanges_) {
          // An impedance gets a row only if some range other than an external trigger range
          // supports it.
          if ((r.Flags & QV_RANGE_EXT_TRIGGER) || !(r.Flags & imp.rangeFlag)) continue;
          any = true;
          coupling |= (r.Flags & QV_RANGE_COUPLING_FLAG) != 0;
        }
        if (any) {
          rows.push_back(MakeEntry<QVIMPEDANCE_ENTRY>(imp.ohms, imp.text, coupling ? QV_RANGE_COUPLING_FLAG : 0));
        }
      }
      if (rows.empty()) return QV_E_MISC;
      // Taken before the filter below, so the size does not depend on the channel's coupling. If
      // one of two rows is removed, the buffer must still hold two and the second is zeroed.
      const size_t allBytes = rows.size() * sizeof(QVIMPEDANCE_ENTRY);
      if (sub != 0 && config) {
        if (sub > config->Channels->Count) return QV_E_INVALID_PARAMETER;
        const QVCHANNELCONFIG* c = ChannelByIndex(*config, sub);
        if (!c) return QV_E_CHANNEL_INDEX;
        if (c->Coupling & QV_RANGE_COUPLING_FLAG) {
          std::erase_if(rows, [](const QVIMPEDANCE_ENTRY& e) { return !(e.Flags & QV_RANGE_COUPLING_FLAG); });
        }
      }
      return Answer(rows, buffer, size, QV_STATUS_SUCCESS, allBytes);
    }
    case QV_CAPS_COUPLING: {
      if (config && sub > config->Channels->Count) return QV_E_INVALID_PARAMETER;
      // The same two rows for every channel; the sub-index is only checked against the count.
      std::vector<QVCOUPLING_ENTRY> rows{MakeEntry<QVCOUPLING_ENTRY>(2, "AC", 0),
                                         MakeEntry<QVCOUPLING_ENTRY>(1, "DC", 0)};
      return Answer(rows, buffer, size, QV_STATUS_SUCCESS);
    }
    case QV_CAPS_ACQ_MODES: return word(ValidModeMask());
    case kCapsRangeFlags: return word(nonExternalFlags);
    case kCapsFilters: return word(0);
    // A board count of zero is taken as one, to avoid dividing by zero.
    case kCapsEnginesPerBoard: return word(info_.TriggerEngineCount / std::max(info_.BoardCount, 1u));
    case QV_CAPS_TRIGGER_SOURCES: {
      const int32_t boards = static_cast<int32_t>(std::max(info_.BoardCount, 1u));
      const uint32_t channels = channelCount();
      const uint32_t m = sub & 0xF;
      // Only the low four bits carry the mode. A sub-index such as 0x10 would leave m at zero,
      // which the step below divides by.
      if (sub != 0 && m == 0) return QV_E_INVALID_PARAMETER;
      // The external inputs, "none", then every d-th channel: all channels for sub-index 0, at
      // most m of them in channel mode m.
      const uint32_t step = sub == 0 ? 1 : std::max(channels / static_cast<uint32_t>(boards) / m, 1u);
      // With four channels on one board, mode 2 gives a step of 2 and a limit of 2, so the rows
      // are -1, 0, 1 and 3.
      const uint32_t limit = sub == 0 ? channels : m;
      std::vector<int32_t> rows;
      for (int32_t b = -boards; b <= 0; ++b) rows.push_back(b);
      for (uint32_t c = 1, n = 0; c <= channels && n < limit; c += step, ++n) {
        rows.push_back(static_cast<int32_t>(c));
      }
      return Answer(rows, buffer, size, QV_STATUS_SUCCESS);
    }
    default: return QV_E_INVALID_REQUEST;
  }
}

}  // namespace qv::demo
