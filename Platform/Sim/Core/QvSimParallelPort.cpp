/*
 * Turns bytes written to the data register into a timed record of raw bytes, words gathered by a
 * clocked shift register, and level changes of a marker bit. The constructor wires three registers
 * to handlers, and the data handler passes each byte to WriteData, which finds edges by comparing
 * it with the previous one. The getters and Report copy the record out under the same lock.
 */
#include "QvSimParallelPort.h"

#include <cstdio>

namespace qv::sim {

ParallelPort::ParallelPort(uint32_t base, Clock& clock) : PortDevice(kModelName, base, 3, clock) {
  RegisterWindow& ports = window();
  ports.Register(kData, kByte, [this](uint32_t, unsigned) -> uint64_t {
    std::lock_guard guard(lock_);
    return data_;
  }, [this](uint32_t, unsigned, uint64_t v) { WriteData(static_cast<uint8_t>(v)); });
  ports.Register(kStatus, kByte, [](uint32_t, unsigned) -> uint64_t { return kStatusValue; }, nullptr);
  ports.Register(kControl, kByte, [this](uint32_t, unsigned) -> uint64_t {
    std::lock_guard guard(lock_);
    return control_;
  }, [this](uint32_t, unsigned, uint64_t v) {
    std::lock_guard guard(lock_);
    control_ = static_cast<uint8_t>(v);
  });
}

void ParallelPort::WriteData(uint8_t value) {
  const Time now = clock().Now();
  std::lock_guard guard(lock_);
  const uint8_t rising = value & ~data_;
  // The clock comes before the latch, so a byte that raises both puts its own bit into the word.
  // From 0x00, writing 0x12, 0x00, 0x10, 0x08 shifts in 1 then 0 and latches value 2 with 2 bits.
  if (rising & kShiftClock) {
    shift_ = (shift_ << 1) | ((value & kShiftData) ? 1u : 0u);
    ++shifted_;
  }
  if (rising & kLatch) {
    // Shifting a 32-bit value by 32 or more is undefined, hence the separate case for long words.
    words_.push_back(Word{now, shifted_ >= 32 ? shift_ : shift_ & ((1u << shifted_) - 1), shifted_});
    shift_ = 0;
    shifted_ = 0;
  }
  if ((value ^ data_) & kMarker) marker_.push_back(Edge{now, (value & kMarker) != 0});
  if (bytes_.size() >= kByteCapacity) bytes_.pop_front();
  bytes_.push_back(Byte{now, value});
  data_ = value;
}

std::vector<ParallelPort::Byte> ParallelPort::Bytes() const {
  std::lock_guard guard(lock_);
  return {bytes_.begin(), bytes_.end()};
}

std::vector<ParallelPort::Word> ParallelPort::Words() const {
  std::lock_guard guard(lock_);
  return words_;
}

std::vector<ParallelPort::Edge> ParallelPort::MarkerEdges() const {
  std::lock_guard guard(lock_);
  return marker_;
}

std::vector<ParallelPort::Pulse> ParallelPort::MarkerPulses() const {
  std::lock_guard guard(lock_);
  std::vector<Pulse> pulses;
  // A pulse needs both edges: a level still high, or a fall whose rise was cleared, gives none.
  for (size_t i = 1; i < marker_.size(); ++i) {
    if (marker_[i - 1].high && !marker_[i].high) pulses.push_back(Pulse{marker_[i - 1].time, marker_[i].time - marker_[i - 1].time});
  }
  return pulses;
}

std::vector<std::string> ParallelPort::Report() const {
  // Taken before the guard, because MarkerPulses locks the same non-recursive mutex.
  const auto pulses = MarkerPulses();
  std::lock_guard guard(lock_);
  std::vector<std::string> lines;
  char text[96];
  for (const auto& w : words_) {
    std::snprintf(text, sizeof text, "word 0x%X bits=%u t=%lld", w.value, w.bits, static_cast<long long>(w.time));
    lines.emplace_back(text);
  }
  for (const auto& e : marker_) {
    std::snprintf(text, sizeof text, "marker %d t=%lld", e.high ? 1 : 0, static_cast<long long>(e.time));
    lines.emplace_back(text);
  }
  for (const auto& p : pulses) {
    std::snprintf(text, sizeof text, "pulse t=%lld width=%lld", static_cast<long long>(p.start), static_cast<long long>(p.width));
    lines.emplace_back(text);
  }
  for (const auto& b : bytes_) {
    std::snprintf(text, sizeof text, "byte 0x%02X t=%lld", b.value, static_cast<long long>(b.time));
    lines.emplace_back(text);
  }
  return lines;
}

// The line levels and a half-shifted word stay, so the next write is still compared with the real
// previous byte.
void ParallelPort::ClearReport() {
  std::lock_guard guard(lock_);
  bytes_.clear();
  words_.clear();
  marker_.clear();
}

}  // namespace qv::sim
