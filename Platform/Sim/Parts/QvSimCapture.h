// The capture and read-out engine of a board: armed, it captures segment after segment into a
// ring per segment, each segment ending the post-trigger depth after its trigger; afterwards a
// read-out delivers a segment's samples from a chosen memory word through the board's FIFO (and the
// bridge's DMA from it), or the sums of all segments (an averaging image).
//
// Triggers: forced, the trigger time-out (ticks after the segment was armed; all ones never), the
// input (the signal crosses the trigger level once per input period after the segment was armed;
// period 0: never), and the cable: a segment's holdoff keeps the time-out and the input from
// triggering before that many of its samples are written (a time-out due earlier comes when the
// holdoff ends, the input at its first crossing after it; the forced trigger comes at once); a board that triggers pulses its chain's trigger line, and a
// board set as slave takes its triggers from that line only, so a chain triggers together on the
// master's trigger. A trigger phase (a control) delays every trigger by some samples, so that it
// falls anywhere within a memory word.
//
// Geometry: memory is counted in words of wordBytes; a word holds wordBytes / sampleBytes samples,
// of both channels in dual mode and of one in single mode (or of the word's channels, 1 to 8, as a
// board sets them), so a word spans samplesPerWord() sample times. The ring of a segment holds segmentSamples sample times; depthSamples of them follow the
// recorded trigger. The ring has wrapped when at least a ring's worth was written between the arm
// and the trigger; otherwise the segment holds fewer pre-trigger samples. The recorded trigger is
// the board's trigger path's latency before the trigger sample itself (time 0 of the signal).
//
// Samples are a function the board gives of (segment, channel, t), t the sample's time relative
// to the trigger sample; the engine never stores them. A read-out walks the ring from its start
// word, wrapping, for one ring's worth of samples, then delivers filler (zeros), never blocking.
// Channels::Both gives the memory words as they are: in dual mode channel 1 and channel 2 sample by
// sample (with blockedWords a word holds each channel's samples in turn, for 2 to 8 channels),
// in single mode channel 1; One gives one channel. A sums read-out gives 32-bit sums over
// the acquisition's segments of the samples' codes (shifted right by sumShift, less sumBias), from
// averageLeadWords words before each segment's recorded trigger, in groups of four words in dual
// mode (sumGroupWords samples of channel 1, then the same of channel 2), or, with blockedWords, in
// the layout of the memory words (each channel's samples of a word in turn).
//
// Memory: the acquisition's segments lie one after another from word 0, each its ring's words
// (of both channels, as Channels::Both gives them) followed by recordTailWords words left at zero;
// a memory read-out delivers those words from a start word on, whatever the segments, and words of
// segments not captured read zero.
//
// Time stamps count a clock the board sets (from its last reset) and are taken at each recorded
// trigger. Segment records are kept for the last maxRecords segments of an acquisition.
#pragma once

#include <algorithm>
#include <cstdint>
#include <functional>
#include <optional>
#include <vector>

#include "QvSimBusAddressMap.h"
#include "QvSimCable.h"
#include "QvSimModelControl.h"
#include "QvSimModelRuntime.h"

namespace qv::sim {

// What triggered a segment.
enum class TriggerCause : uint8_t { Forced, Timeout, Input, Cable };

// A captured segment as the board's sample function sees it.
struct CaptureSegment {
  uint32_t number = 0;       // 1-based within its acquisition
  uint64_t acquisition = 0;  // counts the arms of the engine
  Time armed = 0;
  Time trigger = 0;           // the virtual time of the trigger
  uint64_t triggerIndex = 0;  // ring sample of the recorded trigger
  bool wrapped = false;
  TriggerCause cause = TriggerCause::Forced;
  unsigned fromSlot = 0;  // the slot whose trigger the cable brought
};

struct CaptureConfig {
  using Fill = std::function<void(const CaptureSegment& segment, unsigned channel, int64_t t, size_t count, uint16_t* out,
                                  size_t stride)>;
  unsigned wordBytes = 16;
  unsigned sampleBytes = 2;  // 2: 16-bit samples; 1: 8-bit samples (the low byte of what fill gives)
  unsigned sumShift = 4;     // sums count the samples' codes: the 16-bit sample >> sumShift
  unsigned averageLeadWords = 4;
  Time readoutSetupTime = 10 * kMicrosecond;
  Time inputPeriod = kMillisecond;  // 0: the input never triggers
  uint32_t maxRecords = 1u << 16;
  // Fills count samples of a channel (1 or 2) of a segment from relative time t on, every
  // stride-th element of out.
  Fill fill;
  unsigned sumGroupWords = 2;  // dual-mode sums: this many words of channel 1, then of channel 2
  bool blockedWords = false;   // a word holds each channel's samples in turn, not sample by sample
  // The chain starts together: the master pulses the cable's start line when armed, and an armed
  // slave's ring starts at that pulse (so every board's trigger lies at the same ring sample).
  bool startFromMaster = false;
  // Where a channel's samples from t on already lie in memory that lasts as long as the board (the
  // table fill copies them from): the first of them, *count cut to those that follow there; nullptr
  // when they are made. Optional: a read-out for DMA hands such runs on in place of copies.
  using Lasting = std::function<const uint16_t*(const CaptureSegment& segment, unsigned channel, int64_t t, size_t* count)>;
  Lasting lasting;
  int32_t sumBias = 0;  // the sums count each sample's code less this (signed sums of offset-binary codes)
  unsigned recordTailWords = 2;  // memory words after each segment's ring
};

struct CaptureWindow {
  uint32_t segments = 1;
  uint64_t segmentSamples = 8192;
  uint64_t depthSamples = 8192;
  uint64_t holdoffSamples = 0;  // written after a segment's arm before its time-out or input may trigger
};

struct CaptureListener {
  std::function<void(uint32_t segment)> triggered;  // a segment triggered
  std::function<void(uint32_t segment)> segmentDone;
  std::function<void()> ended;  // the last segment is done (the engine is idle already)
};

class CaptureEngine {
 public:
  // Acquisition states (a board's status field): never armed or aborted, armed and waiting for a
  // trigger, capturing after a trigger, finished.
  enum State : uint32_t { kIdle = 0, kWaiting = 3, kTriggered = 5, kFinished = 6 };
  enum class Channels { Both, One };

