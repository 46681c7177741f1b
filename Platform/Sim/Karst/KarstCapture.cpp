// The Karst board's capture path (docs/sim/Karst.md, "Capture and read-out"): the sample clock
// and channel mode the processor's settings give, the capture geometry, the records of a segment
// in the processor's words, and the samples of a channel.
#include <algorithm>
#include <iterator>

#include "KarstBoard.h"

namespace qv::sim::karst {

uint32_t PositionWord(uint64_t word, unsigned position, bool dual, uint32_t decimation) {
  // The driver counts leading samples from bit 0 clear (undecimated), the phase bit clear (single
  // mode: bit 1 undecimated, bit 0 decimated), bit 8 (2, single mode 4) and, decimated, the late
  // flag of a fine position at or past half a sample; the bits say position in that count.
  uint32_t t = 0;
  const bool odd = position & 1, two = position & 2, four = position & 4;
  if (decimation <= 1) {
    t |= odd ? 0 : 1;
    if (!dual && !two) t |= 2;
  } else {
    if (!dual && !two) t |= 1;
    if (odd) {
      unsigned shift = 0;
      for (uint32_t d = decimation; d >= 0x80 && shift < 7; d >>= 1) ++shift;
      const uint32_t fine = std::min<uint32_t>(127, ((decimation / 2) + (1u << shift) - 1) >> shift);
      t |= fine << 1;
    }
  }
  if (dual ? two : four) t |= 0x100;
  const uint32_t low = ((t & 0xF) << 4) | ((t >> 4) & 0xF) | (t & 0x100);
  return static_cast<uint32_t>(word & 0x7FFFFF) << 9 | low;
}

ClockSetting KarstBoard::SampleClock() const { return DecodeClockWord(profile_, clockWord_); }

uint64_t KarstBoard::SampleRate() const {
  const ClockSetting clock = SampleClock();
  const uint64_t rate = clock.external || !clock.interleaved ? clock.baseHz : 2 * clock.baseHz;
  return rate / std::max<uint32_t>(decimation_, 1);
}

// Channel mode 0 is dual unless the converters interleave on channel 1.
bool KarstBoard::Dual() const { return !(channelMode_ & 1) && !SampleClock().interleaved; }

void KarstBoard::ApplyCaptureSettings() {
  const bool dual = Dual();
  const uint64_t rate = SampleRate();
  // The window counts units of 4 memory samples: 2 sample times in dual mode, 4 in single mode;
  // without a window the last segment count and depth sent stand.
  const uint64_t unit = dual ? 2 : 4;
  CaptureWindow w;
  w.segments = window_[3] ? window_[3] : segmentWord_ + 1;
  w.depthSamples = window_[2] ? window_[2] * unit : depthWord_;
  w.segmentSamples = std::max<uint64_t>(window_[0] ? window_[0] * unit : w.depthSamples, w.depthSamples);
  w.holdoffSamples = uint64_t{window_[1]} * unit;
  capture_.SetWindow(w);
  capture_.SetRate(rate);
  capture_.SetDual(dual);
  capture_.SetLatency(TriggerLatency(profile_, rate, dual, SampleClock().external));
  capture_.SetTriggerTimeout(triggerTimeout_, dual ? 2 : 4);
  capture_.SetTimeStampClock((control_ & kControlTimeStampClock) ? profile_.timeStampClockHz() : rate / (dual ? 2 : 4));
}

void KarstBoard::Arm(bool streaming) {
  // A calibration's captures are those a calibration source drives.
  if (SourceKind(1) != 0 || SourceKind(2) != 0) calibrationHold_.WaitIfHeld(events(), "board");
  ApplyCaptureSettings();
  std::copy(std::begin(window_), std::end(window_), armedWindow_.begin());
  if (streaming) events().Add("board", "streaming start");
  StartCapture();
}

void KarstBoard::LatchSelection(uint32_t strobes) {
  const unsigned selection = strobes & 3;
  events().Add("board", "channel selection " + std::to_string(selection));
  // Only a latch after the read-out's segment and start word sets one up for the header image:
  // a bare one (the stream start's) leaves the FIFO to the header stream.
  stream_.ReadoutLatched(readoutWords_);
  readoutWords_ = false;
  // A window other than the acquisition's, of one segment as large as the memory (the processing
  // results'), reads the memory as it is, whatever the selection. Window sizes count units of 4
  // samples of 2 bytes.
  const bool windowChanged = !std::equal(armedWindow_.begin(), armedWindow_.end(), std::begin(window_));
  if (windowChanged && window_[3] == 1 && uint64_t{window_[0]} * 8 >= profile_.memoryBytes) {
    capture_.SetupMemoryReadout(depthWord_);
    return;
  }
  if (fpga_.image().options & kImageAveraging) {
    capture_.SetupSumReadout();
    return;
  }
  // Selection 0: the memory words as they are; 2 channel 1, 1 channel 2.
  const auto channels = selection == 0 || selection == 3 ? CaptureEngine::Channels::Both : CaptureEngine::Channels::One;
  capture_.SetupReadout(segmentWord_ + 1, depthWord_, channels, selection == 1 ? 2 : 1);
}

// Command 0x1100001: bits 0-24 the trigger's word, bit 25 wrapped, and the word's bits from 23 up
// again in bits 28-31 (27-31 with the image's wide trigger-address option).
uint32_t KarstBoard::TriggerAddressWord(uint32_t segment) const {
  const CaptureSegment* s = capture_.Segment(segment);
  if (!s) return 0;
  if (stream_.sequenceWords()) return segment;
  const uint64_t word = s->triggerIndex / capture_.samplesPerWord();
  const unsigned high = (fpga_.image().options & kImageWideTriggerAddress) ? 27 : 28;
  return static_cast<uint32_t>(word & 0x1FFFFFF) | (s->wrapped ? 1u << 25 : 0) | static_cast<uint32_t>(word >> 23) << high;
}

uint32_t KarstBoard::PositionWordOf(uint32_t segment) const {
  const CaptureSegment* s = capture_.Segment(segment);
  if (!s) return 0;
  const unsigned perWord = capture_.samplesPerWord();
  return PositionWord(s->triggerIndex / perWord, static_cast<unsigned>(s->triggerIndex % perWord), capture_.dual(), decimation_);
}

// The samples' delay behind the recorded trigger as the driver's read-out arithmetic counts it: the
// base FIR's 15 samples, 20 with the reversed coefficient order (register 0x84 bit 14 clear); the
// processing unit's pipeline 2 samples in dual mode, 4 in single mode.
int64_t KarstBoard::PipelineLatency() const {
  if (Indexed()) return capture_.dual() ? 2 : 4;
  if (!(fpga_.image().options & kImageFir) || !(firControl_ & kFirOn)) return 0;
  return (firControl_ & kFirForwardOrder) ? 15 : 20;
}

void KarstBoard::FillSamples(const CaptureSegment& segment, unsigned channel, int64_t t, size_t count, uint16_t* out,
                             size_t stride) const {
  if (const AnalogSetup* analog = AnalogSource(channel)) return FillAnalog(segment, channel, *analog, t, count, out, stride);
  pattern_.Fill(PatternStart(segment, channel, t), count, out, stride);
}

uint16_t KarstBoard::PatternStart(const CaptureSegment& segment, unsigned channel, int64_t t) const {
  return Sample(profile_.seed, profile_.sampleBits(), channel, segment.number, t + PipelineLatency());
}

const uint16_t* KarstBoard::PatternRun(const CaptureSegment& segment, unsigned channel, int64_t t, size_t* count) const {
  return AnalogSource(channel) ? nullptr : pattern_.Run(PatternStart(segment, channel, t), count);
}

}  // namespace qv::sim::karst
