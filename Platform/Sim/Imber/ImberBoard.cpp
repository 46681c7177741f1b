#include "ImberBoard.h"

#include <algorithm>
#include <cmath>
#include <fstream>

namespace qv::sim::imber {

namespace {

using rk300::Profile;

constexpr uint8_t kDefaultOffsets[4][8] = {
    {8, 9, 5, 2, 1, 0, 0, 0}, {4, 7, 4, 1, 0, 0, 0, 0}, {20, 11, 5, 2, 1, 0, 0, 0}, {16, 9, 4, 2, 1, 0, 0, 0}};
constexpr uint8_t kSecondChainOffsets[8] = {14, 7, 4, 2, 2, 1, 1, 0};
constexpr uint64_t kOffsetRates[7] = {100'000'000, 50'000'000, 25'000'000, 10'000'000, 5'000'000, 2'000'000, 1'000'000};
constexpr uint32_t kOptionSecondChainTable = 0x40000000;
constexpr uint64_t kSlowestRate = 100;  // the row below 200 S/s

struct RelayRow {
  uint32_t millivolts;
  bool frontEnd, high, low;
};
constexpr RelayRow kRelays[] = {{100, 1, 1, 1},  {200, 0, 1, 1},  {400, 1, 0, 1},   {1000, 0, 0, 1},
                                {2000, 1, 1, 0}, {4000, 0, 1, 0}, {10000, 1, 0, 0}, {20000, 0, 0, 0}};

uint16_t Checksum(const std::vector<uint16_t>& words) {
  uint16_t sum = 0;
  for (size_t i = 0; i < words.size(); ++i) {
    if (i != 63) sum = static_cast<uint16_t>(sum + words[i]);
  }
  return sum;
}

std::vector<uint16_t> ReadWords(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::vector<uint8_t> bytes((std::istreambuf_iterator<char>(in)), {});
  std::vector<uint16_t> words(bytes.size() / 2);
  for (size_t i = 0; i < words.size(); ++i) words[i] = static_cast<uint16_t>(bytes[2 * i] | bytes[2 * i + 1] << 8);
  return words;
}

bool ParseDouble(const std::string& text, double* out) {
  try {
    size_t used = 0;
    *out = std::stod(text, &used);
    return used == text.size();
  } catch (...) {
    return false;
  }
}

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
  words[63] = Checksum(words);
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
  if (!rk300::ReadProfile(context.description, &profile, error)) return nullptr;
  const uint16_t device = profile.device & ~0x80;
  if (device != kDevice50MHz && device != kDevice25MHz) {
    *error = "device is not an Imber board (0x10B, 0x18B, 0x10E)";
    return nullptr;
  }
  const auto& a = context.description.attributes;
  AnalogModel analog;
  if (const auto it = a.find("signal"); it != a.end() && it->second != "pattern") {
    double mv = 0;
    if (it->second.rfind("dc:", 0) != 0 || !ParseDouble(it->second.substr(3), &mv)) {
      *error = "attribute signal is neither pattern nor dc:<mV>";
      return nullptr;
    }
    analog.dcMillivolts = mv;
  }
  const std::pair<const char*, double*> numbers[] = {{"e1", &analog.errorMillivolts[0]}, {"e2", &analog.errorMillivolts[1]},
                                                     {"g1", &analog.gainFactor[0]},      {"g2", &analog.gainFactor[1]},
                                                     {"o1", &analog.offsetZero[0]},      {"o2", &analog.offsetZero[1]}};
  for (const auto& [name, field] : numbers) {
    if (const auto it = a.find(name); it != a.end() && !ParseDouble(it->second, field)) {
      *error = std::string("attribute ") + name + " is not a number";
      return nullptr;
    }
  }
  std::optional<uint64_t> externalClock;
  if (a.count("ext_clock")) {
    const auto n = context.description.Number("ext_clock", 0);
    if (!n) {
      *error = "attribute ext_clock is not a number";
      return nullptr;
    }
    externalClock = *n;
  }
  std::vector<uint16_t> words;
  if (!profile.eepromImage.empty()) words = ReadWords(profile.eepromImage);
  Stores stores;
  if (!OpenStores(context, profile, &stores, error)) return nullptr;
  auto board = std::make_shared<ImberBoard>(profile, context.clock, context.cable, std::move(stores), analog, externalClock, words);
  if (a.count("trigger_after")) {
    const auto n = context.description.Number("trigger_after", 0);
    board->capture().SetTriggerAfter(n);
  }
  return board;
}

ImberBoard::ImberBoard(const Profile& profile, Clock& clock, CablePort cable, Stores stores, AnalogModel analog,
                       std::optional<uint64_t> externalClock, const std::vector<uint16_t>& eepromWords)
    : Rk300BaseBoard(kModelName, profile, clock, std::move(cable), std::move(stores)),
      analog_(analog),
      externalClock_(externalClock) {
  // The offset tables the driver will take: the EEPROM's when a large valid image has usable ones.
  const bool valid = eepromWords.size() >= 64 && (eepromWords[2] == 1024 || eepromWords[2] == 4096 || eepromWords[2] == 16384) &&
                     eepromWords.size() >= eepromWords[2] / 16u && eepromWords[63] == Checksum({eepromWords.begin(), eepromWords.begin() + eepromWords[2] / 16});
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
  capture().SetMemorySource([this](uint64_t word) { return MemoryWord(word); });
  AddImberControls();
}

// ---- the front end ----

uint32_t ImberBoard::RangeOf(unsigned input) const {
  const bool second = input == 2;
  const bool frontEnd = indexed(5) >> (second ? 1 : 0) & 1;
  const bool high = indexed(1) >> (second ? 7 : 6) & 1;
  const bool low = indexed(1) >> (second ? 1 : 0) & 1;
  for (const RelayRow& r : kRelays) {
    if (r.frontEnd == frontEnd && r.high == high && r.low == low) return r.millivolts;
  }
  return 2000;
}

int32_t ImberBoard::Level(unsigned input, unsigned converter) const {
  // The signal and range of the input, the gain and offset path of the converter.
  const unsigned i = converter == 2 ? 1 : 0;
  double volts = analog_.dcMillivolts.value_or(0);
  if ((indexed(5) & 0xA0) == 0xA0) {
    volts = (2048.0 - calDacs().value(6)) / 2048.0 * calDacs().value(7) * 0.6316;
  }
  const double gain = analog_.gainOutOfReach ? 0.2 : (0.5 + gainDacs_[i] * 5.0 / 2047.0) * analog_.gainFactor[i];
  const double offsetCodes = (static_cast<double>(calDacs().value(i ? 3 : 2)) - analog_.offsetZero[i]) * analog_.offsetSlope;
  const double level = 8192 + gain * (volts + analog_.errorMillivolts[i]) / RangeOf(input) * 16384 +
                       (analog_.invertedOffset ? offsetCodes : -offsetCodes);
  return static_cast<int32_t>(std::clamp(std::lround(level), 0L, 16383L));
}

bool ImberBoard::Comparator() const {
  if (analog_.comparatorStuck) return *analog_.comparatorStuck;
  const unsigned input = (indexed(10) & 0x10) ? 2 : 1;
  const double offset = analog_.triggerSlope * (static_cast<double>(calDacs().value(input == 2 ? 5 : 4)) - analog_.triggerZero);
  const double threshold = (static_cast<double>(trimDacs().value(6)) - 128) * 81.92;
  return Level(input, input) - 8192 - offset > threshold;
}

uint8_t ImberBoard::FamilyStatus() { return Comparator() ? 0x02 : 0; }

void ImberBoard::IndexedDataWritten(unsigned index, uint32_t value) {
  if (index == 18 || index == 19) {
    gainDacs_[index - 18] = value & 0xFFF;
    events().Add("front-end", "gain dac " + std::to_string(index - 17) + " = " + std::to_string(value & 0xFFF));
  }
}

void ImberBoard::IndexedWritten(unsigned index, uint8_t value) {
  const uint8_t previous = previous_[index];
  previous_[index] = value;
  const uint8_t rising = value & ~previous;
  UpdateCapture();
  if (index == 1 && (rising & 0x04)) {
    if (analog_.captureResetIgnored) {
      events().Add("capture", "capture reset ignored");
    } else {
      capture().CaptureReset();
    }
  }
  if (index == 1 && (rising & 0x08)) capture().Abort();
  if (index == 4 && (rising & 0x80) && (indexed(1) & 0x10) && (engine() & rk300::kEngineCaptureEnable)) {
    capture().Start();
  }
  if (index == 3 && (rising & 0x80)) capture().Trigger();
}

// ---- clock and capture ----

uint64_t ImberBoard::SampleRate() const {
  const bool single = Single();
  const unsigned mode = (indexed(15) >> 2) & 3;
  if (mode >= 2) return externalClock_.value_or(0);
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

void ImberBoard::UpdateCapture() {
  RingCapture& c = capture();
  c.SetLayout(Single() ? RingCapture::Layout::Single : RingCapture::Layout::Dual);
  const uint64_t rate = SampleRate();
  c.SetRate(rate ? rate : 1);
  c.SetPostTrigger(SegmentSamples());
  if (MultipleRecord()) {
    // The alternate image counts the segments in register 0x90 itself, the standard one less one.
    c.SetSegments(AlternateImage() ? std::max<uint32_t>(segmentCode(), 1) : segmentCode() + 1, SegmentSamples());
  } else {
    c.SetSegments(1, 0);
  }
  const bool masterRole = (indexed(3) & 0x60) == 0x60;
  c.SetRole(masterRole ? RingCapture::Role::Master : profile().role == 2 ? RingCapture::Role::Slave : RingCapture::Role::None);
}

uint32_t ImberBoard::TriggerOffset() const {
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
  return entry < 8 ? offsetTables_[8 * table + entry] : 0;
}

uint64_t ImberBoard::TriggerIndex(const RingCapture::Record& record) const {
  if (!AlternateImage()) return record.triggerIndex;
  return (TriggerOffset() + (record.sinceArm & 1)) % capture().ringSamples();
}

uint32_t ImberBoard::EncodeTriggerAddress(const RingCapture::Record& record) {
  if (AlternateImage()) return static_cast<uint32_t>(record.sinceArm & 1);
  const uint64_t ring = capture().ringSamples();
  const uint64_t a = (record.triggerIndex + ring - TriggerOffset() % ring) % ring;
  // The 64-extra-samples image reports the address 64 units (dual: 32 samples) or 128 samples early.
  const uint64_t modulus = Single() ? ring : 2 * ring;
  uint64_t units = Single() ? a : a << 1;
  if (Extra64()) units = (units + modulus - (64u << (Single() ? 1 : 0)) % modulus) % modulus;
  return static_cast<uint32_t>(units & 0x7FFFFF);
}

int16_t ImberBoard::SampleAt(unsigned input, uint64_t index) const {
  // In single-channel mode both converters sample input 1, the odd samples through converter 2.
  const unsigned converter = Single() ? 1 + (index & 1) : input;
  const auto& records = capture().records();
  int64_t position = static_cast<int64_t>(index);
  uint32_t segment = 0;
  if (MultipleRecord() && !records.empty()) {
    const uint64_t d = SegmentSamples();
    const uint64_t k = index / d;
    if (k < records.size() && records[k].triggered) {
      // The hardware stores each segment so that its trigger lies where the driver looks.
      const uint64_t extra = Extra64() ? (Single() ? 64 : 32) : 0;
      const uint64_t trigger = k * d + TriggerOffset() + (Single() ? (records[k].sinceArm & 1) : 0) + extra;
      position = static_cast<int64_t>(index) - static_cast<int64_t>(trigger);
      segment = static_cast<uint32_t>(k + 1);
    }
  } else if (!records.empty() && records.front().triggered) {
    const auto ring = static_cast<int64_t>(capture().ringSamples());
    position = static_cast<int64_t>(index) - static_cast<int64_t>(TriggerIndex(records.front()));
    if (position > static_cast<int64_t>(SegmentSamples())) position -= ring;
    if (position < -ring) position += ring;
    segment = 1;
  }
  // The analog level with a DC signal, or while the calibration source drives the inputs.
  if (analog_.dcMillivolts || (indexed(5) & 0xA0) == 0xA0) return static_cast<int16_t>(Level(input, converter) - 8192);
  return PatternSample(profile().seed, input, position, segment);
}

uint32_t ImberBoard::MemoryWord(uint64_t word) const {
  auto encode = [](int16_t sample) { return static_cast<uint32_t>(static_cast<uint16_t>(sample)); };
  if (!Single()) return encode(SampleAt(1, word)) | encode(SampleAt(2, word)) << 16;
  uint32_t low = encode(SampleAt(1, 2 * word)), high = encode(SampleAt(1, 2 * word + 1));
  if (MultipleRecord()) {
    // Bit 0 of the sample at a segment's start is its trigger's parity.
    const uint64_t d = SegmentSamples();
    const auto& records = capture().records();
    for (uint64_t s : {2 * word, 2 * word + 1}) {
      const uint64_t k = s / d;
      if (s % d != 0 || k >= records.size()) continue;
      uint32_t& half = s == 2 * word ? low : high;
      half = (half & ~1u) | (records[k].sinceArm & 1);
    }
  }
  return low | high << 16;
}

// ---- controls ----

void ImberBoard::AddImberControls() {
  controls().Add("front-end", "the decoded front end: rate, ranges, DACs, trigger registers", [this](const ModelControls::Arguments&) {
    return runtime().Locked([&] {
      const std::pair<const char*, uint64_t> values[] = {
          {"rate", SampleRate()},           {"counter0", counter().count(0)},    {"range1", RangeOf(1)},
          {"range2", RangeOf(2)},           {"offset1", calDacs().value(2)},     {"offset2", calDacs().value(3)},
          {"gain1", gainDacs_[0]},          {"gain2", gainDacs_[1]},             {"trigger1", calDacs().value(4)},
          {"trigger2", calDacs().value(5)}, {"level1", trimDacs().value(6)},     {"level2", trimDacs().value(5)},
          {"hysteresis1", trimDacs().value(4)}, {"hysteresis2", trimDacs().value(3)}, {"reg3", indexed(3)},
          {"reg10", indexed(10)},          {"irq-enables", interruptEnables()}};
      std::string reply = "ok";
      for (const auto& [name, value] : values) reply += " " + std::string(name) + "=" + std::to_string(value);
      return reply;
    });
  });
  controls().Add("imber", "inverted-offset|gain-out-of-reach|capture-reset-ignored on|off | comparator stuck-high|stuck-low|live",
                 [this](const ModelControls::Arguments& a) {
                   bool on = false;
                   if (a.size() == 2 && ModelControls::Switch(a[1], &on) &&
                       (a[0] == "inverted-offset" || a[0] == "gain-out-of-reach" || a[0] == "capture-reset-ignored")) {
                     runtime().Locked([&] {
                       (a[0] == "inverted-offset" ? analog_.invertedOffset
                        : a[0] == "gain-out-of-reach" ? analog_.gainOutOfReach
                                                      : analog_.captureResetIgnored) = on;
                     });
                   } else if (a.size() == 2 && a[0] == "comparator" &&
                              (a[1] == "stuck-high" || a[1] == "stuck-low" || a[1] == "live")) {
                     runtime().Locked([&] {
                       analog_.comparatorStuck = a[1] == "live" ? std::nullopt : std::optional<bool>(a[1] == "stuck-high");
                     });
                   } else {
                     return std::string("error usage: imber inverted-offset|gain-out-of-reach|capture-reset-ignored on|off | comparator stuck-high|stuck-low|live");
                   }
                   return std::string("ok");
                 });
}

namespace {

const ModelRegistration kRegistration(kModelName, ImberBoard::Make);

}  // namespace

}  // namespace qv::sim::imber
