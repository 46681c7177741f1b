/*
 * Plays a digitizer with one-byte samples: register state is turned into the settings of a
 * RingCapture, and memory is computed byte by byte when it is read instead of being stored. Make
 * builds the board from a slot's attributes and stores, and UpdateCapture derives rate,
 * post-trigger length, segments and role. After a trigger, EncodeTriggerAddress searches for
 * register values that the driver's own arithmetic turns back into the trigger position. It leaves
 * its result in trigger_, registerValue_ and dmbAddress_, so it has to run before SampleAt places
 * a single capture's pattern or EncodeDmbTriggerAddress answers.
 */
#include "OsierBoard.h"

#include <algorithm>
#include <cmath>

namespace qv::sim::osier {

namespace {

using rk300::Profile;

constexpr uint8_t kTagMark = 0xA0;  // a tag byte's bits above its three low bits
constexpr int64_t kSearchUnits = 64;  // how far from T x D the trigger search looks, in samples
constexpr uint64_t kPadding = 128;     // the pre-trigger padding of the control-FPGA variant from 0x300

SerialWordDacConfig DacConfig() { return SerialWordDacConfig{"dac", kPortDacData, kPortDacClock, {{kPortDacLoad, 0}}, 8}; }

// C++ division truncates toward zero, so a plain remainder can be negative. This one lies in 0 to
// m - 1 for positive m: Modulo(-3, 8) is 5.
int64_t Modulo(int64_t value, int64_t m) { return (value % m + m) % m; }

}  // namespace

// The board's fixed defaults go in first, then the shared readers apply the slot's attributes,
// then the two attributes of this model. A failure on the way returns null.
std::shared_ptr<PciDevice> OsierBoard::Make(const ModelContext& context, std::string* error) {
  Profile profile;
  profile.device = kDevice;
  profile.indexedKit = false;
  profile.targets = 2;
  profile.fpgaIds = kFpgaIds;
  profile.option = kDefaultOption;
  profile.boardVersion = 18;
  profile.eepromRegister = kRegPort;
  const SlotDescription& slot = context.description;
  if (!rk300::ReadProfile(slot, &profile, error)) return nullptr;
  Settings settings;
  if (!rk300::ReadDirectSettings(slot, &settings, error)) return nullptr;
  // Upper limits; zero is refused for both. SampleRate divides by ext_decimation, so it must be at
  // least 1.
  const std::pair<const char*, uint64_t> limits[] = {{"fpga0_id", 0xFFFF}, {"ext_decimation", 8}};
  for (const auto& [name, limit] : limits) {
    if (!slot.attributes.count(name)) continue;
    const auto n = slot.Number(name, 0);
    if (!n || *n > limit || *n == 0) {
      *error = std::string("attribute ") + name + " is out of range";
      return nullptr;
    }
    if (std::string(name) == "fpga0_id") {
      profile.fpgaIds[0] = static_cast<uint16_t>(*n);
    } else {
      settings.externalDecimation = static_cast<unsigned>(*n);
    }
  }
  Stores stores;
  if (!OpenStores(context, profile, &stores, error)) return nullptr;
  // The tables the driver reads: the EEPROM's when the nvRAM names a part it can address.
  const unsigned bits = (*stores.nvram)[rk300::kNvEepromBits] | (*stores.nvram)[rk300::kNvEepromBits + 1] << 8;
  // The tables are read before the stores are moved into the board on the next line. A missing
  // EEPROM, or a size other than 1024 or 4096 bits, gives the default tables.
  const Tables tables = stores.eeprom && (bits == 1024 || bits == 4096) ? ReadTables(rk300::StoreWords(*stores.eeprom)) : DefaultTables();
  return std::make_shared<OsierBoard>(profile, context.clock, context.cable, std::move(stores), tables, settings);
}

// Version 17 without kOptionCountersAt50 has its counters at a different base. The choice is
// written out twice, for the port and for its logger, and the two must agree or the logger would
// watch the wrong register.
OsierBoard::OsierBoard(const Profile& profile, Clock& clock, CablePort cable, Stores stores, const Tables& tables,
                       const Settings& settings)
    : DirectCaptureBoard(kModelName, profile, clock, std::move(cable), std::move(stores), settings, DacConfig()),
      tables_(tables),
      externalDecimation_(settings.externalDecimation),
      counterPort_(DirectCounterConfig{profile.boardVersion == 17 && !(profile.option & kOptionCountersAt50) ? kRegCounters17 : kRegCounters,
                                       false},
                   FrameLogger(log(), runtime(), rk300::kBarBoard,
                               (profile.boardVersion == 17 && !(profile.option & kOptionCountersAt50) ? kRegCounters17 : kRegCounters) +
                                   DirectCounterPort::kControlOffset)) {
  capture().SetMemorySource([this](uint64_t word) { return MemoryWord(word); });
  counterPort_.Map(runtime(), boardWindow());
  UpdateCapture();
  AddOsierControls();
  events().Add("board", "version " + std::to_string(version()) + ", counters at " + Hex(counterPort_.base()));
}

// ---- clock and capture ----

unsigned OsierBoard::Decimation() const {
  // The clock counts as external when neither path bit is set and the board is no slave. Otherwise
  // the decimation follows the image in FPGA 1, with code 0 while that is not configured.
  const bool external = !(clockRegister() & (kClockPlain | kClockInterleaved)) && !(control() & kControlSlave);
  if (external) return externalDecimation_;
  return osier::Decimation(fpga(1).configured() ? fpga(1).image().index : 0);
}

uint64_t OsierBoard::SampleRate() const {
  // A slave has no rate of its own: it takes the number that a board in the other branch of
  // UpdateCapture drives onto the cable's clock line.
  if (control() & kControlSlave) return cable().Upstream(CableLine::Clock);
  const unsigned code = fpga(1).configured() ? fpga(1).image().index : 0;
  const uint32_t clock = clockRegister();
  switch (clock & (kClockPlain | kClockInterleaved)) {
    case kClockInterleaved: return PathRate(true, code);
    case kClockPlain: return PathRate(false, code);
    // No path selected: the external clock is divided by its decimation, so 80 MHz with 4 gives 20
    // MHz. An absent clock gives 0, as does the internal bit without a path.
    case 0: return clock & kClockInternal ? 0 : settings().externalClock.value_or(0) / externalDecimation_;
    default: return 0;
  }
}

// The two counters multiply, in units of 64 undecimated samples, and a count of 0 is taken as 1.
// Counts 32 and 4 with decimation 2 give 64 x 128 / 2 = 4096 samples. The product is 64-bit
// because two large 32-bit counts would overflow.
uint64_t OsierBoard::PostTrigger() const {
  const uint64_t n = uint64_t{std::max<uint32_t>(counters().count(1), 1)} * std::max<uint32_t>(counters().count(0), 1);
  return 64 * n / Decimation();
}

void OsierBoard::UpdateCapture() {
  RingCapture& c = capture();
  c.SetLayout(RingCapture::Layout::Single);
  c.SetSampleBytes(1);
  const uint64_t rate = SampleRate();
  c.SetRate(rate);
  c.SetPostTrigger(PostTrigger());
  // Control word 0x72 (counter 1 in mode 1): the capture has no post-trigger end.
  c.SetEndless(counters().control(1) == 0x72);
  // Tail tags are tested first, so they win when Multiple() holds as well. SampleAt tests in the
  // same order, and the two must stay in step.
  if (TailTags()) {
    c.SetSegments(segmentCode() + 1, TailStride());
  } else if (Multiple()) {
    c.SetSegments(segmentCode() + 1, PostTrigger());
  } else {
    c.SetSegments(1, 0);
  }
  if (control() & kControlSlave) {
    // A slave takes part only while armed. It also leaves the clock line alone, since it reads its
    // own rate from there.
    c.SetRole(Armed() ? RingCapture::Role::Slave : RingCapture::Role::None);
  } else {
    c.SetRole(profile().role == 1 ? RingCapture::Role::Master : RingCapture::Role::None);
    // A rate above 32 bits is held at the maximum instead of wrapping to a small one.
    cable().Drive(CableLine::Clock, static_cast<uint32_t>(std::min<uint64_t>(rate, 0xFFFFFFFF)));
  }
}

// The padding comes off the post-trigger length: 4096 becomes 3968 on a padded control FPGA. The
// floor of 1 prevents an unsigned underflow when the length does not exceed the padding.
uint64_t OsierBoard::TailSegment() const {
  const uint64_t padding = profile().fpgaIds[0] >= kPaddedControlId ? kPadding : 0, post = PostTrigger();
  return post > padding ? post - padding : 1;
}

// The level DAC less the offset of its slope and range. With DAC 100 and offset 4 the code is 96,
// or 160 when mirrored. The result can be 256, the mirror of 0, so it does not fit a byte.
int32_t OsierBoard::LevelCode() const {
  const unsigned slope = Slope();
  int32_t code = static_cast<int32_t>(dac(kDacTriggerLevel)) - tables_.levelOffsets[slope ? 0 : 1][RangeCode()];
  // Boards before version 19 compare slope 0 against the level mirrored about 128.
  if (version() < 19 && slope == 0) code = 256 - code;
  return std::clamp(code, 0, 256);
}

// ---- memory ----

unsigned OsierBoard::Head() const {
  // Where a segment's head tag lies, in samples from its start. SampleAt puts the tag there and
  // SegmentTrigger counts from there, so both must use this table.
  switch (SampleRate()) {
    case 50'000'000:
    case 125'000'000: return 2;
    case 100'000'000:
    case 250'000'000: return 4;
    case 200'000'000:
    case 500'000'000: return 9;
    default: return 1;
  }
}

// The E of the driver's rule in SegmentTrigger: how many tag steps make one sample at this rate.
unsigned OsierBoard::TagStep() const {
  switch (SampleRate()) {
    case 25'000'000: return 8;
    case 50'000'000:
    case 125'000'000: return 4;
    case 100'000'000:
    case 250'000'000: return 2;
    default: return 1;
  }
}

uint64_t OsierBoard::SegmentTrigger(uint64_t k) const {
  if (TailTags()) {
    // Segment k from its first sample (4 before its stride's start, none for the first) to the tag
    // 8 before the next stride's start; the trigger where the tag's rule puts it.
    const uint64_t first = k ? k * TailStride() - 4 : 0;
    return first + TailTagOffset(TagPhase(k));
  }
  // The driver reads the tag at the head, takes r = 7 - (tag AND 7) (0 when E is 8) and steps
  // (r + E / 2 + 8 when r < 3) / E past the head.
  const unsigned step = TagStep(), r = step == 8 ? 0 : TagPhase(k);
  // At 100 MS/s the head is 4 and the step 2: phase 5 gives (5 + 1) / 2 = 3, so sample 7 of the
  // segment, and phase 1 gives (1 + 1 + 8) / 2 = 5, so sample 9.
  return k * PostTrigger() + Head() + (r + step / 2 + (r < 3 ? 8 : 0)) / step;
}

uint8_t OsierBoard::SampleAt(uint64_t address) const {
  const auto& records = capture().records();
  const uint32_t seed = profile().seed;
  std::optional<uint8_t> level;
  if (const auto& dc = settings().dcMillivolts) {
    // A DC level over the input's range: 127 at 0 V, falling by 127 codes to + half the range.
    level = static_cast<uint8_t>(std::clamp<long>(std::lround(127 - *dc * 254 / RangeMillivolts()), 0, 255));
  }
  if (TailTags() && !records.empty()) {
    // The 4 shifts the border, because a segment starts 4 samples before its stride. With a stride
    // of 1024, address 1020 already belongs to segment 1, while 1016 holds the tag of segment 0.
    const uint64_t stride = TailStride(), k = (address + 4) / stride;
    if (k < records.size() && records[k].triggered) {
      // The tag comes before the DC level, so the driver finds it even when the input is constant.
      if (address == (k + 1) * stride - 8) return static_cast<uint8_t>(kTagMark | TagPhase(k));
      if (level) return *level;
      return PatternByte(seed, static_cast<int64_t>(address) - static_cast<int64_t>(SegmentTrigger(k)), static_cast<uint32_t>(k + 1));
    }
  }
  if (Multiple() && !records.empty()) {
    const uint64_t stride = std::max<uint64_t>(PostTrigger(), 1), k = address / stride;
    if (k < records.size() && records[k].triggered) {
      // Stored as 7 minus the phase because the driver subtracts it from 7 again: phase 2 is
      // written as 0xA5 and read back as 2.
      if (address == k * stride + Head()) return static_cast<uint8_t>(kTagMark | (7 - TagPhase(k)));
      if (level) return *level;
      return PatternByte(seed, static_cast<int64_t>(address) - static_cast<int64_t>(SegmentTrigger(k)), static_cast<uint32_t>(k + 1));
    }
  }
  if (level) return *level;
  // Pattern segment 0 stands for memory that no triggered record covers, including segments that
  // fell through the two blocks above.
  if (records.empty() || !records.front().triggered || Multiple() || TailTags()) return PatternByte(seed, static_cast<int64_t>(address), 0);
  const auto ring = static_cast<int64_t>(capture().ringSamples());
  // Counted from trigger_, not from the record's own index, so that the pattern's zero lies where
  // the driver's arithmetic will look after EncodeTriggerAddress has moved the trigger.
  int64_t position = static_cast<int64_t>(address) - static_cast<int64_t>(trigger_);
  if (position > static_cast<int64_t>(PostTrigger())) {
    // Past the post-trigger samples the ring's earlier turn, or, when the capture did not write a
    // ring's worth, what the memory held before it.
    if (!records.front().wrapped) return PatternByte(seed, static_cast<int64_t>(address), 0);
    // With a ring of 4096, 1024 post-trigger samples and the trigger at 100, address 2000 is 1900
    // past it and becomes -2196, a sample from before the trigger.
    position -= ring;
  }
  if (position < -ring) position += ring;
  return PatternByte(seed, position, 1);
}

// The lowest address goes into the lowest byte: samples 1, 2, 3, 4 make 0x04030201.
uint32_t OsierBoard::MemoryWord(uint64_t word) const {
  uint32_t out = 0;
  for (unsigned j = 0; j < 4; ++j) out |= uint32_t{SampleAt(4 * word + j)} << (8 * j);
  return out;
}

uint32_t OsierBoard::RangeMillivolts() const {
  // The ranges of a 50 Ohm input by their bits (version 17's bit 24 turned round).
  static constexpr struct {
    uint32_t bits, millivolts;
  } kRanges[] = {{0, 200}, {0x40000, 400}, {0x1030000, 1000}, {0x1070000, 2000}, {0x10F0000, 4000}, {0x1130000, 10000}};
  if (!(clockRegister() & kClockRangeApplied)) return 2000;
  // Turning bit 24 round lets one table serve all versions: version 17's 0x30000 becomes
  // 0x1030000, the 1000 mV range. Unknown bits end at the 2000 mV default, which high impedance
  // does not double.
  const uint32_t bits = (clockRegister() & kClockRangeBits) ^ (version() == 17 ? kClockRangeBit24 : 0);
  for (const auto& range : kRanges) {
    if (range.bits == bits) return HighImpedance() ? 2 * range.millivolts : range.millivolts;
  }
  return 2000;
}

// ---- trigger address ----

unsigned OsierBoard::RangeCode() const {
  // Works backwards from DACs 1-5 to the range whose table set they match exactly. The first match
  // wins, and no match counts as code 0, which then also picks the level offsets and corrections.
  for (unsigned code = 0; code < 8; ++code) {
    bool match = true;
    for (unsigned d = 0; d < 5; ++d) match = match && dac(d + 1) == tables_.dacSets[code][d];
    if (match) return code;
  }
  return 0;
}

AddressSetting OsierBoard::Setting() const {
  AddressSetting s;
  s.decimation = Decimation();
  s.version = version();
  s.rate = SampleRate();
  s.chained = profile().role != 0;
  s.corrections = tables_.corrections[RangeCode()];
  return s;
}

uint32_t OsierBoard::EncodeTriggerAddress(const RingCapture::Record& record) {
  const AddressSetting s = Setting();
  const auto m = static_cast<int64_t>(capture().ringSamples());
  const int64_t D = s.decimation;
  const bool dmb = profile().dmb.has_value();
  // Register 0x8C counts undecimated samples: search the values near T x D (and with a daughter
  // board the two address bits the driver's rules look at) for one the driver turns into T.
  auto find = [&](int64_t t) -> bool {
    for (int64_t a = t * D - kSearchUnits * D; a <= t * D + kSearchUnits * D; ++a) {
      // The register counts undecimated samples, so it wraps at ring x D. With a ring of 4096, D =
      // 2 and t = 10 the search starts at 20 - 128 = -108, which is tried as 8084.
      const auto value = static_cast<uint32_t>(Modulo(a, m * D));
      if (!dmb) {
        if (Modulo(DriverAddress(s, value, std::nullopt), m) != t) continue;
        registerValue_ = value;
        dmbAddress_.reset();
        return true;
      }
      // The daughter board's address depends on its own bits 4-5, so those are guessed first. The
      // address that follows must be a multiple of 16 and carry the guessed bits (0x120 fits guess
      // 2, 0x130 does not), and a second run of the driver's arithmetic must give t.
      for (uint32_t bits = 0; bits < 4; ++bits) {
        const int64_t rest = DriverAddress(s, value, bits << 4) - (bits << 4);
        const auto b = static_cast<uint32_t>(Modulo(t - rest, m));
        if ((b & 0xF) != 0 || ((b >> 4) & 3) != bits || Modulo(DriverAddress(s, value, b), m) != t) continue;
        registerValue_ = value;
        dmbAddress_ = b;
        return true;
      }
    }
    return false;
  };
  const auto wanted = static_cast<int64_t>(record.triggerIndex);
  for (int64_t distance = 0; distance < kSearchUnits; ++distance) {
    // The nearest reachable sample wins, and at equal distance the earlier one.
    for (const int64_t t : {wanted - distance, wanted + distance}) {
      if (!find(Modulo(t, m))) continue;
      trigger_ = static_cast<uint64_t>(Modulo(t, m));
      if (distance) {
        events().Add("capture", "trigger at sample " + std::to_string(wanted) + " unreachable for the driver's arithmetic: moved to " +
                                    std::to_string(trigger_));
      }
      return registerValue_;
    }
  }
  events().Add("capture", "no trigger address near sample " + std::to_string(wanted) + " reaches it");
  trigger_ = record.triggerIndex;
  // Fallback when the search fails: the undecimated index goes out as it is, and the daughter
  // board's address is cleared so that an old one is not reported.
  registerValue_ = static_cast<uint32_t>(record.triggerIndex * D);
  dmbAddress_.reset();
  return registerValue_;
}

// Ignores its arguments and hands out what the last EncodeTriggerAddress left, or 0 if that set no
// address.
uint32_t OsierBoard::EncodeDmbTriggerAddress(const RingCapture::Record&, uint32_t) { return dmbAddress_.value_or(0); }

// ---- controls ----

void OsierBoard::AddOsierControls() {
  controls().Add("front-end", "the decoded board: version, rate, decimation, range code, front end, counters, trigger, registers 0x44 and 0x4C, DACs 1-8",
                 [this](const ModelControls::Arguments&) {
                   // The whole reply is built in one Locked call, so its values belong to the same
                   // moment.
                   return runtime().Locked([&] {
                     std::string reply = "ok version=" + std::to_string(version()) + " rate=" + std::to_string(SampleRate()) +
                                         " decimation=" + std::to_string(Decimation()) + " code=" + std::to_string(RangeCode()) +
                                         " impedance=" + (HighImpedance() ? "1000000" : "50") + " ac=" + (AcCoupled() ? "1" : "0") +
                                         " ext-ac=" + (ExternalAc() ? "1" : "0") + " post=" + std::to_string(PostTrigger()) +
                                         " slope=" + std::to_string(Slope()) + " level=" + std::to_string(LevelCode()) +
                                         " clock=" + std::to_string(clockRegister()) + " trigger=" + std::to_string(triggerRegister());
                     for (unsigned d = 1; d <= 8; ++d) reply += " dac" + std::to_string(d) + "=" + std::to_string(dac(d));
                     return reply;
                   });
                 });
}

namespace {

const ModelRegistration kRegistration(kModelName, OsierBoard::Make);

}  // namespace

}  // namespace qv::sim::osier
