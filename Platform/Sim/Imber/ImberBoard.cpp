#include "ImberBoard.h"

#include <algorithm>
#include <cmath>

namespace qv::sim::imber {

namespace {

using rk300::Profile;

constexpr uint8_t kDefaultOffsets[4][8] = {
    {8, 9, 5, 2, 1, 0, 0, 0}, {4, 7, 4, 1, 0, 0, 0, 0}, {20, 11, 5, 2, 1, 0, 0, 0}, {16, 9, 4, 2, 1, 0, 0, 0}};
constexpr uint8_t kSecondChainOffsets[8] = {14, 7, 4, 2, 2, 1, 1, 0};
constexpr uint64_t kOffsetRates[7] = {100'000'000, 50'000'000, 25'000'000, 10'000'000, 5'000'000, 2'000'000, 1'000'000};
constexpr uint32_t kOptionSecondChainTable = 0x40000000;
constexpr uint64_t kSlowestRate = 100;  // the row below 200 S/s

// 14-bit converters; G = (0.5 + gain code x 5 / 2047) x g, rising with the data-port gain DAC;
// the level falls 3 codes per offset-DAC code.
const rk300::FrontEndFamily kFrontEnd{14, 0.5, 5.0 / 2047.0, 3, 2000, std::nullopt, false, 0, true};

}  // namespace

std::vector<uint16_t> EepromImage(const EepromContents& c) {
  std::vector<uint16_t> words(c.bits / 16, 0);
  words[0] = 'V' | 'E' << 8;
  words[1] = 'S' | 'K' << 8;
  words[2] = static_cast<uint16_t>(c.bits);
  words[4] = c.boardType;
  words[8] = static_cast<uint16_t>(c.options);
  words[9] = static_cast<uint16_t>(c.options >> 16);
  std::copy(c.singleCodes.begin(), c.singleCodes.end(), words.begin() + 10);
  words[38] = c.holdDelay;
  if (c.bits >= 4096) {
    std::copy(c.dualCodes.begin(), c.dualCodes.end(), words.begin() + 64);
    for (unsigned i = 0; i < 16; ++i) words[96 + i] = static_cast<uint16_t>(c.offsetTables[2 * i] | c.offsetTables[2 * i + 1] << 8);
    std::copy(c.clockTrims.begin(), c.clockTrims.end(), words.begin() + 112);
  }
  words[63] = rk300::EepromChecksum(words);
  return words;
}

uint8_t DefaultTriggerOffset(unsigned table, unsigned entry, bool secondChain) {
  if (entry >= 8) return 0;
  return table == 3 && secondChain ? kSecondChainOffsets[entry] : kDefaultOffsets[table & 3][entry];
}

std::shared_ptr<PciDevice> ImberBoard::Make(const ModelContext& context, std::string* error) {
  Profile profile;
  profile.fpgaIds = kFpgaIds;
  profile.option = kDefaultOption;
  return MakeBoard<ImberBoard>(
      context, profile,
      [](uint16_t device) { return (device & ~0x80) == kDevice50MHz || (device & ~0x80) == kDevice25MHz; },
      "device is not an Imber board (0x10B, 0x18B, 0x10E)", error);
}

ImberBoard::ImberBoard(const Profile& profile, Clock& clock, CablePort cable, Stores stores, rk300::AnalogModel analog,
                       std::optional<uint64_t> externalClock, const std::vector<uint16_t>& eepromWords)
    : IndexedFrontEndBoard(kModelName, kFrontEnd, profile, clock, std::move(cable), std::move(stores), analog, externalClock) {
  // The offset tables the driver will take: the EEPROM's when a large valid image has usable ones.
  const bool valid = rk300::ValidEepromImage(eepromWords);
  const bool signedImage = eepromWords.size() >= 2 && eepromWords[0] == ('V' | 'E' << 8) && eepromWords[1] == ('S' | 'K' << 8);
  const uint32_t options = signedImage && eepromWords.size() >= 10 ? eepromWords[8] | uint32_t{eepromWords[9]} << 16 : 0x10123;
  secondChainTable_ = (options & kOptionSecondChainTable) != 0;
  bool usable = false;
  if (valid && eepromWords[2] >= 4096) {
    for (unsigned i = 0; i < 32; ++i) offsetTables_[i] = static_cast<uint8_t>(eepromWords[96 + i / 2] >> (8 * (i & 1)));
    for (unsigned i = 0; i < 8; ++i) {
      for (unsigned at : {i, 16 + i}) usable = usable || (offsetTables_[at] < 0x80 && offsetTables_[at] != 0);
    }
  }
  if (!usable) {
    for (unsigned t = 0; t < 4; ++t) {
      for (unsigned e = 0; e < 8; ++e) offsetTables_[8 * t + e] = DefaultTriggerOffset(t, e, secondChainTable_);
    }
  }
  AddFrontEndControls("imber", [this](const ModelControls::Arguments& a) {
    if (a.size() != 2 || a[0] != "comparator" || (a[1] != "stuck-high" && a[1] != "stuck-low" && a[1] != "live")) return false;
    comparator_.stuck = a[1] == "live" ? std::nullopt : std::optional<bool>(a[1] == "stuck-high");
    return true;
  });
}

// ---- the comparator ----

bool ImberBoard::ComparatorHigh() const {
  if (comparator_.stuck) return *comparator_.stuck;
  const unsigned input = (indexed(10) & 0x10) ? 2 : 1;
  // The comparator sits ahead of the converters: it sees the input's voltage, as a share of the
  // range on the 14-bit scale (+8192 at the range's positive end), never the codes the converter's
  // gain and offset DACs make of it.
  const double signal = InputMillivolts(input) / RangeOf(input) * 16384;
  const double offset = comparator_.triggerSlope * (static_cast<double>(calDacs().value(input == 2 ? 5 : 4)) - comparator_.triggerZero);
  // Trim 128 is 0 V; the threshold rises 1 % of the range's half a code (228: its positive end).
  const double threshold = (static_cast<double>(trimDacs().value(6)) - 128) * 81.92;
  return signal - offset > threshold;
}

// ---- clock and capture ----

uint64_t ImberBoard::SampleRate() const {
  const bool single = Single();
  const unsigned mode = (indexed(15) >> 2) & 3;
  if (mode >= 2) return externalClock().value_or(0);
  const uint8_t clock = indexed(2);
  const bool bit2 = clock & 0x04, bit3 = clock & 0x08, bit4 = clock & 0x10, direct = indexed(4) & 0x08;
  uint64_t c;
  if (bit4 && !bit3) {
    if (bit2) return kSlowestRate;
    // The counter gives the rate itself: 10 MHz / (count + 1).
    return 10'000'000 / (uint64_t{counter().count(0)} + 1);
  }
  if (bit3 && bit4) {
    c = bit2 ? 100'000'000 : 130'000'000;
  } else if (direct) {
    c = bit2 ? 50'000'000 : 100'000'000;
  } else {
    c = bit2 ? 10'000'000 : (single ? 25'000'000 : 20'000'000);
  }
  return single ? c : c / 2;
}

uint64_t ImberBoard::SegmentSamples() const {
  return uint64_t{std::max<uint32_t>(counter().count(2), 1)} * (Single() ? 128 : 64);
}

uint64_t ImberBoard::SegmentStride() const {
  // The alternate image stores two samples (one in dual-channel mode) more per segment.
  return SegmentSamples() + (AlternateImage() ? (Single() ? 2 : 1) : 0);
}

uint32_t ImberBoard::SegmentCount() const {
  // The alternate image counts the segments in register 0x90 itself, the standard one less one.
  if (!AlternateImage()) return segmentCode() + 1;
  return std::min(std::max<uint32_t>(segmentCode(), 1), AlternateSegmentsThatFit());
}

uint32_t ImberBoard::AlternateSegmentsThatFit() const {
  // The alternate image keeps the ring's last 8 samples free: a count beyond what fits before
  // them ends the capture after the last segment that does.
  const uint64_t ring = capture().ringSamples();
  const uint64_t fit = ring > 8 ? (ring - 8) / std::max<uint64_t>(SegmentStride(), 1) : 0;
  return static_cast<uint32_t>(std::clamp<uint64_t>(fit, 1, UINT32_MAX));
}

void ImberBoard::FrontEndWritten(unsigned index, uint8_t /*value*/, uint8_t rising) {
  const bool started = index == 4 && (rising & 0x80) && capture().running();
  if (!started || !AlternateImage() || !MultipleRecord() || segmentCode() <= AlternateSegmentsThatFit()) return;
  events().Add("capture", "segment count " + std::to_string(segmentCode()) + " beyond the " +
                              std::to_string(AlternateSegmentsThatFit()) + " that fit: the capture ends after them");
}

int32_t ImberBoard::TriggerOffset() const {
  const unsigned table = (Single() ? 2 : 0) + (profile().role != 0 ? 1 : 0);
  const uint64_t rate = SampleRate();
  unsigned entry = 8;
  if (((indexed(15) >> 2) & 3) >= 2) {
    entry = 0;
  } else {
    for (unsigned i = 0; i < 7; ++i) {
      if (kOffsetRates[i] == rate) entry = i;
    }
  }
  // Through a daughter board a single record's trigger lies 4 (dual) or 8 (single) samples further.
  const int32_t dmb = profile().dmb && !MultipleRecord() ? (Single() ? 8 : 4) : 0;
  return (entry < 8 ? offsetTables_[8 * table + entry] : 0) + dmb;
}

uint64_t ImberBoard::TriggerIndex(const RingCapture::Record& record) const {
  if (!AlternateImage()) return record.triggerIndex;
  return (TriggerOffset() + (record.sinceArm & 1)) % capture().ringSamples();
}

uint64_t ImberBoard::TriggerUnits(const RingCapture::Record& record) const {
  const uint64_t ring = capture().ringSamples();
  const uint64_t a = (record.triggerIndex + ring - TriggerOffset() % ring) % ring;
  // The 64-extra-samples image reports the address 64 units (dual: 32 samples) or 128 samples early.
  const uint64_t modulus = Single() ? ring : 2 * ring;
  uint64_t units = Single() ? a : a << 1;
  if (Extra64()) units = (units + modulus - (64u << (Single() ? 1 : 0)) % modulus) % modulus;
  return units;
}

uint32_t ImberBoard::EncodeTriggerAddress(const RingCapture::Record& record) {
  if (AlternateImage()) return static_cast<uint32_t>(record.sinceArm & 1);
  return static_cast<uint32_t>(TriggerUnits(record) & 0x7FFFFF);
}

uint32_t ImberBoard::EncodeDmbTriggerAddress(const RingCapture::Record& record, uint32_t registerValue) {
  // The daughter board holds the whole address's groups of 8, doubled and one group early; the
  // driver takes them and the low 3 bits of register 0x8C.
  if (AlternateImage()) return registerValue;
  return static_cast<uint32_t>(2 * ((TriggerUnits(record) & ~uint64_t{7}) - 8));
}

uint64_t ImberBoard::SegmentTrigger(uint64_t k, const RingCapture::Record& record) const {
  // The hardware stores each segment so that its trigger lies where the driver looks.
  const uint64_t extra = Extra64() ? (Single() ? 64 : 32) : 0;
  return k * SegmentStride() + TriggerOffset() + (Single() ? (record.sinceArm & 1) : 0) + extra;
}

void ImberBoard::PatternValues(unsigned input, int64_t position, uint32_t segment, uint16_t* out, size_t count) const {
  PatternSamples(profile().seed, input, position, segment, out, count);
}

void ImberBoard::MarkWords(uint64_t firstWord, uint32_t* words, size_t count) const {
  if (!MultipleRecord()) return;
  // Bit 0 of the sample at a segment's start (sample 2w low, 2w + 1 high) is its trigger's parity.
  const uint64_t d = std::max<uint64_t>(StrideNow(), 1);
  const auto& records = capture().records();
  const uint64_t first = 2 * firstWord, end = 2 * (firstWord + count);
  for (uint64_t s = (first + d - 1) / d * d; s < end; s += d) {
    const uint64_t k = s / d;
    if (k >= records.size()) break;
    uint32_t& word = words[(s - first) / 2];
    const unsigned shift = (s & 1) ? 16 : 0;
    word = (word & ~(1u << shift)) | static_cast<uint32_t>(records[k].sinceArm & 1) << shift;
  }
}

// ---- controls ----

void ImberBoard::FamilyValues(std::vector<std::pair<std::string, uint64_t>>& values) const {
  values.insert(values.end(), {{"trigger1", calDacs().value(4)},
                               {"trigger2", calDacs().value(5)},
                               {"level1", trimDacs().value(6)},
                               {"level2", trimDacs().value(5)},
                               {"hysteresis1", trimDacs().value(4)},
                               {"hysteresis2", trimDacs().value(3)}});
}

namespace {

const ModelRegistration kRegistration(kModelName, ImberBoard::Make);

}  // namespace

}  // namespace qv::sim::imber
