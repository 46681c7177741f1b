// The Gorse board's memory and readout: samples computed from the capture's records, segments laid
// out per revision, the extended registers, the data port, the FIFO stream, the trigger and
// segment words.
#include <algorithm>
#include <cmath>

#include "GorseBoard.h"

namespace qv::sim::gorse {

// ---- memory ----

uint64_t GorseBoard::SegmentStride() const {
  if (contents_.revision >= kRevision304 && extended_[kExtStride]) return uint64_t{extended_[kExtStride] >> 4} * (Dual() ? 8 : 16);
  // Below 288 the segment holds its trigger at a sub-group position that the driver adds to the stride.
  const uint64_t position = contents_.revision < kRevision288 ? TriggerInSegment(0) : PreTrigger();
  return Granule() + position + PostTrigger();
}

uint64_t GorseBoard::TriggerInSegment(uint64_t segment) const {
  const auto& records = capture().records();
  if (contents_.revision >= kRevision304) {
    // Each segment is a ring of its own; the trigger lies where it came.
    const uint64_t stride = SegmentStride();
    return segment < records.size() && stride ? records[segment].sinceArm % stride : 0;
  }
  if (contents_.revision >= kRevision288) return PreTrigger();
  // The driver's segment windows hold only with one sub-group position for every segment.
  return records.empty() ? 0 : records.front().sinceArm & (Dual() ? 7 : 15);
}

uint8_t GorseBoard::SampleAt(unsigned input, uint64_t address) const {
  if (!Dual()) input = 1;  // both converters sample input 1
  const auto& records = capture().records();
  const auto post = static_cast<int64_t>(PostTrigger());
  int64_t position = static_cast<int64_t>(address);
  uint32_t segment = 0;
  if (Multiple() && !records.empty()) {
    const uint64_t stride = SegmentStride();
    const uint64_t k = address / stride;
    if (k < records.size() && records[k].triggered) {
      // Positions from post - stride (exclusive) to post: a segment ring wraps its post-trigger part.
      const auto c = static_cast<int64_t>(stride);
      position = static_cast<int64_t>(address % stride) - static_cast<int64_t>(TriggerInSegment(k));
      if (position > post) position -= c;
      if (position <= post - c) position += c;
      segment = static_cast<uint32_t>(k + 1);
    }
  } else if (!records.empty() && records.front().triggered) {
    const auto ring = static_cast<int64_t>(ringSamples());
    position = static_cast<int64_t>(address) - static_cast<int64_t>(records.front().triggerIndex);
    if (position > post) position -= ring;
    if (position <= post - ring) position += ring;
    segment = 1;
  }
  if (settings_.dcMillivolts) {
    const uint32_t reg = input == 2 ? port_ : clock_;
    const uint32_t range = InputRange((reg >> kRangeShift) & 0xFF, (reg & kInputOneMegaohm) != 0);
    // The code falls as the input rises: 127 at 0 V, 127 -+ 127 at +-half the range.
    const double level = 127 - (range ? *settings_.dcMillivolts * 254 / range : 0);
    return static_cast<uint8_t>(std::clamp(std::lround(level), 0L, 255L));
  }
  return PatternSample(profile().seed, input, position, segment);
}

// ---- readout streams ----

GorseBoard::StreamOrigin GorseBoard::Origin() const {
  StreamOrigin o;
  o.dual = Dual();
  o.raw = !(extended_[kExtReadout] & kReadoutCoded);
  const uint32_t address = extended_[kExtReadAddress];
  // Dual-channel addresses are twice the group's sample address, bit 2 naming input 2.
  auto sample = [&](uint32_t value) { return o.dual ? uint64_t{value & 0x7FFFFFF0u} >> 1 : uint64_t{value & 0xFFFFF0u}; };
  o.input = o.dual && (address & kReadInput2) ? 2 : 1;
  o.sample = sample(address);
  if (contents_.revision >= kRevision304 && Multiple()) o.sample += sample(extended_[kExtSegmentStart]);
  return o;
}

uint32_t GorseBoard::StreamWord(const StreamOrigin& origin, uint64_t index) const {
  const uint64_t ring = ringSamples();
  uint32_t word = 0;
  for (unsigned i = 0; i < 4; ++i) {
    const uint64_t at = 4 * index + i;
    if (at >= ring) break;  // past one ring: filler
    const uint64_t address = SampleAtPosition(contents_.revision, origin.dual, origin.sample + at) % ring;
    word |= uint32_t{EncodeSample(contents_.revision, origin.raw, SampleAt(origin.input, address))} << (8 * i);
  }
  return word;
}

// ---- trigger and segment words ----

uint32_t GorseBoard::EncodeAddress(uint64_t value) const {
  const uint64_t ring = ringSamples();
  const int64_t offset = TriggerOffsetNow();
  const auto v = static_cast<uint64_t>(((static_cast<int64_t>(value) + offset) % static_cast<int64_t>(ring) + static_cast<int64_t>(ring)) %
                                       static_cast<int64_t>(ring));
  return static_cast<uint32_t>(Dual() ? v << 1 : v & 0xFFFFFF);
}

uint32_t GorseBoard::TriggerWord() const {
  const auto& records = capture().records();
  if (records.empty() || !records.front().triggered) return EncodeAddress(0);
  return EncodeAddress(Multiple() ? TriggerInSegment(0) : records.front().triggerIndex);
}

uint32_t GorseBoard::SegmentWord(uint64_t segment) const {
  const auto& records = capture().records();
  if (!Multiple()) return segment == 0 ? TriggerWord() : 0;
  if (segment >= records.size() || !records[segment].triggered) return 0;
  const uint64_t position = TriggerInSegment(segment);
  if (contents_.revision >= kRevision304) return EncodeAddress(position);
  // Below 304: the sub-group position in the bit-reversed word.
  const uint64_t subGroup = position & (Dual() ? 7 : 15);
  return ReverseBits32(static_cast<uint32_t>(Dual() ? subGroup << 1 : subGroup));
}

uint32_t GorseBoard::EncodeTriggerAddress(const RingCapture::Record&) { return TriggerWord(); }

// ---- extended registers ----

uint32_t GorseBoard::ReadExtended() {
  const uint32_t index = extIndex_;
  if (index >= kExtRegisters) {
    events().Add("readout", "read of extended register " + std::to_string(index) + ", which the board does not have");
    return 0xFFFFFFFF;
  }
  switch (index) {
    case kExtTrigger: return TriggerWord();
    case kExtStream: return SegmentWord(streamIndex_++);
    case kExtDataPort:
      if (contents_.revision >= kRevision288) {
        if (!dataPortMisuseLogged_) events().Add("readout", "data port read on a board that reads through the FIFO");
        dataPortMisuseLogged_ = true;
        return 0;
      }
      return StreamWord(Origin(), dataPort_++);
    default: return extended_[index];
  }
}

void GorseBoard::WriteExtended(uint32_t value) {
  const uint32_t index = extIndex_;
  if (index >= kExtRegisters) {
    events().Add("readout", "write of extended register " + std::to_string(index) + ", which the board does not have");
    return;
  }
  if (index == kExtTrigger) return (void)events().Add("readout", "write of the read-only extended register 16 ignored");
  const uint32_t previous = extended_[index];
  extended_[index] = value;
  FrameLogger(log(), runtime(), rk300::kBarBoard, kRegExtData)(value, "ext " + std::to_string(index) + " = " + Hex(value));
  if (index == kExtReadAddress) {
    dataPort_ = 0;
    streamIndex_ = 0;
    dataPortMisuseLogged_ = false;
  } else if (index == kExtReadout && (value & ~previous & kReadoutRunning)) {
    if (contents_.revision < kRevision288) {
      events().Add("readout", "readout start on a board that reads through its data port");
      return;
    }
    // The FIFO and the bus-master engine deliver the stream from the read address.
    const StreamOrigin origin = Origin();
    capture().StartStream((ringSamples() + 3) / 4, [this, origin](uint64_t i) { return StreamWord(origin, i); });
    events().Add("readout", "stream of input " + std::to_string(origin.input) + " from sample " + std::to_string(origin.sample));
  }
}

}  // namespace qv::sim::gorse
