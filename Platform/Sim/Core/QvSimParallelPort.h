// A PC parallel port (data, status and control registers at base, base + 1, base + 2) with a
// recorder on its data lines in place of a printer: the shift register the eight-channel boards'
// test output drives. It records every byte written to the data register with its virtual time,
// shifts data bit 1 in at each rising edge of bit 4 (the shift clock), latches the bits shifted
// since the last latch as a word at each rising edge of bit 3, and records every change of bit 5
// (and so its pulses with their widths).
// See docs/sim/ParallelPort.md.
#pragma once

#include <cstdint>
#include <deque>
#include <mutex>
#include <vector>

#include "QvSimPortDevice.h"

namespace qv::sim {

class ParallelPort final : public PortDevice {
 public:
  static constexpr const char* kModelName = "ParallelPort";
  static constexpr uint32_t kData = 0, kStatus = 1, kControl = 2;
  // The status register: not busy, acknowledged, paper present, selected, no error.
  static constexpr uint8_t kStatusValue = 0xD8;
  static constexpr uint8_t kShiftData = 0x02, kLatch = 0x08, kShiftClock = 0x10, kMarker = 0x20;
  // Bytes kept (the oldest make room).
  static constexpr size_t kByteCapacity = 65536;

  struct Byte {
    Time time;
    uint8_t value;
  };
  struct Word {
    Time time;
    uint32_t value;  // the last 32 bits shifted in, the first one highest
    unsigned bits;   // bits shifted in since the previous latch
  };
  struct Edge {
    Time time;
    bool high;
  };
  // A high level of bit 5 from its rising to its falling edge.
  struct Pulse {
    Time start, width;
  };

  ParallelPort(uint32_t base, Clock& clock);

  std::vector<Byte> Bytes() const;
  std::vector<Word> Words() const;
  std::vector<Edge> MarkerEdges() const;
  std::vector<Pulse> MarkerPulses() const;
  std::vector<std::string> Report() const override;
  void ClearReport() override;

 private:
  void WriteData(uint8_t value);

  mutable std::mutex lock_;
  uint8_t data_ = 0;
  uint8_t control_ = 0;
  uint32_t shift_ = 0;
  unsigned shifted_ = 0;
  std::deque<Byte> bytes_;
  std::vector<Word> words_;
  std::vector<Edge> marker_;
};

}  // namespace qv::sim
