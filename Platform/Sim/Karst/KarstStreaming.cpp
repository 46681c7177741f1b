// The Karst board's streaming (docs/sim/Karst.md, "Streaming"): the MinMax image's segment headers,
// which the bridge's DMA pulls one at a time out of the FIFO, and the cascade image's count of
// captured segments the driver has not read out yet.
#include <cstring>

#include "KarstBoard.h"

namespace qv::sim::karst {

namespace {

constexpr uint32_t kControlSingleLayout = 0x10000;  // register 0x10: headers of one channel
constexpr size_t kHeaderPrefix = 16;

void Put(std::vector<uint8_t>& header, size_t at, uint64_t value) { std::memcpy(header.data() + at, &value, 8); }

}  // namespace

void KarstBoard::SegmentDone(uint32_t segment) {
  Raise(kCauseSegment);
  if (HeaderStream()) QueueHeader(segment);
  if (fpga_.image().options & kImageCascade) {
    if (++unreadSegments_ > SegmentCapacity()) {
      unreadSegments_ = SegmentCapacity();
      events().Add("capture", "result ring overflow at segment " + std::to_string(segment));
      Raise(kCauseRingOverflow);
    }
  }
}

void KarstBoard::ResetStreams() {
  headerStream_ = (fpga_.image().options & kImageMinMax) != 0;
  headers_.clear();
  headerRead_ = 0;
  unreadSegments_ = 0;
}

// The header of a segment: the time stamp (the trigger's sample time / 8 in dual mode, / 4 in
// single mode) in bytes 0-5, the trigger-address word at 8, then per channel the minimum and the
// maximum sample, each as value << 46 | its position (samples from the segment's first, / 2 in dual
// mode, / 4 in single mode).
void KarstBoard::QueueHeader(uint32_t segment) {
  if (headers_.size() >= headerDepth_) {
    events().Add("capture", "segment header " + std::to_string(segment) + " lost: the queue is full");
    Raise(kCauseStreamOverflow);
    return;
  }
  const CaptureSegment* s = capture_.Segment(segment);
  if (!s) return;
  const bool dual = capture_.dual();
  const unsigned channels = (control_ & kControlSingleLayout) ? 1 : 2;
  std::vector<uint8_t> header(kHeaderPrefix + 16 * channels, 0);
  const uint64_t stamp = capture_.TimeStamp(segment);
  Put(header, 0, (dual ? stamp >> 2 : stamp) & 0xFFFFFFFFFFFF);
  const uint32_t address = TriggerAddressWord(segment);
  std::memcpy(header.data() + 8, &address, 4);
  const uint64_t length = capture_.SegmentLength(*s);
  std::vector<uint16_t> samples(length);
  for (unsigned c = 0; c < channels; ++c) {
    FillSamples(*s, c + 1, capture_.SegmentStart(*s), length, samples.data(), 1);
    const auto signedLess = [](uint16_t a, uint16_t b) { return static_cast<int16_t>(a) < static_cast<int16_t>(b); };
    const auto [low, high] = std::minmax_element(samples.begin(), samples.end(), signedLess);
    const auto value = [&](std::vector<uint16_t>::iterator at) {
      const uint64_t position = static_cast<uint64_t>(at - samples.begin()) >> (dual ? 1 : 2);
      return uint64_t{*at} << 46 | (position & 0xFFFFFFFFFFFF);
    };
    Put(header, kHeaderPrefix + 16 * c, value(low));
    Put(header, kHeaderPrefix + 16 * c + 8, value(high));
  }
  headers_.push_back(std::move(header));
  bridge_.LocalReady();
}

// The FIFO holds the bridge while the segment-header stream has nothing queued.
uint64_t KarstBoard::LocalReady(uint32_t address, bool constant) const {
  if (address != kLocalFifo || !constant || !HeaderStream()) return UINT64_MAX;
  uint64_t bytes = 0;
  for (const auto& header : headers_) bytes += header.size();
  return bytes - headerRead_;
}

// The FIFO: the segment headers while the header stream runs (zeros when none is queued), else the
// read-out.
void KarstBoard::ReadFifo(uint8_t* data, uint32_t bytes) {
  if (!HeaderStream()) {
    capture_.Read(data, bytes);
    return;
  }
  while (bytes > 0) {
    if (headers_.empty()) {
      std::memset(data, 0, bytes);
      return;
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
}

// Command 0x710000: the driver is done with a segment (read out or skipped).
void KarstBoard::ReadoutStopped() {
  capture_.StopReadout();
  if (unreadSegments_ > 0) --unreadSegments_;
}

// The segments the board's memory holds for the cascade image's read-outs.
uint64_t KarstBoard::SegmentCapacity() const {
  if (segmentCapacity_) return segmentCapacity_;
  const uint64_t wordsPerSegment = std::max<uint64_t>(capture_.window().segmentSamples / capture_.samplesPerWord(), 1);
  return std::max<uint64_t>(profile_.memoryBytes / 16 / wordsPerSegment, 1);
}

void KarstBoard::AddStreamControls() {
  static const char* kUsage = "depth <headers> | capacity <segments>|memory | sequence on|off | fifo-overflow | state";
  controls().Add("stream", kUsage, [this](const ModelControls::Arguments& a) {
    return runtime_.Locked([&]() -> std::string {
      uint64_t n = 0;
      bool on = false;
      const bool number = a.size() == 2 && ModelControls::Number(a[1], &n);
      if (a.size() == 2 && a[0] == "depth" && number && n > 0) {
        headerDepth_ = n;
      } else if (a.size() == 2 && a[0] == "capacity" && (number || a[1] == "memory")) {
        segmentCapacity_ = n;
      } else if (a.size() == 2 && a[0] == "sequence" && ModelControls::Switch(a[1], &on)) {
        sequenceAddresses_ = on;
      } else if (a.size() == 1 && a[0] == "fifo-overflow") {
        Raise(kCauseFifoOverflow);
      } else if (a.size() == 1 && a[0] == "state") {
        return "ok headers=" + std::to_string(headers_.size()) + " unread=" + std::to_string(unreadSegments_) +
               (HeaderStream() ? " header-stream" : "");
      } else {
        return std::string("error usage: stream ") + kUsage;
      }
      return std::string("ok");
    });
  });
}

}  // namespace qv::sim::karst
