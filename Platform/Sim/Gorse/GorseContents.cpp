// The Gorse board's contents: EEPROM images and fixture blocks, what the board and its driver take
// from nvRAM and EEPROM, the trigger-address offset of a clock setting, sample codes and orders.
#include <algorithm>
#include <numeric>

#include "QvSimDirectCounter.h"
#include "QvSimGorse.h"

namespace qv::sim::gorse {

namespace {

// Low byte first, so the two words spell VESK in byte order: 0x4556, then 0x4B53.
constexpr uint16_t kSignature[2] = {'V' | 'E' << 8, 'S' | 'K' << 8};

// The driver's external-clock part when the block has none: ten rate points (MHz), the trigger-address
// offsets of single and dual capture, and the clock DACs at each point.
constexpr uint16_t kDefaultRatePoints[10] = {100, 200, 300, 400, 500, 600, 700, 800, 900, 1000};
constexpr uint8_t kDefaultExtOffsets[2][10] = {{91, 92, 93, 94, 95, 96, 97, 99, 100, 101}, {46, 46, 47, 47, 48, 48, 49, 50, 51, 51}};
constexpr uint8_t kDefaultDac15[2] = {184, 128}, kDefaultDac16[2] = {144, 128};
constexpr uint8_t kDefaultDac11And12[10] = {180, 180, 180, 50, 50, 50, 50, 170, 170, 40};
// The driver's external-trigger rows when the block's row is empty: by range (10 V, 2 V), group, step.
constexpr uint8_t kBuiltInExtTriggerRows[2][3][8] = {
    {{94, 91, 89, 89, 89, 89, 89, 89}, {48, 46, 45, 45, 45, 45, 45, 45}, {47, 48, 48, 48, 48, 48, 48, 48}},
    {{95, 92, 90, 90, 90, 90, 89, 89}, {48, 46, 45, 45, 45, 45, 45, 45}, {47, 48, 48, 48, 48, 48, 48, 48}}};
// The external-clock part is everything ahead of the fast tables. Each set of input tables is 192
// bytes, so the slow set at 696 ends exactly at the block's 888.
constexpr unsigned kExtClockPart = 288, kInputTables = 192;

struct RangeRow {
  uint32_t code, millivolts;
  bool megaohm;
};
// A code alone is ambiguous: 0x20 is 8000 mV without the megaohm flag and 10000 mV with it, and
// 0xC0 and 0x00 exist only with it.
constexpr RangeRow kRanges[] = {{0xA0, 400, false}, {0x80, 1000, false}, {0x60, 2000, false}, {0x40, 4000, false},
                                {0x20, 8000, false}, {0xC0, 200, true},  {0xA0, 400, true},   {0x80, 1000, true},
                                {0x60, 2000, true},  {0x40, 4000, true}, {0x20, 10000, true}, {0x00, 20000, true}};

uint16_t RatePointAt(const CalibrationBlock& block, unsigned i) {
  return static_cast<uint16_t>(block[kBlockRatePoints + 2 * i] | block[kBlockRatePoints + 2 * i + 1] << 8);
}

void SetRatePoint(CalibrationBlock& block, unsigned i, uint16_t mhz) {
  block[kBlockRatePoints + 2 * i] = static_cast<uint8_t>(mhz);
  block[kBlockRatePoints + 2 * i + 1] = static_cast<uint8_t>(mhz >> 8);
}

bool AllZero(const uint8_t* first, size_t count) { return std::all_of(first, first + count, [](uint8_t b) { return b == 0; }); }

// The driver's defaults after it read the block.
void ApplyDefaults(CalibrationBlock& block) {
  // Empty fast tables take over the slow ones. This is decided apart from the external-clock part
  // below, so a block can get either default or both.
  if (AllZero(&block[kBlockFastTables], kInputTables)) {
    std::copy_n(&block[kBlockSlowTables], kInputTables, &block[kBlockFastTables]);
  }
  // A single nonzero byte anywhere in the part keeps all of it, so a block with one rate point
  // gets no defaults.
  if (!AllZero(&block[0], kExtClockPart)) return;
  for (unsigned j = 0; j < 10; ++j) {
    SetRatePoint(block, j, kDefaultRatePoints[j]);
    for (unsigned group = 0; group < 2; ++group) {
      // Each table has room for 24 points per group. Only ten are filled, and the rate points left
      // at zero are what makes RatePoint count ten.
      block[kBlockExtClockOffsets + 24 * group + j] = kDefaultExtOffsets[group][j];
      block[96 + 24 * group + j] = kDefaultDac15[group];
      block[144 + 24 * group + j] = kDefaultDac16[group];
      block[192 + 24 * group + j] = kDefaultDac11And12[j];
      block[240 + 24 * group + j] = kDefaultDac11And12[j];
    }
  }
}

// Neighbouring values differ in one bit after this: 5 (101) becomes 7 (111).
uint8_t Gray(uint8_t v) { return static_cast<uint8_t>(v ^ (v >> 1)); }

uint8_t Reverse8(uint8_t v) { return static_cast<uint8_t>(ReverseBits32(v) >> 24); }

}  // namespace

// Returns 0 when no row matches both code and impedance; callers must test for it before dividing
// by the range.
uint32_t InputRange(uint32_t code, bool megaohm) {
  for (const RangeRow& r : kRanges) {
    if (r.code == code && r.megaohm == megaohm) return r.millivolts;
  }
  return 0;
}

// The filler runs from 1 to 251 and is never zero, so no table of the distinct block looks empty
// to ApplyDefaults.
CalibrationBlock FixtureBlock(BlockKind kind) {
  CalibrationBlock block{};
  if (kind == BlockKind::Zero) return block;
  // Within any table the values differ, so every lookup shows which entry it took.
  for (unsigned i = 0; i < kBlockBytes; ++i) block[i] = static_cast<uint8_t>((i * 37 + 11) % 251 + 1);
  for (unsigned i = 0; i < kRatePoints; ++i) {
    block[kBlockExtClockOffsets + i] = static_cast<uint8_t>(80 + i);
    block[kBlockExtClockOffsets + 24 + i] = static_cast<uint8_t>(40 + i);
    // Twelve rising points, 90 to 970 MHz; the zeros after them end the list for RatePoint.
    SetRatePoint(block, i, i < 12 ? static_cast<uint16_t>(90 + 80 * i) : 0);
  }
  switch (kind) {
    case BlockKind::ZeroFast: std::fill_n(&block[kBlockFastTables], kInputTables, 0); break;
    case BlockKind::EmptyExternal: std::fill_n(&block[0], kExtClockPart, 0); break;
    case BlockKind::OneRatePoint:
      std::fill_n(&block[0], kExtClockPart, 0);
      // The nonzero point holds the driver's defaults off, while a count of one makes RatePoint
      // answer entry 0 for every frequency. So only the first entry of each table is filled.
      SetRatePoint(block, 0, 500);
      block[kBlockExtClockOffsets] = 77;
      block[kBlockExtClockOffsets + 24] = 33;
      for (unsigned table = 96; table < kExtClockPart; table += 24) block[table] = static_cast<uint8_t>(table / 2 + 1);
      break;
    default: break;
  }
  return block;
}

// The block's 444 words from word 580 fill the part to its last word, 1023. Words not set here
// stay zero.
std::vector<uint16_t> EepromImage(const EepromContents& c) {
  std::vector<uint16_t> words(kEepromWords, 0);
  words[0] = kSignature[0];
  words[1] = kSignature[1];
  words[kWordBoardType] = c.revision;
  words[kWordOptions] = static_cast<uint16_t>(c.options);
  words[kWordOptions + 1] = static_cast<uint16_t>(c.options >> 16);
  words[kWordHoldDelay] = c.holdDelay;
  for (unsigned i = 0; i < kBlockBytes / 2; ++i) words[kWordBlock + i] = static_cast<uint16_t>(c.block[2 * i] | c.block[2 * i + 1] << 8);
  return words;
}

BoardContents ReadContents(std::span<const uint8_t> nvram, std::span<const uint16_t> words) {
  using namespace rk300;
  BoardContents c;
  // A read past the end gives 0xFFFF, like an erased cell, so a short nvRAM counts as having no
  // usable EEPROM.
  auto nv16 = [&](unsigned at) { return nvram.size() > at + 1u ? uint32_t{nvram[at]} | uint32_t{nvram[at + 1]} << 8 : 0xFFFFu; };
  const uint32_t size = nv16(kNvEepromBits);
  const bool usable = size != 0 && size != 0xFFFF;
  c.chained = nvram.size() > kNvRole && nvram[kNvRole] != 0;
  // The length test must come before the signature words are indexed.
  const bool valid = usable && words.size() >= kEepromWords && words[0] == kSignature[0] && words[1] == kSignature[1];
  if (valid) {
    c.revision = words[kWordBoardType] ? words[kWordBoardType] : kRevision304;
    c.options = (words[kWordOptions] | uint32_t{words[kWordOptions + 1]} << 16) | 0x10000000;
    for (unsigned i = 0; i < kBlockBytes / 2; ++i) {
      c.block[2 * i] = static_cast<uint8_t>(words[kWordBlock + i]);
      c.block[2 * i + 1] = static_cast<uint8_t>(words[kWordBlock + i] >> 8);
    }
  } else {
    // Without a valid EEPROM the revision stays 304 and the block stays zero until ApplyDefaults.
    // If the nvRAM lacks the option words too, the result is 0xFFFFFF7F, which also switches the
    // chain correction off.
    c.options = (nv16(kNvOptionLow) | nv16(kNvOptionHigh) << 16) & ~0x80u;
  }
  ApplyDefaults(c.block);
  return c;
}

std::pair<unsigned, unsigned> GroupAndStep(const ClockSetting& clock, bool forExternalTrigger) {
  if (!clock.external) return clock.row ? std::pair{clock.row->group, clock.row->step} : std::pair{0u, 0u};
  // Single mode compares twice the clock frequency: 100 MHz gives 200 MHz, which misses four
  // floors and lands on step 4.
  const uint64_t e = clock.dual ? clock.rate : 2 * clock.rate;
  auto step = [e](std::initializer_list<uint64_t> floors) {
    unsigned s = 0;
    for (uint64_t floor : floors) {
      if (e >= floor) return s;
      ++s;
    }
    return s;
  };
  if (!clock.dual) {
    // The external trigger's rows take steps 2 and 4 only above their floors.
    const uint64_t two = forExternalTrigger ? 375'000'001 : 375'000'000, four = forExternalTrigger ? 150'000'001 : 150'000'000;
    return {0, step({1'500'000'000, 750'000'000, two, 225'000'000, four, 70'000'000, 30'000'000})};
  }
  // The guard equals the last floor, so the step stays within 0 to 7 and fits a row of eight.
  if (e >= 7'500'000) return {1, step({750'000'000, 375'000'000, 187'500'000, 112'500'000, 75'000'000, 35'000'000, 15'000'000, 7'500'000})};
  return {2, step({3'500'000, 1'500'000, 750'000, 350'000, 150'000})};
}

// Picks the first point at or above the rate, or the last one beyond the list. With the default
// points 250 MHz takes entry 2 (300 MHz). The points must be packed from entry 0 in rising order,
// because the count also serves as the end of the scan.
unsigned RatePoint(const CalibrationBlock& block, uint64_t rate) {
  unsigned counted = 0;
  for (unsigned i = 0; i < kRatePoints; ++i) counted += RatePointAt(block, i) != 0;
  if (counted < 2) return 0;
  for (unsigned i = 0; i < counted; ++i) {
    if (uint64_t{RatePointAt(block, i)} * 1'000'000 >= rate) return i;
  }
  return counted - 1;
}

int TriggerOffset(const BoardContents& contents, const ClockSetting& clock, std::optional<bool> externalTrigger10V) {
  const CalibrationBlock& block = contents.block;
  const auto [group, step] = GroupAndStep(clock, externalTrigger10V.has_value());
  int offset;
  if (externalTrigger10V) {
    // Six rows of eight: groups 0 to 2 for 10 V, then the same for 2 V. Group 1 at 2 V starts at
    // 480 + 32 = 512.
    const unsigned row = kBlockExtTriggerOffsets + 8 * (group + (*externalTrigger10V ? 0 : 3));
    offset = AllZero(&block[row], 8) ? kBuiltInExtTriggerRows[*externalTrigger10V ? 0 : 1][group % 3][step % 8] : block[row + step % 8];
  } else if (clock.external) {
    // Only this table is read as signed bytes, so 0xF8 means -8. Groups 1 and 2 share the dual
    // table.
    offset = static_cast<int8_t>(block[kBlockExtClockOffsets + 24 * (group ? 1 : 0) + RatePoint(block, clock.rate)]);
  } else {
    offset = block[kBlockInternalOffsets + 8 * group + step];
  }
  // The correction applies only at the top rates. With default tables, dual capture on an 800 MHz
  // external clock reads 50 and becomes 58.
  if (contents.chained && !(contents.options & kOptionNoChainCorrection)) {
    const uint64_t e = clock.dual ? clock.rate : 2 * clock.rate;
    if (!clock.dual && (clock.external ? e > 1'499'999'999 : clock.rate == 2'000'000'000)) offset += 16;
    if (clock.dual && (clock.external ? e >= 750'000'000 : clock.rate == 1'000'000'000)) offset += 8;
  }
  return offset;
}

uint8_t EncodeSample(unsigned revision, bool raw, uint8_t y) {
  const auto inverted = static_cast<uint8_t>(255 - y);
  // This revision ignores raw. For y = 127 the inverse is 128, its Gray code 0xC0 and the stored
  // byte 0x03.
  if (revision == kRevision256) return Reverse8(Gray(inverted));
  if (revision >= kRevision288) return raw ? Gray(static_cast<uint8_t>(y ^ 0x55)) : y;
  return raw ? Gray(inverted) : inverted;
}

uint64_t PositionOfSample(unsigned revision, bool dual, uint64_t b) {
  if (dual) return revision == kRevision256 ? b ^ 3 : b;
  if (revision != kRevision256 && revision != kRevision272) return b;
  // Bit 0 moves to bit 2 and the other two move down, so samples 0 to 7 go to positions 0, 4, 1,
  // 5, 2, 6, 3, 7. Revision 256 then mirrors the group of eight.
  const uint64_t e = ((b << 2) & 7) | ((b >> 1) & 3);
  return (revision == kRevision256 ? e ^ 7 : e) | (b & ~uint64_t{7});
}

// Inverts PositionOfSample by trying all eight low values, so a change to the order there carries
// over here. Revision 272 in single mode maps position 9 to sample 10. Each order must stay a
// permutation of 0 to 7, or some positions would find no match.
uint64_t SampleAtPosition(unsigned revision, bool dual, uint64_t p) {
  // The orders permute the low three bits only.
  for (uint64_t low = 0; low < 8; ++low) {
    if (PositionOfSample(revision, dual, low) == (p & 7)) return (p & ~uint64_t{7}) | low;
  }
  return p;
}

}  // namespace qv::sim::gorse
