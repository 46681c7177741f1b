// The parallel-port test output of an eight-channel board device: 19-bit words shifted into an
// external shift register on a PC parallel port, reached through parameter id 51. Nothing reaches
// the port before the first read, which finds the port and sends 0xF00 with its start pulses.
#pragma once

#include <cstdint>

#include "QvKernelBase.h"
#include "QvStatus.h"

namespace qv::kdrv::ferrox {

// The test output's refusals: a word the external device must not get, and a send before the
// first read.
inline constexpr QV_STATUS kTestWordForbidden = -500000, kTestOutputNotInitialised = -500001;

class CFerroxTestOutput {
 public:
  static constexpr uint16_t kDefaultPort = 0x378;
  // The word the first read sends.
  static constexpr uint32_t kInitialWord = 0xF00;

  // Bits 18 to 0 shifted out and latched: 1, kTestWordForbidden for 0 or a word holding both bits
  // of 0x8400 or of 0x9000, kTestOutputNotInitialised before the first read; a refused word writes
  // nothing.
  QV_STATUS SendTestWord(uint32_t word);
  // The last word sent, the output initialised first if it is not: DornIoPort read from the
  // QvFerrox service's Parameters key (absent: 0x378), then the initial word sent.
  uint32_t ReadTestWord();
  uint16_t port() const { return port_; }

 private:
  // Caller holds lock_.
  QV_STATUS Send(uint32_t word, bool init);

  // Requests may arrive at once: the bytes of two words never interleave.
  qv::kernel::SpinLock lock_;
  uint16_t port_ = kDefaultPort;
  bool initialised_ = false;
  uint32_t lastWord_ = 0;
};

}  // namespace qv::kdrv::ferrox
