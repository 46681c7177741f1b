#include "QvSimCapture.h"

#include <algorithm>
#include <cstring>

namespace qv::sim {

CaptureEngine::CaptureEngine(const CaptureConfig& config, ModelRuntime& runtime, ModelLog& events, CablePort& cable,
                             CaptureListener listener)
    : config_(config), runtime_(runtime), events_(events), cable_(cable), listener_(std::move(listener)) {}

void CaptureEngine::SetTriggerTimeout(uint32_t ticks, unsigned samplesPerTick) {
  timeoutTicks_ = ticks;
  samplesPerTick_ = samplesPerTick;
}

void CaptureEngine::CancelTimers() {
  runtime_.Cancel(timeout_);
  runtime_.Cancel(input_);
  runtime_.Cancel(end_);
}

void CaptureEngine::Arm() {
  CancelTimers();
  segments_.clear();
  events_.Add("capture", "arm " + std::to_string(window_.segments) + " x " + std::to_string(window_.segmentSamples) +
                             (slave_ ? " (slave)" : ""));
  ArmSegment();
}

void CaptureEngine::ArmSegment() {
  state_ = kWaiting;
  segments_.push_back(Segment{runtime_.Now()});
  if (slave_) return;  // a slave waits for its chain's trigger
  if (timeoutTicks_ != 0xFFFFFFFF) {
    // Due when the last sample of the time-out is in (the clock counts 100 ns); the trigger falls
    // on that sample exactly.
    const uint64_t samples = uint64_t{timeoutTicks_} * samplesPerTick_;
    const Time after = static_cast<Time>((samples * kSecond + rate_ - 1) / rate_);
    timeout_ = runtime_.After(after, [this, samples] { Trigger(runtime_.Now(), false, samples); });
  }
  if (config_.inputPeriod > 0) input_ = runtime_.After(config_.inputPeriod, [this] { Trigger(runtime_.Now(), false); });
}

void CaptureEngine::ForceTrigger() {
  if (state_ == kWaiting && !slave_) Trigger(runtime_.Now(), false);
}

void CaptureEngine::Trigger(Time at, bool fromCable, std::optional<uint64_t> samplesSinceArm) {
  if (state_ != kWaiting) return;
  runtime_.Cancel(timeout_);
  runtime_.Cancel(input_);
  Segment& s = segments_.back();
  const auto number = static_cast<uint32_t>(segments_.size());
  const uint64_t written = samplesSinceArm.value_or(static_cast<uint64_t>(std::max<Time>(at - s.armed, 0)) * rate_ / kSecond);
  const uint64_t ring = std::max<uint64_t>(window_.segmentSamples, config_.samplesPerWord);
  s.trigger = at;
  s.wrapped = written >= ring;
  s.triggerIndex = (written % ring) / config_.samplesPerWord * config_.samplesPerWord;
  state_ = kTriggered;
  events_.Add("capture", "segment " + std::to_string(number) + " triggered" + (fromCable ? " by the cable" : ""));
  if (!fromCable) cable_.Pulse(CableLine::Trigger, number);
  if (listener_.triggered) listener_.triggered(number);
  const Time post = static_cast<Time>(window_.depthSamples * kSecond / rate_);
  end_ = runtime_.At(at + post, [this] { SegmentDone(); });
}

void CaptureEngine::SegmentDone() {
  end_ = 0;
  const auto number = static_cast<uint32_t>(segments_.size());
  if (number < window_.segments) {
    if (listener_.segmentDone) listener_.segmentDone(number);
    ArmSegment();
    return;
  }
  state_ = kFinished;
  events_.Add("capture", "end");
  if (listener_.segmentDone) listener_.segmentDone(number);
  if (listener_.ended) listener_.ended();
}

void CaptureEngine::Abort() {
  CancelTimers();
  if (busy()) events_.Add("capture", "abort");
  state_ = kIdle;
}

void CaptureEngine::Hear(const CablePulse& pulse) {
  if (slave_ && pulse.line == CableLine::Trigger) Trigger(pulse.time, true);
}

uint32_t CaptureEngine::TriggerAddress(uint32_t segment) const {
  if (segment == 0 || segment > segments_.size()) return 0;
  const Segment& s = segments_[segment - 1];
  return static_cast<uint32_t>((s.triggerIndex / config_.samplesPerWord) & 0x1FFFFFF) | (s.wrapped ? 1u << 25 : 0);
}

uint32_t CaptureEngine::PositionWord(uint32_t segment) const { return (TriggerAddress(segment) & 0x1FFFFFF) << 9; }

uint64_t CaptureEngine::TimeStamp(uint32_t segment) const {
  if (segment == 0 || segment > segments_.size()) return 0;
  const Time since = std::max<Time>(segments_[segment - 1].trigger - timeStampZero_, 0);
  return static_cast<uint64_t>(since) * config_.timeStampHz / kSecond;
}

// ---- read-out ----

void CaptureEngine::SetupReadout(uint32_t segment, uint64_t startWord, unsigned selection) {
  runtime_.Cancel(readoutSetup_);
  readoutReady_ = false;
  readSegment_ = segment;
  selection_ = selection;
  const uint64_t ring = std::max<uint64_t>(window_.segmentSamples, config_.samplesPerWord);
  readIndex_ = startWord * config_.samplesPerWord % ring;
  readLeft_ = ring;
  readSecond_ = false;
  readoutSetup_ = runtime_.After(config_.readoutSetupTime, [this] {
    readoutSetup_ = 0;
    readoutReady_ = true;
  });
}

void CaptureEngine::StopReadout() {
  runtime_.Cancel(readoutSetup_);
  readoutReady_ = false;
  readLeft_ = 0;
}

int64_t CaptureEngine::RelativeTime(const Segment& s, uint64_t ringIndex) const {
  const uint64_t ring = std::max<uint64_t>(window_.segmentSamples, config_.samplesPerWord);
  const uint64_t after = (ringIndex + ring - s.triggerIndex) % ring;
  return after < window_.depthSamples ? static_cast<int64_t>(after) : static_cast<int64_t>(after) - static_cast<int64_t>(ring);
}

void CaptureEngine::Read(uint8_t* out, size_t bytes) {
  size_t samples = bytes / 2;
  auto* target = reinterpret_cast<uint16_t*>(out);
  const bool interleaved = selection_ == 0 && dual_;
  const unsigned channel = selection_ == 1 ? 2 : 1;
  const Segment* s = readSegment_ >= 1 && readSegment_ <= segments_.size() ? &segments_[readSegment_ - 1] : nullptr;
  const uint64_t ring = std::max<uint64_t>(window_.segmentSamples, config_.samplesPerWord);
  while (samples > 0) {
    if (readLeft_ == 0 || !s) {
      std::memset(target, 0, samples * 2);
      return;
    }
    // One run of samples whose time from the trigger counts up by one: it jumps back where the
    // post-trigger samples end and the ring's oldest pre-trigger samples follow.
    const uint64_t after = (readIndex_ + ring - s->triggerIndex) % ring;
    const uint64_t untilJump = after < window_.depthSamples ? window_.depthSamples - after : ring + window_.depthSamples - after;
    const uint64_t wanted = interleaved ? (samples + readSecond_ + 1) / 2 : samples;
    const uint64_t run = std::min({readLeft_, untilJump, wanted});
    const int64_t t = RelativeTime(*s, readIndex_);
    size_t delivered = run;
    uint64_t consumed = run;
    if (!interleaved) {
      config_.fill(channel, readSegment_, t, run, target, 1);
    } else {
      // Channel 1 and 2 of each index; a read may start on channel 2 and end after channel 1.
      scratch_.resize(2 * run);
      config_.fill(1, readSegment_, t, run, scratch_.data(), 2);
      config_.fill(2, readSegment_, t, run, scratch_.data() + 1, 2);
      delivered = std::min<size_t>(samples, 2 * run - readSecond_);
      std::memcpy(target, scratch_.data() + readSecond_, delivered * 2);
      consumed = (readSecond_ + delivered) / 2;
      readSecond_ = (readSecond_ + delivered) % 2;
    }
    readIndex_ = (readIndex_ + consumed) % ring;
    readLeft_ -= consumed;
    target += delivered;
    samples -= delivered;
  }
}

void CaptureEngine::AddControls(ModelControls& controls) {
  controls.Add("capture", "input <microseconds>|off | trigger", [this](const ModelControls::Arguments& a) {
    uint64_t us = 0;
    if (a.size() == 1 && a[0] == "trigger") {
      runtime_.Locked([&] {
        if (!slave_) Trigger(runtime_.Now(), false);
      });
      return std::string("ok");
    }
    if (a.size() != 2 || a[0] != "input" || (a[1] != "off" && !ModelControls::Number(a[1], &us))) {
      return std::string("error usage: capture input <microseconds>|off | trigger");
    }
    runtime_.Locked([&] { config_.inputPeriod = static_cast<Time>(us) * kMicrosecond; });
    return std::string("ok");
  });
}

}  // namespace qv::sim
