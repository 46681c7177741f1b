// What a board's interface sees of a flash part, whichever command set it speaks: byte reads that
// answer data or status, command cycles, the reset pin, a busy line, and the array as an FPGA
// configuring from the part reads it.
#pragma once

#include <cstdint>
#include <span>
#include <string>

#include "QvSimModelControl.h"
#include "QvSimModelRuntime.h"

namespace qv::sim {

class FlashChip {
 public:
  virtual ~FlashChip() = default;

  virtual uint32_t size() const = 0;
  // Array data, or status while the part is in a status mode. Addresses wrap at the part's size.
  virtual uint8_t Read(uint32_t address) = 0;
  // One command cycle.
  virtual void Write(uint32_t address, uint8_t value) = 0;
  // The part's reset pin: any operation ends, read-array mode.
  virtual void Reset() = 0;
  // An operation runs (what a ready/busy line shows).
  virtual bool busy() const = 0;
  // The array from address on; empty while the part cannot deliver it.
  virtual std::span<const uint8_t> Array(uint32_t address) const = 0;
  virtual void AddControls(ModelControls& controls, const std::string& name) = 0;
};

// A flash part's programming in its events: a run of consecutive bytes is one event, "program
// <first address> +<bytes>", amended as the run grows.
class ProgramRunLog {
 public:
  void Programmed(ModelLog& events, const std::string& topic, uint32_t address) {
    if (event_ && address == next_) {
      ++next_;
      if (events.Amend(event_, "program " + Hex(start_) + " +" + std::to_string(next_ - start_))) return;
    }
    start_ = address;
    next_ = address + 1;
    event_ = events.Add(topic, "program " + Hex(address) + " +1");
  }
  // The next byte starts a new run.
  void Break() { event_ = 0; }

 private:
  uint64_t event_ = 0;
  uint32_t start_ = 0, next_ = 0;
};

}  // namespace qv::sim
