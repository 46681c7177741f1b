// The capability answers of CFamilyRules over the family's constant tables, the capability
// protocol, option texts and board capabilities.
#include "QvCapabilities.h"

#include <algorithm>
#include <cstring>

#include "QvFamilyRules.h"
#include "QvMemory.h"

namespace qv::hwlib {
namespace {

constexpr const char* kUnnamed = "??";

// The rows of a table that carry the flag, or (without) all rows.
template <class Entry>
void AddRows(std::span<const Entry> rows, CapsAnswer& answer, bool onlyFlagged) {
  for (const Entry& row : rows) {
    // A channel with the coupling flag is offered only rows that carry it; the others get the
    // whole table, flagged rows included.
    if (!onlyFlagged || (row.Flags & kCouplingFlag)) answer.Add(row);
  }
}

}  // namespace

// The mask is answered as it stands and not derived from the names: bit 0 has a name here, yet 0x2
// leaves it out. The last value is the status for a bit without a name.
const OptionTexts kHardwareBaseOptions{0x2, {"Slow Nios", "No SODIMM"}, QV_STATUS_SUCCESS};
const OptionTexts kHardwareAddOnOptions{0x0, {"Standard Addon", "No Analog Trigger", "No Reference Clock"},
                                        QV_STATUS_SUCCESS};
// Bit 31 gets a name while the mask still covers only bits 0 to 5.
const OptionTexts kFirmwareBaseOptions = WithOption(
    {0x3F,
     {"Finite Impulse Response", "Signal Averaging", "MinMax Detection", "Cascade Streaming", "FFT",
      "Storage media testing"},
     QV_STATUS_UNNECESSARY},
    31, "Big Trigger Address", 0x3F);
const OptionTexts kFirmwareAddOnOptions{0x0, {"Digital Trigger"}, QV_STATUS_UNNECESSARY};

// Each variant's seven values go to words 1 to 7 of the caps. The final 0x10 is the board-code bit
// that selects the third variant.
const BoardCapsTable kFirstFamilyBoardCaps{
    {{0, 3, 0x100000, 0x70000, 0xFFFFFFFF, 0xFFFFFFFF, 0x6C400}},
    {{0, 3, 0x100000, 0xFFFFFFFF, 0xFFFFFFFF, 0xFFFFFFFF, 0xF1400}},
    {{1, 2, 0x1F0000, 0x180000, 0x1E0000, 0x3E0000, 0x17C400}},
    0x10,
};

// The answer takes at least minimum_ bytes, and what the rows do not fill is zero: 12 bytes of
// rows with a minimum of 16 end in 4 zero bytes. Only a call without a buffer writes the size
// back.
QV_STATUS CapsAnswer::Deliver(void* buffer, uint32_t* size, QV_STATUS result) const {
  const size_t needed = std::max(bytes_.size(), minimum_);
  if (!buffer) {
    *size = static_cast<uint32_t>(needed);
    return result;
  }
  if (*size < needed) return QV_E_BUFFER_TOO_SMALL;
  if (!os::IsWritable(buffer, needed)) return QV_E_INVALID_POINTER;
  std::memset(buffer, 0, needed);
  if (!bytes_.empty()) std::memcpy(buffer, bytes_.data(), bytes_.size());
  return result;
}

// Has to list the kinds whose cases in Capability look at config; a new case that does so belongs
// here too.
bool CFamilyRules::ReadsConfiguration(uint32_t kind) const {
  return kind == QV_CAPS_SAMPLE_RATE || kind == QV_CAPS_INPUT_RANGE || kind == QV_CAPS_IMPEDANCE ||
         kind == QV_CAPS_COUPLING;
}

uint32_t CFamilyRules::TransferUnit(uint32_t mode, const SystemView& system) const {
  return mode & QV_TRANSFER_FFT ? 4 : system.info.SampleSize;
}

QV_STATUS CFamilyRules::Capability(uint32_t kind, uint32_t subIndex, const SystemView& system,
                                   const ConfigCopy* config, CapsAnswer& answer) const {
  const auto word = [&](uint32_t value) {
    answer.Add(value);
    return QV_STATUS_SUCCESS;
  };
  switch (kind) {
    case QV_CAPS_SAMPLE_RATE: {
      const auto rows = SampleRates(system);
      for (size_t i = 0; i < rows.size(); ++i) {
        // A limitedBoardType of zero means that no board type loses the first rate.
        if (i == 0 && tables_.limitedBoardType && system.info.BoardType == tables_.limitedBoardType) continue;
        if (config && !(rows[i].modeMask & config->acquisition.Mode)) continue;
        QVSAMPLERATE_ENTRY entry;
        // Copies only the leading part of the row, so a rate row must begin with the layout of
        // QVSAMPLERATE_ENTRY.
        std::memcpy(&entry, &rows[i], sizeof entry);
        answer.Add(entry);
      }
      return QV_STATUS_SUCCESS;
    }
    case QV_CAPS_INPUT_RANGE: {
      uint32_t count = 0;
      const auto add = [&](const QVRANGE_ENTRY& range) {
        answer.Add(range);
        ++count;
      };
      // Without a configuration the sub-index is ignored and all ranges are listed, those of the
      // external trigger included.
      if (!config) {
        std::for_each(tables_.ranges.begin(), tables_.ranges.end(), add);
      } else if (subIndex == 0) {
        for (const QVRANGE_ENTRY& range : tables_.ranges) {
          if ((range.Flags & QV_RANGE_EXT_TRIGGER) && (range.Flags & QV_RANGE_1MOHM)) add(range);
        }
      } else {
        if (subIndex > config->channelCount) return QV_E_CHANNEL_INDEX;
        const QVCHANNELCONFIG* channel = config->Channel(subIndex);
        // A class below the 1 MOhm flag is raised to it. Without a channel record nothing is
        // wanted, so every range that is not for the external trigger matches.
        uint32_t wanted = channel ? std::max(ImpedanceClass(*channel), QV_RANGE_1MOHM) : 0;
        if (wanted == kCouplingFlag) wanted = tables_.couplingFlagClass;
        for (const QVRANGE_ENTRY& range : tables_.ranges) {
          if (!(range.Flags & QV_RANGE_EXT_TRIGGER) && (range.Flags & wanted) == wanted) add(range);
        }
      }
      // Unlike the other kinds, this one returns the number of rows as its status, so no matching
      // range gives 0.
      return static_cast<QV_STATUS>(count);
    }
    case QV_CAPS_IMPEDANCE: {
      if (subIndex == 0) {
        // The external trigger input's impedances, as its ranges allow them.
        for (const uint32_t flag : {QV_RANGE_50OHM, QV_RANGE_1MOHM}) {
          const bool allowed = std::any_of(tables_.ranges.begin(), tables_.ranges.end(), [&](const QVRANGE_ENTRY& r) {
            return (r.Flags & QV_RANGE_EXT_TRIGGER) && (r.Flags & flag);
          });
          const uint32_t ohms = flag == QV_RANGE_50OHM ? 50 : 1'000'000;
          // The entry is a copy, so clearing its flags leaves the family's table as it is.
          for (QVIMPEDANCE_ENTRY entry : tables_.impedances) {
            if (!allowed || entry.Impedance != ohms) continue;
            entry.Flags = 0;
            answer.Add(entry);
          }
        }
        return QV_STATUS_SUCCESS;
      }
      if (!config || subIndex > config->channelCount) return QV_E_INVALID_PARAMETER;
      const QVCHANNELCONFIG* channel = config->Channel(subIndex);
      AddRows(tables_.impedances, answer, channel && (channel->Coupling & kCouplingFlag));
      return QV_STATUS_SUCCESS;
    }
    case QV_CAPS_COUPLING: {
      // Sub-index 0 needs no configuration and gets all couplings; a channel needs one that counts
      // it.
      if (subIndex != 0 && (!config || subIndex > config->channelCount)) return QV_E_INVALID_PARAMETER;
      const QVCHANNELCONFIG* channel = subIndex ? config->Channel(subIndex) : nullptr;
      AddRows(tables_.couplings, answer, channel && (channel->Coupling & kCouplingFlag));
      return QV_STATUS_SUCCESS;
    }
    case QV_CAPS_ACQ_MODES:
      return word(ModeMask(system));
    case kCapsCouplingBits: {
      uint32_t bits = 0;
      for (const QVRANGE_ENTRY& range : tables_.ranges) {
        if (!(range.Flags & QV_RANGE_EXT_TRIGGER)) bits |= range.Flags;
      }
      return word(bits);
    }
    case QV_CAPS_TRIGGER_SOURCES: {
      const QVSYSTEMINFO& info = system.info;
      // Also keeps the division below from dividing by zero.
      if (info.BoardCount == 0) return QV_E_INVALID_HANDLE;
      // Boards come as negative numbers, then 0, then the channels: two boards with four channels
      // give -2, -1, 0, 1, 2, 3, 4, and with odd channels only -2, -1, 0, 1, 3.
      for (int64_t board = -int64_t{info.BoardCount}; board <= 0; ++board) answer.Add(static_cast<int32_t>(board));
      // Odd channels only: a filter without the dual-channel bit on boards of two channels.
      const bool oddOnly = info.ChannelCount / info.BoardCount == 2 && subIndex != 0 && !(subIndex & 0x2);
      for (uint32_t channel = 1; channel <= info.ChannelCount; channel += oddOnly ? 2 : 1) {
        answer.Add(static_cast<int32_t>(channel));
      }
      return QV_STATUS_SUCCESS;
    }
    default:
      break;
  }
  const auto constant = std::find_if(tables_.words.begin(), tables_.words.end(),
                                     [&](const CapsWord& entry) { return entry.kind == kind; });
  if (constant == tables_.words.end()) return QV_E_INVALID_REQUEST;
  // A kind listed without a written value succeeds with no data added, unlike an unknown kind.
  if (constant->written) answer.Add(constant->value);
  return QV_STATUS_SUCCESS;
}

QV_STATUS AnswerOptionText(QVOPTION_TEXT_REQUEST* request, const OptionTexts& base, const OptionTexts& addOn) {
  if (!os::IsReadable(request, sizeof *request)) return QV_E_INVALID_POINTER;
  if (request->Size != sizeof *request) return QV_E_STRUCT_SIZE;
  if (!os::IsWritable(request, sizeof *request)) return QV_E_INVALID_POINTER;
  const OptionTexts& texts = request->Target ? base : addOn;
  // An index of 32 or more counts as a bit without a name and does not reach the array.
  const char* name = request->BitIndex < 32 ? texts.names[request->BitIndex] : nullptr;
  request->Mask = texts.mask;
  std::memset(request->Text, 0, sizeof request->Text);
  // The text was zeroed and its last byte is left out of the copy, so a long name is cut but still
  // terminated.
  std::strncpy(request->Text, name ? name : kUnnamed, sizeof request->Text - 1);
  return name ? QV_STATUS_SUCCESS : texts.unnamed;
}

void FillBoardCaps(const BoardCapsTable& table, uint32_t boardCode, QVBOARD_CAPS& caps) {
  // A non-zero target takes the add-on variant whatever the board code says. A table whose option
  // is zero has no third variant in use.
  const BoardCapsVariant& variant = caps.Target                                ? table.addOn
                                    : table.option && (boardCode & table.option) ? table.baseWithOption
                                                                                  : table.base;
  uint32_t words[8];
  std::memcpy(words, &caps, sizeof words);
  for (int i = 0; i < 7; ++i) {
    // Bit i of the variant's mask stands for word i + 1, so bit 0 governs word 1. Words with a
    // clear bit, and word 0, keep the caller's values.
    if (variant.written & (1u << i)) words[i + 1] = variant.words[i];
  }
  std::memcpy(&caps, words, sizeof words);
}

}  // namespace qv::hwlib
