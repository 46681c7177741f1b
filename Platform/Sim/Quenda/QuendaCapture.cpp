// The Quenda board's capture path (docs/sim/Quenda.md, "Capture and read-out"): the channel mode
// and sample rate the processor's settings give, the capture geometry in memory words, the trigger
// words of a segment, and the samples of an input.
#include <algorithm>

#include "QuendaBoard.h"

namespace qv::sim::quenda {

namespace {

constexpr uint64_t kTimeStampHz = 150'000'000;
constexpr uint32_t kClockInternal = 0x40, kClockExternal = 0x8;
constexpr uint32_t kEngineEnables = 0x1 | 0x2 | 0x40 | 0x80;
constexpr uint32_t kExtTriggerOn = 0x8;

// The trigger pipeline by decimation (the largest entry at or below the board's): dual and single
// mode, and what a board that takes its trigger back from its chain adds.
struct PipelineRow {
  uint32_t decimation;
  int8_t dual, single, chainedDual, chainedSingle;
};
constexpr PipelineRow kPipeline[] = {
    {1, 4, 12, -8, -8}, {2, 4, 12, -4, -4}, {4, 5, 13, -3, -3}, {8, 5, 13, -1, -1}, {10, 6, 14, 0, 0}, {20, 5, 13, 0, 0},
};
// Interleaved (single mode only), alone and chained; the external clock's by mode and interleaving.
constexpr int64_t kPingPongPipeline = 12, kPingPongChained = -4;
constexpr int64_t kExternalDual = 4, kExternalSingle = 28, kExternalSingleOneInput = 12, kExternalPingPong = 12;
// The averaging image's sums reach memory sooner in single mode.
constexpr int64_t kSumsSingleLead = 4;

// The clock divider of a divider-word code (bits 4-7).
uint32_t Divider(uint32_t dividerWord) {
  static constexpr uint32_t kDividers[16] = {32, 30, 24, 18, 16, 15, 12, 10, 9, 8, 6, 5, 4, 3, 2, 1};
  return kDividers[(dividerWord >> 4) & 0xF];
}

}  // namespace

int64_t TriggerPipeline(const PipelineState& p) {
  if (p.externalClock) {
    if (p.pingPong) return p.single ? kExternalPingPong : 0;
    if (!p.single) return kExternalDual;
    return p.oneChannel ? kExternalSingleOneInput : kExternalSingle;
  }
  int64_t samples = 0;
  if (p.pingPong) {
    samples = p.chained ? kPingPongChained : kPingPongPipeline;
  } else {
    const PipelineRow* row = &kPipeline[0];
    for (const PipelineRow& r : kPipeline) {
      if (r.decimation <= p.decimation) row = &r;
    }
    samples = p.single ? row->single : row->dual;
    if (p.chained) samples += p.single ? row->chainedSingle : row->chainedDual;
  }
  return p.sums && p.single ? samples - kSumsSingleLead : samples;
}

// Dual: no active input and no ping-pong (the one-input model is never dual).
bool QuendaBoard::Dual() const { return !profile_.oneChannel() && activeInput_ == 0 && !pingPong_; }

bool QuendaBoard::ExternalClock() const { return (clockWord_ & kClockExternal) && !(clockWord_ & kClockInternal); }

uint32_t QuendaBoard::Decimation() const { return std::max<uint32_t>(decimationLow_ | decimationHigh_ << 15, 1); }

uint64_t QuendaBoard::SampleRate() const {
  const uint64_t clock = (ExternalClock() ? profile_.externalClockHz : kOscillatorHz) / Divider(dividerWord_);
  return (!Dual() && pingPong_ ? 2 * clock : clock) / Decimation();
}

// A board with a non-zero role field on a cable takes its trigger back from the chain's line.
int64_t QuendaBoard::Pipeline() const {
  return TriggerPipeline({Decimation(), !Dual(), pingPong_ && !Dual(), cable_.cabled() && (msWord_ & kMsRoleField),
                          ExternalClock(), profile_.oneChannel(), (fpga_.image().options & kImageAveraging) != 0});
}

// The input a single-channel capture samples: the active input, or channel 1's (input 2 of a
// two-input model) in ping-pong.
unsigned QuendaBoard::SingleInput() const {
  if (activeInput_ == 1 || activeInput_ == 2) return profile_.oneChannel() ? 1 : activeInput_;
  return profile_.oneChannel() ? 1 : 2;
}

// Read-out step 1 delivers channel 1 (input 2 of a two-input model), step 2 channel 2 (input 1).
unsigned QuendaBoard::ReadoutInput(unsigned step) const {
  if (!Dual()) return SingleInput();
  return step == 1 ? 2 : 1;
}

bool QuendaBoard::TriggerArmed() const { return (engineSources_ & kEngineEnables) || (extTriggerEnable_ & kExtTriggerOn); }

bool QuendaBoard::ExternalTriggerAlone() const { return !(engineSources_ & kEngineEnables) && (extTriggerEnable_ & kExtTriggerOn); }

void QuendaBoard::ApplyCaptureSettings() {
  const bool dual = Dual();
  const unsigned perWord = dual ? 8 : 16;
  CaptureWindow w;
  w.segments = std::max<uint32_t>(window_[3], 1);
  w.segmentSamples = uint64_t{std::max<uint32_t>(window_[0], 1)} * perWord;
  w.depthSamples = std::min<uint64_t>(uint64_t{window_[2]} * perWord, w.segmentSamples);
  capture_.SetWindow(w);
  capture_.SetRate(SampleRate());
  capture_.SetDual(dual);
  capture_.SetLatency(Pipeline());
  capture_.SetTriggerTimeout(triggerTimeout_, dual ? 8 : 16);
  // Control bit 0: the stamps count the 150 MHz clock; else memory words.
  capture_.SetTimeStampClock((control_ & kControlTimeStampClock) ? kTimeStampHz : SampleRate() / perWord);
  capture_.SetInputPeriod(TriggerArmed() ? profile_.triggerPeriod : 0);
}

void QuendaBoard::Arm() {
  ApplyCaptureSettings();
  // The external trigger alone waits for the calibration edge (source 63): a missed one leaves the
  // segment to its time-out or a forced trigger.
  if (edgeMisses_ > 0 && ExternalTriggerAlone() && calSource_ == kCalSourceExtTrigger) {
    --edgeMisses_;
    capture_.SetInputPeriod(0);
    events().Add("board", "the external trigger misses the calibration edge");
  }
  StartCapture();
}

// The latched word: ((step - 1) << 4) | dual bit; with the averaging image, the sums.
void QuendaBoard::LatchSelection(uint32_t strobes) {
  const uint32_t selection = strobes & ~(kStrobeLatchSelection | kStrobeResetInterrupts);
  events().Add("board", "read-out selection " + Hex(selection));
  stream_.ReadoutLatched();
  if (fpga_.image().options & kImageAveraging) {
    capture_.SetupSumReadout();
    return;
  }
  const unsigned step = ((selection >> 4) & 0xF) + 1;
  capture_.SetupReadout(segmentWord_ + 1, depthWord_, CaptureEngine::Channels::One, Dual() ? ReadoutInput(step) : 1);
}

// 0xE00000: bits 8-31 the trigger word's low 24 bits, 4-7 the trigger's sample in it, 0-3 the
// number of the board that triggered (its place in the chain, from 1).
uint32_t QuendaBoard::PositionWordOf(uint32_t segment) const {
  const CaptureSegment* s = capture_.Segment(segment);
  if (!s) return 0;
  const unsigned perWord = capture_.samplesPerWord();
  const uint64_t word = s->triggerIndex / perWord;
  const auto chain = cable_.chain();
  const auto at = std::find(chain.begin(), chain.end(), s->fromSlot);
  const uint32_t board = at == chain.end() ? 1 : static_cast<uint32_t>(at - chain.begin()) + 1;
  return static_cast<uint32_t>(word & 0xFFFFFF) << 8 | static_cast<uint32_t>(s->triggerIndex % perWord) << 4 | (board & 0xF);
}

// 0x1100001: bits 27-31 the trigger word's bits 24-28, bit 25 the wrapped flag.
uint32_t QuendaBoard::TriggerAddressWord(uint32_t segment) const {
  const CaptureSegment* s = capture_.Segment(segment);
  if (!s) return 0;
  const uint64_t word = s->triggerIndex / capture_.samplesPerWord();
  return static_cast<uint32_t>((word >> 24) & 0x1F) << 27 | (s->wrapped ? 1u << 25 : 0);
}

// A segment header's trigger word: the trigger word T in bits 0-24, bit 25 wrapped.
uint32_t QuendaBoard::HeaderTriggerWord(uint32_t segment) const {
  const CaptureSegment* s = capture_.Segment(segment);
  if (!s) return 0;
  const uint64_t word = s->triggerIndex / capture_.samplesPerWord();
  return static_cast<uint32_t>(word & 0x1FFFFFF) | (s->wrapped ? 1u << 25 : 0);
}

// The signal's time at a board's relative time 0: the alignment word (6 bits, signed, in samples
// of the interleaved rate: half samples without ping-pong) moves it on, the board's skew back.
int64_t QuendaBoard::TriggerShift(const CaptureSegment&) const {
  const int alignment = static_cast<int>(alignment_ >= 32 ? alignment_ - 64 : alignment_) + profile_.alignmentOffset;
  return (pingPong_ && !Dual() ? alignment : alignment / 2) - profile_.skew;
}

// The FIR image's data path passes the test pattern unchanged, two samples late, at once only
// while its filter runs (register 0x84 bit 8) with the reversed coefficient order (bit 14 clear):
// the driver's lead.
int64_t QuendaBoard::FirLatency() const {
  if (!(fpga_.image().options & kImageFir)) return 0;
  return (firControl_ & kFirOn) && !(firControl_ & kFirForwardOrder) ? 0 : 2;
}

uint32_t QuendaBoard::AddonVersion() const {
  return addonShowsProcessing_ ? profile_.addonProcessing : addon_.fpgaVersion();
}

void QuendaBoard::FillSamples(const CaptureSegment& segment, unsigned channel, int64_t t, size_t count, uint16_t* out,
                              size_t stride) const {
  const unsigned input = Dual() ? channel : SingleInput();
  const Source source = InputSource(input);
  if (source != Source::Input) return FillAnalog(source, input, segment, t, count, out, stride);
  t += TriggerShift(segment) - FirLatency();
  for (size_t i = 0; i < count; ++i) out[i * stride] = Sample(profile_.seed, input, segment.number, t + static_cast<int64_t>(i));
}

}  // namespace qv::sim::quenda
