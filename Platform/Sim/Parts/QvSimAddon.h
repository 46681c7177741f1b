// The add-on board of the new-generation base boards (the analog front end and trigger board) as
// its ports show it, and the base board's transport that reaches those ports.
//
// Ports (32-bit values):
//   16 control: 1 then 0 pulses the add-on flash's reset pin; 6 read strobe (port 18 := the flash
//      byte at port 17); 10 write strobe (a command cycle: flash[port 17] := port 18); 16 holds the
//      add-on in reset, the next write releases it and its FPGA configures from add-on flash 0
//   17 flash address, 18 flash data
//   19, 32 scratch (read back what was written)
//   20 status: bit 1 the add-on FPGA is configured (or, configured so, while it is not: from a
//      reset until it has configured); with a flash-ready bit configured on this port, that bit
//      while the flash is not busy (a board may show it in port 16's reads instead)
//   21 the add-on CPLD version, shifted left by the configured amount (16: in the high word)
//   33 test control (stored): bit 0 the SPI test mode; 4 then 0 latches the version words
//   34 in the SPI test mode, the chip selects that answer (six: 63 when all do), else 0
// Ports the board adds (a converter, ...) are answered by its handlers. With an image header
// configured, the FPGA configures from flash 0 only when the header there carries the signature.
// Without an add-on no transaction completes: the transport reports an error and a read leaves
// all ones in its data register.
//
// The transport (base-board registers): data 0x14, command 0x18 (port x 256 + 3 write, + 2 read),
// word 0x34 (stored), and in register 0x1C bit 13 done and bit 31 error; writing 0x1C with bit 8
// runs the transaction at once, any other write of 0x1C clears both bits.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>

#include "QvSimFlashChip.h"
#include "QvSimFlashPart.h"
#include "QvSimFpga.h"

namespace qv::sim {

namespace addon {
inline constexpr unsigned kControl = 16;
inline constexpr unsigned kFlashAddress = 17;
inline constexpr unsigned kFlashData = 18;
inline constexpr unsigned kScratch = 19;
inline constexpr unsigned kStatus = 20;
inline constexpr unsigned kCpldVersion = 21;
inline constexpr unsigned kScratch2 = 32;
inline constexpr unsigned kTestControl = 33;
inline constexpr unsigned kSpiTest = 34;
inline constexpr uint32_t kTestLatchVersions = 4;
inline constexpr uint32_t kControlFlashReset = 1;
inline constexpr uint32_t kControlRead = 6;
inline constexpr uint32_t kControlWrite = 10;
inline constexpr uint32_t kControlReset = 16;
inline constexpr uint32_t kStatusConfigured = 1u << 1;
inline constexpr uint32_t kTransportDone = 1u << 13;
inline constexpr uint32_t kTransportError = 1u << 31;
inline constexpr uint32_t kTransportGo = 1u << 8;
}  // namespace addon

// The board's own add-on ports: read answers nullopt, write false, for a port it does not decode;
// reset (optional) is the add-on's reset (port 16 := 16), at which what the board keeps on the
// add-on starts from its power-on values.
struct AddonPorts {
  std::function<std::optional<uint32_t>(unsigned port)> read;
  std::function<bool(unsigned port, uint32_t value)> write;
  std::function<void()> reset;
};

struct AddonConfig {
  bool present = true;
  uint32_t cpldVersion = 0x0101;
  uint8_t chipSelects = 0x3F;  // the SPI devices that answer
  FlashPartConfig flash{"addon-flash"};
  FpgaConfig fpga{"addon-fpga", {3}, 0x70000, 300 * kMillisecond};
  unsigned cpldVersionShift = 16;
  uint32_t flashReadyStatus = 0;  // the bit that shows the flash is not busy (0: none)
  unsigned flashReadyPort = addon::kStatus;  // the port whose reads carry it (20 or 16)
  bool statusShowsConfiguring = false;       // port 20 bit 1 is set while the FPGA is not configured
  // {address, signature}: the image header the FPGA's loader checks before it configures.
  std::optional<std::pair<uint32_t, uint32_t>> imageHeader;
  AddonPorts ports;
};

class AddonBoard {
 public:
  // With the AMD-command-set part of config.flash in the store, or with a flash part of the board's.
  AddonBoard(const AddonConfig& config, ModelRuntime& runtime, ModelLog& events, std::unique_ptr<NvStore> flash);
  AddonBoard(const AddonConfig& config, ModelRuntime& runtime, ModelLog& events, std::unique_ptr<FlashChip> flash);

  bool present() const { return config_.present; }
  // One port transaction; nullopt / false when there is no add-on.
  std::optional<uint32_t> ReadPort(unsigned port);
  bool WritePort(unsigned port, uint32_t value);
  // Power-on and the board's reset: the FPGA configures from add-on flash 0.
  void Reset();
  bool configured() const { return present() && fpga_.configured(); }
  // The configured image's version word (high << 16 | low).
  uint32_t fpgaVersion() const { return fpga_.image().version; }
  // Whether every SPI device of a chip-select mask answers.
  bool ChipSelectsAnswer(uint8_t mask) const { return configured() && (mask & ~config_.chipSelects) == 0; }
  // A value read back over the SPI bus (bit 0 turned over while the data lines are broken).
  uint32_t SpiData(uint32_t value) const { return spiDataBroken_ ? value ^ 1 : value; }
  // Port 33 was pulsed with 4 since power on: the add-on's version words can be read.
  bool versionsLatched() const { return versionsLatched_; }
  Fpga& fpga() { return fpga_; }
  FlashChip& flash() { return *flash_; }

  // Controls "addon spi-fail <1..6>|none", "addon spi-data bad|good", "addon spi-test
  // <answer>|normal" (what port 34 answers in the SPI test mode), "addon scratch2 bad|good" (port
  // 32 keeps nothing) and those of the add-on flash ("addon-flash") and FPGA ("addon-fpga").
  void AddControls(ModelControls& controls);

 private:
  bool HeaderValid() const;
  uint32_t FlashReady(unsigned port) const;

  AddonConfig config_;
  ModelRuntime& runtime_;
  ModelLog& events_;
  std::unique_ptr<FlashChip> flash_;
  Fpga fpga_;
  uint32_t flashAddress_ = 0, flashData_ = 0, scratch_ = 0, scratch2_ = 0, testControl_ = 0, control_ = 0;
  uint8_t healthyChipSelects_;
  bool spiDataBroken_ = false;
  bool versionsLatched_ = false;
  bool scratch2Broken_ = false;
  std::optional<uint32_t> spiTestAnswer_;
};

class AddonTransport {
 public:
  explicit AddonTransport(AddonBoard& board, ModelRuntime& runtime) : board_(board), runtime_(runtime) {}

  uint32_t data() const { return data_; }
  void SetData(uint32_t value) { data_ = value; }
  uint32_t command() const { return command_; }
  void SetCommand(uint32_t value) { command_ = value; }
  uint32_t word() const { return word_; }
  void SetWord(uint32_t value) { word_ = value; }
  // Bits 13 and 31 of register 0x1C.
  uint32_t status() const { return status_; }
  // A write of register 0x1C.
  void Control(uint32_t value);

  // Control "addon-transport stuck on|off": transactions never complete.
  void AddControls(ModelControls& controls);

 private:
  AddonBoard& board_;
  ModelRuntime& runtime_;
  uint32_t data_ = 0, command_ = 0, word_ = 0, status_ = 0;
  bool stuck_ = false;
};

}  // namespace qv::sim
