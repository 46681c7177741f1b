// The calibration block's tables: defaults and the valid-word rules.
#include <algorithm>
#include <cstddef>
#include <cstring>
#include <iterator>
#include <span>

#include "QvCalibrationBlock.h"

namespace qv::kdrv {

namespace {

constexpr int16_t kUncalibratedReference = 4095;

// Where a table lives in the block.
struct TableSpan {
  size_t offset, length;
};

// Offsets are bytes from the start of CAL_BLOCK. The front-end and ping-pong tables split one
// array, so copying one leaves the other alone, but both trigger tables yield the whole shared
// array and the caller has to pick the groups itself.
TableSpan Span(CalTable table) {
  switch (table) {
    case kCalReferences:
      return {offsetof(CAL_BLOCK, references), sizeof(CAL_BLOCK::references)};
    case kCalFrontEnd:  // the channels' blocks; block 0 is the ping-pong pair's
      return {offsetof(CAL_BLOCK, frontEnd) + sizeof(CAL_BLOCK::frontEnd[0]), 2 * sizeof(CAL_BLOCK::frontEnd[0])};
    case kCalPingPong:
      return {offsetof(CAL_BLOCK, frontEnd), sizeof(CAL_BLOCK::frontEnd[0])};
    case kCalTiming:
      return {offsetof(CAL_BLOCK, timing), sizeof(CAL_BLOCK::timing)};
    case kCalTriggerOffsets:
    case kCalTriggerGains:
      return {offsetof(CAL_BLOCK, triggerCodes), sizeof(CAL_BLOCK::triggerCodes)};
    case kCalTrigAddrOffsets:
      return {offsetof(CAL_BLOCK, trigAddrOffsets), sizeof(CAL_BLOCK::trigAddrOffsets)};
    case kCalExtra:
      return {offsetof(CAL_BLOCK, extra), sizeof(CAL_BLOCK::extra)};
  }
  return {0, 0};
}

// The trigger-code groups of the offset and the gain table.
bool IsGainGroup(unsigned group) { return group == 1 || group >= 4; }

}  // namespace

namespace {

// Flat byte positions in the timing table that default to 0xFF instead of a trim.
constexpr uint8_t kGenerationUnmeasuredTiming[] = {0, 16};

}  // namespace

// The negative digitalTrigAddrOffset turns the single digital value off, so these defaults use the
// per-pair address table with a digital trigger too.
const CAL_BLOCK_DEFAULTS kGenerationCalDefaults = {
    .secondCodesMidscale = true,
    .unmeasuredTimingBytes = kGenerationUnmeasuredTiming,
    .channelOffsets = {2048, 2048, 2048, 2048, 2048, 2048},
    .externalOffset = 2100,
    .trigAddrOffsets = {{0, 0}, {0, 0}, {0, 0}, {0, 0}, {1, 1}, {2, 2}, {2, 2}, {2, 2}, {2, 2}, {2, 2}, {2, 2},
                        {2, 2}, {2, 2}, {2, 2}, {2, 2}, {2, 2}, {2, 2}, {2, 2}, {2, 2}, {2, 2}, {2, 2}},
    .digitalTrigAddrOffset = -1,
    .extra = {},
};

// Writes table data only; the valid word is the caller's job, and ApplyCalTableRule clears the
// table's bit pair right after.
void SetCalTableDefaults(CAL_BLOCK& b, CalTable table, const CAL_BLOCK_DEFAULTS& defaults, bool digitalTrigger) {
  switch (table) {
    case kCalReferences:
      std::fill(&b.references[0][0], &b.references[0][0] + 16 * 6, kUncalibratedReference);
      break;
    case kCalFrontEnd:
      for (unsigned block = 1; block <= 2; ++block) {
        for (auto& entry : b.frontEnd[block]) {
          std::fill(std::begin(entry), std::end(entry), kUncalibratedReference);
          // Has to follow the fill, which would otherwise overwrite these codes.
          if (block == 2 && defaults.secondCodesMidscale) entry[kFeSecondOffset] = entry[kFeSecondGain] = 2048;
        }
      }
      break;
    case kCalPingPong:
      std::memset(b.frontEnd[0], 0, sizeof b.frontEnd[0]);
      PingPongOffsetCode(b) = PingPongGainDelta(b) = 4096;  // "not measured", the registry's defaults
      break;
    case kCalTiming:
      std::memset(b.timing, 5, sizeof b.timing);
      for (uint8_t byte : defaults.unmeasuredTimingBytes) (&b.timing[0][0])[byte] = 0xFF;
      break;
    case kCalTriggerOffsets:
    case kCalTriggerGains:
      for (unsigned group = 0; group < 6; ++group) {
        // Groups 0, 2 and 3 hold offsets and 1, 4 and 5 gains, so resetting one table keeps the
        // other's codes.
        if (IsGainGroup(group) != (table == kCalTriggerGains)) continue;
        const bool external = group == 2 || group == 3;
        for (unsigned entry = 0; entry < 6; ++entry) {
          // In groups 2 and 3, entries 0, 1, 3 and 4 take externalOffset while entries 2 and 5
          // take 2048.
          int16_t& code = b.triggerCodes[group][entry];
          if (IsGainGroup(group)) code = defaults.triggerGain;
          else if (group == 0) code = defaults.channelOffsets[entry];
          else code = external && entry % 3 != 2 ? defaults.externalOffset : 2048;
        }
      }
      break;
    case kCalTrigAddrOffsets:
      if (digitalTrigger && defaults.digitalTrigAddrOffset >= 0) {
        std::memset(b.trigAddrOffsets, defaults.digitalTrigAddrOffset, sizeof b.trigAddrOffsets);
      } else {
        std::memcpy(b.trigAddrOffsets, defaults.trigAddrOffsets, sizeof b.trigAddrOffsets);
      }
      break;
    case kCalExtra:
      std::memcpy(b.extra, defaults.extra, sizeof b.extra);
      break;
  }
}

// Settles one table: a loaded block that flags it wins, else a usable working table stays
// untouched, else defaults go in and the table counts as unmeasured. A null loaded skips the first
// choice.
void ApplyCalTableRule(CAL_BLOCK& working, const CAL_BLOCK* loaded, CalTable table, const CAL_BLOCK_DEFAULTS& defaults,
                       bool digitalTrigger) {
  // A table's flag is the upper bit of its pair: a flag of 0x8 would give the pair 0xC.
  const uint32_t pair = table | table >> 1;
  if (loaded && (loaded->valid & table)) {
    const TableSpan span = Span(table);
    if (table == kCalTriggerOffsets || table == kCalTriggerGains) {
      // The two tables share the array: only this table's groups.
      for (unsigned group = 0; group < 6; ++group) {
        if (IsGainGroup(group) == (table == kCalTriggerGains)) {
          std::memcpy(working.triggerCodes[group], loaded->triggerCodes[group], sizeof working.triggerCodes[group]);
        }
      }
    } else {
      std::memcpy(reinterpret_cast<uint8_t*>(&working) + span.offset,
                  reinterpret_cast<const uint8_t*>(loaded) + span.offset, span.length);
    }
    // The lower bit is cleared as well, so the state of the replaced data does not outlive the
    // copy.
    working.valid = (working.valid & ~pair) | table;
  } else if (!CalTableUsable(working.valid, table)) {
    SetCalTableDefaults(working, table, defaults, digitalTrigger);
    working.valid &= ~pair;
  }
}

namespace {

constexpr int kDacCodeMax = 4095;
constexpr int kNotSet = 4096;
constexpr int kTimingTrimMax = 63;
constexpr uint8_t kTimingNotCalibrated = 0xFF;
constexpr int kTrigAddrOffsetLimit = 64;

template <class Values>
bool AllWithin(const Values& values, int low, int high) {
  return std::all_of(std::begin(values), std::end(values), [&](auto v) { return v >= low && v <= high; });
}

// Judges values only, whatever the valid word says. Limits are inclusive and leave room for the
// markers SetCalTableDefaults writes.
bool TableInRange(const CAL_BLOCK& b, CalTable table) {
  switch (table) {
    case kCalReferences:
      return std::all_of(std::begin(b.references), std::end(b.references),
                         [](const auto& range) { return AllWithin(range, 0, kDacCodeMax); });
    case kCalFrontEnd:
      for (unsigned block = 1; block <= 2; ++block) {
        for (const auto& entry : b.frontEnd[block]) {
          const int span = entry[kFeSpan];
          if (!AllWithin(std::span(entry, kFeSpan), 0, kDacCodeMax)) return false;
          // The span entry is signed and checked apart from the codes before it: 2047 passes, 2048
          // fails, and 4095 passes because it is the default fill.
          if (span != kDacCodeMax && (span < -2048 || span > 2047)) return false;
        }
      }
      return true;
    case kCalPingPong: {
      const int offset = PingPongOffsetCode(b), delta = PingPongGainDelta(b);
      // 4096 lies one past the DAC range and passes in both fields as the not-measured marker.
      return offset >= 0 && offset <= kNotSet && delta >= -kDacCodeMax && delta <= kNotSet;
    }
    case kCalTiming:
      return std::all_of(&b.timing[0][0], &b.timing[0][0] + sizeof b.timing,
                         [](uint8_t trim) { return trim <= kTimingTrimMax || trim == kTimingNotCalibrated; });
    case kCalTriggerOffsets:
    case kCalTriggerGains:
      for (unsigned group = 0; group < 6; ++group) {
        if (IsGainGroup(group) == (table == kCalTriggerGains) && !AllWithin(b.triggerCodes[group], 0, kDacCodeMax)) {
          return false;
        }
      }
      return true;
    case kCalTrigAddrOffsets:
      return std::all_of(std::begin(b.trigAddrOffsets), std::end(b.trigAddrOffsets), [](const auto& pair) {
        return AllWithin(pair, -kTrigAddrOffsetLimit, kTrigAddrOffsetLimit);
      });
    case kCalExtra:
      return std::all_of(std::begin(b.extra), std::end(b.extra), [](uint8_t byte) {
        // Bytes are read as signed: 0xC0 is -64 and passes, 0x80 is -128 and fails.
        const int offset = static_cast<int8_t>(byte);
        return offset >= -kTrigAddrOffsetLimit && offset <= kTrigAddrOffsetLimit;
      });
  }
  return true;
}

}  // namespace

// Returns the flag of the first failing table in kCalTables order, or 0 when every flagged table
// fits. Tables without their flag are skipped, so their contents may be anything.
uint32_t CalTableOutOfRange(const CAL_BLOCK& block) {
  for (const CalTable table : kCalTables) {
    if ((block.valid & table) && !TableInRange(block, table)) return table;
  }
  return 0;
}

// Expects a single table flag; 0 or a combination gives an empty string, never null.
const char* CalTableName(uint32_t table) {
  switch (table) {
    case kCalReferences: return "references";
    case kCalFrontEnd: return "front end";
    case kCalTiming: return "timing";
    case kCalTriggerOffsets: return "trigger offsets";
    case kCalTrigAddrOffsets: return "trigger addresses";
    case kCalTriggerGains: return "trigger gains";
    case kCalExtra: return "ext-clock offsets";
    case kCalPingPong: return "ping-pong pair";
    default: return "";
  }
}

// Builds the word to store from bits; a table absent from bits loses its flag. The shifted term
// keeps an old upper bit when bits brings the lower one and the old lower one was clear. For one
// pair alone, old 10 with bits 01 gives 11, while old 11 with bits 01 gives 01.
uint32_t SavedValidWord(uint32_t old, uint32_t bits) {
  return (bits | (~(old << 1) & (bits << 1) & old)) & kCalValidBits;
}

}  // namespace qv::kdrv