  CaptureEngine(const CaptureConfig& config, ModelRuntime& runtime, ModelLog& events, CablePort& cable,
                CaptureListener listener);

  // Settings taken at the next arm.
  void SetRate(uint64_t samplesPerSecond) { rate_ = samplesPerSecond ? samplesPerSecond : 1; }
  void SetDual(bool dual) { wordChannels_ = dual ? 2 : 1; }
  // The channels a memory word holds (1, 2, 4 or 8).
  void SetWordChannels(unsigned channels) { wordChannels_ = std::max(channels, 1u); }
  void SetWindow(const CaptureWindow& window) { window_ = window; }
  // Samples between the recorded trigger and the trigger sample.
  void SetLatency(int64_t samples) { latency_ = samples; }
  // Samples of the sums before the trigger sample (nullopt: averageLeadWords words before the
  // recorded trigger).
  void SetSumLead(std::optional<int64_t> samples) { sumLead_ = samples; }
  void SetTimeStampClock(uint64_t hz) { timeStampHz_ = hz ? hz : 1; }
  // The trigger time-out in ticks of samplesPerTick samples (0xFFFFFFFF never).
  void SetTriggerTimeout(uint32_t ticks, unsigned samplesPerTick);
  void SetSlave(bool slave) { slave_ = slave; }
  // The input triggers this long after a segment is armed (0: never).
  void SetInputPeriod(Time period) { config_.inputPeriod = period; }

  void Arm();
  void Abort();
  void ForceTrigger();
  // A pulse from the board's chain (the board listens and passes them on, under its lock).
  void Hear(const CablePulse& pulse);
  // Capturing; or finished less than the end-early time ago, or stuck busy (controls).
  bool busy() const;
  State state() const { return state_; }
  bool dual() const { return wordChannels_ == 2; }
  unsigned wordChannels() const { return wordChannels_; }
  unsigned samplesPerWord() const { return config_.wordBytes / config_.sampleBytes / wordChannels_; }
  const CaptureWindow& window() const { return window_; }
  uint64_t acquisition() const { return acquisition_; }
  uint32_t segmentsCaptured() const { return captured_; }

  // The record of a captured segment (1-based); nullptr for one not captured or no longer kept.
  const CaptureSegment* Segment(uint32_t number) const;
  // Its time stamp: the clock's count at the recorded trigger since the last reset.
  uint64_t TimeStamp(uint32_t number) const;
  // The samples a segment holds (pre-trigger samples only as far as they were written before the
  // trigger) and the time of the first, relative to the trigger sample.
  uint64_t SegmentLength(const CaptureSegment& s) const { return PreTrigger(s) + window_.depthSamples; }
  int64_t SegmentStart(const CaptureSegment& s) const { return -static_cast<int64_t>(PreTrigger(s)) - latency_; }
  // The time-stamp counter starts again from 0.
  void ResetTimeStamps() { timeStampZero_ = runtime_.Now(); }

