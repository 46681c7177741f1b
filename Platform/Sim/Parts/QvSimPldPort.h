// A PLD configured through a pair of direct board registers: a port register carrying the program
// line, the data bit and the clock, and a status register whose done bit rises once the image is
// in. Program low then high resets the receiver; each rising clock edge while program is high
// hands it the data bit, least significant bit first per byte; it waits for the 0xFF sync byte,
// takes the image header and the length it declares, checks target, FPGA id and CRC (the
// simulator's image format, QvSimFpgaImage.h) and is done when the image is complete and valid.
// Clocks after done are counted and ignored (a driver's trailing clocks). The image's index is
// what the board reads from it (the Jarl board: its capture width).
#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "QvSimSerialFpga.h"

namespace qv::sim {

struct PldPortConfig {
  std::string topic = "pld";
  uint16_t target = 2;  // the image target it accepts
  uint8_t dataBit = 0, clockBit = 1, programBit = 2;
  uint8_t doneBit = 0;  // in the status register
};

class PldPort {
 public:
  // expectedId: the FPGA id the board expects of the PLD's images (its nvRAM's).
  PldPort(const PldPortConfig& config, ModelRuntime& runtime, ModelLog& events, std::function<uint16_t()> expectedId);

  // Declares the port and status registers (dwords) in the board's window.
  void Map(const ModelRuntime& runtime, RegisterWindow& window, uint32_t portOffset, uint32_t statusOffset);
  void WritePort(uint32_t value);
  uint32_t port() const { return port_; }
  uint32_t status() const { return pld_.configured() ? 1u << config_.doneBit : 0; }

  const SerialFpga& pld() const { return pld_; }
  // Controls "<name> never on|off" (done never rises), "<name> crc-error <byte>|off".
  void AddControls(ModelControls& controls, const std::string& name) { pld_.AddControls(controls, name); }

 private:
  PldPortConfig config_;
  SerialFpga pld_;
  std::function<uint16_t()> expectedId_;
  uint32_t port_ = 0;
};

}  // namespace qv::sim
