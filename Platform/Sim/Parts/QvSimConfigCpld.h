// The configuration CPLD of the new-generation base boards (BAR 3): the byte interface to the base
// flash and the loader that configures the board's FPGA from a flash address.
//
// Registers (byte, word or dword access; the low byte counts):
//   0x00 data: written, the byte a write strobe programs; read, the byte the last read strobe got
//   0x04, 0x08, 0x0C flash address bits 0-7, 8-15, 16-21 (addresses wrap at the part's size)
//   0x10 control: writes 0x31 read strobe (data := flash[address]); 0xA9 write strobe (a command
//        cycle flash[address] := data); 0x40 interface reset (the flash's reset pin); after an
//        address, three or more writes of 0x81 with no data between and then a write of 0 load
//        the FPGA from the image at the address. Reads: bit 7 configuration busy, bit 6 the version
//        register is present, bits 0-5 the last control value's.
//   0x14 version byte
#pragma once

#include <cstdint>

#include "QvSimFlashPart.h"
#include "QvSimFpga.h"

namespace qv::sim {

struct ConfigCpldConfig {
  uint8_t version = 0x10;
  bool versionRegister = true;
};

class ConfigCpld {
 public:
  ConfigCpld(const ConfigCpldConfig& config, ModelRuntime& runtime, ModelLog& events, FlashPart& flash, Fpga& fpga)
      : config_(config), runtime_(runtime), events_(events), flash_(flash), fpga_(fpga) {}

  // Declares the registers in window (from offset 0).
  void Map(RegisterWindow& window);
  // What a load command does: configure the FPGA from the image at a flash address.
  void LoadFpga(uint32_t address);

 private:
  uint32_t address() const { return (address_[0] | address_[1] << 8 | address_[2] << 16) % flash_.size(); }
  void Control(uint8_t value);

  ConfigCpldConfig config_;
  ModelRuntime& runtime_;
  ModelLog& events_;
  FlashPart& flash_;
  Fpga& fpga_;
  uint8_t data_ = 0, control_ = 0;
  uint8_t address_[3] = {};
  unsigned loadWrites_ = 0;  // writes of 0x81 since the address with no data between
  bool resetting_ = false;
};

}  // namespace qv::sim
