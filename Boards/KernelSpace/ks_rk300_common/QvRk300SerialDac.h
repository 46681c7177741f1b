// The 12-bit serial DAC word writer of the direct-register families (Gorse, Jarl, Osier): 8-bit
// DACs behind a data bit, a clock bit and one or two load lines on one board register. A word is
// (number << 8) | value, shifted out MSB first; the line that was set and is cleared again loads it.
#pragma once

#include <cstdint>

namespace qv::kdrv::rk300 {

class CRk300Base;

struct RK300_SERIAL_DAC_PORT {
  uint32_t reg = 0x48;
  uint8_t dataBit = 0, clockBit = 2;
  // Load line i serves DACs 8i + 1 .. 8i + 8, which it numbers 1..8; a port with one line numbers
  // its DACs as they are.
  uint8_t loadBits[2] = {4, 1};
  uint8_t lineCount = 2;
};

// Writes DAC dac (1..8 x lineCount, checked by the caller) := value through the board's shadowed
// register.
void WriteSerialDacWord(CRk300Base& board, const RK300_SERIAL_DAC_PORT& port, unsigned dac, uint8_t value);

}  // namespace qv::kdrv::rk300
