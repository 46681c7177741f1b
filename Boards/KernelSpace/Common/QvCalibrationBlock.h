// The calibration block of a new-generation board (964 bytes): the layout the calibration file,
// the add-on flash and the driver's working copy share, its valid word and the rules that decide,
// table by table, whether a table comes from the loaded block, stays as worked out, or falls back
// to its defaults.
#pragma once

#include <cstdint>
#include <span>

#include "QvFirmwareFiles.h"

namespace qv::kdrv {

struct CAL_BLOCK {
  // DAC-15 codes by range index: +0.9, -0.9, +1/50, -1/50, +1/2, -1/2 of the half scale.
  int16_t references[16][6];
  // By block (1 and 2 the channels; block 0's first entry holds the ping-pong pair) and range
  // index: offset, second converter's offset, gain, second converter's gain, DC-offset span.
  int16_t frontEnd[3][16][5];
  uint8_t timing[21][8];  // by sample-rate class
  uint32_t valid;
  // Channel-source offsets and gains, the external input's 2 V and other-range offsets and gains;
  // entries 0..2 engine 1, 3..5 engine 2, by condition 0, 1, other.
  int16_t triggerCodes[6][6];
  int8_t trigAddrOffsets[21][2];  // by sample-rate index: dual, single channel
  // The trigger-address offsets with the external clock (+958): dual and other mode above the
  // family's split rate, then at or below it.
  uint8_t extra[4];
  uint8_t spare[2];
};
static_assert(sizeof(CAL_BLOCK) == CAL_BLOCK_SIZE);

// The front-end entry's codes.
enum : unsigned { kFeOffset = 0, kFeSecondOffset = 1, kFeGain = 2, kFeSecondGain = 3, kFeSpan = 4 };

// The tables of the valid word: each a pair of a valid bit and, below it, a re-measure bit.
enum CalTable : uint32_t {
  kCalReferences = 0x80000000,
  kCalFrontEnd = 0x20000000,
  kCalTiming = 0x8000000,
  kCalTriggerOffsets = 0x2000000,
  kCalTrigAddrOffsets = 0x800000,
  kCalTriggerGains = 0x200000,
  kCalExtra = 0x80000,
  kCalPingPong = 0x20000,
};
inline constexpr uint32_t kCalValidBits = 0xAAAAAAAA;
inline constexpr CalTable kCalTables[] = {kCalReferences,      kCalFrontEnd,     kCalTiming, kCalTriggerOffsets,
                                          kCalTrigAddrOffsets, kCalTriggerGains, kCalExtra,  kCalPingPong};

// The ping-pong pair in block 0's first entry: the offset code and the gain delta.
inline int16_t& PingPongOffsetCode(CAL_BLOCK& b) { return b.frontEnd[0][0][0]; }
inline int16_t& PingPongGainDelta(CAL_BLOCK& b) { return b.frontEnd[0][0][2]; }
inline int16_t PingPongOffsetCode(const CAL_BLOCK& b) { return b.frontEnd[0][0][0]; }
inline int16_t PingPongGainDelta(const CAL_BLOCK& b) { return b.frontEnd[0][0][2]; }

// A table valid and not to be re-measured.
inline bool CalTableUsable(uint32_t valid, CalTable table) { return (valid & table) && !(valid & (table >> 1)); }

// What a family's block holds before anything is measured or loaded.
struct CAL_BLOCK_DEFAULTS {
  // Channel 2's second-converter codes (offset and gain) 2048; every other front-end code 4095.
  bool secondCodesMidscale;
  // The timing bytes that read "not measured" (0xFF); every other byte 5.
  std::span<const uint8_t> unmeasuredTimingBytes;
  // The trigger offset codes: the channel sources' six, and entries 0, 1, 3 and 4 of both
  // external groups (their entries 2 and 5 2048).
  int16_t channelOffsets[6];
  int16_t externalOffset;
  // Every code of the channel-source and both external gain groups.
  int16_t triggerGain = 1200;
  // The trigger-address offsets by rate index (dual, other mode); with the digital trigger
  // available every byte digitalTrigAddrOffset instead, unless it is negative.
  int8_t trigAddrOffsets[21][2];
  int8_t digitalTrigAddrOffset;
  uint8_t extra[4];  // the word at +958
};
// The first family's: the defaults every new-generation board had before families differed.
extern const CAL_BLOCK_DEFAULTS kGenerationCalDefaults;

// One table of working by the rules: copied from loaded when valid there; kept when valid in
// working and not to be re-measured; else its defaults. The valid bits follow.
void ApplyCalTableRule(CAL_BLOCK& working, const CAL_BLOCK* loaded, CalTable table, const CAL_BLOCK_DEFAULTS& defaults,
                       bool digitalTrigger);
void SetCalTableDefaults(CAL_BLOCK& block, CalTable table, const CAL_BLOCK_DEFAULTS& defaults, bool digitalTrigger);
// The first table that the block marks valid and that holds a value the board cannot take; 0 when
// there is none. The ranges: reference, front-end, trigger offset and trigger gain codes are
// 12-bit DAC codes (0..4095; a front end's DC-offset span -2048..2047, or 4095 "not calibrated");
// the ping-pong offset 0..4096 and gain delta -4095..4096 (4096 "not set"); timing trims 0..63,
// or 0xFF "not calibrated"; trigger-address offsets (the table's and the external clock's)
// -64..64 samples, where every family's tables hold 0..16.
uint32_t CalTableOutOfRange(const CAL_BLOCK& block);
// A table's name in the log: "references", "front end", ...
const char* CalTableName(uint32_t table);

// The valid word a save stores: requested valid bits, and valid bits whose re-measure request was
// cancelled; no re-measure bits.
uint32_t SavedValidWord(uint32_t old, uint32_t bits);

}  // namespace qv::kdrv
