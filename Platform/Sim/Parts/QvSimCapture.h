// The capture and read-out engine of a board: armed, it captures segment after segment into a
// ring per segment, each segment ending the post-trigger depth after its trigger; afterwards a
// read-out delivers a segment's samples from a chosen memory word through the board's FIFO (and the
// bridge's DMA from it).
//
// Triggers: forced, the trigger time-out (ticks after the segment was armed; all ones never), the
// input (the signal crosses the trigger level once per input period after the segment was armed;
// period 0: never), and the cable: a board that triggers pulses its chain's trigger line, and a
// board set as slave takes its triggers from that line only, so a chain triggers together on the
// master's trigger.
//
// Geometry: the ring of a segment holds segmentSamples samples of each channel, in memory words of
// samplesPerWord samples; depthSamples of them follow the trigger. The trigger falls on the first
// sample of a memory word: its word index in the ring is the trigger address, the sample within the
// word (the position) is 0. The ring has wrapped when at least segmentSamples samples were written
// between the arm and the trigger; otherwise the segment holds fewer pre-trigger samples.
//
// Samples are a function the board gives of (channel, segment, t), t the sample's time relative to
// the trigger in samples; the engine never stores them. A read-out walks the ring from its start
// word, wrapping, for one ring's worth of samples, then delivers filler (zeros), never blocking.
// Selection 0 gives the memory words as they are: in dual mode channel 1 and channel 2 sample by
// sample, in single mode channel 1; selection 2 channel 1 only, selection 1 channel 2 only.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <vector>

#include "QvSimCable.h"
#include "QvSimModelControl.h"
#include "QvSimModelRuntime.h"

namespace qv::sim {

struct CaptureConfig {
  unsigned samplesPerWord = 4;
  uint64_t timeStampHz = 100'000'000;
  Time readoutSetupTime = 10 * kMicrosecond;
  Time inputPeriod = kMillisecond;  // 0: the input never triggers
  // Fills count samples of a channel (1 or 2) of a segment (1-based) from relative time t on,
  // every stride-th element of out.
  std::function<void(unsigned channel, uint32_t segment, int64_t t, size_t count, uint16_t* out, size_t stride)> fill;
};

struct CaptureWindow {
  uint32_t segments = 1;
  uint64_t segmentSamples = 8192;
  uint64_t depthSamples = 8192;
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

  CaptureEngine(const CaptureConfig& config, ModelRuntime& runtime, ModelLog& events, CablePort& cable,
                CaptureListener listener);

  void SetRate(uint64_t samplesPerSecond) { rate_ = samplesPerSecond ? samplesPerSecond : 1; }
  void SetDual(bool dual) { dual_ = dual; }
  void SetWindow(const CaptureWindow& window) { window_ = window; }
  // The trigger time-out in ticks of samplesPerTick samples (0xFFFFFFFF never).
  void SetTriggerTimeout(uint32_t ticks, unsigned samplesPerTick);
  void SetSlave(bool slave) { slave_ = slave; }

  void Arm();
  void Abort();
  void ForceTrigger();
  // A pulse from the board's chain (the board listens and passes them on, under its lock).
  void Hear(const CablePulse& pulse);
  bool busy() const { return state_ == kWaiting || state_ == kTriggered; }
  State state() const { return state_; }

  // The records of a captured segment (1-based; 0 for a segment not captured).
  uint32_t TriggerAddress(uint32_t segment) const;  // bits 0-24 the ring word, bit 25 wrapped
  uint32_t PositionWord(uint32_t segment) const;    // the trigger address << 9, position 0
  uint64_t TimeStamp(uint32_t segment) const;
  // The time-stamp counter starts again from 0.
  void ResetTimeStamps() { timeStampZero_ = runtime_.Now(); }

  void SetupReadout(uint32_t segment, uint64_t startWord, unsigned selection);
  bool readoutReady() const { return readoutReady_; }
  void StopReadout();
  // The next bytes of the read-out: two 16-bit samples per 4 bytes (bytes a multiple of 4).
  void Read(uint8_t* out, size_t bytes);

  // Controls "capture input <microseconds>|off" (the input trigger's period) and "capture trigger"
  // (the input triggers now).
  void AddControls(ModelControls& controls);

 private:
  struct Segment {
    Time armed = 0;
    Time trigger = 0;
    uint64_t triggerIndex = 0;  // ring sample of the trigger
    bool wrapped = false;
  };

  void ArmSegment();
  void Trigger(Time at, bool fromCable, std::optional<uint64_t> samplesSinceArm = std::nullopt);
  void SegmentDone();
  void CancelTimers();
  int64_t RelativeTime(const Segment& s, uint64_t ringIndex) const;

  CaptureConfig config_;
  ModelRuntime& runtime_;
  ModelLog& events_;
  CablePort& cable_;
  CaptureListener listener_;

  uint64_t rate_ = 200'000'000;
  bool dual_ = true;
  bool slave_ = false;
  CaptureWindow window_;
  uint32_t timeoutTicks_ = 0xFFFFFFFF;
  unsigned samplesPerTick_ = 2;
  State state_ = kIdle;
  std::vector<Segment> segments_;  // of the last acquisition
  ModelRuntime::Id timeout_ = 0, input_ = 0, end_ = 0;
  Time timeStampZero_ = 0;

  // Read-out.
  bool readoutReady_ = false;
  ModelRuntime::Id readoutSetup_ = 0;
  uint32_t readSegment_ = 0;
  unsigned selection_ = 0;
  uint64_t readIndex_ = 0;   // ring sample of the next sample
  uint64_t readLeft_ = 0;    // samples (of each channel read) before the filler
  bool readSecond_ = false;  // selection 0 in dual mode: channel 2 of the current index is next
  std::vector<uint16_t> scratch_;
};

}  // namespace qv::sim
