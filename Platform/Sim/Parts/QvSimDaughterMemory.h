// The daughter memory board (DMB) of the older boards: a bank of byte registers behind an index
// and a data register of the base board, an FPGA configured serially through register 0, and the
// board's sample memory of 2^(Z + 6) MB.
//
// Registers (index: what a data access does):
//   0       configuration port: bit 0 program (a pulse 0 then 1 restarts the FPGA), bit 1 clock,
//           bit 2 data (LSB first, sampled at rising clock edges); reads bit 2 = configured
//   4       control: the sequences the driver writes (48, 32, 33, 50, 18, 19) are recorded; 19 takes
//           the address of registers 12 to 15 as the read address and is busy for a while
//   8       status (read only): bits 0 and 1 ready once configured, 0x10 read pointer ready (once
//           configured), 0x20 busy, 0x40 the capture wrapped
//   12-15   address bytes; 20-23 trigger address (read only, from the capture); 28-31 word 28;
//           136-139 geometry; every other register stores its byte
#pragma once

#include <array>
#include <cstdint>
#include <functional>

#include "QvSimModelControl.h"
#include "QvSimModelRuntime.h"
#include "QvSimSerialFpga.h"

namespace qv::sim {

struct DaughterMemoryConfig {
  uint8_t x = 1, y = 1, z = 1;        // geometry: size 2^(z + 6) MB
  uint16_t fpgaTarget = 3;            // the image target of its FPGA
  Time busyTime = 100 * kMicrosecond;  // of a read-address load
};

class DaughterMemory {
 public:
  DaughterMemory(const DaughterMemoryConfig& config, ModelRuntime& runtime, ModelLog& events, std::function<uint16_t()> expectedFpgaId);

  uint64_t bytes() const { return uint64_t{1} << (config_.z + 26); }
  void SetIndex(uint32_t index) { index_ = index & 0xFF; }
  uint32_t index() const { return index_; }
  uint32_t Read() const;
  void Write(uint32_t value);

  // What the capture leaves for the driver.
  void SetTriggerAddress(uint32_t address);
  void SetWrapped(bool wrapped) { wrapped_ = wrapped; }
  uint32_t readAddress() const { return readAddress_; }
  bool configured() const { return fpga_.configured(); }

  // Controls "dmb ready-never on|off", "dmb busy-stuck on|off" and the FPGA's "dmb-fpga ...".
  void AddControls(ModelControls& controls);

 private:
  uint32_t Bytes(unsigned first) const;

  DaughterMemoryConfig config_;
  ModelRuntime& runtime_;
  ModelLog& events_;
  std::function<uint16_t()> expectedFpgaId_;
  SerialFpga fpga_;
  std::array<uint8_t, 256> registers_{};
  uint32_t index_ = 0, readAddress_ = 0;
  uint8_t port_ = 0;
  bool wrapped_ = false, readyNever_ = false, busyStuck_ = false;
  Time busyUntil_ = 0;
};

}  // namespace qv::sim
