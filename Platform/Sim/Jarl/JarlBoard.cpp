/*
 * Models a capture board by decoding its registers and PLD image into capture settings and by
 * computing the memory contents that the driver reads. Writes to the divider, free-run and depth
 * registers land in member fields and run UpdateCapture, which copies the decoded width, rate,
 * length and role into the RingCapture. The records of that capture then steer SampleAt and
 * MemoryWord, which work out samples on demand instead of storing them. ValueToCorrect turns the
 * first record's trigger index into the number that both trigger-address encoders and the FIFO
 * words share.
 */
#include "JarlBoard.h"

#include <algorithm>

#include "Rk300Eeprom.h"

namespace qv::sim::jarl {

namespace {

using rk300::Profile;

constexpr uint64_t kOscillator = 100'000'000;
constexpr uint32_t kTagMark = 0xA5A5A5A0;  // a tag word's bits above its three low bits

SerialWordDacConfig DacConfig() {
  return SerialWordDacConfig{"threshold-dac", kPortDacData, kPortDacClock, {{kPortDacSelectLow, 0}, {kPortDacSelectHigh, 8}}, 16};
}

// Four bytes need their own case because shifting a 32-bit value by 32 is undefined; two bytes
// give (1 << 16) - 1 = 0xFFFF.
uint32_t Mask(const Width& w) { return w.bytes >= 4 ? 0xFFFFFFFFu : (1u << (8 * w.bytes)) - 1; }

}  // namespace

std::vector<uint16_t> EepromImage(const EepromContents& c) {
  std::vector<uint16_t> words = rk300::EepromImageHeader(c.bits, c.boardType, c.options, 0);
  for (unsigned i = 0; i < 7; ++i) {
    words[10 + i] = c.tableA[i];
    words[24 + i] = c.tableB[i];
  }
  // The marker replaces the first entry of both tables, so it has to follow the copy loop and
  // precede the checksum.
  if (c.noTableMarker) words[10] = words[24] = 375;
  words[63] = rk300::EepromChecksum(words);
  return words;
}

std::shared_ptr<PciDevice> JarlBoard::Make(const ModelContext& context, std::string* error) {
  Profile profile;
  profile.device = kDevice;
  profile.indexedKit = false;
  profile.targets = 3;
  profile.fpgaIds = kFpgaIds;
  profile.option = kDefaultOption;
  profile.eepromRegister = kRegPort;
  const SlotDescription& slot = context.description;
  if (!rk300::ReadProfile(slot, &profile, error)) return nullptr;
  // Set after ReadProfile so that this id replaces whatever the profile holds by then; a value
  // that yields no number counts as 0 and leaves the id alone.
  if (slot.Number("trigger_fifo", 0).value_or(0)) profile.fpgaIds[0] = kFifoControlId;
  rk300::DirectSettings settings;
  if (!rk300::ReadDirectSettings(slot, &settings, error)) return nullptr;
  Stores stores;
  if (!OpenStores(context, profile, &stores, error)) return nullptr;
  return std::make_shared<JarlBoard>(profile, context.clock, context.cable, std::move(stores), settings);
}

JarlBoard::JarlBoard(const Profile& profile, Clock& clock, CablePort cable, Stores stores, const rk300::DirectSettings& settings)
    : DirectCaptureBoard(kModelName, profile, clock, std::move(cable), std::move(stores), settings, DacConfig()),
      pld_(PldPortConfig{"pld", 2, kPldData, kPldClock, kPldProgram, 0}, runtime(), events(), [this] { return ExpectedFpgaId(2); }) {
  capture().SetMemorySource([this](uint64_t word) { return MemoryWord(word); });
  DeclareRegisters();
  UpdateCapture();
  AddJarlControls();
}

// ---- registers ----

void JarlBoard::DeclareRegisters() {
  // Reads return the stored word, and writes replace it whole. The capture keeps its own copy of
  // the derived settings, so each write must run UpdateCapture or the next capture would use old
  // ones. The lambdas hold pointers into this object, which therefore must not move.
  auto plain = [this](uint32_t offset, uint32_t* field) {
    DirectRegister(offset, [field](uint32_t, unsigned) { return *field; }, [this, field](uint32_t, unsigned, uint32_t v) {
      *field = v;
      UpdateCapture();
    });
  };
  plain(kRegDivider, &divider_);
  plain(kRegFreeRun, &freeRun_);
  plain(kRegDepth, &depth_);
  pld_.Map(runtime(), boardWindow(), kRegPld, kRegPldStatus);
}

// A mismatch is logged and does not stop the capture. Comparing addresses works because
// RegisterWidth() and width() both return references into kWidths; returning copies would make
// them differ every time.
void JarlBoard::Starting() {
  if (!pld_.pld().configured()) {
    events().Add("capture", "start without a PLD: capturing at the registers' width");
  } else if (&RegisterWidth() != &width()) {
    events().Add("capture", "register 0x44 selects width " + std::to_string(RegisterWidth().index) + " but the PLD holds image " +
                                std::to_string(width().index) + ": capturing at the PLD's");
  }
}

// ---- clock, width and capture ----

uint64_t JarlBoard::SampleRate() const {
  const uint32_t clock = clockRegister();
  if (!(clock & kClockInternal)) return settings().externalClock.value_or(kDefaultExternalClock);
  // Bits 8 and up hold the divisor less one: 0x300 gives 3 + 1 = 4, hence 25 MHz. The added one
  // rules out division by zero, and even the largest divisor, 2^24, leaves 5 S/s.
  if ((clock & kClockDivided) == kClockDivided) return kOscillator / ((divider_ >> 8) + 1);
  return kOscillator;
}

const Width& JarlBoard::RegisterWidth() const {
  const uint32_t clock = clockRegister();
  // The 32-bit flag wins when both are set; with neither the width is the first entry.
  return clock & kClockWidth32 ? kWidths[2] : clock & kClockWidth16 ? kWidths[1] : kWidths[0];
}

// A configured PLD with image 1 to 3 decides the width whatever the clock register says; otherwise
// the register's choice stands.
const Width& JarlBoard::width() const {
  const SerialFpga& pld = pld_.pld();
  if (pld.configured() && pld.image().index >= 1 && pld.image().index <= 3) return kWidths[pld.image().index - 1];
  return RegisterWidth();
}

void JarlBoard::UpdateCapture() {
  RingCapture& c = capture();
  c.SetLayout(RingCapture::Layout::Single);
  c.SetSampleBytes(width().bytes);
  c.SetRate(SampleRate());
  c.SetPostTrigger(SegmentSamples());
  c.SetEndless((freeRun_ & kFreeRun) != 0);
  if (Multiple()) {
    // The code is the count less one, so code 0 still captures one segment.
    c.SetSegments(segmentCode() + 1, SegmentStride());
  } else {
    c.SetSegments(1, 0);
  }
  // 0x4C bit 11 clear: a slave, which starts with its master once armed; bit 13: in a chain.
  const uint32_t trigger = triggerRegister();
  if (!(trigger & kTriggerNotSlave)) {
    // An unarmed slave gets no role, so this method has to run again after arming before the slave
    // can follow its master.
    c.SetRole(Armed() ? RingCapture::Role::Slave : RingCapture::Role::None);
  } else {
    c.SetRole(trigger & kTriggerChained ? RingCapture::Role::Master : RingCapture::Role::None);
  }
}

// ---- memory ----

uint64_t JarlBoard::TriggerSample() const {
  const auto& records = capture().records();
  return records.empty() ? 0 : records.front().triggerIndex;
}

uint64_t JarlBoard::SegmentTrigger(uint64_t k) const {
  // The added one steps over the tag, which SampleAt places on the segment's first sample. With a
  // stride of 1000 and a tag distance of 5, segment 2 has its trigger at 2006.
  return k * SegmentStride() + TagDistance(width().index, TagBits(k)) + 1;
}

// The pattern's last argument tells captured data from the rest: captured segments count from 1,
// while 0 marks memory that no triggered record covers, where the pattern follows the plain
// address.
uint32_t JarlBoard::SampleAt(uint64_t address) const {
  const auto& records = capture().records();
  const uint32_t seed = profile().seed;
  const Width& w = width();
  if (Multiple() && !records.empty()) {
    const uint64_t stride = SegmentStride(), k = address / stride;
    if (k < records.size() && records[k].triggered) {
      // The mask cuts the tag to the sample width: tag bits 3 read as 0xA3 in 8 bits and 0xA5A3 in
      // 16.
      if (address % stride == 0) return (kTagMark | TagBits(k)) & Mask(w);
      const int64_t position = static_cast<int64_t>(address) - static_cast<int64_t>(SegmentTrigger(k));
      return PatternWord(seed, position, static_cast<uint32_t>(k + 1)) & Mask(w);
    }
    return PatternWord(seed, static_cast<int64_t>(address), 0) & Mask(w);
  }
  if (records.empty() || !records.front().triggered) return PatternWord(seed, static_cast<int64_t>(address), 0) & Mask(w);
  const auto ring = static_cast<int64_t>(capture().ringSamples());
  // With a ring of 1000, the trigger at 100 and 200 post-trigger samples, address 900 gives 800,
  // which is past the end; in a wrapped ring it becomes -200, a sample from before the trigger.
  int64_t position = static_cast<int64_t>(address) - static_cast<int64_t>(TriggerSample());
  if (position > static_cast<int64_t>(SegmentSamples())) {
    // Past the post-trigger samples the ring's earlier turn, or, when the capture did not write a
    // ring's worth, what the memory held before it.
    if (!records.front().wrapped) return PatternWord(seed, static_cast<int64_t>(address), 0) & Mask(w);
    position -= ring;
  }
  if (position < -ring) position += ring;
  return PatternWord(seed, position, 1) & Mask(w);
}

uint32_t JarlBoard::MemoryWord(uint64_t word) const {
  // Sample a lies at byte a x size: a word holds 4, 2 or 1 samples, the earliest lowest.
  const Width& w = width();
  const unsigned perWord = 4 / w.bytes;
  uint32_t out = 0;
  // SampleAt must return masked values, since stray high bits would be ORed into the neighbouring
  // samples. At 16 bits, word 5 holds sample 10 in its low half and sample 11 in its high half.
  for (unsigned j = 0; j < perWord; ++j) out |= SampleAt(word * perWord + j) << (8 * w.bytes * j);
  return out;
}

// ---- trigger address ----

uint64_t JarlBoard::ValueToCorrect() const {
  // The inverse of the driver's width correction: T - 9 (8-bit), 2 (T - 5) (16-bit), 4 (T - 3) (32-bit).
  const uint64_t m = capture().ringSamples(), t = TriggerSample();
  // Adding m first keeps the unsigned difference from wrapping below zero: at 8 bits, T = 3 in a
  // ring of 1024 gives 1018.
  switch (width().index) {
    case 1: return (t + m - 9) % m;
    case 2: return 2 * ((t + m - 5) % m);
    default: return 4 * ((t + m - 3) % m);
  }
}

uint32_t JarlBoard::EncodeTriggerAddress(const RingCapture::Record&) {
  const uint64_t v = ValueToCorrect();
  // With a daughter board the driver adds its address's groups of 16 to the low five bits here.
  return static_cast<uint32_t>(profile().dmb ? v & 0x1F : v);
}

uint32_t JarlBoard::EncodeDmbTriggerAddress(const RingCapture::Record&, uint32_t) {
  // (b AND NOT 0xF) + (a AND 0xF) + 16 (bit 4 of a and b agree) + 48 = v, with a = v AND 0x1F;
  // four memories added keep b positive and vanish in every width's correction.
  const uint64_t v = ValueToCorrect();
  // For v = 53 this yields 4m - 16, m being the ring's samples. The driver's sum is then (4m - 16)
  // + 5 + 16 + 48 = 4m + 53. Bit 4 agrees in both parts as long as 4m is a multiple of 32, because
  // taking off 64 leaves that bit alone.
  return static_cast<uint32_t>(v + 4 * capture().ringSamples() - 64 - (v & 0xF));
}

// Status bits are raised for every call, but words are queued only when the capture has ended on
// the FIFO variant.
void JarlBoard::CaptureStatus(uint32_t bits) {
  RaiseStatus(bits);
  if (!(bits & ring::kStatusEnded) || !FifoVariant()) return;
  if (fifoSilent_) {
    events().Add("capture", "trigger FIFO: nothing queued (knob)");
    return;
  }
  // The segments captured, then the value to correct: the driver keeps the last word it reads.
  std::vector<uint32_t> words{static_cast<uint32_t>(capture().records().size())};
  // The resize appends copies of the value behind the count: a flood of 3 after one segment queues
  // 1, v, v, v. A flood of 0 still gives one copy, the normal case.
  words.resize(1 + std::max<uint32_t>(fifoFlood_, 1), static_cast<uint32_t>(ValueToCorrect()));
  QueueFifoWords(words);
}

// ---- controls ----

void JarlBoard::AddJarlControls() {
  controls().Add("front-end", "the decoded board: rate, width, depth, stride, trigger, port, the trigger's sample, DACs 1-16", [this](const ModelControls::Arguments&) {
    // One Locked call covers the whole reply, so its figures describe a single state of the board.
    return runtime().Locked([&] {
      std::string reply = "ok rate=" + std::to_string(SampleRate()) + " width=" + std::to_string(width().index) +
                          " post=" + std::to_string(SegmentSamples()) + " stride=" + std::to_string(SegmentStride()) +
                          " trigger=" + std::to_string(triggerRegister()) + " slope=" + std::to_string(Slope()) +
                          " port=" + std::to_string(portRegister()) + " trigger_sample=" + std::to_string(TriggerSample());
      for (unsigned d = 1; d <= 16; ++d) reply += " dac" + std::to_string(d) + "=" + std::to_string(dac(d));
      return reply;
    });
  });
  controls().Add("jarl", "fifo-silent on|off: the FIFO variant queues nothing; fifo-flood <n>|off: the trigger's word n times",
                 [this](const ModelControls::Arguments& a) {
                   const std::string usage = "error usage: jarl fifo-silent on|off | jarl fifo-flood <n>|off";
                   bool on = false;
                   uint64_t n = 0;
                   if (a.size() == 2 && a[0] == "fifo-silent" && ModelControls::Switch(a[1], &on)) {
                     runtime().Locked([&] { fifoSilent_ = on; });
                   } else if (a.size() == 2 && a[0] == "fifo-flood" && (a[1] == "off" || (ModelControls::Number(a[1], &n) && n <= 4096))) {
                     // For "off" the number is never parsed and n stays 0, which CaptureStatus
                     // treats as a single word.
                     runtime().Locked([&] { fifoFlood_ = static_cast<uint32_t>(n); });
                   } else {
                     return usage;
                   }
                   return std::string("ok");
                 });
  pld_.AddControls(controls(), "pld");
}

namespace {

const ModelRegistration kRegistration(kModelName, JarlBoard::Make);

}  // namespace

}  // namespace qv::sim::jarl