  // A read-out of a segment's samples from a memory word, or of the sums; ready after the set-up
  // time; channel is 1 or 2 for Channels::One.
  void SetupReadout(uint32_t segment, uint64_t startWord, Channels channels, unsigned channel);
  void SetupSumReadout();
  // A read-out of the memory as it is, from a memory word on (16-bit samples).
  void SetupMemoryReadout(uint64_t startWord);
  // Memory words from a word on, read directly (each wordBytes / 2 samples); the read-out is left
  // as it is.
  void ReadMemory(uint64_t word, size_t words, uint16_t* out) const;
  bool readoutReady() const { return readoutReady_; }
  void StopReadout();
  // The next bytes of the read-out (a multiple of 4).
  void Read(uint8_t* out, size_t bytes);
  // The same bytes as spans appended to out for a DMA: runs that lie in the board's lasting
  // memory (CaptureConfig::lasting) are referenced there, the rest are made in staging (room for
  // bytes) and referenced there.
  void Gather(uint8_t* staging, size_t bytes, std::vector<SourceSpan>& out);

  // Controls "capture input <microseconds>|off" (the input trigger's period), "capture trigger"
  // (the input triggers now), "capture phase <samples>" (triggers come that much later), "capture
  // busy stuck|normal", "capture end-early <microseconds>|off" (the end is reported that long
  // before the engine reads idle), "capture abort-end on|off" (an abort reports the end), "capture
  // memory <word> <words>" (memory words from a word on, as 32-bit hex words, at most 4096).
  void AddControls(ModelControls& controls);

 private:
  CaptureSegment* Record(uint32_t number);
  uint64_t ring() const { return std::max<uint64_t>(window_.segmentSamples, samplesPerWord()); }
  unsigned SumChannels() const { return config_.blockedWords ? wordChannels_ : dual() ? 2 : 1; }
  uint64_t PreTrigger(const CaptureSegment& s) const {
    const uint64_t room = ring() - std::min(window_.depthSamples, ring());
    return s.wrapped ? room : std::min(s.triggerIndex, room);
  }
  void ArmSegment();
  void Trigger(Time at, TriggerCause cause, std::optional<uint64_t> samplesSinceArm = std::nullopt, unsigned fromSlot = 0);
  void SegmentDone();
  void Finish();
  void CancelTimers();
  int64_t RelativeTime(const CaptureSegment& s, uint64_t ringIndex) const;
  // A run of the read-out found in lasting memory: its byte position in the read, and where it lies.
  struct LastingRun {
    size_t at;
    SourceSpan span;
  };
  // With lasting, runs found in lasting memory are listed there and left out of out.
  void ReadSamples(uint8_t* out, size_t samples, std::vector<LastingRun>* lasting = nullptr);
  void ReadBlockedWords(uint16_t* out, size_t samples);
  void ReadSums(uint32_t* out, size_t words);
  void ReadMemoryWords(uint16_t* out, size_t samples);
  void SumBlock(uint64_t first);  // the sums of kSumBlock positions of each channel from first

  CaptureConfig config_;
  ModelRuntime& runtime_;
  ModelLog& events_;
  CablePort& cable_;
  CaptureListener listener_;

  uint64_t rate_ = 200'000'000;
  unsigned wordChannels_ = 2;
  bool slave_ = false;
  CaptureWindow window_;
  int64_t latency_ = 0;
  std::optional<int64_t> sumLead_;
  uint64_t timeStampHz_ = 100'000'000;
  uint32_t timeoutTicks_ = 0xFFFFFFFF;
  unsigned samplesPerTick_ = 2;
  State state_ = kIdle;
  uint64_t acquisition_ = 0;
  uint32_t captured_ = 0;                // segments triggered in this acquisition
  std::vector<CaptureSegment> records_;  // segment n at (n - 1) % maxRecords
  ModelRuntime::Id timeout_ = 0, input_ = 0, end_ = 0;
  Time armedAt_ = 0;  // of the segment waiting for its trigger
  Time timeStampZero_ = 0;
  // Knobs.
  uint64_t phase_ = 0;
  bool busyStuck_ = false, abortEnd_ = false;
  Time endEarly_ = 0, idleAt_ = 0;

  // Read-out.
  bool readoutReady_ = false;
  bool sums_ = false;
  ModelRuntime::Id readoutSetup_ = 0;
  uint32_t readSegment_ = 0;
  Channels channels_ = Channels::Both;
  unsigned channel_ = 1;
  uint64_t readIndex_ = 0;   // ring sample of the next sample, or the next sum's index
  uint64_t readLeft_ = 0;    // samples (of each channel read) before the filler
  bool readSecond_ = false;  // both channels in dual mode: channel 2 of the current index is next
  bool memory_ = false;  // a memory read-out: memoryWord_ is the next word, memoryRead_ its samples read
  uint64_t memoryWord_ = 0;
  size_t memoryRead_ = 0;
  std::vector<uint16_t> memorySamples_;
  std::vector<uint16_t> word_;  // blocked words: the current word, and how much of it was read
  size_t wordRead_ = 0;
  std::vector<uint16_t> scratch_, narrow_;
  std::vector<LastingRun> lasting_;
  std::vector<uint32_t> words_;
  uint64_t sumFirst_ = 0;
  std::vector<int32_t> sumBlock_;
};

}  // namespace qv::sim
