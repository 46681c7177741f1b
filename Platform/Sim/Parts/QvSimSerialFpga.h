// An FPGA configured serially, bit by bit, from an image in the simulator's format
// (QvSimFpgaImage.h): the older boards' base FPGAs (LSB first, a fixed image length), their add-on
// FPGA (MSB first, after a 0xFF sync byte, with an INIT line) and a daughter memory board's FPGA.
//
// The board drives the program line (Program) and hands over each data bit sampled at a rising
// clock edge (Bit). Program low unconfigures the FPGA and resets the receiver; program high starts
// a configuration (INIT rises after the configured delay; bits before it are ignored). The
// receiver takes the image header, then the image's length (the fixed length when set); the FPGA
// is configured when every byte arrived and the image is valid for its target and for the expected
// FPGA id (an image of FPGA id 0 fits any). A header that cannot be one, a wrong id or checksum
// fails the configuration: INIT drops and the rest of the stream is ignored, as are bits after the
// FPGA is configured (counted, so that a test sees the trailing clocks). Events (the topic):
// program pulses, the result with the number of data bits, the clocks after done.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "QvSimFpgaImage.h"
#include "QvSimModelControl.h"
#include "QvSimModelRuntime.h"

namespace qv::sim {

// The image index that marks the embedded image (target 0, FPGA id 0).
inline constexpr uint16_t kEmbeddedImageIndex = 0xFFFF;

struct SerialFpgaConfig {
  std::string topic = "fpga";
  uint16_t target = 0;       // the image target kind it accepts
  bool msbFirst = false;
  bool sync = false;         // the image follows the first 0xFF byte
  uint32_t fixedLength = 0;  // an image must be exactly this long (0: as its header says)
  Time initDelay = 0;        // from program high to INIT
};

class SerialFpga {
 public:
  SerialFpga(const SerialFpgaConfig& config, ModelRuntime& runtime, ModelLog& events)
      : config_(config), runtime_(runtime), events_(events) {}

  // The program line; expectedId: the FPGA id the board expects of its images.
  void Program(bool high, uint16_t expectedId = 0);
  // One data bit at a rising clock edge.
  void Bit(bool bit);

  bool configured() const { return state_ == State::Configured; }
  bool init() const { return state_ == State::Receiving && initHigh_; }
  // The image the FPGA holds (meaningful while configured).
  const FpgaImageHeader& image() const { return image_; }
  bool embedded() const { return configured() && image_.index == kEmbeddedImageIndex; }
  uint64_t dataBits() const { return dataBits_; }
  uint64_t clocksAfterDone() const { return clocksAfterDone_; }

  // Controls "<name> never on|off" (configurations never finish), "<name> crc-error <byte>|off"
  // (the stream fails at that byte), "<name> init-never on|off" (INIT never rises).
  void AddControls(ModelControls& controls, const std::string& name);

 private:
  enum class State { Idle, Receiving, Configured, Failed };
  void Byte(uint8_t byte);
  void Fail(const std::string& why);
  void Finish();
  std::string DoneText() const;

  SerialFpgaConfig config_;
  ModelRuntime& runtime_;
  ModelLog& events_;
  State state_ = State::Idle;
  bool programHigh_ = false, initHigh_ = false, synced_ = false;
  uint16_t expectedId_ = 0;
  uint8_t shift_ = 0;
  unsigned shiftBits_ = 0;
  uint32_t length_ = 0;
  std::vector<uint8_t> bytes_;
  FpgaImageHeader image_;
  uint64_t dataBits_ = 0, clocksAfterDone_ = 0, doneEvent_ = 0;
  ModelRuntime::Id initTimer_ = 0;
  bool never_ = false, initNever_ = false;
  std::optional<uint64_t> crcErrorAt_;
};

}  // namespace qv::sim
