// The capture engine and read stream of the older boards: a ring memory of 32-bit words, filled
// from address 0 on while a capture runs, and read back as a stream through the bridge's FIFO and
// bus-master engine.
//
// Capture (driven by the family's register decoding through this C++ interface): Start arms the
// first segment; the trigger comes from the family (Trigger) or after N samples of the segment
// (SetTriggerAfter, a knob) while the family's trigger gate is open (SetTriggerGate: a trigger
// due while it is closed comes when it opens); the segment ends the post-trigger count later; the next segment is
// armed then, and after the last one the capture ends. Multiple record: count segments of
// segmentSamples each, one after another in the ring; one record per segment (trigger sample and
// ring address, whether the segment wrapped before its trigger). Status bits go to the board
// (0x400 at the first trigger, 0x2000 when that segment's ring filled before it, 0x100 and 0x200 at
// the end); CaptureReset ends a running capture at once with 0x400, 0x100 and 0x200; Abort ends it
// without a word. Times follow the sample rate on the virtual clock (instant mode: all at once).
// Chain: boards on one cable share start and trigger (the cable's order does not matter): a master
// pulses Start and Trigger (with the trigger's sample count since the segment was armed), a slave
// starts at the master's start and triggers on the same sample; others ignore the cable.
//
// Memory and read stream: memory word k is what the memory source gives (the family's layout and
// samples; by default the 16-bit layout of RingSample: dual, low half input 1 and high half input
// 2 of sample k; single, sample 2k low and 2k + 1 high). Samples are computed on read, never
// stored. A stream starts at a byte address (bits 0 and 1 ignored) with an input select: 0 the
// words as they are, 0x40 the low halves of consecutive words two per word (earlier sample low),
// 0x20 the high halves. It walks the ring once, wrapping, then delivers filler (0), never blocks.
// A family whose memory has its own order and code gives the stream's words itself (a count of
// words and a function of the word's place in the stream).
//
// Boards with 8-bit (or wider) samples set the sample size, which sets how many samples of each
// input the ring holds. A board may also capture without a post-trigger end (endless: the segment
// ends only by a capture reset).
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <vector>

#include "QvSimCable.h"
#include "QvSimModelControl.h"
#include "QvSimModelRuntime.h"

namespace qv::sim {

namespace ring {
inline constexpr uint32_t kStatusPostDone = 0x100;
inline constexpr uint32_t kStatusEnded = 0x200;
inline constexpr uint32_t kStatusTriggered = 0x400;
inline constexpr uint32_t kStatusWrapped = 0x2000;
inline constexpr uint32_t kSelectRaw = 0, kSelectHigh = 0x20, kSelectLow = 0x40;
}  // namespace ring

// The default 16-bit sample of the bare base board: a ramp over the position relative to the
// trigger, with the input (1, 2) in bits 2-3 and the segment's low two bits in bits 0-1.
inline uint16_t RingSample(uint32_t seed, unsigned input, int64_t position, uint32_t segment) {
  const uint32_t base = seed * 97 + segment * 37 + input * 1024;
  return static_cast<uint16_t>((((base + static_cast<uint64_t>(position)) & 0xFFF) << 4) | ((input & 3) << 2) | (segment & 3));
}

struct RingCaptureListener {
  std::function<void(uint32_t bits)> status;  // bits to latch in the board's status register
  std::function<void()> triggered;            // the first trigger: the family's encoder stores 0x8C
};

class RingCapture {
 public:
  enum class Layout { Dual, Single };
  enum class Role { None, Master, Slave };
  struct Record {
    uint64_t armedSample = 0;    // ring sample where the segment starts
    uint64_t sinceArm = 0;       // samples from the arm to the trigger
    uint64_t triggerIndex = 0;   // ring sample of the trigger (per input)
    bool wrapped = false;
    bool triggered = false;
  };

  RingCapture(uint64_t memoryBytes, uint32_t seed, ModelRuntime& runtime, ModelLog& events, CablePort& cable,
              RingCaptureListener listener);

