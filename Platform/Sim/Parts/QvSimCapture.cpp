/*
 * Simulates on a virtual clock how a board captures triggered segments and reads them back. Arm
 * starts an acquisition; a timer, a command or a cable pulse leads to Trigger, which records the
 * trigger's place in the ring and sets the timer for SegmentDone, which arms the next segment or
 * finishes. Reads turn a ring index into a time relative to the trigger and have config_.fill make
 * the values. A set-up call must come before Read or Gather, which advance one shared position.
 * Capture and reading use the same window and rate, so changing these in between changes how kept
 * segments read.
 */
#include "QvSimCapture.h"

#include <cstdio>
#include <cstring>

namespace qv::sim {

namespace {

constexpr size_t kSumBlock = 4096;  // positions summed per pass over the segments

// count x hz / kSecond without overflowing for long uptimes.
uint64_t Ticks(Time elapsed, uint64_t hz) {
  // A trigger time before the arm or before the time-stamp zero counts as 0; cast unclamped, it
  // would become a huge count.
  const auto t = static_cast<uint64_t>(std::max<Time>(elapsed, 0));
  // Whole seconds and the rest are scaled apart. With 100 ns ticks and 200 MHz, 1.5 s gives 1 x
  // 200,000,000 + 5,000,000 x 200,000,000 / 10,000,000 = 300,000,000, while t x hz in one product
  // would pass 64 bits after about two and a half hours.
  return t / kSecond * hz + t % kSecond * hz / kSecond;
}

}  // namespace

CaptureEngine::CaptureEngine(const CaptureConfig& config, ModelRuntime& runtime, ModelLog& events, CablePort& cable,
                             CaptureListener listener)
    : config_(config), runtime_(runtime), events_(events), cable_(cable), listener_(std::move(listener)) {}

void CaptureEngine::SetTriggerTimeout(uint32_t ticks, unsigned samplesPerTick) {
  // Read when a segment is armed, so a segment already waiting keeps the timer it has.
  timeoutTicks_ = ticks;
  samplesPerTick_ = samplesPerTick;
}

void CaptureEngine::CancelTimers() {
  // The read-out's set-up timer is left out, so arming or aborting does not stop a read-out being
  // set up.
  runtime_.Cancel(timeout_);
  runtime_.Cancel(input_);
  runtime_.Cancel(end_);
}

bool CaptureEngine::busy() const {
  if (state_ == kWaiting || state_ == kTriggered) return true;
  if (state_ == kIdle) return false;
  // Reached in the finished state alone: the stuck knob has no effect on an idle engine, and Abort
  // ends a stuck busy by going to idle.
  return busyStuck_ || runtime_.Now() < idleAt_;
}

void CaptureEngine::Arm() {
  // Timers of an acquisition still running must go first, or they would trigger or end a segment
  // of the new one.
  CancelTimers();
  ++acquisition_;
  captured_ = 0;
  records_.clear();
  idleAt_ = 0;
  events_.Add("capture", "arm " + std::to_string(window_.segments) + " x " + std::to_string(window_.segmentSamples) +
                             (dual() ? " dual" : " single") + (slave_ ? " (slave)" : ""));
  // Must come before the start pulse, which sends the armedAt_ set in here.
  ArmSegment();
  // The pulse carries the master's arm time itself: the slaves' rings start on the master's
  // clock, whatever host time passes before the pulse is sent or heard.
  if (config_.startFromMaster && !slave_) cable_.PulseAt(armedAt_, CableLine::Start);
}

void CaptureEngine::ArmSegment() {
  state_ = kWaiting;
  armedAt_ = runtime_.Now();
  if (slave_) return;  // a slave waits for its chain's trigger
  // Due when the last sample of a count is in (the clock counts 100 ns).
  const auto dueAfter = [this](uint64_t samples) { return static_cast<Time>((samples * kSecond + rate_ - 1) / rate_); };
  const uint64_t holdoff = window_.holdoffSamples;
  if (timeoutTicks_ != 0xFFFFFFFF) {
    // The trigger falls on the time-out's last sample exactly, or on the holdoff's.
    const uint64_t samples = std::max(uint64_t{timeoutTicks_} * samplesPerTick_, holdoff);
    // The count is handed over because the due time is rounded up to a clock tick. At 200 MHz a
    // tick is 20 samples: 8193 samples fall due after 410 ticks, and counting back from the time
    // would give 8200.
    timeout_ = runtime_.After(
        dueAfter(samples), [this, samples] { Trigger(runtime_.Now(), TriggerCause::Timeout, samples); }, cable_.domain());
  }
  if (config_.inputPeriod > 0) {
    // The input's first crossing once the holdoff's samples are written.
    const Time period = config_.inputPeriod;
    // The first multiple of the period at or after the holdoff's end, and at least one period.
    // With a period of 1 ms, a holdoff of 2.5 ms gives 3 crossings, and no holdoff gives 1.
    const Time crossings = std::max<Time>((dueAfter(holdoff) + period - 1) / period, 1);
    input_ = runtime_.After(crossings * period, [this] { Trigger(runtime_.Now(), TriggerCause::Input); }, cable_.domain());
  }
}

void CaptureEngine::ForceTrigger() {
  // The holdoff is not looked at here. A slave ignores the call, as its triggers come through
  // Hear.
  if (state_ == kWaiting && !slave_) Trigger(runtime_.Now(), TriggerCause::Forced);
}

CaptureSegment* CaptureEngine::Record(uint32_t number) {
  // Shares Segment's range check and slot rule. The cast is sound because this method is not
  // const, so the records are not either. The result is null for a number outside the kept range.
  return const_cast<CaptureSegment*>(std::as_const(*this).Segment(number));
}

const CaptureSegment* CaptureEngine::Segment(uint32_t number) const {
  // The order matters: number <= captured_ keeps the subtraction from wrapping. With maxRecords
  // 65536 and 65537 segments captured, number 1 is gone (65536 >= 65536), its slot 0 now holding
  // segment 65537, and number 2 is the oldest left. The pointer holds until records_ grows or is
  // cleared, and the slot may be reused.
  if (number == 0 || number > captured_ || captured_ - number >= config_.maxRecords) return nullptr;
  return &records_[(number - 1) % config_.maxRecords];
}

void CaptureEngine::Trigger(Time at, TriggerCause cause, std::optional<uint64_t> samplesSinceArm, unsigned fromSlot) {
  const bool fromCable = cause == TriggerCause::Cable;
  // Lets one trigger through per armed segment; whatever comes while idle, capturing or finished
  // is dropped, so callers need not check the state.
  if (state_ != kWaiting) return;
  runtime_.Cancel(timeout_);
  runtime_.Cancel(input_);
  const uint64_t sinceArm = samplesSinceArm.value_or(Ticks(at - armedAt_, rate_));
  const uint64_t written = sinceArm + phase_;
  CaptureSegment s;
  // Counted before the record is stored, because Record finds a slot only for numbers up to
  // captured_.
  s.number = ++captured_;
  s.acquisition = acquisition_;
  s.armed = armedAt_;
  // Time moves in whole clock ticks but the ring index in samples: a phase of 3 at 200 MHz moves
  // triggerIndex by 3 and the time by 3 x 10,000,000 / 200,000,000 = 0 ticks.
  s.trigger = at + static_cast<Time>(phase_ * kSecond / rate_);
  s.wrapped = written >= ring();
  // With a ring of 8192 and 10000 samples written, the ring has wrapped and the trigger lies at
  // 10000 - 8192 = 1808.
  s.triggerIndex = written % ring();
  s.cause = cause;
  s.fromSlot = fromCable ? fromSlot : cable_.slot();
  if (records_.size() < config_.maxRecords) {
    records_.push_back(s);
  } else {
    *Record(s.number) = s;
  }
  // Set before the pulse and the listener, so a trigger that comes back through either of them is
  // ignored.
  state_ = kTriggered;
  events_.Add("capture", "segment " + std::to_string(s.number) + " triggered after " + std::to_string(sinceArm) + " samples" +
                             (fromCable ? " by the cable" : ""));
  // The slaves trigger at this trigger's time, not when the pulse got sent: real time passing
  // meanwhile would end their segments later than the master's, and the master's next trigger
  // could come before they are armed again.
  if (!fromCable) cable_.PulseAt(at, CableLine::Trigger, sinceArm);
  if (listener_.triggered) listener_.triggered(s.number);
  const Time post = static_cast<Time>(window_.depthSamples * kSecond / rate_);
  // Set from the trigger's time rather than from now, so a trigger handled late does not lengthen
  // the segment.
  end_ = runtime_.At(s.trigger + post, [this] { SegmentDone(); }, cable_.domain());
}

void CaptureEngine::SegmentDone() {
  end_ = 0;
  // Compared after a segment was captured, so a window of 0 segments still captures one.
  if (captured_ < window_.segments) {
    if (listener_.segmentDone) listener_.segmentDone(captured_);
    ArmSegment();
    return;
  }
  state_ = kFinished;
  // The end is reported below at once, while busy() stays true until this time.
  idleAt_ = runtime_.Now() + endEarly_;
  events_.Add("capture", "end");
  if (listener_.segmentDone) listener_.segmentDone(captured_);
  if (listener_.ended) listener_.ended();
}

void CaptureEngine::Abort() {
  CancelTimers();
  // Taken before the state changes, since the log entry and the optional end report are for a
  // running acquisition. Records and captured_ stay, so captured segments can still be read after
  // an abort.
  const bool active = state_ == kWaiting || state_ == kTriggered;
  if (active) events_.Add("capture", "abort");
  state_ = kIdle;
  if (active && abortEnd_ && listener_.ended) listener_.ended();
}

void CaptureEngine::Hear(const CablePulse& pulse) {
  // Slaves whose rings start with the master's take its count of samples since the arm: counted
  // again from the time, a time-out's exact count could come out a clock tick's samples apart.
  if (slave_ && pulse.line == CableLine::Trigger) {
    // Without a common start the master's count says nothing about this ring, so Trigger counts
    // from this board's own arm time.
    const auto sinceArm = config_.startFromMaster ? std::optional<uint64_t>(pulse.argument) : std::nullopt;
    Trigger(pulse.time, TriggerCause::Cable, sinceArm, pulse.from);
  }
  // Moves the arm time of the first segment only, and only before its trigger: later segments are
  // armed by this board's own SegmentDone, with no start pulse.
  if (slave_ && pulse.line == CableLine::Start && config_.startFromMaster && state_ == kWaiting && captured_ == 0) {
    armedAt_ = pulse.time;
  }
}

uint64_t CaptureEngine::TimeStamp(uint32_t number) const {
  const CaptureSegment* s = Segment(number);
  // Worked out when asked, so ResetTimeStamps also changes the stamps of segments already
  // captured: those triggered before the reset read 0, as does a segment no longer kept.
  return s ? Ticks(s->trigger - timeStampZero_, timeStampHz_) : 0;
}

// ---- read-out ----

void CaptureEngine::SetupReadout(uint32_t segment, uint64_t startWord, Channels channels, unsigned channel) {
  // A set-up still pending would otherwise mark this new read-out ready too early.
  runtime_.Cancel(readoutSetup_);
  readoutReady_ = false;
  // The sum and memory set-ups call this method first and raise their own flag afterwards; the
  // other way round it would be lost here.
  sums_ = memory_ = false;
  readSegment_ = segment;
  channels_ = channels;
  channel_ = channel;
  // With 4 sample times to a word and a ring of 8192, start word 3000 gives 12000 % 8192 = 3808.
  // The read-out still covers a full ring from there.
  readIndex_ = startWord * samplesPerWord() % ring();
  readLeft_ = ring();
  readSecond_ = false;
  wordRead_ = 0;
  readoutSetup_ = runtime_.After(config_.readoutSetupTime, [this] {
    readoutSetup_ = 0;
    readoutReady_ = true;
  });
}

void CaptureEngine::SetupSumReadout() {
  SetupReadout(0, 0, Channels::Both, 1);
  sums_ = true;
  // Lies above the positions a read-out reaches, so the first sum makes its block, and is low
  // enough that adding kSumBlock does not wrap round to a small number.
  sumFirst_ = UINT64_MAX - kSumBlock;  // nothing summed yet
  readLeft_ = ring() * SumChannels();
}

void CaptureEngine::SetupMemoryReadout(uint64_t startWord) {
  SetupReadout(0, 0, Channels::Both, 1);
  memory_ = true;
  memoryWord_ = startWord;
  memoryRead_ = 0;
}

void CaptureEngine::StopReadout() {
  runtime_.Cancel(readoutSetup_);
  readoutReady_ = false;
  // Makes further sample and sum reads give zeros. Memory reads do not look at this count, which
  // is why memory_ is cleared as well.
  readLeft_ = 0;
  memory_ = false;
}

void CaptureEngine::ReadMemory(uint64_t word, size_t words, uint16_t* out) const {
  const unsigned perWord = samplesPerWord(), channels = wordChannels_;
  const uint64_t ringWords = (ring() + perWord - 1) / perWord;
  const uint64_t record = ringWords + config_.recordTailWords;
  const size_t wordSamples = config_.wordBytes / 2;
  // Tail words, segments not kept and the unused end of a last partial word are skipped below and
  // rely on these zeros.
  std::fill(out, out + words * wordSamples, uint16_t{0});
  for (size_t w = 0; w < words; ++w, ++word, out += wordSamples) {
    // With a ring of 8192, 4 sample times to a word and 2 tail words, a record is 2048 + 2 = 2050
    // words: words 2048 and 2049 are tail, and word 2050 starts segment 2.
    const uint64_t number = word / record + 1, k = word % record;
    // Numbers past 32 bits are refused before the cast, which would fold them onto a low segment
    // number.
    const CaptureSegment* s = number <= UINT32_MAX ? Segment(static_cast<uint32_t>(number)) : nullptr;
    if (!s || k >= ringWords) continue;
    for (unsigned i = 0; i < perWord && k * perWord + i < ring(); ++i) {
      const int64_t t = RelativeTime(*s, k * perWord + i);
      for (unsigned c = 0; c < channels; ++c) {
        // Sample by sample of each channel, or (blocked words) each channel's samples in turn.
        const size_t at = config_.blockedWords ? size_t{c} * perWord + i : size_t{i} * channels + c;
        // With 2 channels and 4 sample times to a word, sample 1 of channel 2 goes to element 1 x
        // 2 + 1 = 3, or to 1 x 4 + 1 = 5 in blocked words.
        config_.fill(*s, c + 1, t, 1, out + at, 1);
      }
    }
  }
}

void CaptureEngine::ReadMemoryWords(uint16_t* out, size_t samples) {
  const size_t wordSamples = config_.wordBytes / 2;
  memorySamples_.resize(wordSamples);
  while (samples > 0) {
    // A word is made once, when its first sample is wanted, and kept between calls. With 8 samples
    // to a word, two reads of 6 give 6, then the 2 left over and 4 of the next word.
    if (memoryRead_ == 0) ReadMemory(memoryWord_, 1, memorySamples_.data());
    const size_t n = std::min(samples, wordSamples - memoryRead_);
    std::memcpy(out, memorySamples_.data() + memoryRead_, n * 2);
    out += n;
    samples -= n;
    memoryRead_ += n;
    if (memoryRead_ == wordSamples) {
      memoryRead_ = 0;
      ++memoryWord_;
    }
  }
}

int64_t CaptureEngine::RelativeTime(const CaptureSegment& s, uint64_t ringIndex) const {
  const uint64_t after = (ringIndex + ring() - s.triggerIndex) % ring();
  // With a ring of 8192, depth 6144 and the trigger at 1808, index 1808 is 0, index 7951 is 6143,
  // and index 7952 holds the oldest sample, 6144 - 8192 = -2048. The latency then moves zero from
  // the recorded trigger to the trigger sample.
  const int64_t recorded = after < window_.depthSamples ? static_cast<int64_t>(after) : static_cast<int64_t>(after - ring());
  return recorded - latency_;
}

void CaptureEngine::Read(uint8_t* out, size_t bytes) {
  if (memory_) return ReadMemoryWords(reinterpret_cast<uint16_t*>(out), bytes / 2);
  if (sums_) {
    words_.resize(bytes / 4);
    ReadSums(words_.data(), words_.size());
    std::memcpy(out, words_.data(), words_.size() * 4);
    return;
  }
  if (config_.sampleBytes == 2) {
    ReadSamples(out, bytes / 2);
    return;
  }
  // Samples are made 16 bits wide and then cut to their low byte, so a byte read asks for as many
  // samples as bytes.
  narrow_.resize(bytes);
  ReadSamples(reinterpret_cast<uint8_t*>(narrow_.data()), bytes);
  for (size_t i = 0; i < bytes; ++i) out[i] = static_cast<uint8_t>(narrow_[i]);
}

void CaptureEngine::Gather(uint8_t* staging, size_t bytes, std::vector<SourceSpan>& out) {
  // Referencing a table needs plain 16-bit samples in its own layout; sums, memory words and
  // narrowed samples have to be made in staging.
  if (sums_ || memory_ || config_.sampleBytes != 2 || !config_.lasting) {
    Read(staging, bytes);
    AddSpan(out, staging, bytes);
    return;
  }
  lasting_.clear();
  ReadSamples(staging, bytes / 2, &lasting_);
  size_t at = 0;
  for (const LastingRun& run : lasting_) {
    // Staging keeps a gap where a referenced run belongs, so offsets in it equal offsets in the
    // read. For 4096 bytes with a 2048-byte run at 1024, the spans are staging 0 to 1024, the run,
    // then staging 3072 to 4096. Runs that touch give a length of 0 here.
    AddSpan(out, staging + at, run.at - at);
    AddSpan(out, run.span.data, run.span.length);
    at = run.at + run.span.length;
  }
  AddSpan(out, staging + at, bytes - at);
}

void CaptureEngine::ReadSamples(uint8_t* bytes, size_t samples, std::vector<LastingRun>* lasting) {
  auto* target = reinterpret_cast<uint16_t*>(bytes);
  if (channels_ == Channels::Both && config_.blockedWords && wordChannels_ > 1) {
    return ReadBlockedWords(target, samples);
  }
  const bool interleaved = channels_ == Channels::Both && dual();
  const unsigned channel = channels_ == Channels::Both ? 1 : channel_;
  const CaptureSegment* s = Segment(readSegment_);
  const uint64_t ring = this->ring();
  while (samples > 0) {
    if (readLeft_ == 0 || !s) {
      std::memset(target, 0, samples * 2);
      return;
    }
    // One run of samples whose time from the trigger counts up by one: it jumps back where the
    // post-trigger samples end and the ring's oldest pre-trigger samples follow.
    const uint64_t after = (readIndex_ + ring - s->triggerIndex) % ring;
    // With depth 6144 and a ring of 8192, 6000 samples after the trigger leaves 144. At 7000 the
    // sample is before the trigger (-1192) and the run goes on through it: 1192 + 6144 = 7336.
    const uint64_t untilJump = after < window_.depthSamples ? window_.depthSamples - after : ring + window_.depthSamples - after;
    // Ring indices needed, counting one begun earlier: 5 samples starting on channel 2 touch (5 +
    // 1 + 1) / 2 = 3 indices.
    const uint64_t wanted = interleaved ? (samples + readSecond_ + 1) / 2 : samples;
    const uint64_t run = std::min({readLeft_, untilJump, wanted});
    const int64_t t = RelativeTime(*s, readIndex_);
    size_t delivered = run;
    uint64_t consumed = run;
    if (!interleaved) {
      size_t found = run;
      const uint16_t* table = lasting ? config_.lasting(*s, channel, t, &found) : nullptr;
      if (table) {
        lasting->push_back(LastingRun{static_cast<size_t>(reinterpret_cast<uint8_t*>(target) - bytes),
                                      SourceSpan{reinterpret_cast<const uint8_t*>(table), found * 2}});
        // Goes on by what the table holds in one piece; the loop looks up the rest again. A table
        // has to give at least one sample, or the loop would not advance.
        delivered = consumed = found;
      } else {
        config_.fill(*s, channel, t, run, target, 1);
      }
    } else {
      // Channel 1 and 2 of each index; a read may start on channel 2 and end after channel 1.
      scratch_.resize(2 * run);
      config_.fill(*s, 1, t, run, scratch_.data(), 2);
      config_.fill(*s, 2, t, run, scratch_.data() + 1, 2);
      delivered = std::min<size_t>(samples, 2 * run - readSecond_);
      std::memcpy(target, scratch_.data() + readSecond_, delivered * 2);
      // An index counts as read once its channel 2 is delivered. Five samples from channel 1 on
      // use 2 indices and set readSecond_, so the next read makes the third index again and skips
      // its channel 1.
      consumed = (readSecond_ + delivered) / 2;
      readSecond_ = (readSecond_ + delivered) % 2;
    }
    readIndex_ = (readIndex_ + consumed) % ring;
    readLeft_ -= consumed;
    target += delivered;
    samples -= delivered;
  }
}

// Whole words from a word's first sample time: each channel's samplesPerWord() samples in turn (a
// read-out starts at a word; a read may end inside one, the next goes on from there).
void CaptureEngine::ReadBlockedWords(uint16_t* out, size_t samples) {
  const CaptureSegment* s = Segment(readSegment_);
  const unsigned perWord = samplesPerWord();
  while (samples > 0) {
    // readLeft_ falls by whole words when they are finished, so a word in progress still passes,
    // while a rest of the ring shorter than a word reads as zeros.
    if (readLeft_ < perWord || !s) {
      std::memset(out, 0, samples * 2);
      return;
    }
    if (wordRead_ == 0) {
      word_.resize(size_t{perWord} * wordChannels_);
      for (unsigned c = 0; c < wordChannels_; ++c) {
        for (unsigned i = 0; i < perWord; ++i) {
          // Asked for one sample at a time because the time may jump inside a word, where the
          // post-trigger samples end.
          config_.fill(*s, c + 1, RelativeTime(*s, (readIndex_ + i) % ring()), 1, &word_[c * perWord + i], 1);
        }
      }
    }
    const size_t n = std::min(samples, word_.size() - wordRead_);
    std::memcpy(out, word_.data() + wordRead_, n * 2);
    out += n;
    samples -= n;
    wordRead_ += n;
    if (wordRead_ == word_.size()) {
      wordRead_ = 0;
      readIndex_ = (readIndex_ + perWord) % ring();
      readLeft_ -= perWord;
    }
  }
}

void CaptureEngine::ReadSums(uint32_t* out, size_t words) {
  for (; words > 0 && readLeft_ > 0 && captured_ > 0; ++out, --words, --readLeft_, ++readIndex_) {
    // Dual mode: groups of sumGroupWords positions of channel 1, then the same of channel 2;
    // blocked words: groups of a word's samples of each channel.
    const uint64_t group = config_.blockedWords ? samplesPerWord() : config_.sumGroupWords;
    const unsigned channels = SumChannels();
    // With 2 channels and groups of 2, indices 0 to 3 are positions 0 and 1 of channel 1, then 0
    // and 1 of channel 2; index 6 gives 6 / 4 x 2 + 0 = 2, on channel 2.
    const uint64_t position = channels > 1 ? readIndex_ / (channels * group) * group + readIndex_ % group : readIndex_;
    const auto channel = static_cast<unsigned>(channels > 1 ? readIndex_ % (channels * group) / group : 0);
    if (position < sumFirst_ || position >= sumFirst_ + kSumBlock) SumBlock(position & ~uint64_t{1});
    *out = static_cast<uint32_t>(sumBlock_[channel * kSumBlock + position - sumFirst_]);
  }
  // out and words have moved on with the loop, so this clears just the part past the last sum, or
  // the whole read when nothing was captured.
  std::memset(out, 0, words * 4);
}

void CaptureEngine::SumBlock(uint64_t first) {
  const unsigned channels = SumChannels();
  // Sums cover the segments still kept, so Segment(n) below is not null: 70000 captured with 65536
  // records start at 4465.
  const uint32_t oldest = captured_ > config_.maxRecords ? captured_ - config_.maxRecords + 1 : 1;
  const int64_t lead = sumLead_ ? *sumLead_ : int64_t{config_.averageLeadWords} * samplesPerWord() + latency_;
  sumFirst_ = first;
  sumBlock_.assign(channels * kSumBlock, 0);
  scratch_.resize(kSumBlock);
  for (unsigned c = 0; c < channels; ++c) {
    for (uint32_t n = oldest; n <= captured_; ++n) {
      config_.fill(*Segment(n), c + 1, static_cast<int64_t>(first) - lead, kSumBlock, scratch_.data(), 1);
      int32_t* sums = sumBlock_.data() + c * kSumBlock;
      // The sample is taken as signed before the shift, so 0xFFF0 is -16 and with a shift of 4
      // counts as -1, not 4095.
      for (size_t i = 0; i < kSumBlock; ++i) sums[i] += (static_cast<int16_t>(scratch_[i]) >> config_.sumShift) - config_.sumBias;
    }
  }
}

void CaptureEngine::AddControls(ModelControls& controls) {
  static const char* kUsage =
      "input <microseconds>|off | trigger | phase <samples> | busy stuck|normal | end-early <microseconds>|off | "
      "abort-end on|off | memory <word> <words>";
  controls.Add("capture", kUsage, [this](const ModelControls::Arguments& a) {
    return runtime_.Locked([&]() -> std::string {
      // "off" relies on this 0, so Number must leave n alone when the text is no number.
      uint64_t n = 0;
      bool on = false;
      const bool number = a.size() == 2 && ModelControls::Number(a[1], &n);
      uint64_t words = 0;
      if (a.size() == 3 && a[0] == "memory" && ModelControls::Number(a[1], &n) && ModelControls::Number(a[2], &words) &&
          words <= 4096) {
        std::vector<uint16_t> samples(words * config_.wordBytes / 2);
        ReadMemory(n, words, samples.data());
        std::string reply = "ok";
        char hex[12];
        for (size_t i = 0; i + 1 < samples.size(); i += 2) {
          // The earlier sample forms the low half: samples 0x1234 and 0x5678 print as 56781234.
          std::snprintf(hex, sizeof hex, " %08x", uint32_t{samples[i + 1]} << 16 | samples[i]);
          reply += hex;
        }
        return reply;
      }
      if (a.size() == 1 && a[0] == "trigger") {
        // Comes at once whatever the holdoff, but is recorded as an input trigger; on a slave the
        // command answers ok and does nothing.
        if (!slave_) Trigger(runtime_.Now(), TriggerCause::Input);
      } else if (a.size() == 2 && a[0] == "input" && (number || a[1] == "off")) {
        // Used from the next armed segment on; a crossing already scheduled stays.
        config_.inputPeriod = static_cast<Time>(n) * kMicrosecond;
      } else if (a.size() == 2 && a[0] == "phase" && number) {
        phase_ = n;
      } else if (a.size() == 2 && a[0] == "busy" && (a[1] == "stuck" || a[1] == "normal")) {
        busyStuck_ = a[1] == "stuck";
      } else if (a.size() == 2 && a[0] == "end-early" && (number || a[1] == "off")) {
        endEarly_ = static_cast<Time>(n) * kMicrosecond;
      } else if (a.size() == 2 && a[0] == "abort-end" && ModelControls::Switch(a[1], &on)) {
        abortEnd_ = on;
      } else {
        return std::string("error usage: capture ") + kUsage;
      }
      return std::string("ok");
    });
  });
}

}  // namespace qv::sim
