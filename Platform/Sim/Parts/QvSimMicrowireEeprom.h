// A Microwire serial EEPROM of 16-bit words: 1024 bits (6 address bits), 4096 (8) or 16384 (10),
// with or without a protect register (reached with the PRE pin). The board drives its pins as bits
// of its own registers (MicrowirePins says which) and reads DO.
//
// Commands are sampled at SK rising edges while SEL is high, start bit first (leading zeros are
// ignored); SEL low ends any command:
//   READ   1 10 a        DO gives a 0 right after the last address bit, then 16 data bits MSB first
//                        at the following rising edges (the next word after that)
//   EWEN   1 00 11x..    EWDS 1 00 00x..: the write-enable latch
//   WRITE  1 01 a d16    with EWEN and at an unprotected address: the word after the 16th bit; the
//                        part is busy for the write time, and ignores commands meanwhile
//   ERASE  1 11 a        with EWEN: the word becomes 0xFFFF (busy alike)
// With PRE high, on a part with a protect register: READ is PRREAD (the protect address, n bits
// out), EWEN is PREN, 1 11 1..1 is PRCLEAR (nothing protected), WRITE a is PRWRITE (the words from
// a up are protected; 0: all of them); PRCLEAR and PRWRITE need EWEN and PREN just before. A part
// without a protect register has no PRE pin, so the same patterns are its plain commands (1 11 1..1
// erases its last word). The words and the protect register are kept in a non-volatile store.
// Every command is a frame in the board's access log (through the sink). The frame told at a
// command's last address bit (all but the stores of WRITE and ERASE) ends with the rising clocks
// from chip select to that bit, leading zeros included: "READ 0x5 = 0x1234 (10 clocks)" shows how
// the driver framed the command.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "QvSimFrameLog.h"

#include "QvSimModelRuntime.h"
#include "QvSimNvStore.h"

namespace qv::sim {

struct MicrowireConfig {
  unsigned bits = 4096;  // 1024, 4096 or 16384
  bool protectRegister = true;
  Time writeTime = 10 * kMillisecond;
};

// Which bits of a board register carry the pins.
struct MicrowirePins {
  uint8_t di = 7, sk = 6, pre = 4, sel = 5, dout = 6;
};

class MicrowireEeprom {
 public:
  // The store's size: StoreBytes(config); a blank part is all ones, nothing protected.
  MicrowireEeprom(const MicrowireConfig& config, ModelRuntime& runtime, std::unique_ptr<NvStore> store, FrameSink frames);
  static size_t StoreBytes(const MicrowireConfig& config) { return config.bits / 8 + 2; }
  static bool ValidSize(uint64_t bits) { return bits == 1024 || bits == 4096 || bits == 16384; }

  // The pins as a register byte drives them.
  void Drive(uint8_t value, const MicrowirePins& pins);
  void Pins(bool sel, bool sk, bool di, bool pre);
  bool dataOut() const { return dout_; }
  bool busy() const { return runtime_.Now() < busyUntil_; }
  uint16_t Word(unsigned address) const;

 private:
  enum class Phase { Idle, Command, Data, Out, Done };
  unsigned addressBits() const;
  unsigned words() const { return config_.bits / 16; }
  uint16_t protectFrom() const;  // words() when nothing is protected
  void Decode();
  void Store(unsigned address, uint16_t word, const char* what);
  void SetProtect(uint16_t from);

  MicrowireConfig config_;
  ModelRuntime& runtime_;
  std::unique_ptr<NvStore> store_;
  FrameSink frames_;
  bool sel_ = false, sk_ = false, pre_ = false, dout_ = true;
  bool writeEnabled_ = false, protectEnabled_ = false;
  Phase phase_ = Phase::Idle;
  unsigned count_ = 0;    // bits of the current phase
  unsigned clocks_ = 0;   // rising clocks since chip select
  uint32_t command_ = 0;  // opcode and address bits
  unsigned address_ = 0;
  uint32_t data_ = 0;
  uint32_t out_ = 0;      // bits to shift out, MSB first
  unsigned outBits_ = 0;
  bool outWords_ = false;  // a READ goes on with the next word
  Time busyUntil_ = 0;
};

}  // namespace qv::sim