  // --- configuration (the family's) ---
  void SetRate(uint64_t samplesPerSecond) { rate_ = samplesPerSecond ? samplesPerSecond : 1; }
  void SetLayout(Layout layout) { layout_ = layout; }
  void SetPostTrigger(uint64_t samples) { post_ = samples; }
  void SetSegments(uint32_t count, uint64_t samples);  // count 1, samples 0: one record of the whole ring
  // Also while a segment waits for its trigger: the trigger then comes that many samples after the
  // segment was armed, or at once when that moment has passed (a trigger released late).
  void SetTriggerAfter(std::optional<uint64_t> samples);
  // Whether the trigger after N samples may come (a family's trigger enables): while closed it
  // waits; opened past its moment it comes at once, as many samples after the arm as passed. The
  // family's Trigger and the chain's trigger pass regardless.
  void SetTriggerGate(bool open);
  void SetSampleBytes(unsigned bytes) { sampleBytes_ = bytes ? bytes : 2; }
  void SetEndless(bool endless) { endless_ = endless; }
  void SetRole(Role role) { role_ = role; }
  void SetInstant(bool instant) { instant_ = instant; }
  void SetMemorySource(std::function<uint32_t(uint64_t word)> source) { source_ = std::move(source); }
  // The same memory a block at a time: count consecutive words from word (none past the ring's
  // end), and the low (or high) halves of count consecutive words. The read stream takes its words
  // so, as the words the memory source would give.
  void SetMemoryBlockSource(std::function<void(uint64_t word, uint32_t* out, size_t count)> words,
                            std::function<void(uint64_t word, bool high, uint16_t* out, size_t count)> halves) {
    blockSource_ = std::move(words);
    halvesSource_ = std::move(halves);
  }

  // --- capture ---
  void Start();
  // A master's chain start without a capture of its own: only the cable's start line (at a time).
  void PulseChainStart(Time at);
  void Trigger();
  void CaptureReset();
  void Abort();
  void Hear(const CablePulse& pulse);
  bool running() const { return running_; }
  const std::vector<Record>& records() const { return records_; }
  Layout layout() const { return layout_; }
  // Samples of each input the ring holds.
  uint64_t ringSamples() const { return words_ * 4 / sampleBytes_ / (layout_ == Layout::Dual ? 2 : 1); }

  // --- memory and read stream ---
  uint32_t MemoryWord(uint64_t word) const;
  void StartStream(uint64_t byteAddress, uint32_t select);
  // The family's stream: word(0), word(1), ... word(words - 1), then filler.
  void StartStream(uint64_t words, std::function<uint32_t(uint64_t index)> word);
  void StopStream() { left_ = 0; }
  void Read(uint8_t* out, size_t bytes);

  // Controls "capture trigger-after <samples>|off", "capture instant on|off", "capture chain on|off"
  // (off: the board ignores its cable, as if mis-cabled).
  void AddControls(ModelControls& controls);

 private:
  void ArmSegment(Time at);
  void ScheduleTrigger();
  void TriggerAt(Time at, uint64_t sinceArm);
  void EndSegment();
  void CancelTimers();
  uint64_t segmentSamples() const { return segmentSamples_ ? segmentSamples_ : ringSamples(); }
  Time SampleTime(uint64_t samples) const { return instant_ ? 0 : static_cast<Time>(samples * kSecond / rate_); }
  uint16_t Sample(unsigned input, uint64_t index) const;
  uint32_t NextWord();
  // Whole words of the read stream from the block source into out while bytes are left and no part
  // of a word is pending; the bytes it wrote.
  size_t ReadBlocks(uint8_t* out, size_t bytes);

  uint64_t words_;
  uint32_t seed_;
  ModelRuntime& runtime_;
  ModelLog& events_;
  CablePort& cable_;
  RingCaptureListener listener_;
  std::function<uint32_t(uint64_t word)> source_;
  std::function<void(uint64_t word, uint32_t* out, size_t count)> blockSource_;
  std::function<void(uint64_t word, bool high, uint16_t* out, size_t count)> halvesSource_;

  uint64_t rate_ = 100'000'000;
  Layout layout_ = Layout::Dual;
  uint64_t post_ = 1024;
  uint32_t segments_ = 1;
  uint64_t segmentSamples_ = 0;
  std::optional<uint64_t> triggerAfter_;
  bool gateOpen_ = true;
  Role role_ = Role::None;
  unsigned sampleBytes_ = 2;
  bool instant_ = false, chainOn_ = true, endless_ = false;

  bool running_ = false;
  Time armedAt_ = 0;
  std::vector<Record> records_;
  ModelRuntime::Id triggerTimer_ = 0, endTimer_ = 0;

  uint64_t word_ = 0, left_ = 0;
  uint32_t select_ = 0;
  std::function<uint32_t(uint64_t index)> familyStream_;
  uint32_t pending_ = 0;
  unsigned pendingBytes_ = 0;
};

}  // namespace qv::sim
