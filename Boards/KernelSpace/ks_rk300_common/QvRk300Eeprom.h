// The front end's Microwire serial EEPROM of 16-bit words (1024, 4096 or 16384 bits, with or
// without protect register), driven pin by pin through byte-wide control registers
// (Rk300Eeprom.cpp; the operations are members of CRk300Base).
#pragma once

#include <cstdint>

namespace qv::kdrv::rk300 {

// The part and its wiring, set by the family and kept in the hardware object.
struct EEPROM_PART {
  uint32_t familyWord = 0;     // the board's option word
  uint16_t addressBits = 8;    // replaced by the probe
  uint16_t addressMask = 0xFF; // replaced by the probe
  uint16_t hasProtect = 1;     // cleared by the probe when absent
  uint16_t controlRegister = 0x0F;
  uint16_t dataOutRegister = 0;
  uint8_t dataInBit = 7, clockBit = 6, protectBit = 4, selectBit = 5, dataOutBit = 6;
  uint16_t probedBits = 0;
  // Where the registers are: at portOffset from the board registers; with a data offset, that
  // port is an index port and portOffset + dataOffset its data port.
  uint16_t portOffset = 0x40;
  uint16_t dataOffset = 4;
};

// The serial EEPROM's image: "VESK", the size in bits at word 2, the board type at word 4, the
// option flags at bytes 16..19, the checksum at word 63 (the sum of all other words).
inline constexpr uint32_t kEepromSignature = 0x4B534556;
inline constexpr unsigned kEepromSizeWord = 2, kEepromBoardTypeWord = 4, kEepromChecksumWord = 63;
inline constexpr uint32_t kEepromMaxWords = 1024;
inline constexpr bool IsEepromSize(uint32_t bits) { return bits == 1024 || bits == 4096 || bits == 16384; }

// The 16-bit sum of every word of the image but the checksum.
uint16_t EepromChecksum(const uint16_t* words, uint32_t count);

}  // namespace qv::kdrv::rk300
