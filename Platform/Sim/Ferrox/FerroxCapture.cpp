// The Ferrox board's capture path (docs/sim/Ferrox.md, "Capture and read-out"): the channel mode
// and sample rate the processor's settings give, the capture geometry in slots, the per-segment
// words, the read-out by channel-select word, and the samples of a position.
#include <algorithm>
#include <bit>

#include "FerroxBoard.h"

namespace qv::sim::ferrox {

namespace {

constexpr uint64_t kTimeStampHz = 150'000'000;
constexpr uint64_t kSlowClockHz = 25'000'000;  // below it the mode-8 trigger lies 1 sample late, else 2
constexpr uint32_t kEndlessSegments = 0xFFFFFFFF;
// Samples of the averaged record before the trigger sample, in modes 1, 2, 4, 8 (by log2 m).
constexpr int64_t kAverageLead[4] = {18, 10, 6, 2};
constexpr uint64_t kFirRunIn = 32;

}  // namespace

// 0x814501's code: 8, 4, 2 or 1 active positions (no more than the board has).
unsigned FerroxBoard::ActiveChannels() const { return std::min(kPositions >> channelModeCode_, profile_.channels); }

uint64_t FerroxBoard::SampleRate() const {
  const bool external = (clockWord_ & kClockExternal) && profile_.externalClockHz;
  const uint64_t clock = external ? profile_.externalClockHz : uint64_t{clockWord_ & 0x7F} * 1'000'000;
  const uint32_t decimation = std::max<uint32_t>(decimationLow_ | decimationHigh_ << 15, 1);
  return std::max<uint64_t>(clock ? clock : uint64_t{profile_.maxRateMhz} * 1'000'000, 1) / decimation;
}

void FerroxBoard::ApplyCaptureSettings() {
  const unsigned m = ActiveChannels(), perSlot = SlotSamples();
  if ((kPositions >> channelModeCode_) > profile_.channels) {
    events().Add("board", "channel mode " + std::to_string(channelModeCode_) + " needs more channels than the board has");
  }
  CaptureWindow w;
  w.segments = std::max<uint32_t>(window_[3], 1);
  // The FIR image keeps 32 samples of each segment more than the ring word asks for (the filter's
  // run-in), so its ring is that much longer.
  w.segmentSamples = uint64_t{std::max<uint32_t>(window_[0], 1)} * perSlot + ((fpga_.image().options & kImageFir) ? kFirRunIn : 0);
  w.depthSamples = std::min<uint64_t>(uint64_t{window_[2]} * perSlot, w.segmentSamples);
  w.holdoffSamples = uint64_t{window_[1]} * perSlot;
  capture_.SetWindow(w);
  capture_.SetWordChannels(m);
  const uint64_t rate = SampleRate();
  capture_.SetRate(rate);
  // In mode 8 the recorded trigger lies after the trigger sample: the offset the driver takes off;
  // the FIR image delays the data on top.
  capture_.SetLatency((m == kPositions ? (rate < kSlowClockHz ? -1 : -2) : 0) + FirDelay());
  capture_.SetSumLead(kAverageLead[std::countr_zero(m)]);
  capture_.SetInputPeriod(TriggerPeriod());
  capture_.SetTriggerTimeout(triggerTimeout_, perSlot);
  capture_.SetTimeStampClock((control_ & kControlTimeStampClock) ? kTimeStampHz : rate / perSlot);
}

// The FIR image's latency, as the read-out's set-up takes it back: with the filter on, 32 - 65
// samples in the reverse coefficient order and 19 - 31 in the forward order; off, 2.
int64_t FerroxBoard::FirDelay() const {
  if (!(fpga_.image().options & kImageFir)) return 0;
  if (!(firControl_ & kFirOn)) return 2;
  return (firControl_ & kFirForward) ? 12 : 33;
}

void FerroxBoard::Arm(bool streaming) {
  if (!(controlWord_ & kControlCaptureGate)) events().Add("board", "arm with the add-on's capture gate closed");
  ApplyCaptureSettings();
  // The streaming image without a finite count captures until it is aborted.
  if (streaming && (fpga_.image().options & kImageStreaming) && !(control_ & kControlStreamFinite)) {
    CaptureWindow w = capture_.window();
    w.segments = kEndlessSegments;
    capture_.SetWindow(w);
  }
  if (streaming) events().Add("board", "streaming start");
  // Only the stream arm starts the block stream: the driver's plain arm just before it captures
  // too, and its segments, finished before the stream arm when the host is slow to send it, must
  // not reach a DMA that waits for the stream's first block.
  StartCapture(streaming);
}

std::optional<MailboxResult> FerroxBoard::ExecuteCapture(uint32_t command, uint32_t value) {
  const uint32_t segment = value + 1;  // per-segment reads take the segment's index
  switch (command) {
    case kCmdArm:
    case kCmdStreamArm:
      Arm(command == kCmdStreamArm);
      return MailboxResult::Done();
    case kCmdDepth:
      depthWord_ = value;
      StartReadout();
      return MailboxResult::Done();
    case kCmdAveragedReadout:
      if (!(fpga_.image().options & kImageAveraging)) return MailboxResult::Error();
      capture_.SetupSumReadout();
      return MailboxResult::Done();
    case kCmdReadoutStop:
      capture_.StopReadout();
      stream_.ReadoutStopped();
      return MailboxResult::Done();
    case kCmdPosition:
    case kCmdTriggerAddress:
      return MailboxResult::Answer(command == kCmdPosition ? PositionWordOf(segment) : TriggerAddressWord(segment));
    case kCmdTimeStampLow:
    case kCmdTimeStampHigh:
      return MailboxResult::Answer(TimeStampWord(segment, command == kCmdTimeStampHigh));
    default:
      return std::nullopt;
  }
}

// 0xE00000: the trigger's slot T (bits 0-23) in bits 8-31, its sample u within the slot in bits 5-7.
uint32_t FerroxBoard::PositionWordOf(uint32_t segment) const {
  const CaptureSegment* s = capture_.Segment(segment);
  if (!s) return 0;
  const unsigned perSlot = capture_.samplesPerWord();
  return static_cast<uint32_t>((s->triggerIndex / perSlot) & 0xFFFFFF) << 8 | static_cast<uint32_t>(s->triggerIndex % perSlot) << 5;
}

// 0x1100001: T's bits 24-28 in bits 27-31, bit 25 wrapped.
// A streaming block's word at 8: the trigger slot's bits 0-24.
uint32_t FerroxBoard::StreamTriggerWord(uint32_t segment) const {
  const CaptureSegment* s = capture_.Segment(segment);
  return s ? static_cast<uint32_t>(s->triggerIndex / capture_.samplesPerWord()) & 0x1FFFFFF : 0;
}

uint32_t FerroxBoard::TriggerAddressWord(uint32_t segment) const {
  const CaptureSegment* s = capture_.Segment(segment);
  if (!s) return 0;
  const uint64_t slot = s->triggerIndex / capture_.samplesPerWord();
  return static_cast<uint32_t>((slot >> 24) & 0x1F) << 27 | (s->wrapped ? 1u << 25 : 0);
}

// The channel-select word: bits 0-1 log2 of the active channels, bits 4-6 the group j; 0 the raw
// slots (each active channel's samples of a slot in turn).
void FerroxBoard::LatchSelection(uint32_t strobes) {
  const uint32_t selection = strobes & ~(kStrobeLatchSelection | kStrobeResetInterrupts);
  events().Add("board", "channel select " + Hex(selection));
  stream_.ReadoutLatched();
  const unsigned m = ActiveChannels(), group = (selection >> 4) & 7;
  if (selection != 0 && ((selection & 3) != static_cast<unsigned>(std::countr_zero(m)) || group >= m)) {
    events().Add("board", "channel select " + Hex(selection) + " does not fit channel mode " + std::to_string(m));
  }
  selection_ = selection;
  StartReadout();
}

// A read-out of the selected segment and channel group from the start slot (0x1000000, which may
// come before or after the latch).
void FerroxBoard::StartReadout() {
  const unsigned m = ActiveChannels(), group = (selection_ >> 4) & 7;
  const auto channels = selection_ == 0 ? CaptureEngine::Channels::Both : CaptureEngine::Channels::One;
  capture_.SetupReadout(segmentWord_ + 1, depthWord_, channels, std::min(group, m - 1) + 1);
}

// The j-th active channel sits at position 1 + (j - 1) x 8 / m.
unsigned FerroxBoard::Position(unsigned channel) const { return 1 + (channel - 1) * (kPositions / ActiveChannels()); }

bool FerroxBoard::ShowsPattern(unsigned position) const {
  return Connected(position) && profile_.inputs[position - 1].kind == Waveform::Kind::Pattern;
}

void FerroxBoard::FillSamples(const CaptureSegment& segment, unsigned channel, int64_t t, size_t count, uint16_t* out,
                              size_t stride) const {
  const unsigned position = Position(channel);
  if (!ShowsPattern(position)) return FillAnalog(segment, position, t, count, out, stride);
  pattern_.Fill(Sample(profile_.seed, profile_.bits, position, segment.number, t), count, out, stride);
}

const uint16_t* FerroxBoard::PatternRun(const CaptureSegment& segment, unsigned channel, int64_t t, size_t* count) const {
  const unsigned position = Position(channel);
  if (!ShowsPattern(position)) return nullptr;
  return pattern_.Run(Sample(profile_.seed, profile_.bits, position, segment.number, t), count);
}

}  // namespace qv::sim::ferrox
