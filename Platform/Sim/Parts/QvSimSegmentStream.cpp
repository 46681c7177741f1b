/*
 * Feeds two independent images from the capture's segment events: a queue of header blocks that
 * the FIFO delivers, and a count of segments not yet read out. Armed and ReadoutLatched decide
 * whether the header stream owns the FIFO, SegmentDone builds a header and signals the bridge,
 * Ready tells a DMA how much it may take, and Read drains the queue. The queue and headerRead_,
 * the offset into its first header, change together: whoever clears or pops one resets the other.
 */
#include "QvSimSegmentStream.h"

#include <algorithm>
#include <cstring>

namespace qv::sim {

namespace {

// Time at byte 0 and trigger word at byte 8; bytes 12 to 15 stay zero. The channels' extremes
// follow from here.
constexpr size_t kHeaderPrefix = 16;

// Copies eight bytes in host byte order; the caller keeps at + 8 within the header.
void Put(std::vector<uint8_t>& header, size_t at, uint64_t value) { std::memcpy(header.data() + at, &value, 8); }

}  // namespace

SegmentStream::SegmentStream(SegmentStreamConfig config, SegmentStreamBoard board, ModelRuntime& runtime,
                             ModelLog& events, const CaptureEngine& capture, uint64_t memoryBytes)
    : config_(std::move(config)),
      board_(std::move(board)),
      runtime_(runtime),
      events_(events),
      capture_(capture),
      memoryBytes_(memoryBytes),
      headerValues_(size_t{1} << 16) {
  // The conversion is called once per code, here only, so it must not depend on state that changes
  // later. With 65536 entries every 16-bit sample is a valid index.
  for (size_t code = 0; code < headerValues_.size(); ++code) {
    headerValues_[code] = config_.headerValue(static_cast<uint16_t>(code));
  }
}

// Drops headers left from the previous acquisition, even when this arm starts no stream, and
// restarts the unread count.
void SegmentStream::Armed(bool startsStream) {
  headerStream_ = startsStream && (board_.imageOptions() & config_.headerImage) != 0;
  headers_.clear();
  headerRead_ = 0;
  unreadSegments_ = 0;
}

void SegmentStream::SegmentDone(uint32_t segment) {
  if (headerStream()) QueueHeader(segment);
  if (!(board_.imageOptions() & config_.ringImage)) return;
  // The count is held at the capacity: with room for 4, a fifth unread segment raises the cause
  // and leaves 4, and so does each later one until a read-out stop makes room.
  if (++unreadSegments_ > SegmentCapacity()) {
    unreadSegments_ = SegmentCapacity();
    events_.Add("capture", "result ring overflow at segment " + std::to_string(segment));
    board_.raise(config_.ringOverflowCause);
  }
}

void SegmentStream::ReadoutLatched(bool readout) {
  // A latch during an acquisition changes nothing, so headers being queued survive it. When idle,
  // a latch that keeps the stream on still empties the queue.
  if (capture_.busy()) return;
  const bool stream = !readout && (board_.imageOptions() & config_.headerImage);
  if (!stream && !headerStream_) return;
  headerStream_ = stream;
  headers_.clear();
  headerRead_ = 0;
}

void SegmentStream::ReadoutStopped() {
  // A stop without an unread segment is ignored; the unsigned count would otherwise wrap and look
  // like an overflow at the next segment.
  if (unreadSegments_ > 0) --unreadSegments_;
}

void SegmentStream::QueueHeader(uint32_t segment) {
  // Compared with >= because the depth control can shrink the limit below the current queue
  // length. Headers already queued stay; the new one is lost.
  if (headers_.size() >= config_.headerDepth) {
    events_.Add("capture", "segment header " + std::to_string(segment) + " lost: the queue is full");
    board_.raise(config_.headerOverflowCause);
    return;
  }
  const CaptureSegment* s = capture_.Segment(segment);
  if (!s) return;
  const bool dual = capture_.dual();
  const unsigned channels = config_.headerChannels();
  std::vector<uint8_t> header(kHeaderPrefix + 16 * channels, 0);
  const uint64_t stamp = capture_.TimeStamp(segment);
  // The 48-bit mask binds to the default branch only; a family's headerTime fills all eight bytes
  // as it returns them.
  Put(header, 0, config_.headerTime ? config_.headerTime(stamp) : (dual ? stamp >> 2 : stamp) & 0xFFFFFFFFFFFF);
  const unsigned shift = config_.positionShift ? config_.positionShift() : dual ? 1 : 2;
  const uint32_t word = sequenceWords_ ? segment : config_.triggerWord(segment);
  std::memcpy(header.data() + 8, &word, 4);
  const uint64_t length = capture_.SegmentLength(*s);
  samples_.resize(length);
  for (unsigned c = 0; c < channels; ++c) {
    config_.fill(*s, c + 1, capture_.SegmentStart(*s), length, samples_.data(), 1);
    // The first smallest and the last largest value.
    size_t low = 0, high = 0;
    int16_t lowest = headerValues_[samples_[0]], highest = lowest;
    for (size_t i = 1; i < length; ++i) {
      const int16_t v = headerValues_[samples_[i]];
      // Strict < keeps the earliest minimum and >= moves on to the latest maximum: values 5, 2, 9,
      // 2, 9 give low 1 and high 4. The comparison uses the converted signed values, not the raw
      // codes.
      if (v < lowest) lowest = v, low = i;
      if (v >= highest) highest = v, high = i;
    }
    const auto value = [&](size_t at) {
      const uint64_t position = uint64_t{at} >> shift;
      // The value's low two bits give way to the position's top two (bits 46 and 47).
      const uint16_t sample = static_cast<uint16_t>(headerValues_[samples_[at]]) & 0xFFFC;
      // The uint16_t step keeps a negative sample from extending its sign into bits 62 and 63.
      // Value 7 at index 10 with shift 1 becomes sample 4 and position 5, so 0x0001000000000005.
      return uint64_t{sample} << 46 | (position & 0xFFFFFFFFFFFF);
    };
    Put(header, kHeaderPrefix + 16 * c, value(config_.maximumFirst ? high : low));
    Put(header, kHeaderPrefix + 16 * c + 8, value(config_.maximumFirst ? low : high));
  }
  headers_.push_back(std::move(header));
  // Signalled after the push, so that a DMA resumed by this call finds the new bytes in Ready.
  board_.fifoReady();
}

uint64_t SegmentStream::Ready(bool demand) const {
  if (!headerStream()) return demand && (board_.imageOptions() & config_.headerImage) ? 0 : UINT64_MAX;
  uint64_t bytes = 0;
  for (const auto& header : headers_) bytes += header.size();
  // headerRead_ stays below the first header's size and is 0 on an empty queue, so this cannot go
  // negative. Two 48-byte headers with 20 bytes delivered leave 76.
  return bytes - headerRead_;
}

bool SegmentStream::Read(uint8_t* data, uint32_t bytes) {
  if (!headerStream()) return false;
  while (bytes > 0) {
    // A read may span several headers; once they run out, the rest is zeros and the call still
    // succeeds.
    if (headers_.empty()) {
      std::memset(data, 0, bytes);
      return true;
    }
    const std::vector<uint8_t>& header = headers_.front();
    const size_t n = std::min<size_t>(bytes, header.size() - headerRead_);
    std::memcpy(data, header.data() + headerRead_, n);
    data += n;
    bytes -= static_cast<uint32_t>(n);
    headerRead_ += n;
    if (headerRead_ == header.size()) {
      headers_.pop_front();
      headerRead_ = 0;
    }
  }
  return true;
}

// The segments the board's memory holds for the result ring's read-outs.
uint64_t SegmentStream::SegmentCapacity() const {
  if (segmentCapacity_) return segmentCapacity_;
  const uint64_t wordsPerSegment = std::max<uint64_t>(capture_.window().segmentSamples / capture_.samplesPerWord(), 1);
  // Both divisions round down, and each result is at least 1, which also avoids dividing by zero
  // for segments shorter than a word. For example, 1 MiB of 16-byte words with 512 words per
  // segment holds 128 segments.
  return std::max<uint64_t>(memoryBytes_ / config_.wordBytes / wordsPerSegment, 1);
}

void SegmentStream::AddControls(ModelControls& controls) {
  static const char* kUsage = "depth <headers> | capacity <segments>|memory | sequence on|off | fifo-overflow | state";
  controls.Add("stream", kUsage, [this](const ModelControls::Arguments& a) {
    return runtime_.Locked([&]() -> std::string {
      uint64_t n = 0;
      bool on = false;
      const bool number = a.size() == 2 && ModelControls::Number(a[1], &n);
      if (a.size() == 2 && a[0] == "depth" && number && n > 0) {
        config_.headerDepth = n;
      } else if (a.size() == 2 && a[0] == "capacity" && (number || a[1] == "memory")) {
        // A stored 0 means no override: SegmentCapacity computes from the memory again.
        segmentCapacity_ = n;
      } else if (a.size() == 2 && a[0] == "sequence" && ModelControls::Switch(a[1], &on)) {
        sequenceWords_ = on;
      } else if (a.size() == 1 && a[0] == "fifo-overflow") {
        board_.raise(config_.fifoOverflowCause);
      } else if (a.size() == 1 && a[0] == "state") {
        return "ok headers=" + std::to_string(headers_.size()) + " unread=" + std::to_string(unreadSegments_) +
               (headerStream() ? " header-stream" : "");
      } else {
        return std::string("error usage: stream ") + kUsage;
      }
      return std::string("ok");
    });
  });
}

}  // namespace qv::sim
