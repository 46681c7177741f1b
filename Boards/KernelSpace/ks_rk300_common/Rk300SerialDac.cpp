// The direct-register families' serial DAC words.
#include "QvRk300SerialDac.h"

#include "QvRk300Base.h"

namespace qv::kdrv::rk300 {

namespace {
// Bit-bangs a 12-bit word, four bits of DAC number above eight of value, top bit first, into a
// serial DAC through three bits of one board register.
constexpr unsigned kWordBits = 12, kDacsPerLine = 8;
}

void WriteSerialDacWord(CRk300Base& board, const RK300_SERIAL_DAC_PORT& port, unsigned dac, uint8_t value) {
  unsigned line = 0, number = dac;
  if (port.lineCount > 1) {
    line = (dac - 1) / kDacsPerLine;
    number = dac - line * kDacsPerLine;
  }
  const uint32_t load = 1u << port.loadBits[line], clock = 1u << port.clockBit, data = 1u << port.dataBit;
  const uint32_t word = (number & 15) << 8 | value;
  board.ClearRegisterBits(port.reg, load);
  for (unsigned bit = kWordBits; bit-- > 0;) {
    board.ClearRegisterBits(port.reg, clock);
    (word >> bit) & 1 ? board.SetRegisterBits(port.reg, data) : board.ClearRegisterBits(port.reg, data);
    board.SetRegisterBits(port.reg, clock);
  }
  board.SetRegisterBits(port.reg, load);
  board.ClearRegisterBits(port.reg, load);
}

}  // namespace qv::kdrv::rk300
