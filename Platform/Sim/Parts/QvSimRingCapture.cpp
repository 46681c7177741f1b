/*
 * Simulates a board that captures into a ring memory in segments and then streams it out; captured
 * samples are not stored but computed on reading from the seed and each segment's record. Start
 * arms a segment, a trigger from the timer, a call or the cable ends up in TriggerAt, and
 * EndSegment arms the next segment or ends the run. While a capture runs, the last entry of
 * records_ is the current segment. For reading, StartStream sets the position that Read and its
 * helpers then move on.
 */
#include "QvSimRingCapture.h"

#include <algorithm>
#include <cstring>

namespace qv::sim {

using namespace ring;

RingCapture::RingCapture(uint64_t memoryBytes, uint32_t seed, ModelRuntime& runtime, ModelLog& events, CablePort& cable,
                         RingCaptureListener listener)
    : words_(memoryBytes / 4 ? memoryBytes / 4 : 1), seed_(seed), runtime_(runtime), events_(events), cable_(cable),
      listener_(std::move(listener)) {}

void RingCapture::SetSegments(uint32_t count, uint64_t samples) {
  segments_ = count ? count : 1;
  segmentSamples_ = samples;
}

// ---- capture ----

void RingCapture::Start() {
  // Timers of an earlier run go first: fired later, they would act on the new run's records.
  CancelTimers();
  records_.clear();
  running_ = true;
  events_.Add("capture", "start");
  // One moment for the arm and the slaves' start (the clock runs on meanwhile): the slaves arm
  // with this board and hear its triggers after their start.
  const Time now = runtime_.Now();
  ArmSegment(now);
  PulseChainStart(now);
}

void RingCapture::PulseChainStart(Time at) {
  if (role_ == Role::Master && chainOn_) cable_.PulseAt(at, CableLine::Start);
}

void RingCapture::ArmSegment(Time at) {
  Record record;
  // Taken before the push, so the third segment of 4096 samples starts at ring sample 8192, modulo
  // the ring.
  record.armedSample = (records_.size() * segmentSamples()) % ringSamples();
  records_.push_back(record);
  armedAt_ = at;
  ScheduleTrigger();
}

void RingCapture::SetTriggerAfter(std::optional<uint64_t> samples) {
  if (samples == triggerAfter_) return;
  triggerAfter_ = samples;
  // The new delay counts from the arm, not from this call; a segment that has triggered is left
  // alone.
  if (running_ && !records_.back().triggered) ScheduleTrigger();
}

void RingCapture::SetTriggerGate(bool open) {
  if (open == gateOpen_) return;
  gateOpen_ = open;
  if (running_ && !records_.back().triggered) ScheduleTrigger();
}

void RingCapture::ScheduleTrigger() {
  runtime_.Cancel(triggerTimer_);
  if (!triggerAfter_ || !gateOpen_ || role_ == Role::Slave) return;
  uint64_t after = *triggerAfter_;
  Time due = armedAt_ + SampleTime(after);
  if (const Time now = runtime_.Now(); due < now) {
    // Released after its moment: the trigger comes now, as many samples after the arm as passed.
    const auto elapsed = static_cast<uint64_t>(now - armedAt_);
    // Whole seconds and the rest are scaled apart to keep the products small: 2.5 s at 1,000,000
    // samples per second gives 2,000,000 + 500,000.
    after = instant_ ? after : elapsed / kSecond * rate_ + elapsed % kSecond * rate_ / kSecond;
    due = now;
  }
  const auto trigger = [this, due, after] {
    triggerTimer_ = 0;
    TriggerAt(due, after);
  };
  triggerTimer_ = runtime_.At(due, trigger, cable_.domain());
}

void RingCapture::Trigger() {
  if (!running_ || records_.back().triggered) return;
  const Time now = runtime_.Now();
  const auto elapsed = static_cast<uint64_t>(now - armedAt_);
  TriggerAt(now, instant_ ? 0 : elapsed / kSecond * rate_ + elapsed % kSecond * rate_ / kSecond);
}

void RingCapture::TriggerAt(Time at, uint64_t sinceArm) {
  Record& r = records_.back();
  if (r.triggered) return;
  runtime_.Cancel(triggerTimer_);
  r.triggered = true;
  r.sinceArm = sinceArm;
  r.wrapped = sinceArm >= segmentSamples();
  // A segment of 1000 samples armed at 2000 and triggered after 2300 gives index 2300 and counts
  // as wrapped, given a ring larger than that.
  r.triggerIndex = (r.armedSample + sinceArm % segmentSamples()) % ringSamples();
  events_.Add("capture", "segment " + std::to_string(records_.size()) + " triggered after " + std::to_string(sinceArm) +
                             " samples at ring sample " + std::to_string(r.triggerIndex) + (r.wrapped ? " (wrapped)" : ""));
  if (records_.size() == 1) {
    listener_.status(kStatusTriggered | (r.wrapped ? kStatusWrapped : 0));
    if (listener_.triggered) listener_.triggered();
  }
  // At the trigger's own time (its action may run late): the slaves' segments end with this board's.
  if (role_ == Role::Master && chainOn_) cable_.PulseAt(at, CableLine::Trigger, sinceArm);
  // Without this timer an endless capture runs until CaptureReset, Abort or a new start.
  if (!endless_) endTimer_ = runtime_.At(at + SampleTime(post_), [this] { EndSegment(); }, cable_.domain());
}

void RingCapture::EndSegment() {
  endTimer_ = 0;
  if (records_.size() < segments_) return ArmSegment(runtime_.Now());
  running_ = false;
  events_.Add("capture", "ended");
  listener_.status(kStatusPostDone | kStatusEnded);
}

void RingCapture::CaptureReset() {
  if (!running_) return;
  CancelTimers();
  running_ = false;
  events_.Add("capture", "capture reset: ended");
  // Reports the trigger and the end even if no trigger came, unlike Abort, which does not call the
  // listener.
  listener_.status(kStatusTriggered | kStatusPostDone | kStatusEnded);
}

void RingCapture::Abort() {
  CancelTimers();
  if (running_) events_.Add("capture", "aborted");
  running_ = false;
}

void RingCapture::CancelTimers() {
  runtime_.Cancel(triggerTimer_);
  runtime_.Cancel(endTimer_);
}

void RingCapture::Hear(const CablePulse& pulse) {
  if (!chainOn_ || role_ != Role::Slave) return;
  if (pulse.line == CableLine::Start) {
    CancelTimers();
    records_.clear();
    running_ = true;
    events_.Add("capture", "start from slot " + std::to_string(pulse.from));
    // The pulse's own time and, below, the master's sample count are used, so a delay in handling
    // the pulse does not shift the slave's segment.
    ArmSegment(pulse.time);
  } else if (pulse.line == CableLine::Trigger && running_) {
    TriggerAt(pulse.time, pulse.argument);
  }
}

// ---- memory and read stream ----

uint16_t RingCapture::Sample(unsigned input, uint64_t index) const {
  const uint64_t segment = index / segmentSamples();
  if (segment >= records_.size() || !records_[segment].triggered) return RingSample(seed_, input, static_cast<int64_t>(index), 0);
  const Record& r = records_[segment];
  int64_t position = static_cast<int64_t>(index) - static_cast<int64_t>(r.triggerIndex);
  // Positions past the post-trigger part hold the oldest samples. With 1000 per segment, the
  // trigger at 300 and post_ 600, index 900 is +600 but 901 becomes -399, running on through index
  // 0 at -300 up to the trigger at 0.
  if (position > static_cast<int64_t>(post_)) position -= static_cast<int64_t>(segmentSamples());
  return RingSample(seed_, input, position, static_cast<uint32_t>(segment + 1));
}

uint32_t RingCapture::MemoryWord(uint64_t word) const {
  word %= words_;
  if (source_) return source_(word);
  if (layout_ == Layout::Dual) return Sample(1, word) | uint32_t{Sample(2, word)} << 16;
  // Otherwise two samples of input 1 share a word, the earlier one low: word 10 holds samples 20
  // and 21.
  return Sample(1, 2 * word) | uint32_t{Sample(1, 2 * word + 1)} << 16;
}

void RingCapture::StartStream(uint64_t byteAddress, uint32_t select) {
  word_ = (byteAddress / 4) % words_;
  // One pass over the memory, wrapping from any start address; a leftover partial word of the
  // previous stream is dropped below.
  left_ = words_;
  select_ = select;
  familyStream_ = nullptr;
  pendingBytes_ = 0;
}

void RingCapture::StartStream(uint64_t words, std::function<uint32_t(uint64_t index)> word) {
  familyStream_ = std::move(word);
  word_ = 0;
  left_ = words;
  select_ = 0;
  pendingBytes_ = 0;
}

uint32_t RingCapture::NextWord() {
  auto take = [this]() -> uint32_t {
    if (left_ == 0) return 0;
    if (familyStream_) {
      --left_;
      return familyStream_(word_++);
    }
    const uint32_t w = MemoryWord(word_);
    word_ = (word_ + 1) % words_;
    --left_;
    return w;
  };
  if (left_ == 0) return 0;
  if (select_ & kSelectLow) {
    // Each output word uses up two memory words: 0xBBBBAAAA and 0xDDDDCCCC give 0xCCCCAAAA here
    // and 0xDDDDBBBB for the high halves. At an odd end the second take gives 0.
    const uint32_t first = take(), second = take();
    return (first & 0xFFFF) | second << 16;
  }
  if (select_ & kSelectHigh) {
    const uint32_t first = take(), second = take();
    return first >> 16 | (second & 0xFFFF0000);
  }
  return take();
}

size_t RingCapture::ReadBlocks(uint8_t* out, size_t bytes) {
  constexpr size_t kBlock = 2048;  // memory words, or halves
  // A stream of halves packs two a word, the earlier low: in memory order they are its bytes.
  const bool halves = (select_ & (kSelectLow | kSelectHigh)) != 0;
  const bool high = !(select_ & kSelectLow);
  const size_t unit = halves ? 2 : 4;
  uint8_t block[kBlock * 4];
  size_t done = 0;
  while (pendingBytes_ == 0 && bytes - done >= 4 && left_ > 0) {
    // Rounded down to whole words, so halves come in pairs: 10 bytes left allow 4 halves. Read
    // handles the tail.
    const size_t wanted = std::min<size_t>((bytes - done) / 4 * 4 / unit, kBlock);
    size_t got = 0;
    while (got < wanted && left_ > 0) {
      // The last limit stops a run at the memory's end, so a source call does not cross the wrap.
      // Each half uses up one memory word of left_, as in NextWord.
      const size_t n = static_cast<size_t>(std::min<uint64_t>({wanted - got, left_, words_ - word_}));
      if (halves) {
        halvesSource_(word_, high, reinterpret_cast<uint16_t*>(block) + got, n);
      } else {
        blockSource_(word_, reinterpret_cast<uint32_t*>(block) + got, n);
      }
      got += n;
      left_ -= n;
      word_ = (word_ + n) % words_;
    }
    std::fill(block + got * unit, block + wanted * unit, uint8_t{0});  // past the stream's end: filler
    std::memcpy(out + done, block, wanted * unit);
    done += wanted * unit;
  }
  return done;
}

void RingCapture::Read(uint8_t* out, size_t bytes) {
  size_t start = 0;
  if (blockSource_ && !familyStream_) start = ReadBlocks(out, bytes);
  for (size_t i = start; i < bytes;) {
    if (pendingBytes_ == 0 && bytes - i >= 4) {
      const uint32_t w = NextWord();
      std::memcpy(out + i, &w, 4);
      i += 4;
      continue;
    }
    // A word read in part is kept for the next call: after a first Read of 6 bytes, two remain
    // pending, and the following Read delivers these before going back to whole words.
    if (pendingBytes_ == 0) {
      pending_ = NextWord();
      pendingBytes_ = 4;
    }
    out[i++] = static_cast<uint8_t>(pending_ >> (8 * (4 - pendingBytes_--)));
  }
}

void RingCapture::AddControls(ModelControls& controls) {
  controls.Add("capture", "trigger-after <samples>|off | instant on|off | chain on|off", [this](const ModelControls::Arguments& a) {
    bool on = false;
    uint64_t samples = 0;
    if (a.size() == 2 && a[0] == "trigger-after" && (a[1] == "off" || ModelControls::Number(a[1], &samples))) {
      // Unlike SetTriggerAfter this does not reschedule: a segment already armed keeps its timer.
      runtime_.Locked([&] { triggerAfter_ = a[1] == "off" ? std::nullopt : std::optional<uint64_t>(samples); });
    } else if (a.size() == 2 && a[0] == "instant" && ModelControls::Switch(a[1], &on)) {
      runtime_.Locked([&] { instant_ = on; });
    } else if (a.size() == 2 && a[0] == "chain" && ModelControls::Switch(a[1], &on)) {
      runtime_.Locked([&] { chainOn_ = on; });
    } else {
      return std::string("error usage: capture trigger-after <samples>|off | instant on|off | chain on|off");
    }
    return std::string("ok");
  });
}

}  // namespace qv::sim
