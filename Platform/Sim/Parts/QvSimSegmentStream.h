// The streaming images of a new-generation board, fed by its capture engine:
//
// - Segment headers (the header image): an arm with the image loaded starts the header stream (on
//   a board with an arm of the stream's own, only that arm: a plain arm's segments queue none);
//   after each segment the board queues a header, which the FIFO delivers in place of the
//   read-out, and a DMA that asks for more bytes than are queued waits for them. A header: bytes
//   0-5 the time stamp (the counter >> 2 in dual mode), the trigger word at 8, then per channel
//   two 8-byte values, the minimum and the maximum sample (or the other way round, as the family
//   sets it): the 16-bit sample in bits 46-61, its low two bits cleared, and its
//   position in bits 0-47 (samples from the segment's first, / 2 in dual mode, / 4 in single
//   mode). A segment that finds the queue full loses its header and raises the overflow cause. A
//   read-out set up after the acquisition ends the stream (queued headers are dropped); a latch
//   that sets up no read-out while the board is idle hands the FIFO to the stream again, so that
//   a DMA started before the next arm waits for its first header.
// - The result ring (the ring image): the board counts the segments captured and not yet read out
//   (the processor's read-out stop); one beyond what the memory holds raises the ring overflow.
//
// Controls "stream depth <headers>", "stream capacity <segments>|memory", "stream sequence
// on|off" (trigger words count the segments), "stream fifo-overflow", "stream state".
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <vector>

#include "QvSimCapture.h"
#include "QvSimModelControl.h"
#include "QvSimModelRuntime.h"

namespace qv::sim {

struct SegmentStreamConfig {
  uint32_t headerImage = 0x4;  // image options that select the two images
  uint32_t ringImage = 0x8;
  uint32_t headerOverflowCause = 0x100000, ringOverflowCause = 0x80000, fifoOverflowCause = 0x10000;
  size_t headerDepth = 16;
  unsigned wordBytes = 16;  // the memory word (the base board sets the capture's)
  // The channels a header carries (1 or 2), their samples (the capture's when empty), the trigger
  // word at byte 8 of a segment's header, and a sample as the header's signed 16-bit value.
  std::function<unsigned()> headerChannels;
  CaptureConfig::Fill fill;
  std::function<uint32_t(uint32_t segment)> triggerWord;
  std::function<int16_t(uint16_t sample)> headerValue = [](uint16_t sample) { return static_cast<int16_t>(sample); };
  // The time word at byte 0 from the segment's stamp, and the right shift of the extremes'
  // positions (empty: the stamp >> 2 in dual mode, 48 bits; positions / 2 in dual mode, / 4 else).
  std::function<uint64_t(uint64_t stamp)> headerTime;
  std::function<unsigned()> positionShift;
  bool maximumFirst = false;  // a channel's maximum before its minimum
};

// What the stream needs of its board.
struct SegmentStreamBoard {
  std::function<uint32_t()> imageOptions;          // of the loaded image
  std::function<void(uint32_t causes)> raise;
  std::function<void()> fifoReady;                 // a header was queued (the bridge's DMA may go on)
};

class SegmentStream {
 public:
  SegmentStream(SegmentStreamConfig config, SegmentStreamBoard board, ModelRuntime& runtime, ModelLog& events,
                const CaptureEngine& capture, uint64_t memoryBytes);

  // The board's capture events and commands.
  void Armed(bool startsStream);
  void SegmentDone(uint32_t segment);
  // A channel latch: one that sets up a read-out ends the stream after an acquisition; one that
  // does not (readout false) gives the FIFO to the stream while the header image is loaded.
  void ReadoutLatched(bool readout = true);
  void ReadoutStopped();   // the processor's read-out stop: a segment is done with

  bool headerStream() const { return headerStream_ && (board_.imageOptions() & config_.headerImage); }
  bool sequenceWords() const { return sequenceWords_; }
  // Bytes queued for a DMA from the FIFO (UINT64_MAX: the FIFO never holds one back); a DMA in
  // demand mode with the header image loaded waits for the stream's first header too.
  uint64_t Ready(bool demand = false) const;
  // The FIFO's bytes while the header stream runs (zeros when none is queued); false when it does
  // not run and the FIFO gives the read-out.
  bool Read(uint8_t* data, uint32_t bytes);

  void AddControls(ModelControls& controls);

 private:
  void QueueHeader(uint32_t segment);
  uint64_t SegmentCapacity() const;

  SegmentStreamConfig config_;
  SegmentStreamBoard board_;
  ModelRuntime& runtime_;
  ModelLog& events_;
  const CaptureEngine& capture_;
  uint64_t memoryBytes_;
  bool headerStream_ = false;  // started by a stream-starting arm with the header image
  // Every 16-bit sample's header value, from config_.headerValue: a segment's extremes are found
  // at the segment rate over every sample of every channel.
  std::vector<int16_t> headerValues_;
  std::vector<uint16_t> samples_;  // a channel's samples of the segment being queued
  std::deque<std::vector<uint8_t>> headers_;
  size_t headerRead_ = 0;  // bytes of the first header already delivered
  uint64_t unreadSegments_ = 0, segmentCapacity_ = 0;  // capacity 0: what the memory holds
  bool sequenceWords_ = false;
};

}  // namespace qv::sim
